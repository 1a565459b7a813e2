// The ticket printer: the entry ticket and exit receipt layouts and the presence check,
// all serialised by one printer lock (a job holds it until the transfer has ended, and
// every transfer is bounded).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "devices/escpos.h"

namespace zivarar::printer {

// The printer's USB ids (start-up, from the gate's device parameters).
void SetVID(uint16_t id);
void SetPID(uint16_t id);
uint16_t VID();
uint16_t PID();

// How long a presence check waits for a printing job to finish; a printer still busy
// with a job after that counts as present (the job found it plugged in).
inline constexpr auto kPresenceWait = std::chrono::seconds(3);

// True when the printer is plugged in. Waits while a job is printing, at most
// kPresenceWait.
bool CheckConnection();

// Prints the entry ticket; the QR code holds qr. The job ends at the USB transfer's time
// limit at the latest, or as soon as cancel is asked to stop (its transfer cancelled).
Error WriteIn(const std::string& id, const std::string& pintu, const std::string& waktu,
              const std::string& plat, const std::string& kantor, const std::string& qr,
              std::stop_token cancel = {});

// Prints the exit receipt; all values arrive formatted for printing. The five card
// lines are printed only for the payment method "Prepaid Card". Ends as WriteIn does.
Error WriteOut(const std::string& paymentMethod, const std::string& trxId, const std::string& gateName,
               const std::string& inDate, const std::string& outDate, const std::string& duration,
               const std::string& price, const std::string& vehicleType, const std::string& licensePlate,
               const std::string& balance, const std::string& cardNumber, const std::string& cardType,
               const std::string& terminalId, const std::string& MerchantId, std::stop_token cancel = {});

// A job for the configured printer with the common start: upside-down off, left
// margin 6 mm, printable width 70 mm, character table 0.
escpos::Writer StartJob();

// The layouts alone: append the ticket or receipt to w (after the common start of
// upside-down off, margins and character table). WriteIn and WriteOut send what these
// build.
void LayoutIn(escpos::Writer& w, const std::string& id, const std::string& pintu, const std::string& waktu,
              const std::string& plat, const std::string& kantor, const std::string& qr);
void LayoutOut(escpos::Writer& w, const std::string& paymentMethod, const std::string& trxId,
               const std::string& gateName, const std::string& inDate, const std::string& outDate,
               const std::string& duration, const std::string& price, const std::string& vehicleType,
               const std::string& licensePlate, const std::string& balance, const std::string& cardNumber,
               const std::string& cardType, const std::string& terminalId, const std::string& MerchantId);

}  // namespace zivarar::printer
