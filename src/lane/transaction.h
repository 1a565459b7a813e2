// The record of the vehicle being served. Callers lock the instance to read or write a
// group of fields together; Copy and Compare take no lock themselves.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zivarar::config {

struct TransactionData {
  std::string TicketId;
  std::string TransactionId;
  std::string InDate;
  std::string InDateLocal;
  std::string OutDate;
  std::string LicensePlate;
  int64_t Price = 0;
  int64_t Fine = 0;
  std::string QRIS;
  std::string CardType;
  std::string CardNumber;
  uint32_t CardBalance = 0;
  std::string LicensePlateImage;
  std::string VehicleImage;
  std::string FaceImage;
  std::string LprData;
  bool LprDetected = false;
  bool IsMember = false;
  bool IsMembership = false;
  std::string TID;
  std::string MID;
  std::string PaymentMethod;
  std::string MemberName;
  int64_t EWalletBalance = 0;
  std::string EWalletType;
};

class Transaction : public TransactionData {
 public:
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

  // Clears every field except TID and MID, under the lock.
  void Reset();
  // LprDetected read under the lock.
  bool GetIsLprDetected();
  // Copies the listed fields from src; EWalletBalance and EWalletType stay as they were.
  void Copy(const TransactionData& src);
  // True when every compared field is equal; MemberName and the e-wallet are not compared.
  bool Compare(const TransactionData* other) const;
  // A plain copy of the fields (caller holds the lock).
  TransactionData Data() const { return *this; }

  std::string ToDetailedString() const;
  std::string ToString() const;

 private:
  std::mutex mu_;
};

}  // namespace zivarar::config
