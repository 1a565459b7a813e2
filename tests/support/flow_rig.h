// A controller rig with the display client on a fake display, icon URLs, short step
// timings and the process exit caught, for the lane's transaction steps and handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_replies.h"
#include "lane/transaction_flow.h"
#include "fake_display.h"
#include "peers/icons.h"
#include "support/controller_rig.h"
#include "support/log_capture.h"

namespace zivarar::testing {

// A card reader session that records what it is told.
class RecordingReader : public control::CardReaderPort {
 public:
  bool GetParkingPaid() override { return paid.load(); }
  void SetParkingPaid(bool v) override { Note(v ? "paid=true" : "paid=false"); }
  void SetChecked(bool v) override { Note(v ? "checked=true" : "checked=false"); }
  void SetState(const std::string& s) override { Note("state=" + s); }
  void CancelDeductCorrection() override { Note("cancel"); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::atomic<bool> paid{false};

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(s);
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class FlowRig {
 public:
  explicit FlowRig(const std::string& laneType = "in") : rig(false) {
    display.Start();
    control::Controller& ctl = *rig.c;
    ctl.ui = std::make_unique<api::ApiUI>(display.url(), std::vector<std::string>{}, "test");
    config::Config cfg;
    cfg.BaseUrl = "http://127.0.0.1:1";
    icons::InitIcons(cfg);
    ctl.params.Update([&](api::Gate& g, api::Pinout&) {
      g.Type = laneType;
      g.VehicleType = "MOBIL";
      g.ZivararDelayCheckXendit = 1;
      g.MaxOpenedGateDuration = 1;
    });
    ctl.serverTimeoutTime = 2;
    ctl.flowTiming.xenditUnit = std::chrono::milliseconds(100);
    ctl.flowTiming.qrisRetry = std::chrono::milliseconds(100);
    ctl.flowTiming.waitWatchUnit = std::chrono::milliseconds(200);
    ctl.flowTiming.waitWatchPoll = std::chrono::milliseconds(10);
    ctl.flowTiming.gateInSettle = std::chrono::milliseconds(10);
    ctl.flowTiming.deviceExitUnit = std::chrono::milliseconds(1);
    ctl.deviceFaultFile = rig.dir.File("device_fault.json");
    ctl.flowTiming.alertHold = std::chrono::milliseconds(10);
    ctl.flowHooks.exitProcess = [this](int status) {
      std::lock_guard<std::mutex> lk(mu_);
      exits_.push_back(status);
    };
    ctl.flowHooks.networkConnected = [] { return true; };
    // Steps are sent on detached threads that hold a copy of the sender: the record
    // they write to is shared, and the rig waits for those copies to go.
    ctl.tracking.senderHandler = [rec = tracked_](const std::string&, const std::string&, const std::string&,
                                                  int order, const std::string& description) {
      std::lock_guard<std::mutex> lk(rec->mu);
      rec->steps.emplace_back(order, description);
      return Error();
    };
    ctl.gpioReady.store(ctl.gpioHandler.get());
    for (const char* path : {sim::kCheckLprInPath, sim::kCheckLprOutPath, sim::kGateInPath, sim::kGateOutPath,
                             sim::kGenerateQrisPath, sim::kXenditStatusPath, sim::kCancelGateInPath}) {
      rig.cloud.Route("POST", path, [](const sim::RecordedRequest&) { return sim::CloudReply(500); });
    }
  }
  ~FlowRig() {
    control::StopXenditChecker(*rig.c);
    Eventually([this] { return rig.c->flowTasks.Count() == 0; }, std::chrono::seconds(10));
    // The rig and the controller's sender hold the record; a send in flight holds a third.
    Eventually([this] { return tracked_.use_count() <= 2; }, std::chrono::seconds(10));
  }

  control::Controller& c() { return *rig.c; }
  void SetLoop1(bool occupied) { rig.c->gpioHandler->SetLoop1CvState(occupied); }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> lk(mu_);
    return exits_;
  }
  std::vector<std::pair<int, std::string>> Tracked() {
    std::lock_guard<std::mutex> lk(tracked_->mu);
    return tracked_->steps;
  }
  // Screens of a kind, in order.
  std::vector<sim::DisplayScreen> ScreensOf(const std::string& kind) const {
    std::vector<sim::DisplayScreen> out;
    for (auto& s : display.Screens()) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }
  static std::string IconName(const sim::DisplayScreen& s) { return icons::IconNameOfUrl(s.Text("icon_url")); }

  ControllerRig rig;
  sim::FakeDisplay display;

 private:
  std::mutex mu_;
  std::vector<int> exits_;
  struct TrackedSteps {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> steps;
  };
  std::shared_ptr<TrackedSteps> tracked_ = std::make_shared<TrackedSteps>();
};

}  // namespace zivarar::testing
