// The virtual lane's dashboard: one page on 127.0.0.1 that shows the lane as it runs
// (the field drawn with the barrier at its angle, the kiosk screen, the last printed
// ticket, the card reader, the cloud traffic, the devices' health, the scene's steps)
// and drives the simulated field and peers from buttons. It never reaches into the
// controller: everything it shows is what the fakes saw, everything it does is what a
// vehicle, a driver, a device or the cloud would do.
//
//   GET  /                 the page (and its /dashboard.css, /dashboard.js, /qr.js)
//   GET  /events           server-sent events: "snapshot" first, then "state"
//                          (changed sections), "timeline" and "scene" as they happen
//   GET  /api/state        the snapshot as JSON
//   POST /api/<control>    a control, JSON body (see Dashboard::Act)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "lane.h"

namespace httplib {
class Server;
}

namespace zivarar::sim {

// The outcome of a control: status 200 with an empty error, or why not.
struct ActResult {
  int status = 200;
  std::string error;
};

// Values named "password", "token", "payment_key" or "command_token" replaced by
// "(hidden)", at any depth: the page never shows a secret.
nlohmann::json RedactSecrets(nlohmann::json j);

class Dashboard {
 public:
  explicit Dashboard(VirtualLane& lane);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Serves on 127.0.0.1 (port 0: any free port). Returns the port, or -1.
  int Start(int port = 0);
  void Stop();
  std::string url() const;

  // A step of the scripted scene, shown on the page as it plays.
  void Narrate(const std::string& line);
  // The controller process was started, or ended (the page shows which).
  void ControllerStarted();
  void ControllerExited(int status);

  // What a page that connects now is sent first.
  nlohmann::json Snapshot() const;

  // Runs a control as the page's buttons do:
  //   vehicle/arrive, vehicle/through, vehicle/back; button/ticket, button/help;
  //   barrier/up, barrier/down (by hand);
  //   printer/plug, scanner/plug, reader/plug {"plugged": bool};
  //   card/tap {"balance": rupiah, "number": 16 hex digits (optional)}, card/remove;
  //   scan {"code": text (default: the last printed ticket's QR)};
  //   qris/paid (the cloud opens the exit as for a paid QRIS code);
  //   cloud/mode {"mode": "normal"|"slow"|"down", "delay_ms": n (slow, default 3000, at most 30000)};
  //   cloud/outcome {"op": "lpr"|"gate_in"|"rate"|"gate_out", "code": n}; cloud/defaults.
  // Controls that wait (scanning, the cloud going down or up, QRIS paid) run on a worker of their
  // own and answer at once.
  ActResult Act(const std::string& name, const nlohmann::json& args);

  struct Hub;  // the state and the event log, shared with the fakes' listeners

 private:
  void Pump(std::stop_token st);
  void RunLater(std::function<void()> fn);
  nlohmann::json FieldSection() const;
  nlohmann::json TicketSection() const;
  nlohmann::json CardSection() const;
  nlohmann::json DevicesSection() const;

  VirtualLane& lane_;
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  int port_ = 0;

  // The card put on the reader from the page, and its balance then.
  mutable std::mutex card_mu_;
  std::string card_number_;
  uint32_t balance_before_ = 0;

  // The cloud's state as the controls left it.
  mutable std::mutex cloud_mu_;
  std::string cloud_mode_ = "normal";
  int cloud_port_ = 0;
  std::map<std::string, int> outcomes_;

  std::mutex work_mu_;
  std::condition_variable_any work_cv_;
  std::deque<std::function<void()>> work_;
  std::jthread worker_;
  std::jthread pump_;
};

}  // namespace zivarar::sim
