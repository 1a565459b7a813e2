/*
 * Serves a local web page that shows a simulated lane and lets the viewer drive it. Callbacks on
 * the fakes and the Pump thread write state into a shared Hub, which turns each change into a
 * numbered server-sent event; each /events stream copies the frames it has not sent yet. Controls
 * arrive as POST /api/<name> and go through Act, which hands slow steps to one worker thread with
 * RunLater. Start sets the routes before it starts the threads, and Stop ends the streams before
 * it joins them.
 */
#include "dashboard.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "command_client.h"
#include "base/task.h"
#include "base/timefmt.h"
#include "peers/icons.h"
#include "web_assets.h"

namespace zivarar::sim {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr size_t kFramesKept = 1000;   // events a slow page may lag behind before it starts over
constexpr size_t kTimelineKept = 300;
constexpr size_t kSceneKept = 100;
constexpr size_t kBodyShown = 4096;    // characters of a request or reply body on the page
constexpr int kServerThreads = 16;
constexpr int kMaxStreams = 8;         // pages watching at once (each holds a server thread)
constexpr auto kKeepAlive = std::chrono::seconds(5);  // also how soon a closed page's thread is freed
// A larger screen body is shown as cut text instead of being parsed into the section.
constexpr size_t kScreenShown = 64 * 1024;
// Up to 25 rounds a second; cheap for the pages, since SetSection publishes changes only.
constexpr auto kPumpPeriod = milliseconds(40);

// Bodies may hold invalid UTF-8, on which a plain dump throws; here the bad bytes are replaced.
std::string Dump(const json& j, int indent = -1) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

std::string Now() {
  auto now = std::chrono::system_clock::now();
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", MillisOf(now));
  return FormatLocal(now, "%H:%M:%S") + ms;
}

// Counts bytes: a text of 5000 keeps its first 4096 and ends in "...[5000 bytes in all]". A
// character split by the cut is mended by the replacement in Dump.
std::string Cut(std::string s) {
  if (s.size() > kBodyShown) s = s.substr(0, kBodyShown) + " ...[" + std::to_string(s.size()) + " bytes in all]";
  return s;
}

// Matches the exact, lower-case key. Used for JSON keys and form fields alike, so a new secret
// needs adding only here.
bool IsSecretKey(const std::string& k) {
  static const std::set<std::string> kSecrets = {"password", "token", "payment_key", "command_token"};
  return kSecrets.count(k) > 0;
}

// A request or reply body as shown: JSON re-indented with secrets hidden, else the text.
std::string ShowBody(const std::string& body) {
  if (body.empty()) return "";
  json j = json::parse(body, nullptr, false);
  // Secrets are hidden before the text is cut, as a cut JSON text would no longer parse. A bare
  // number or string is shown as it came.
  if (!j.is_discarded() && (j.is_object() || j.is_array())) return Cut(Dump(RedactSecrets(std::move(j)), 2));
  return Cut(body);
}

// What the lane's cloud operations are called on the page.
std::string OperationName(const std::string& path) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"/api/v1/login", "login"},
      {"/api/v2/gate/list", "gate list"},
      {kCheckLprInPath, "LPR check"},
      {kCheckLprOutPath, "LPR check (exit)"},
      {kGateInPath, "gate-in"},
      {kCancelGateInPath, "cancel gate-in"},
      {kParkingRatePath, "parking rate"},
      {kGateOutPath, "gate-out"},
      {kGenerateQrisPath, "QRIS code"},
      {kXenditStatusPath, "QRIS payment status"},
      {kAskHelpPath, "help request"},
      {kGateInResponsePath, "gate-in response"},
      {kGateOutResponsePath, "gate-out response"},
      {kTrackingPath, "tracking"},
      {kMemberNotificationPath, "member notification"},
  };
  // Whole paths are compared; an unknown one is shown as its own name.
  for (const auto& [p, name] : kNames) {
    if (path == p) return name;
  }
  return path;
}

// Dump without indent keeps the data on one line, with line breaks inside strings escaped. That
// matters because a line break ends a data field and a blank line ends the event.
std::string SseFrame(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + Dump(data) + "\n\n";
}

bool IsHexNumber(const std::string& s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An integer argument within [lo, hi]; false when it is there but not such a number.
bool IntArg(const json& args, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  // A missing key counts as success and leaves *out alone, so the caller's preset value is the
  // default.
  if (!args.is_object() || !args.contains(key)) return true;
  const json& v = args[key];
  // 5.0 is refused as well: JSON holds it as a float.
  if (!v.is_number_integer()) return false;
  int64_t n = v.get<int64_t>();
  if (n < lo || n > hi) return false;
  *out = n;
  return true;
}

// 400 stands for a bad argument, 409 below for something this lane does not have.
ActResult Bad(const std::string& why) { return {400, why}; }
ActResult Missing(const std::string& what) { return {409, "no " + what + " on this lane"}; }

}  // namespace

// Works at any depth. The whole value under a secret key is replaced, even when it is an object or
// a list.
json RedactSecrets(json j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key())) {
        it.value() = "(hidden)";
      } else {
        it.value() = RedactSecrets(std::move(it.value()));
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = RedactSecrets(std::move(v));
  }
  return j;
}

// The page's state by section, the time line, the scene, and the numbered frames a
// watching page has not had yet. Lives as long as the last listener the fakes hold.
struct Dashboard::Hub {
  // Guards the plain fields; streams is atomic. The methods ending in Locked expect it to be held,
  // while the others take it themselves and would deadlock if called with it held.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  json sections = json::object();
  std::deque<json> timeline;  // oldest first
  std::deque<json> scene;
  uint64_t next_entry = 1;
  std::deque<std::pair<uint64_t, std::string>> frames;
  // Number of the newest frame; 0 before the first.
  uint64_t seq = 0;
  std::atomic<int> streams{0};
  // What the peers last saw, for the devices section.
  json indicator;  // the controller's last indicator row
  std::string display_last, bridge_last, cloud_last;
  int bridge_posts = 0;

  void PublishLocked(const std::string& event, const json& data) {
    // Numbers run without gaps, so a stream can tell from the oldest frame kept whether it has
    // missed one.
    frames.emplace_back(++seq, SseFrame(event, data));
    while (frames.size() > kFramesKept) frames.pop_front();
    cv.notify_all();
  }
  void SetSection(const std::string& name, json value) {
    std::lock_guard<std::mutex> lk(mu);
    // An equal value publishes nothing, which is what lets Pump call this in every round.
    if (sections.contains(name) && sections[name] == value) return;
    sections[name] = value;
    // Only the changed section is sent. The copy into sections comes first, because value is moved
    // away here.
    PublishLocked("state", json{{name, std::move(value)}});
  }
  void AddTimeline(json entry) {
    std::lock_guard<std::mutex> lk(mu);
    // Ids keep growing when old entries are dropped, so none is used twice.
    entry["id"] = next_entry++;
    timeline.push_back(entry);
    while (timeline.size() > kTimelineKept) timeline.pop_front();
    PublishLocked("timeline", entry);
  }
  void AddScene(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu);
    json line = {{"t", Now()}, {"text", text}};
    scene.push_back(line);
    while (scene.size() > kSceneKept) scene.pop_front();
    PublishLocked("scene", line);
  }
  // Needs mu held, so that sections, time line and scene belong to the same moment.
  json SnapshotLocked() const {
    json s = sections;
    s["timeline"] = timeline;
    s["scene"] = scene;
    return s;
  }
};

Dashboard::Dashboard(VirtualLane& lane)
    : lane_(lane), hub_(std::make_shared<Hub>()), server_(std::make_unique<httplib::Server>()) {
  // Remembered so that a stopped cloud can be started again on the same port.
  cloud_port_ = lane_.cloud.port();
  // The same two codes are put back by the control "cloud/defaults".
  outcomes_ = {{"lpr", 111}, {"gate_in", 200}};
  hub_->sections["lane"] = {{"gate_id", lane_.options().gate_id},
                            {"type", lane_.options().exit_lane ? "exit" : "entry"},
                            {"cloud", lane_.cloud.url()},
                            {"display", lane_.display.url()},
                            {"command_server", lane_.endpoints().webserver_addr}};
  hub_->sections["screen"] = nullptr;
  hub_->sections["process"] = nullptr;

  // The fakes call these on their own threads, possibly after this object is gone:
  // they hold the hub, never the dashboard.
  std::shared_ptr<Hub> hub = hub_;
  lane_.display.OnAnswer([hub](const RecordedRequest& r, const Reply&) {
    std::string kind;
    if (r.method == "POST" && FakeDisplay::IsScreenPath(r.path, &kind)) {
      json body = json::parse(r.body, nullptr, false);
      json screen = {{"kind", kind}, {"t", Now()}};
      // Text that is not a JSON object, or is over the size limit, goes into "raw" instead.
      if (body.is_object() && r.body.size() <= kScreenShown) {
        screen["body"] = RedactSecrets(body);
        auto icon = body.find("icon_url");
        if (icon != body.end() && icon->is_string()) screen["icon"] = icons::IconNameOfUrl(icon->get<std::string>());
      } else {
        screen["raw"] = Cut(r.body);
      }
      {
        // Released at the end of this block, since SetSection takes the same mutex.
        std::lock_guard<std::mutex> lk(hub->mu);
        hub->display_last = "screen " + kind + " at " + screen["t"].get<std::string>();
      }
      hub->SetSection("screen", std::move(screen));
    } else if (r.method == "POST" && r.path == "/indicator") {
      json row = json::object();
      // Form values are text: "true" and "false" become JSON booleans, the rest stays as it is.
      for (const auto& [k, v] : r.form) row[k] = v == "true" ? json(true) : v == "false" ? json(false) : json(v);
      row["t"] = Now();
      std::lock_guard<std::mutex> lk(hub->mu);
      // Nothing is published here; the next Pump round carries the row in the devices section.
      hub->indicator = std::move(row);
    }
  });
  lane_.bridge.OnAnswer([hub](const RecordedRequest&, const Reply&) {
    std::lock_guard<std::mutex> lk(hub->mu);
    ++hub->bridge_posts;
    hub->bridge_last = Now();
  });
  lane_.cloud.OnAnswer([hub](const RecordedRequest& r, const Reply& reply) {
    // "ms" is the time from the request's own stamp to this call.
    json e = {{"t", Now()},
              {"kind", "cloud"},
              {"method", r.method},
              {"path", r.path},
              {"label", OperationName(r.path)},
              {"ms", std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - r.at).count()}};
    json fields = json::array();
    // Form fields bypass RedactSecrets, so their secrets are hidden here by name.
    for (const auto& [k, v] : r.form) fields.push_back({k, IsSecretKey(k) ? "(hidden)" : v});
    if (!r.query.empty()) e["query"] = r.query;
    e["fields"] = std::move(fields);
    // The raw body is shown only when there are no form fields, which would repeat it.
    if (r.form.empty() && !r.body.empty()) e["body"] = ShowBody(r.body);
    if (r.path == kTrackingPath) {
      e["kind"] = "tracking";
      // With order 3 and description "paid" the label reads "tracking step 3: paid".
      e["label"] = "tracking step " + r.Field("order") + (r.Field("description").empty() ? "" : ": " + r.Field("description"));
    } else if (r.path == kAskHelpPath) {
      e["kind"] = "help";
      e["label"] = "help request: " + r.Field("type") + (r.Field("title").empty() ? "" : " (" + r.Field("title") + ")");
    }
    if (reply.drop) {
      // Status 0 marks an answer the client could not read, so its body is not shown either.
      e["status"] = 0;
      e["reply"] = "(the answer broke off)";
    } else {
      e["status"] = reply.status;
      e["reply"] = ShowBody(reply.body);
      json body = json::parse(reply.body, nullptr, false);
      // Copied only when it is an integer, which the conversion to int below relies on.
      if (body.is_object() && body.contains("code") && body["code"].is_number_integer()) e["code"] = body["code"];
    }
    {
      // The summary reads e before it is moved into the time line, and the lock ends before
      // AddTimeline takes it.
      std::lock_guard<std::mutex> lk(hub->mu);
      hub->cloud_last = e["label"].get<std::string>() + " answered " + std::to_string(e["status"].get<int>()) +
                        (e.contains("code") ? " code " + std::to_string(e["code"].get<int>()) : "") + " at " +
                        e["t"].get<std::string>();
    }
    hub->AddTimeline(std::move(e));
  });
}

// Harmless after an explicit Stop, which joins only threads that are still joinable.
Dashboard::~Dashboard() { Stop(); }

std::string Dashboard::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Dashboard::Narrate(const std::string& line) { hub_->AddScene(line); }

void Dashboard::ControllerStarted() { hub_->SetSection("process", {{"running", true}, {"t", Now()}}); }

void Dashboard::ControllerExited(int status) {
  hub_->SetSection("process", {{"running", false}, {"status", status}, {"t", Now()}});
  hub_->AddScene("the controller exited with status " + std::to_string(status));
}

json Dashboard::Snapshot() const {
  std::lock_guard<std::mutex> lk(hub_->mu);
  return hub_->SnapshotLocked();
}

// Rounding keeps tiny movements from counting as changes. Position has three decimals and the
// angle one, on a scale where position 1 is 90 degrees: 0.5 gives round(450) / 10 = 45.
json Dashboard::FieldSection() const {
  const FieldState f = lane_.field().State();
  json relays = json::array();
  // Relays count from 1 in the field state, so relay 1 lands at index 0 of the list.
  for (int n = 1; n <= 5; ++n) relays.push_back(f.relay[n]);
  return {{"position", std::round(f.position * 1000) / 1000},
          {"angle", std::round(f.position * 900) / 10},
          {"direction", f.direction},
          {"stuck", f.stuck},
          {"loop1", f.loop1},
          {"loop2", f.loop2},
          {"ticket", f.ticket},
          {"help", f.help},
          {"limit_up", f.limitUp()},
          {"limit_down", f.limitDown()},
          {"relays", relays},
          {"pulses", {f.pulses[1], f.pulses[2]}},
          {"lamp", f.relay[4] ? "green" : "red"}};
}

// Shows the newest job only, with the number of jobs so far; null until something has been
// printed.
json Dashboard::TicketSection() const {
  auto jobs = lane_.printer().Jobs();
  if (jobs.empty()) return nullptr;
  const PrintedJob& job = jobs.back();
  json lines = json::array();
  for (const auto& l : job.lines) lines.push_back({{"text", l.text}, {"bold", l.bold}, {"align", l.align}});
  static const char* kLevels = "LMQH";
  // 0x30 to 0x33 pick L, M, Q and H in turn, so 0x32 gives Q. Other values are shown as M, which
  // also keeps the index inside kLevels.
  int level = job.qr_error_level >= 0x30 && job.qr_error_level <= 0x33 ? job.qr_error_level - 0x30 : 1;
  return {{"number", jobs.size()},
          {"lines", lines},
          {"qr", job.qr},
          {"qr_line", job.qr_line},
          {"qr_level", std::string(1, kLevels[level])},
          {"cut", job.cut},
          {"error", job.error},
          {"t", Now()}};
}

json Dashboard::CardSection() const {
  if (!lane_.options().exit_lane) return nullptr;  // the card reader serves the exit lane
  StiReaderSim& reader = lane_.reader();
  std::string number;
  uint32_t before = 0;
  {
    // Copied under the lock and released before the reader is asked anything.
    std::lock_guard<std::mutex> lk(card_mu_);
    number = card_number_;
    before = balance_before_;
  }
  auto on = reader.CardOnReader();
  json card = {{"plugged", reader.Plugged()}, {"present", on.has_value()}};
  // The last card tapped from the page stays listed after its removal; "present" tells whether one
  // is on the reader now.
  if (!number.empty()) {
    card["number"] = number;
    card["balance_before"] = before;
    card["balance"] = reader.Balance(number);
    card["charges"] = reader.Charges(number);
  }
  return card;
}

// Takes cloud_mu_ and the hub's mutex one after the other, never nested. The second is freed on
// return, before Pump passes the result to SetSection, which locks it again.
json Dashboard::DevicesSection() const {
  json d;
  d["printer"] = {{"plugged", lane_.printer().Plugged()}};
  d["scanner"] = {{"plugged", lane_.scanner().Plugged()}};
  d["reader"] = lane_.options().exit_lane ? json{{"plugged", lane_.reader().Plugged()}} : json(nullptr);
  {
    std::lock_guard<std::mutex> lk(cloud_mu_);
    d["cloud"] = {{"mode", cloud_mode_},
                  {"up", lane_.cloud.Running()},
                  {"delay_ms", lane_.cloud.ExtraDelay().count()},
                  {"outcomes", outcomes_}};
  }
  std::lock_guard<std::mutex> lk(hub_->mu);
  // Adds to the cloud object built above; assigning d["cloud"] after this would lose it.
  d["cloud"]["last"] = hub_->cloud_last;
  d["display"] = {{"up", lane_.display.Running()}, {"last", hub_->display_last}};
  d["bridge"] = {{"up", lane_.bridge.Running()}, {"posts", hub_->bridge_posts}, {"last", hub_->bridge_last}};
  d["controller"] = hub_->indicator;
  return d;
}

void Dashboard::Pump(std::stop_token st) {
  // No real count equals this, so the first round publishes the ticket section even with no jobs.
  size_t jobs = static_cast<size_t>(-1);
  while (!st.stop_requested()) {
    hub_->SetSection("field", FieldSection());
    const size_t n = lane_.printer().JobCount();
    // TicketSection carries the current time and would differ in every round; building it only for
    // a new count avoids a stream of false changes.
    if (n != jobs) {
      jobs = n;
      hub_->SetSection("ticket", TicketSection());
    }
    hub_->SetSection("card", CardSection());
    hub_->SetSection("devices", DevicesSection());
    SleepFor(st, kPumpPeriod);
  }
}

// Jobs run one at a time in the order queued, so a slow one delays those behind it but not the
// HTTP reply.
void Dashboard::RunLater(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(work_mu_);
    work_.push_back(std::move(fn));
  }
  work_cv_.notify_all();
}

// Runs one control by name, on the thread of the HTTP request. Each branch checks its arguments
// before it changes the lane, so a refused call leaves things as they were.
ActResult Dashboard::Act(const std::string& name, const json& args) {
  FieldSim& field = lane_.field();
  // Unlike IntArg this has no default: a missing value or a non-boolean is refused.
  auto plugged = [&args](bool* out) {
    if (!args.is_object() || !args.contains("plugged") || !args["plugged"].is_boolean()) return false;
    *out = args["plugged"].get<bool>();
    return true;
  };
  if (name == "vehicle/arrive") {
    field.VehicleArrive();
  } else if (name == "vehicle/through") {
    field.VehicleDriveThrough();
  } else if (name == "vehicle/back") {
    field.VehicleBackAway();
  } else if (name == "button/ticket") {
    field.PressTicket();
  } else if (name == "button/help") {
    field.PressHelp();
  } else if (name == "barrier/up") {
    field.ForceBarrierUp();
  } else if (name == "barrier/down") {
    field.ForceBarrierDown();
  } else if (name == "printer/plug") {
    bool on = false;
    if (!plugged(&on)) return Bad("plugged: true or false");
    on ? lane_.printer().Plug() : lane_.printer().Unplug();
    hub_->AddScene(on ? "the printer is plugged in" : "the printer is unplugged");
  } else if (name == "scanner/plug") {
    bool on = false;
    if (!plugged(&on)) return Bad("plugged: true or false");
    on ? lane_.scanner().Plug() : lane_.scanner().Unplug();
    hub_->AddScene(on ? "the QR scanner is plugged in" : "the QR scanner is unplugged");
  } else if (name == "reader/plug") {
    bool on = false;
    // The lane type is checked before the arguments, so an entry lane answers 409 whatever was
    // sent.
    if (!lane_.options().exit_lane) return Missing("card reader");
    if (!plugged(&on)) return Bad("plugged: true or false");
    on ? lane_.reader().Plug() : lane_.reader().Unplug();
    hub_->AddScene(on ? "the card reader is plugged in" : "the card reader is unplugged");
  } else if (name == "card/tap") {
    if (!lane_.options().exit_lane) return Missing("card reader");
    int64_t balance = 50000;
    // The upper bound is the largest uint32_t, so the casts below lose nothing. Without the
    // argument the card holds 50000.
    if (!IntArg(args, "balance", 0, 0xffffffffLL, &balance)) return Bad("balance: whole rupiah, 0 or more");
    std::string number = "6032981234567890";
    if (args.is_object() && args.contains("number")) {
      if (!args["number"].is_string() || !IsHexNumber(args["number"].get<std::string>(), 16))
        return Bad("number: 16 hex digits");
      number = args["number"].get<std::string>();
    }
    {
      std::lock_guard<std::mutex> lk(card_mu_);
      // Kept for CardSection, which shows this starting balance beside the reader's current one.
      card_number_ = number;
      balance_before_ = static_cast<uint32_t>(balance);
    }
    lane_.reader().PutCard({2, number, static_cast<uint32_t>(balance)});
    hub_->AddScene("a card with Rp " + std::to_string(balance) + " is put on the reader");
  } else if (name == "card/remove") {
    if (!lane_.options().exit_lane) return Missing("card reader");
    lane_.reader().RemoveCard();
    hub_->AddScene("the card is taken off the reader");
  } else if (name == "scan") {
    std::string code;
    if (args.is_object() && args.contains("code")) {
      if (!args["code"].is_string()) return Bad("code: text");
      code = args["code"].get<std::string>();
    }
    // Without a code the newest printed ticket is scanned, which needs a job that holds a QR code.
    if (code.empty()) {
      auto jobs = lane_.printer().Jobs();
      if (jobs.empty() || jobs.back().qr.empty()) return {409, "no ticket printed yet: give a code"};
      code = jobs.back().qr;
    }
    // The scanner types letters, digits, space, '-', '.' and '/' only.
    if (code.size() > 200 || !std::all_of(code.begin(), code.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '.' || c == '/';
        }))
      return Bad("code: up to 200 letters, digits, spaces, '-', '.' or '/'");
    hub_->AddScene("a ticket is scanned: " + code);
    UsbQrScanner* scanner = &lane_.scanner();
    std::shared_ptr<Hub> hub = hub_;
    // Typing runs on the worker, so the request returns at once and a failure shows up only as a
    // scene line. The scanner belongs to the lane, which must outlive the worker.
    RunLater([scanner, hub, code] {
      if (!scanner->Type(code)) hub->AddScene("the scan did not reach the controller (scanner not open)");
    });
  } else if (name == "qris/paid") {
    if (!lane_.options().exit_lane) return Missing("QRIS payment");
    // The backend saw the driver pay the QRIS code: it opens the exit through the
    // command server, as the cloud does.
    const std::string addr = lane_.endpoints().webserver_addr;
    const std::string body = json{{"state", "open"}, {"reason", "QRIS"}, {"plate_number", kSimPlate},
                                  {"in_date", ""}, {"out_date", ""}, {"member_name", ""}}.dump();
    std::shared_ptr<Hub> hub = hub_;
    hub_->AddScene("the driver pays the QRIS code; the cloud opens the exit");
    // The command server may take up to 10 seconds to answer, too long to hold the page's request.
    // A status of 0 means no answer, and the error text is shown in its place.
    RunLater([addr, body, hub] {
      CommandResponse r = SendCommand(addr, "POST", "/api/v1/gate/set_state", body, "", milliseconds(10000));
      hub->AddScene("the cloud's set_state open (QRIS): " + (r.status ? std::to_string(r.status) + " " + r.body : r.error));
    });
  } else if (name == "cloud/mode") {
    std::string mode = args.is_object() && args.contains("mode") && args["mode"].is_string() ? args["mode"].get<std::string>() : "";
    int64_t delay = 3000;
    if (mode != "normal" && mode != "slow" && mode != "down") return Bad("mode: normal, slow or down");
    // Checked in each mode, though only "slow" uses the value; 3000 ms when left out.
    if (!IntArg(args, "delay_ms", 0, 30000, &delay)) return Bad("delay_ms: 0 to 30000");
    {
      std::lock_guard<std::mutex> lk(cloud_mu_);
      // Stored at once, while "up" in the devices section follows the server itself, so the two
      // can differ until the worker has done its job.
      cloud_mode_ = mode;
    }
    FakeCloud& cloud = lane_.cloud;
    const int port = cloud_port_;
    // Modes other than "slow" set the delay back to 0.
    cloud.SetExtraDelay(milliseconds(mode == "slow" ? delay : 0));
    std::shared_ptr<Hub> hub = hub_;
    // The single worker keeps quick changes in order: "down" followed by "normal" ends with the
    // cloud running.
    RunLater([&cloud, hub, port, mode] {
      if (mode == "down") {
        cloud.Stop();
      } else if (!cloud.Running() && cloud.Start(port) != port) {
        hub->AddScene("the cloud cannot listen on its port again");
      }
    });
    hub_->AddScene(mode == "down" ? "the cloud is down"
                   : mode == "slow" ? "the cloud answers " + std::to_string(delay) + " ms late"
                                    : "the cloud answers normally");
  } else if (name == "cloud/outcome") {
    std::string op = args.is_object() && args.contains("op") && args["op"].is_string() ? args["op"].get<std::string>() : "";
    int64_t code = -1;
    // The preset -1 makes the code mandatory: a missing one passes IntArg but fails the second
    // test.
    if (!IntArg(args, "code", 0, 999, &code) || code < 0) return Bad("code: 0 to 999");
    const int c = static_cast<int>(code);
    if (op == "lpr") {
      lane_.cloud.AnswerLpr(c);
    } else if (op == "gate_in") {
      lane_.cloud.AnswerGateIn(c);
    } else if (op == "rate") {
      RateOutcome rate;
      rate.plate_number = kSimPlate;
      Reply reply = CloudReply(c, rate.Data());
      // The reply is built once and copied into the handler, so each later request gets the same
      // one until the route changes.
      lane_.cloud.Route("POST", kParkingRatePath, [reply](const RecordedRequest&) { return reply; });
    } else if (op == "gate_out") {
      Reply reply = CloudReply(c, GateOutData());
      lane_.cloud.Route("POST", kGateOutPath, [reply](const RecordedRequest&) { return reply; });
    } else {
      return Bad("op: lpr, gate_in, rate or gate_out");
    }
    {
      std::lock_guard<std::mutex> lk(cloud_mu_);
      // Reached with a known op only, as an unknown one has already returned.
      outcomes_[op] = c;
    }
    // With op "rate" and code 200 the line reads "the cloud answers every parking rate with code
    // 200".
    hub_->AddScene("the cloud answers every " + OperationName(op == "lpr" ? kCheckLprInPath
                                                           : op == "gate_in" ? kGateInPath
                                                           : op == "rate" ? kParkingRatePath
                                                                          : kGateOutPath) +
                   " with code " + std::to_string(c));
  } else if (name == "cloud/defaults") {
    lane_.cloud.UseLaneDefaults();
    {
      std::lock_guard<std::mutex> lk(cloud_mu_);
      outcomes_ = {{"lpr", 111}, {"gate_in", 200}};
    }
    hub_->AddScene("the cloud gives its usual answers");
  } else {
    return {404, "no control " + name};
  }
  // The default result counts as success: the POST handler turns any status but 200 into an error
  // reply.
  return {};
}

// Returns the port in use, or -1 when it cannot bind. Port 0 lets the system choose one.
int Dashboard::Start(int port) {
  std::shared_ptr<Hub> hub = hub_;
  // Only pages served from here may drive the lane: the Host is a loopback name (no
  // other name rebinds to it; any port, for a forwarded one) and a browser's Origin,
  // when sent, is that same host.
  auto local = [](const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    // "localhost:8090" gives "localhost"; without a colon substr keeps the whole text.
    const std::string name = host.substr(0, host.rfind(':'));
    if (name != "127.0.0.1" && name != "localhost") return false;
    const std::string origin = req.get_header_value("Origin");
    return origin.empty() || origin == "http://" + host;
  };
  auto refuse = [](httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(Dump(json{{"error", why}}), "application/json");
  };
  // Streams hold at most 8 of these 16 threads, which leaves the rest for pages and controls.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_payload_max_length(64 * 1024);
  server_->set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'"}});
  // One handler takes all GET requests, so the loopback check stands in a single place before any
  // path is looked at.
  server_->Get(".*", [this, hub, local, refuse](const httplib::Request& req, httplib::Response& res) {
    if (!local(req)) return refuse(res, 403, "not a page of this dashboard");
    if (req.path == "/api/state") return res.set_content(Dump(Snapshot()), "application/json");
    if (req.path == "/events") {
      // fetch_add returns the count before adding: the eighth page sees 7 and gets in, the ninth
      // sees 8, takes its own count back and is refused.
      if (hub->streams.fetch_add(1) >= kMaxStreams) {
        --hub->streams;
        return refuse(res, 503, "too many pages watching");
      }
      // The provider is called again and again after this handler has returned, so the stream's
      // position lives in shared objects.
      auto last = std::make_shared<uint64_t>(0);
      auto fresh = std::make_shared<bool>(true);
      res.set_chunked_content_provider(
          "text/event-stream",
          [hub, last, fresh](size_t, httplib::DataSink& sink) {
            std::string out;
            {
              std::unique_lock<std::mutex> lk(hub->mu);
              if (hub->stopping) return false;
              // The snapshot and the frame number are taken under one lock, so no change falls
              // between them or is sent twice.
              if (*fresh) {
                *fresh = false;
                *last = hub->seq;
                out = "retry: 1000\n" + SseFrame("snapshot", hub->SnapshotLocked());
              } else if (!hub->cv.wait_for(lk, kKeepAlive, [&] { return hub->stopping || hub->seq > *last; })) {
                out = ": still here\n\n";
              } else if (hub->stopping) {
                return false;
              } else if (hub->frames.empty() || hub->frames.front().first > *last + 1) {
                return false;  // fell behind: the page reconnects and starts from a snapshot
              } else {
                for (const auto& [seq, text] : hub->frames) {
                  if (seq > *last) out += text;
                }
                *last = hub->seq;
              }
            }
            // Written after the lock is released, so a slow page does not hold up the hub.
            return sink.write(out.data(), out.size());
          },
          [hub](bool) { --hub->streams; });
      return;
    }
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    // The path is only compared with the names of the built-in assets, never opened as a file.
    for (const WebAsset& a : WebAssets()) {
      if (a.path == path) return res.set_content(std::string(a.body), std::string(a.content_type).c_str());
    }
    refuse(res, 404, "no such page");
  });
  // The group takes everything after /api/, slashes included, so "card/tap" reaches Act as one
  // name.
  server_->Post(R"(/api/(.+))", [this, local, refuse](const httplib::Request& req, httplib::Response& res) {
    if (!local(req)) return refuse(res, 403, "not a page of this dashboard");
    // Tests the beginning only, so "application/json; charset=utf-8" passes.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
      return refuse(res, 415, "the body must be JSON");
    // An empty body stands for an empty object, so controls without arguments need not send one.
    json args = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return refuse(res, 400, "the body must be a JSON object");
    ActResult r = Act(req.matches[1], args);
    if (r.status != 200) return refuse(res, r.status, r.error);
    res.set_content("{\"ok\":true}", "application/json");
  });

  // Binding is separate from listening so that the port is known, and a failure reported, before
  // any thread starts.
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return -1;
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 seconds, so that the returned port normally answers already.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  pump_ = std::jthread([this](std::stop_token st) { Pump(st); });
  worker_ = std::jthread([this](std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lk(work_mu_);
        // Returns false only when a stop was requested and the queue is empty, so jobs already
        // queued still run before Stop gets past its join.
        if (!work_cv_.wait(lk, st, [this] { return !work_.empty(); })) return;
        fn = std::move(work_.front());
        work_.pop_front();
      }
      // Runs with work_mu_ released; RunLater can add jobs meanwhile.
      fn();
    }
  });
  return port_;
}

// The order matters. Streams hold server threads, so they are told to end first; otherwise joining
// the server would wait for their next wake-up. The flag is never cleared, so later streams end at
// once.
void Dashboard::Stop() {
  {
    std::lock_guard<std::mutex> lk(hub_->mu);
    // Set under the mutex, so a stream about to wait cannot miss the change.
    hub_->stopping = true;
  }
  hub_->cv.notify_all();
  // The joinable tests make a second Stop, or one without a successful Start, do nothing here.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (pump_.joinable()) {
    pump_.request_stop();
    pump_.join();
  }
  if (server_thread_.joinable()) {
    server_->stop();
    server_thread_.join();
  }
}

}  // namespace zivarar::sim
