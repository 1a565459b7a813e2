/*
 * Resets, copies, compares and prints the vehicle record. Reset and GetIsLprDetected lock the
 * mutex themselves and must not be called by a holder of the lock, since std::mutex is not
 * recursive; the other methods here leave locking to the caller. GetTemporaryData uses Compare and
 * then Copy to bring the temporary record up to date.
 */
#include "lane/transaction.h"

#include "base/log_format.h"

namespace zivarar::config {

void Transaction::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  // Both ids are moved out before the next line wipes the whole record, and put back after it.
  std::string tid = std::move(TID), mid = std::move(MID);
  // The cast picks the base part, because Transaction itself cannot be assigned. A field added to
  // TransactionData is cleared here without further work.
  static_cast<TransactionData&>(*this) = TransactionData{};
  TID = std::move(tid);
  MID = std::move(mid);
}

bool Transaction::GetIsLprDetected() {
  std::lock_guard<std::mutex> lk(mu_);
  return LprDetected;
}

// The fields are listed by hand, so a new one is carried over only when it is added here, and in
// Compare if it should count as a difference.
void Transaction::Copy(const TransactionData& s) {
  TicketId = s.TicketId;
  TransactionId = s.TransactionId;
  InDate = s.InDate;
  InDateLocal = s.InDateLocal;
  OutDate = s.OutDate;
  LicensePlate = s.LicensePlate;
  QRIS = s.QRIS;
  CardType = s.CardType;
  CardNumber = s.CardNumber;
  CardBalance = s.CardBalance;
  LicensePlateImage = s.LicensePlateImage;
  VehicleImage = s.VehicleImage;
  FaceImage = s.FaceImage;
  LprData = s.LprData;
  LprDetected = s.LprDetected;
  IsMember = s.IsMember;
  IsMembership = s.IsMembership;
  TID = s.TID;
  MID = s.MID;
  Price = s.Price;
  Fine = s.Fine;
  PaymentMethod = s.PaymentMethod;
  MemberName = s.MemberName;
}

bool Transaction::Compare(const TransactionData* o) const {
  // A null record equals nothing.
  if (o == nullptr) return false;
  return TicketId == o->TicketId && TransactionId == o->TransactionId && InDate == o->InDate &&
         InDateLocal == o->InDateLocal && OutDate == o->OutDate &&
         LicensePlate == o->LicensePlate && QRIS == o->QRIS && CardType == o->CardType &&
         CardNumber == o->CardNumber && CardBalance == o->CardBalance &&
         LicensePlateImage == o->LicensePlateImage && VehicleImage == o->VehicleImage &&
         FaceImage == o->FaceImage && LprData == o->LprData && LprDetected == o->LprDetected &&
         IsMember == o->IsMember && IsMembership == o->IsMembership && TID == o->TID &&
         MID == o->MID && Price == o->Price && Fine == o->Fine &&
         PaymentMethod == o->PaymentMethod;
}

std::string Transaction::ToDetailedString() const {
  // The arguments must keep the number and order of the placeholders; Price and Fine come before
  // QRIS here, unlike in Copy.
  return logger::Sprintf(
      "{TicketId:%s TransactionId:%s InDate:%s InDateLocal:%s OutDate:%s LicensePlate:%s "
      "Price:%d Fine:%d QRIS:%s CardType:%s CardNumber:%s CardBalance:%d LicensePlateImage:%s "
      "VehicleImage:%s FaceImage:%s LprData:%s LprDetected:%t IsMember:%t IsMembership:%t "
      "TID:%s MID:%s PaymentMethod:%s MemberName:%s EWalletBalance:%d EWalletType:%s}",
      TicketId, TransactionId, InDate, InDateLocal, OutDate, LicensePlate, Price, Fine, QRIS,
      CardType, CardNumber, CardBalance, LicensePlateImage, VehicleImage, FaceImage, LprData,
      LprDetected, IsMember, IsMembership, TID, MID, PaymentMethod, MemberName, EWalletBalance,
      EWalletType);
}

// Prints the same 25 values in the same order as ToDetailedString, without names.
std::string Transaction::ToString() const {
  return logger::Sprintf("{%s %s %s %s %s %s %d %d %s %s %s %d %s %s %s %s %t %t %t %s %s %s %s %d %s}",
                         TicketId, TransactionId, InDate, InDateLocal, OutDate, LicensePlate, Price,
                         Fine, QRIS, CardType, CardNumber, CardBalance, LicensePlateImage,
                         VehicleImage, FaceImage, LprData, LprDetected, IsMember, IsMembership, TID,
                         MID, PaymentMethod, MemberName, EWalletBalance, EWalletType);
}

}  // namespace zivarar::config
