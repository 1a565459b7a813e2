/*
 * Feeds the lane's field events to the cycle machine and carries out what it answers. An event is
 * posted to the executor, where the facts are read, the machine steps, the step is recorded and
 * its actions are carried out in order. Long work runs in a task of its own and, where the machine
 * waits for it, posts its end back as a further event. A shared end marker travels along this
 * chain, so a caller can wait for the whole handling. The ticket and help work hold on to the
 * vehicle cycle they began in, so that screens and stores arriving after a reset are dropped.
 */
#include "lane/events.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "net/utils.h"
#include "base/task.h"
#include "base/timefmt.h"
#include "lane/barrier.h"
#include "lane/cycle_task.h"
#include "lane/lpr.h"
#include "lane/payment.h"
#include "lane/print_ticket.h"
#include "peers/telemetry.h"
#include "lane/transaction_flow.h"
#include "peers/icons.h"
#include "devices/printer.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

using config::State;

// The id the backend knows the vehicle by: the transaction id, or the ticket id.
std::string TransactionIdOf(const config::TransactionData& t) {
  // ticketButtonHandler prefers the ticket id instead, so the two choices are not interchangeable.
  return t.TransactionId.empty() ? t.TicketId : t.TransactionId;
}

// Tells done once the last copy is gone: the end of an event's handling, however many
// steps and tasks it took.
class Finished {
 public:
  explicit Finished(std::function<void()> done) : done_(std::move(done)) {}
  // Runs on whichever thread lets go of the last copy, so done must not count on a particular
  // thread. An empty done is allowed.
  ~Finished() {
    if (done_) done_();
  }
  // A copied object would call done twice; the handling shares one through FinishedPtr.
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;

 private:
  std::function<void()> done_;
};
using FinishedPtr = std::shared_ptr<Finished>;

// The facts are read one after another, not under one common lock, so they are a close reading of
// the lane rather than an atomic snapshot.
CycleFacts ReadFacts(Lane& c) {
  CycleFacts f;
  const api::Gate gate = c.gate();
  f.holdUntilClosed = gate.HO;
  f.checkLprDelayMs = gate.CheckLprDelay;
  // The pointer may still be null; the barrier then counts as not down.
  gpio::GpioHandler* g = c.gpioReady.load();
  f.barrierDown = g != nullptr && g->GetLimitDownState();
  f.loop1Occupied = c.loop1Occupied();
  f.lprChecked = c.flag.GetLPRCheckedStatus();
  f.transactionSuccess = c.flag.GetTransactionStatus();
  f.lockState = c.flag.GetGateLockState();
  f.gatePosition = c.flag.GetGatePosition();
  std::lock_guard<config::Transaction> lk(c.transaction);
  f.lprStarted = !c.transaction.InDateLocal.empty();
  return f;
}

// The barrier reached the bottom: the member's lock, and once the vehicle has passed the
// lane reset and the check of a vehicle already waiting on loop 1.
void barrierClosed(Lane& c) {
  std::string inDateLocal, id;
  bool member = false, membership = false;
  {
    // The values are copied out so that the lock is not held during the backend call, and so that
    // they are taken before the reset.
    std::lock_guard<config::Transaction> lk(c.transaction);
    inDateLocal = c.transaction.InDateLocal;
    member = c.transaction.IsMember;
    membership = c.transaction.IsMembership;
    id = TransactionIdOf(c.transaction);
  }
  if (member && membership) {
    c.log.Info("member lock trigger");
    // A failed member lock is logged and does not hold up the reset below.
    if (Error err = c.apiClient->MemberLock(id, inDateLocal)) c.log.Error("member lock: " + err.text());
  }
  // Without a successful transaction the closing barrier leaves the cycle as it is: no reset and
  // no new start.
  if (!c.flag.GetTransactionStatus()) return;
  resetControl(c);
  // Comes after the reset, so that the waiting vehicle's cycle is not the one being cleared.
  if (c.loop1Occupied()) SpawnFlowTask(c, [&c] { startVehicleCycle(c); });
}

void gateResponse(Lane& c) {
  std::string id;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    id = TransactionIdOf(c.transaction);
  }
  if (Error err = c.apiClient->GateResponse(c.gate().Type, id)) c.log.Error("gate response: " + err.text());
}

// Returns when the work has ended; the task in CarryOut relies on this to report the end at the
// right time.
void RunWork(Lane& c, CycleWork w) {
  switch (w) {
    case CycleWork::kStartCycle: startVehicleCycle(c); break;
    case CycleWork::kGateResponse: gateResponse(c); break;
    case CycleWork::kResetLane: resetControl(c); break;
    case CycleWork::kCloseGate: closeGate(c); break;
    case CycleWork::kWatchOpenBarrier: closeGateHelp(c, c.gate().MaxOpenedGateDuration); break;
    case CycleWork::kBarrierClosed: barrierClosed(c); break;
    case CycleWork::kForcedOpenAlert: forcedOpenAlert(c); break;
    case CycleWork::kTicket: ticketButtonHandler(c); break;
    case CycleWork::kHelp: emergencyButtonHandler(c); break;
  }
}

int64_t SteadyMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void Take(Lane& c, CycleInput in, const FinishedPtr& fin);

// Carries a step's actions out in order, on the executor; the work runs beside it.
void CarryOut(Lane& c, const std::vector<CycleAction>& actions, const FinishedPtr& fin) {
  for (const CycleAction& a : actions) {
    switch (a.kind) {
      case CycleAction::Kind::kLog: c.log.Emit(a.level, a.text); break;
      case CycleAction::Kind::kGatePosition: c.flag.SetGatePosition(a.text); break;
      case CycleAction::Kind::kTrack: recordTrackingStep(c, a.step); break;
      case CycleAction::Kind::kClearTicketRecord: c.tempTransactionTicket.Reset(); break;
      case CycleAction::Kind::kCountLeftWithoutPassing: CountVehicle(VehicleOutcome::kLeftWithoutPassing); break;
      case CycleAction::Kind::kLprDelay: {
        CycleInput next;
        next.event = CycleEvent::kLprDelayOver;
        // The guard and epoch go back unchanged, so the later event names the cycle that asked for
        // the delay.
        next.guard = a.guard;
        next.epoch = a.epoch;
        // The timer holds fin, so the first event does not count as ended until the delay is over
        // and its own event has been handled.
        c.executor.After(std::chrono::milliseconds(a.ms), [&c, next, fin] { Take(c, next, fin); });
        break;
      }
      case CycleAction::Kind::kTicketHandled:
        if (gpio::GpioHandler* g = c.gpioReady.load()) g->TicketHandled(std::chrono::steady_clock::now());
        break;
      case CycleAction::Kind::kReleaseHeldAfter: {
        CycleInput next;
        next.event = CycleEvent::kReleaseHeld;
        c.executor.After(std::chrono::milliseconds(a.ms), [&c, next, fin] { Take(c, next, fin); });
        break;
      }
      case CycleAction::Kind::kRun: {
        // Work not marked as ending the event gets no marker: a waiting caller is let go without
        // waiting for it.
        FinishedPtr held = a.ends ? fin : nullptr;
        // The action is copied into the task because the list it comes from is gone once Take
        // returns.
        SpawnFlowTask(c, [&c, a, held] {
          RunWork(c, a.work);
          // The machine waits for the end of the ticket handling and of guarded work.
          CycleInput done;
          // Tested before the guard, so the end of ticket work is reported as kTicketDone whatever
          // guard the action names.
          if (a.work == CycleWork::kTicket) {
            done.event = CycleEvent::kTicketDone;
          } else if (a.guard != CycleGuard::kNone) {
            done.event = CycleEvent::kWorkDone;
            done.guard = a.guard;
            done.epoch = a.epoch;
          } else {
            // The machine expects no answer here; held goes away with the task, which may end the
            // event.
            return;
          }
          // The task does not step the machine itself: the end is queued on the executor like any
          // other event, and held keeps the handling open until that step is done.
          c.executor.Post([&c, done, held] { Take(c, done, held); });
        });
        break;
      }
    }
  }
}

// One event through the machine, on the executor: the records as they stand now, then
// the actions.
void Take(Lane& c, CycleInput in, const FinishedPtr& fin) {
  // These three events go in with the facts left at their defaults. A delay that has run out does
  // read them again, as the lane may have changed while it waited.
  if (in.event != CycleEvent::kWorkDone && in.event != CycleEvent::kReset && in.event != CycleEvent::kTicketDone) {
    in.facts = ReadFacts(c);
  }
  // The machine is stepped and asked on the executor alone, which is why it needs no lock here.
  const std::vector<CycleAction> actions = c.cycle.Step(in);
  // Recorded before the actions are carried out, with the same input the machine was given.
  if (c.cycleRecord) c.cycleRecord->Add(in, actions);
  CarryOut(c, actions, fin);
}

// Waits until the handling of e has ended. Bounded by the work's own bounded waits; a
// stopped executor ends it at once.
void HandleAndWait(Lane& c, CycleEvent e) {
  // Shared with the callback, which may still be unlocking the mutex when the waiter wakes and
  // returns.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ended = std::make_shared<bool>(false);
  PostCycleEvent(c, e, [state, ended] {
    std::lock_guard<std::mutex> lk(state->first);
    *ended = true;
    state->second.notify_all();
  });
  std::unique_lock<std::mutex> lk(state->first);
  // The flag covers an end that came before the wait began, and spurious wakeups. The awaited step
  // runs on the executor, so a caller on that thread would wait for itself.
  state->second.wait(lk, [&] { return *ended; });
}

}  // namespace

void PostCycleEvent(Lane& c, CycleEvent e, std::function<void()> done) {
  auto fin = std::make_shared<Finished>(std::move(done));
  CycleInput in;
  in.event = e;
  // Stamped when the event is handed over, so time spent in the queue does not shift it. It is
  // steady-clock time, not a time of day. Follow-up events and resets built elsewhere here do not
  // set it.
  in.seenMs = SteadyMs(std::chrono::steady_clock::now());
  c.executor.Post([&c, in, fin] { Take(c, in, fin); });
}

void PostCycleReset(Lane& c) {
  CycleInput in;
  in.event = CycleEvent::kReset;
  // There is no marker, as nobody waits for a reset's handling.
  c.executor.Post([&c, in] { Take(c, in, nullptr); });
}

bool CycleGuardHeld(Lane& c, CycleGuard g) {
  // Shared so that an answer coming after the timeout still finds a live promise.
  auto held = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = held->get_future();
  c.executor.Post([&c, g, held] { held->set_value(c.cycle.Busy(g)); });
  // False therefore has two meanings: the guard is free, or the executor did not answer within 30
  // seconds.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  return answer.get();
}

void startVehicleCycle(Lane& c) {
  if (c.cycleMonitor) c.cycleMonitor->Start();
  // Tracking starts its cycle before the LPR check, so steps reported from then on fall into the
  // new cycle.
  c.tracking.StartCycle();
  checkLPR(c);
}

void recordTrackingStep(Lane& c, int step) { c.tracking.ReportStep(step, ""); }

// These handlers block until the event's handling has ended, while the callbacks set in
// RegisterLaneHandlers post the same events and return at once.
void loop1FallHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLoop1Fall); }
void loop1RiseHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLoop1Rise); }
void loop2FallHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLoop2Fall); }
void loop2RiseHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLoop2Rise); }
void limitTopFallHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLimitTopFall); }
void limitTopRiseHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLimitTopRise); }
void limitDownFallHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLimitDownFall); }
void limitDownRiseHandler(Lane& c) { HandleAndWait(c, CycleEvent::kLimitDownRise); }

void forcedOpenAlert(Lane& c) {
  c.log.Error("thief detected from limit top fall event");
  const std::string type = "emergency_gateforcedopen";
  // A true result is an error, hence "failed" in this branch.
  if (AskDeviceHelp(c, type)) {
    c.log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
  } else {
    c.log.Infof("Help sent. ask type: %s status: %s", type, "success");
  }
}

// Decides from its arguments alone. On an "in" lane printed is not looked at: a finished
// transaction gives kAlreadyPrinted, otherwise a detected plate gives kGateIn. On an "out" lane an
// unfinished transaction gives kNothing.
TicketAction TicketActionFor(const std::string& laneType, bool transactionSuccess, bool printed,
                             bool lprDetected) {
  if (laneType == "in") {
    if (transactionSuccess) return TicketAction::kAlreadyPrinted;
    return lprDetected ? TicketAction::kGateIn : TicketAction::kLprNotDetected;
  }
  if (laneType == "out" && transactionSuccess) {
    return printed ? TicketAction::kAlreadyPrinted : TicketAction::kPrintReceipt;
  }
  return TicketAction::kNothing;
}

void ticketButtonHandler(Lane& c) {
  // The press belongs to the vehicle cycle it was made in.
  CycleScope scope(CycleTask::Current(c));
  const api::Gate gate = c.gate();
  std::string lprData, id, plate;
  bool lprDetected = false;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    lprDetected = c.transaction.LprDetected;
    lprData = c.transaction.LprData;
    id = c.transaction.TicketId.empty() ? c.transaction.TransactionId : c.transaction.TicketId;
    plate = c.transaction.LicensePlate;
  }
  switch (TicketActionFor(gate.Type, c.flag.GetTransactionStatus(), c.flag.GetPrintedStatus(), lprDetected)) {
    case TicketAction::kAlreadyPrinted:
      c.log.Error("ticket already been printed");
      break;
    case TicketAction::kLprNotDetected:
      c.log.Error("LPR not detected");
      break;
    case TicketAction::kGateIn:
      ticketGateIn(c, gate.GateID, gate.VehicleType, lprData, id, plate);
      break;
    case TicketAction::kPrintReceipt:
      // Set before printing starts, so a press that reads the flag from here on gets
      // kAlreadyPrinted instead of a second receipt.
      CycleTask::Current(c).SetPrinted(true, "printed status");
      if (Error err = printTicket(c)) c.log.Error("print receipt: " + err.text());
      break;
    case TicketAction::kNothing:
      break;
  }
}

// The order is claim, backend call, store, print, mark as printed, success. Each step depends on
// the one before, and an early return leaves the later ones undone.
void ticketGateIn(Lane& c, const std::string& gateId, const std::string& vehicleType,
                  const std::string& lprData, const std::string& id, const std::string& plate) {
  const CycleTask task = CycleTask::Current(c);
  CycleScope scope(task);
  // The claim lets one gate-in run at a time. Stale means the lane was reset meanwhile, Taken that
  // another task is at it.
  const config::Claim claim = task.Claim(config::Guard::GateIn, "gate-in claim");
  if (claim == config::Claim::Stale) return;
  if (claim == config::Claim::Taken) {
    c.log.Error("gate in process is taken by another process");
    return;
  }
  // The ui test comes first, so a lane without a screen does not log a dropped one.
  if (c.ui && task.Live("gate-in wait screen")) c.ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
  api::GateInResult r = c.apiClient->GateIn(gateId, "ticket", "", vehicleType, lprData, id, plate);
  if (r.err) {
    gateInErrorHandler(c, r.err);
    // Given back once the error handler has returned, so that a new press can try again.
    task.SetState(config::Guard::GateIn, State::Ready, "gate-in guard");
    return;
  }
  if (!StoreGateIn(c, task, r, id, true)) return;
  // A failed print keeps the gate-in taken until the lane is reset.
  if (Error err = printTicket(c)) {
    c.log.Error("print ticket: " + err.text());
    return;
  }
  // False means the cycle ended during printing: the next vehicle must not get this one's success
  // or be counted for it.
  if (!task.SetPrinted(true, "printed status")) return;
  transactionSuccess(c);
  CountVehicle(VehicleOutcome::kEnteredTicket);
  // The guard stays taken through the settling time and becomes Done after it.
  std::this_thread::sleep_for(c.flowTiming.gateInSettle);
  task.SetState(config::Guard::GateIn, State::Done, "gate-in guard");
}

// The order of the tests sets the priority. On a lane other than "in", code 313 with the rate
// checked gives "plate_not_similiar", not "payment_cash", and a running LPR check comes before
// both.
std::string AskTypeFor(const AskTypeInputs& in) {
  if (in.laneType == "in") {
    if (in.lprDetected) return "help";
    if (in.checkLprState == State::Processing) return "help";
    if (!in.transactionId.empty()) return "lpr";
    return "help";
  }
  if (in.checkLprState == State::Processing) return "help";
  if (in.parkingRateErrorCode == 313) return "plate_not_similiar";
  if (in.rateChecked) return "payment_cash";
  if (!in.ticketId.empty()) return "help";
  // Reached with no rate and no ticket id, so the missing plate is all there is to report.
  if (!in.lprDetected) return "lpr_out";
  return "help";
}

void emergencyButtonHandler(Lane& c) {
  // The call belongs to the vehicle cycle in which the button was pressed.
  const CycleTask task = CycleTask::Current(c);
  CycleScope scope(task);
  AskTypeInputs in;
  std::string lprData, inDateLocal;
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    in.ticketId = c.transaction.TicketId;
    in.transactionId = c.transaction.TransactionId;
    lprData = c.transaction.LprData;
    inDateLocal = c.transaction.InDateLocal;
    in.lprDetected = c.transaction.LprDetected;
  }
  const api::Gate gate = c.gate();
  in.laneType = gate.Type;
  in.checkLprState = c.flag.GetCheckLprState();
  in.parkingRateErrorCode = c.flag.GetCheckParkingRateErrorCode();
  in.rateChecked = c.flag.GetParkingRateChecked();
  const std::string type = AskTypeFor(in);
  const bool cash = type == "payment_cash";
  // Counted before the call is sent, so a failed call counts as well.
  CountVehicle(VehicleOutcome::kHelpRequested);

  // For a cash payment the message is shown through the parking rate screen instead of a plain
  // alert, here and in both outcomes below.
  if (cash) {
    showParkingRate(c, "Sedang memanggil petugas. Mohon tunggu...");
    task.SetAskHelpType("payment_cash", "ask-help type");
  } else if (c.ui && task.Live("help screen")) {
    c.ui->Alert("Sedang memanggil petugas. Mohon tunggu...", "", icons::ProsesMemanggilPetugas);
  }
  // Sent even if the cycle has ended meanwhile; only the screens depend on it. A true result is an
  // error.
  if (c.apiClient->AskHelp(gate.GateID, type, "", "", lprData, in.ticketId, in.transactionId, inDateLocal)) {
    c.log.Errorf("Help sent. ask type: %s status: failed", type);
    // The cycle may have ended during the backend call, and the screen then belongs to the next
    // vehicle.
    if (!task.Live("help screen")) return;
    if (cash) {
      showParkingRate(c, "Gagal memanggil Petugas");
    } else if (c.ui) {
      c.ui->Alert("Gagal memanggil Petugas", "913", icons::GagalMemanggilPetugas);
    }
    return;
  }
  c.log.Infof("Help sent. ask type: %s status: success", type);
  if (!task.Live("help screen")) return;
  if (cash) {
    showParkingRate(c, "Berhasil memanggil petugas. Mohon tunggu...");
  } else if (c.ui) {
    c.ui->Alert("Berhasil memanggil petugas. Mohon tunggu...", "", icons::BerhasilMemanggilPetugas);
  }
}

void indicatorHandler(Lane& c, bool loop1, bool loop2, bool emergency, bool ticket, bool limitUp,
                      bool limitDown) {
  // A hook, where set, stands in for the real check; the network check below works the same way.
  const bool printerOk =
      c.flowHooks.printerConnected ? c.flowHooks.printerConnected() : printer::CheckConnection();
  SetDeviceUp(Device::kPrinter, printerOk);
  if (!printerOk) {
    if (c.ui) {
      c.ui->Indicator(true, true, true, true, true, true, true, false, true, true);
      c.ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung);
    }
    c.log.Error("printer disconnected");
    const std::string type = "emergency_printerdisconnected";
    // The call for help is passed as a function, which leaves it to EndForDeviceLoss whether to
    // make it.
    EndForDeviceLoss(c, type, [&] { return AskDeviceHelp(c, type); });
    return;
  }
  const bool network =
      c.flowHooks.networkConnected ? c.flowHooks.networkConnected() : checkInternetConnection();
  // The order differs from this function's own parameters: the limits come before the buttons, and
  // ticket before emergency.
  if (c.ui) c.ui->Indicator(loop1, loop2, limitUp, limitDown, network, true, true, true, ticket, emergency);
  if (c.telemetry) {
    c.telemetry->sendIndicatorToBridge(loop1, loop2, limitUp, limitDown, network, true, true, true, ticket,
                                       emergency);
  }
}

void RegisterLaneHandlers(Lane& c, gpio::GpioHandler& h) {
  // The callbacks keep this pointer, so the lane must outlive the handler.
  Lane* cp = &c;
  // Each callback only hands the event on: the field events to the lane's executor, the
  // indicator's report to a task of its own.
  auto post = [cp](CycleEvent e) { return [cp, e] { PostCycleEvent(*cp, e); }; };
  h.onLimitDownFallHandler = post(CycleEvent::kLimitDownFall);
  h.onLimitDownRiseHandler = post(CycleEvent::kLimitDownRise);
  h.onLimitTopFallHanlder = post(CycleEvent::kLimitTopFall);
  h.onLimitTopRiseHanlder = post(CycleEvent::kLimitTopRise);
  h.onLoop1FallHandler = [cp] {
    // Stored at once in the callback, so it does not wait for the executor's queue. Relaxed order
    // is enough for a timestamp that publishes no other data.
    cp->lastVehicleMs.store(UnixMillis(Clock::now()), std::memory_order_relaxed);
    PostCycleEvent(*cp, CycleEvent::kLoop1Fall);
  };
  h.onLoop1RiseHandler = post(CycleEvent::kLoop1Rise);
  h.onLoop2FallHandler = post(CycleEvent::kLoop2Fall);
  h.onLoop2RiseHandler = post(CycleEvent::kLoop2Rise);
  h.onEmergencyButtonHandler = post(CycleEvent::kHelpPress);
  h.onTicketButtonHandler = post(CycleEvent::kTicketPress);
  h.onIndicatorHandler = [cp](bool l1, bool l2, bool em, bool tk, bool up, bool down) {
    // The printer and network checks can take a while, so they must hold up neither the caller nor
    // the executor.
    Spawn([cp, l1, l2, em, tk, up, down] { indicatorHandler(*cp, l1, l2, em, tk, up, down); });
  };
  // The cycle monitor waits for loop 1 to change rather than looking all the time.
  h.onLoop1Change = [cp] {
    if (cp->cycleMonitor) cp->cycleMonitor->NotifyInput();
  };
}

}  // namespace zivarar::control
