// The card payments' CSV records in the working directory: one settlement file per day
// under log_deduct/ (every successful deduction) and log_failed_transaction.csv (card
// exits whose gate-out the cloud has not accepted yet; shared with the companion
// program, which takes turns on it through the socket handshake).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace zivarar::control {

// One row of the failed-transaction file.
struct GateOutData {
  std::string GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber, Date, Qr,
      ParkingRate, AmountFine, AmountTotal;
  std::vector<std::string> Fields() const;
};

// One row of a settlement file.
struct SettlementData {
  std::string TrxId, TicketId, Date, PaymentCardName, PaymentCardNumber, AmountRate, AmountFine, AmountTotal,
      Settlement, CodeIdentifier;
  std::vector<std::string> Fields() const;
};

inline constexpr const char* kFailedTransactionFile = "log_failed_transaction.csv";
inline constexpr const char* kSettlementFolder = "log_deduct/";
// The payment journal, beside the settlement files.
inline constexpr const char* kPaymentJournalFile = "log_deduct/payment_journal.jsonl";
// Card charges whose outcome the lane could not learn (the card left before the reader
// could be asked): one row each while they stay open, for reconciliation.
inline constexpr const char* kUnresolvedChargesFile = "log_unresolved_charges.csv";
inline constexpr const char* kUnresolvedChargesHeader =
    "JournalID,Date,GateID,TrxID,TicketId,PlateNumber,CardType,CardNumber,BalanceBefore,Amount\n";
inline constexpr const char* kFailedTransactionHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,AmountTotal\n";
inline constexpr const char* kSettlementHeader =
    "TrxID,TicketId,Date,CardName,CardNumber,AmountRate,AmountFine,AmountTotal,Settlement,CodeIdentifier\n";
// The error of a removal from a file without data rows.
inline constexpr const char* kErrNoRecords = "no records found";

// The failed-transaction file. Writes and removals exclude each other within the
// process; against the companion program the caller holds the CSV turn.
class LogCSVService {
 public:
  explicit LogCSVService(std::string filePath) : filePath_(std::move(filePath)) {}

  // SaveData, logging the outcome.
  Error WriteData(const GateOutData& data);
  // Appends one row (the header first when the file is new) and syncs it to disk.
  Error SaveData(const GateOutData& data);
  // Removes the last row equal to data by rewriting the file safely; every other byte
  // of the file stays as it was. "no records found" when the file has no data rows or
  // none equal to data (the file is then unchanged).
  Error RemoveData(const GateOutData& data);

  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
  std::mutex mutex_;
};

// The settlement file of the local date of now at gate gateId: "YYYY-MM-DD:<gate>.csv".
std::string SettlementFileName(TimePoint now, const std::string& gateId);

// Appends one row to filePath + filename (folder created, header first when new) and
// syncs it to disk. No lock: rows are written from the card reader session's thread.
Error SaveSettlementData(const SettlementData& data, const std::string& filePath, const std::string& filename);

// Writes bytes as the whole file output (its folder created when missing), replacing
// it safely.
Error SaveFileCsv(const std::string& bytes, const std::string& output);

}  // namespace zivarar::control
