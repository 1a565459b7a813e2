// The handlers of the remote commands that reach the lane through the command server:
// operator open/close, plate and rate the cameras missed, NFC card reads, reset, lock,
// restart, logs, gate state and the computer-vision service's virtual loops. They act on
// the shared records under their locks and leave waiting work (barrier, screens, voice,
// cloud) to background tasks, except the CV loop events, whose loop handlers run inside
// the command.
#pragma once

#include <cstdint>
#include <string>

#include "net/command_server.h"
#include "base/error.h"
#include "app/controller.h"

namespace zivarar::control {

Error serverSetGateState(Controller& c, const std::string& gateId, const std::string& state,
                         const std::string& reason, const std::string& plate, const std::string& inDate,
                         const std::string& outDate, const std::string& memberName, const std::string& plateImage,
                         const std::string& vehicleImage, const std::string& faceImage);
Error serverSetLprHandler(Controller& c, const std::string& transactionId, const std::string& plateNumber,
                          const std::string& lprData, bool lprDetected, bool isMember, bool isMembership);
Error serverNfcInHandler(Controller& c, int64_t status, const std::string& raw, const std::string& cardType,
                         const std::string& cardNumber);
Error serverUpdateNfcStatusHandler(Controller& c, int64_t status);
Error serverSetParkingRateHandler(Controller& c, int64_t parkingRate, int64_t fine, const std::string& qrisValue,
                                  const std::string& inDate, const std::string& outDate,
                                  const std::string& plateNumber, const std::string& lprData,
                                  const std::string& plateImage, const std::string& vehicleImage,
                                  const std::string& faceImage, const std::string& transactionId,
                                  bool generateQris);
Error serverResetTransaction(Controller& c, const std::string& gateId);
Result<std::string> serverGetLogHandler(Controller& c, const std::string& dateSince, const std::string& hourSince,
                                        const std::string& dateUntil, const std::string& hourUntil,
                                        const std::string& tag);
Error serverSetGateLockState(Controller& c, const std::string& state);
Error serverRestartServiceHandler(Controller& c);
api::GateStateInfo serverGetGateStateHandler(Controller& c);
Error cvasLoopEventhandler(Controller& c, const std::string& loopStatus, const std::string& loopType);
Error cvasLoopStateHandler(Controller& c, bool loop1, bool loop2);
Error vehicleLockCheckHandler(Controller& c, bool isLocked);

// Fills the command server's slots with the handlers above and the property update.
// The firmware, rollback and version slots stay empty until those services exist
// (their routes answer "not available").
void RegisterServerHandlers(Controller& c, api::ApiServer& server);

}  // namespace zivarar::control
