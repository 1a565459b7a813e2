// The lane's reactions to vehicle, barrier and button events from the GPIO handler.
// The loop and barrier events go through the lane's executor and its loop machine
// (lane/cycle_machine.h); the buttons and the indicator run on tasks of the GPIO
// handler's.
#pragma once

#include <functional>
#include <string>

#include "lane/flag.h"
#include "lane/lane.h"
#include "lane/cycle_machine.h"

namespace zivarar::control {

// Hands a loop or barrier event to the lane's executor; done (if given) is told once the
// event's handling has ended, the work it waits for included.
void PostCycleEvent(Lane& c, CycleEvent e, std::function<void()> done = {});
// Tells the loop machine that the lane was reset (the loop guards are free again).
void PostCycleReset(Lane& c);
// Whether the loop machine holds g now (asked on the executor).
bool CycleGuardHeld(Lane& c, CycleGuard g);

// The same events, waiting until their handling has ended (the CV service's loop
// commands answer after it). Never on the executor.
void loop1FallHandler(Lane& c);
void loop1RiseHandler(Lane& c);
void loop2FallHandler(Lane& c);
void loop2RiseHandler(Lane& c);
void limitTopFallHandler(Lane& c);
void limitTopRiseHandler(Lane& c);
void limitDownFallHandler(Lane& c);
void limitDownRiseHandler(Lane& c);
void ticketButtonHandler(Lane& c);
void emergencyButtonHandler(Lane& c);
void indicatorHandler(Lane& c, bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp,
                      bool limitDown);

// A new vehicle cycle at loop 1: cycle monitor, tracking code, LPR check (on the
// caller's task).
void startVehicleCycle(Lane& c);

// The entry lane's ticket gate-in: gate-in, printed ticket, transaction success.
void ticketGateIn(Lane& c, const std::string& gateId, const std::string& vehicleType,
                  const std::string& lprData, const std::string& id, const std::string& plate);

// The help request of a barrier that left the bottom without a command.
void forcedOpenAlert(Lane& c);

// Records tracking step 3, 4 or 5 of the current cycle.
void recordTrackingStep(Lane& c, int step);

// What the ticket button does.
enum class TicketAction { kAlreadyPrinted, kGateIn, kLprNotDetected, kPrintReceipt, kNothing };
TicketAction TicketActionFor(const std::string& laneType, bool transactionSuccess, bool printed,
                             bool lprDetected);

// The help button's ask type; the first matching row of the lane wins.
struct AskTypeInputs {
  std::string laneType;
  bool lprDetected = false;
  config::State checkLprState = config::State::Ready;
  std::string transactionId;
  std::string ticketId;
  int parkingRateErrorCode = 0;
  bool rateChecked = false;
};
std::string AskTypeFor(const AskTypeInputs& in);

// Fills the GPIO handler's event slots with the handlers above.
void RegisterLaneHandlers(Lane& c, gpio::GpioHandler& h);

}  // namespace zivarar::control
