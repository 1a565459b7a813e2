// The LPR check of a vehicle on loop 1 and the screens that turn the cloud's outcome
// codes (LPR check, exit parking rate, gate-in) into what the driver sees and hears.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "lane/flag.h"
#include "lane/lane.h"

namespace zivarar::control {

// One alert of the outcome tables. icon points at one of the icon URL globals (they are
// filled at start-up, after the tables are built).
struct OutcomeAlert {
  std::string message;
  bool appendPlate = false;     // the plate follows the message directly
  const std::string* icon = nullptr;
  std::string customCode;       // empty: no code on the alert
};

// What an LPR outcome code does at a lane.
struct LprOutcomeAction {
  OutcomeAlert alert;
  const char* voice = nullptr;    // prompt file, or none
  bool guardFirst = false;        // the guard is set before the screen
  bool voiceFirst = false;        // the prompt starts before the alert
  bool alertTwice = false;        // alert, prompt, the same alert again
  bool clearLprChecked = false;   // the vehicle is checked again at its next arrival
  config::State guard = config::State::Done;
};
// The row of an LPR outcome code for a lane type ("in"; anything else is an exit lane);
// none for codes without a row.
std::optional<LprOutcomeAction> LprOutcomeFor(const std::string& code, const std::string& laneType);

// What an exit parking-rate refusal does.
struct RateRefusalAction {
  std::optional<int> storedCode;       // into the flag's parking-rate error code
  std::optional<OutcomeAlert> alert;   // none: nothing shown
  bool result = false;                 // the caller goes on with checkParkingRateErrorHandler
};
RateRefusalAction RateRefusalFor(const std::string& code);

// The gate-in refusal screen (every text without a row gets the generic failure).
struct GateInRefusalAction {
  OutcomeAlert alert;
  const char* voice = nullptr;
};
GateInRefusalAction GateInRefusalFor(const std::string& code);

// The LPR check on the caller's task.
void checkLPR(Lane& c);
// Outcome screens of an LPR check error.
void lprErrorHandler(Lane& c, const Error& err);
// Exit parking-rate refusal; true: call checkParkingRateErrorHandler with the same error.
bool checkParkingRateErrorIdentification(Lane& c, const Error& err, const std::string& licensePlate,
                                         const std::string& ticketId);
// Follow-ups of the refusals 611, 612 and 615.
void checkParkingRateErrorHandler(Lane& c, const Error& err);
// Gate-in refusal screens.
void gateInErrorHandler(Lane& c, const Error& err);
// The card reader's serial link failed: indicator, operator called, alert 717 and restart.
// False when the run goes on: the operator could not be called.
bool paymentSerialErrorHandler(Lane& c, const Error& err);

// Ends the process through the controller's exit seam.
void ExitProcess(Lane& c, int status);

// A lost device: the operator is called (askHelp) once per fault episode, and the
// process ends with status 1 for the service manager to start it again, after a pause
// that grows with each start of the episode (the command server serves meanwhile; one
// line and the service status say when). afterHelp runs once the call went out (or was
// not needed), before the pause. A call that fails leaves the process running. True
// when the process is ending.
bool EndForDeviceLoss(Lane& c, const std::string& type, const std::function<Error()>& askHelp,
                      const std::function<void()>& afterHelp = {});

}  // namespace zivarar::control
