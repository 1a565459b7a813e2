// The shared steps of a lane's transaction: the payment screen, QRIS generation and the
// QRIS payment poller, the free-exit close-out, the successful end of a transaction, the
// reset for the next vehicle and the amount the card reader charges.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "lane/flag.h"
#include "lane/transaction.h"
#include "lane/lane.h"
#include "lane/cycle_task.h"

namespace zivarar::control {

// Runs fn on a task of c.flowTasks; it belongs to the vehicle cycle of the calling task
// (if bound).
void SpawnFlowTask(Lane& c, std::function<void()> fn);

// The texts of a payment screen: plate, times, duration and amounts of a record.
struct PaymentTexts {
  std::string plate, inDate, outDate, duration, price, fine, total, eWalletBalance, eWalletType;
};
PaymentTexts ReadPaymentTexts(const config::TransactionData& t);

// The payment screen with message and the QRIS code; without a code it shows "loading"
// and starts QRIS generation once the screen is up (eWalletState as for generateQRIS).
void ShowPayment(Lane& c, const std::string& message, const PaymentTexts& p, std::string qris,
                 bool eWalletState = false);

// The payment screen of the current transaction with parkingRateMessage; starts QRIS
// generation when the transaction has no QRIS code yet.
void showParkingRate(Lane& c, const std::string& parkingRateMessage);

// Up to five attempts to have the cloud generate a QRIS code for the current transaction,
// stopping quietly when the gate-out was taken or loop 1 is free. eWalletState selects the
// "e-wallet balance too low" payment screen instead of the late QRIS update.
void generateQRIS(Lane& c, const std::function<config::State()>& gateOutState,
                  const std::function<bool()>& loop1State, bool eWalletState);

// Starts (or replaces) the QRIS payment poller for trxID. Returns at once.
void StartXenditChecker(Lane& c, const std::string& trxID);
// Stops the running poller, if any.
void StopXenditChecker(Lane& c);
// Whether a poller is running (its stop function is set).
bool XenditCheckerRunning(Lane& c);

// Closes out a free exit (price 0) with a gate-out.
void isFreeParking(Lane& c, int64_t pr);
// The gate-out of an exit with nothing left to pay, then the transaction's success; with
// withCard the transaction's card type and number go with it. Refused (logged) when the
// gate-out is taken; a failed gate-out frees it again.
void closeOutPaidExit(Lane& c, bool withCard);

// Stores a gate-out's transaction id (and the payment method, if given) into the
// current transaction while task's cycle lasts; false (logged) once it has ended.
bool StoreTransactionId(Lane& c, const CycleTask& task, const std::string& trxId,
                        const char* paymentMethod);

// The successful end of a transaction: barrier open, tracking step 2, welcome or goodbye
// screen and voice, card reader back to reading.
void transactionSuccess(Lane& c);

// Back to standby for the next vehicle.
void resetControl(Lane& c);

// The flags as start-up leaves them.
void initFlag(Lane& c);

// Whether a record can be charged: ids, entry time and plate present, plate detected and
// something to pay.
bool IsUsableTransaction(const config::TransactionData& t);

// The amount the card reader is to charge, keeping tempTransaction in step with the
// current transaction.
Result<uint32_t> GetTemporaryData(Lane& c);

}  // namespace zivarar::control
