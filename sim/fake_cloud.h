// The fake cloud backend, display and bridge of the virtual lane.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cloud_replies.h"
#include "fake_display.h"
#include "fake_http.h"

namespace zivarar::sim {

// Where the lane's other peers are, for the gate profiles.
struct LaneEndpoints {
  std::string display_url;     // ui_base_url
  std::string bridge_url;      // bridge_url
  std::string webserver_addr;  // webserver_base_url, host:port
  std::string cloud_url;       // ip
  std::string update_url;      // the version files' server (empty: the cloud's host)
  std::string card_port = "/dev/null";
};

// A gate object of the gate list with every required property; the pin numbers and USB
// ids are those the virtual lane's hardware uses.
nlohmann::json EntryLaneGate(const std::string& gate_id, const LaneEndpoints& ep);
nlohmann::json ExitLaneGate(const std::string& gate_id, const LaneEndpoints& ep);

// The plate the fake LPR camera reads by default.
inline constexpr const char* kSimPlate = "B 1234 XY";

// What the fake cloud answers a vehicle that goes through without trouble: the plate
// read (outcome 111 with the LPR record) and a ticket at gate-in.
LprOutcome DefaultLprOutcome();
GateInOutcome DefaultGateInOutcome();
// The exit fee of that vehicle: Rp 5.000 with a QRIS code, transaction TRX-0001.
RateOutcome DefaultRateOutcome();

// Login answers {status:1, token}; the gate list answers the gates set here. Other
// routes answer 404 unless added by the test or by UseLaneDefaults.
class FakeCloud : public FakeHttpServer {
 public:
  FakeCloud();
  // The lane operations (LPR checks, gate-in, cancel, parking rate, gate-out, QRIS
  // generation, gate response, tracking, help requests, member notification) answer as
  // for a vehicle that goes through (the virtual lane's default); the QRIS payment
  // status answers "pending" (code 202) until a test says otherwise. Scenarios replace an answer with Route (every later
  // request), Queue (the next request only), AnswerLpr or AnswerGateIn.
  void UseLaneDefaults();
  // Every later LPR check (entry and exit paths) answers this code with outcome's data.
  void AnswerLpr(int code, const LprOutcome& outcome = DefaultLprOutcome());
  // Every later gate-in answers this code with outcome's data.
  void AnswerGateIn(int code, const GateInOutcome& outcome = DefaultGateInOutcome());
  void SetGates(nlohmann::json gates);
  void SetGateListReply(Reply r);  // replaces the gate-list answer altogether
  void SetLoginToken(const std::string& token);
  std::string token() const;

 private:
  mutable std::mutex cloud_mu_;
  nlohmann::json gates_ = nlohmann::json::array();
  std::string token_ = "sim-token-1";
  bool custom_list_ = false;
  Reply list_reply_;
};

// Site bridge: records everything, answers 200 with a small JSON object.
class FakeBridge : public FakeHttpServer {
 public:
  FakeBridge();
};

}  // namespace zivarar::sim
