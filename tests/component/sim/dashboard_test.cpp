// The virtual lane's dashboard: its event stream and controls over HTTP, and the page in
// headless Chromium driving a whole entry through its buttons.
#include "dashboard.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "command_client.h"
#include "base/exec.h"
#include "support/chromium.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zivarar::testing::Eventually;
using zivarar::testing::HeadlessChromium;

// Leaves exit_lane at its default, which gives an entry lane; tests that need the reader and the
// scanner set it before the lane is constructed.
LaneOptions Options() {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  return o;
}

// The dashboard's event stream, read on a thread of its own.
class EventStream {
 public:
  // Get blocks for as long as the stream is open, which is why it has its own thread. The read
  // timeout of 30 seconds is well above the 5-second waits in the test, so a short quiet spell
  // does not end the stream from this side.
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this] {
      // The receiver gets the body in pieces of any size, so an event may be split between two
      // calls. Appending to one string lets Saw find it all the same. Returning true keeps the
      // stream going.
      client_.Get("/events", [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        text_.append(data, n);
        return true;
      });
      // Reached whenever Get returns: at the server's end of the stream, on a failed connection,
      // on a timeout or after stop(). The receiver's lock is released at the end of each call, so
      // taking the mutex here cannot deadlock.
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
    });
  }
  // The client is stopped first because the thread may still be blocked in Get; joining without
  // that would wait for the server or the read timeout.
  ~EventStream() {
    client_.stop();
    thread_.join();
  }
  // Searches everything received since the start, not just what is new. A needle that has already
  // gone by matches at once, so a test has to look for text that can only follow the action it
  // checks.
  bool Saw(const std::string& needle, std::chrono::milliseconds timeout) {
    return Eventually([&] { return Text().find(needle) != std::string::npos; }, timeout);
  }
  bool Ended(std::chrono::milliseconds timeout) {
    return Eventually([&] { std::lock_guard<std::mutex> lk(mu_); return ended_; }, timeout);
  }
  // Returns a copy made under the lock, so callers can search it while the stream's thread goes on
  // appending.
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// Opens a new connection for each call and returns the HTTP status, or 0 when no response came, so
// a comparison with 200 also fails on a broken connection. Without arguments the body is an empty
// object: Post(port, "scan") sends {} to /api/scan.
int Post(int port, const std::string& control, const json& args = json::object()) {
  auto r = httplib::Client("127.0.0.1", port).Post("/api/" + control, args.dump(), "application/json");
  return r ? r->status : 0;
}

TEST(Dashboard, StreamsASnapshotThenWhatChangesAndEndsTheStreamOnStop) {
  VirtualLane lane(Options());
  Dashboard dash(lane);
  const int port = dash.Start();
  ASSERT_GT(port, 0);
  // Narrated before any stream is open, so the text can reach the page only as part of what a new
  // stream is given at its start.
  dash.Narrate("the scene begins");

  EventStream events(port);
  ASSERT_TRUE(events.Saw("event: snapshot", 5s));
  EXPECT_NE(events.Text().find("the scene begins"), std::string::npos) << "a late page gets the scene so far";
  // Sets the baseline: loop 1 is seen off before the vehicle arrives, so the true that follows is
  // a change and not part of the first state.
  ASSERT_TRUE(events.Saw("\"loop1\":false", 5s));

  ASSERT_EQ(Post(port, "vehicle/arrive"), 200);
  EXPECT_TRUE(events.Saw("\"loop1\":true", 5s)) << events.Text();
  ASSERT_EQ(Post(port, "button/ticket"), 200);
  EXPECT_TRUE(events.Saw("\"ticket\":true", 5s));
  ASSERT_EQ(Post(port, "printer/plug", {{"plugged", false}}), 200);
  // The needle includes the closing brace, so it matches only while plugged is the last key of the
  // printer's object.
  EXPECT_TRUE(events.Saw("\"printer\":{\"plugged\":false}", 5s));
  EXPECT_TRUE(events.Saw("the printer is unplugged", 5s));

  // Stopped while a page watches: its stream ends, nothing waits for the page.
  dash.Stop();
  // The stream was receiving events just before, so an end within 5 seconds comes from Stop and
  // not from the client's own 30-second read timeout.
  EXPECT_TRUE(events.Ended(5s));
}

// Requests are written out by hand over a raw connection, so each case can choose its own Host,
// Origin and Content-Type or leave the last two out.
TEST(Dashboard, RefusesOtherSitesAndBadControls) {
  VirtualLane lane(Options());
  Dashboard dash(lane);
  const int port = dash.Start();
  ASSERT_GT(port, 0);
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string method, path, host, origin, type, body;
    int status;
  };
  // Each refused case spoils one thing: 403 is for a foreign Host or Origin, 415 for the content
  // type, 404 for the path, 400 for the body and 409 for a device this lane lacks. The second case
  // shows that localhost is accepted with a port other than the dashboard's own. The accepted
  // arrival comes first, so the refused ones after it would show up as extra events in the count
  // at the end.
  const Case cases[] = {
      {"the page's own control", "POST", "/api/vehicle/arrive", self, "http://" + self, "application/json", "{}", 200},
      {"a forwarded port", "POST", "/api/vehicle/back", "localhost:8080", "http://localhost:8080", "application/json", "{}", 200},
      {"a name rebound to this port", "POST", "/api/vehicle/arrive", "evil.example:" + std::to_string(port), "", "application/json", "{}", 403},
      {"another site's page", "POST", "/api/vehicle/arrive", self, "http://evil.example", "application/json", "{}", 403},
      {"a form post (no preflight)", "POST", "/api/vehicle/arrive", self, "", "text/plain", "{}", 415},
      {"the stream for a rebound name", "GET", "/events", "evil.example", "", "", "", 403},
      {"no such control", "POST", "/api/vehicle/fly", self, "", "application/json", "{}", 404},
      {"not a JSON object", "POST", "/api/vehicle/arrive", self, "", "application/json", "[1]", 400},
      {"plug without a state", "POST", "/api/printer/plug", self, "", "application/json", "{}", 400},
      {"an unknown cloud mode", "POST", "/api/cloud/mode", self, "", "application/json", R"({"mode":"sideways"})", 400},
      {"an outcome code beyond three digits", "POST", "/api/cloud/outcome", self, "", "application/json", R"({"op":"lpr","code":1000})", 400},
      {"a card on a lane without a reader", "POST", "/api/card/tap", self, "", "application/json", R"({"balance":1000})", 409},
  };
  for (const Case& c : cases) {
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n";
    // An empty origin or type in the table means that the header is not sent at all, which differs
    // from sending it empty.
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    if (!c.type.empty()) req += "Content-Type: " + c.type + "\r\n";
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    // A new connection for each case, matching the Connection: close header, so one refused
    // request cannot affect the next.
    CommandConnection conn(self, 5s);
    EXPECT_EQ(conn.Raw(req).status, c.status) << c.what;
  }
  // Several cases post vehicle/arrive, but only the first is answered with 200. A count above 1
  // would mean that a request was refused in its status and still carried out.
  EXPECT_EQ(lane.field().CountEvents("[sim vehicle] on loop 1"), 1u) << "only the page's own control moved the vehicle";
}

TEST(Dashboard, CloudControlsAndTheTimeLineWithoutSecrets) {
  VirtualLane lane(Options());
  Dashboard dash(lane);
  const int port = dash.Start();
  ASSERT_GT(port, 0);
  httplib::Client cloud("127.0.0.1", lane.cloud.port());
  cloud.set_connection_timeout(2, 0);

  auto login = cloud.Post("/api/v1/login", "user_name=gate-sim&password=sim-secret-pass", "application/x-www-form-urlencoded");
  // Checks that the token really is in the cloud's reply; without this, its absence from the
  // snapshot further down would prove nothing.
  ASSERT_TRUE(login && login->body.find("sim-token-1") != std::string::npos);
  // Polled because the entry may reach the time line later than the reply reaches this client.
  // Exactly one entry is expected, as the login is the only request so far.
  ASSERT_TRUE(Eventually([&] { return dash.Snapshot()["timeline"].size() == 1; }, 5s));
  const std::string shown = dash.Snapshot().dump();
  EXPECT_EQ(shown.find("sim-secret-pass"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("sim-token-1"), std::string::npos) << shown;
  // The marker shows that the entry was kept with its secret values replaced, not that the details
  // were dropped altogether.
  EXPECT_NE(shown.find("(hidden)"), std::string::npos);
  EXPECT_EQ(dash.Snapshot()["timeline"][0]["label"], "login");

  // Sets the code that the simulated cloud gives for gate_in. It is checked twice: in the body the
  // client receives and in the newest time line entry.
  ASSERT_EQ(Post(port, "cloud/outcome", {{"op", "gate_in"}, {"code", 409}}), 200);
  auto gate_in = cloud.Post(kGateInPath, "gate_id=G01", "application/x-www-form-urlencoded");
  ASSERT_TRUE(gate_in);
  EXPECT_EQ(json::parse(gate_in->body)["code"], 409);
  // The login entry is already there, so back() has an element to return. An entry without a code
  // counts as 0 and the polling goes on.
  EXPECT_TRUE(Eventually([&] { return dash.Snapshot()["timeline"].back().value("code", 0) == 409; }, 5s));

  ASSERT_EQ(Post(port, "cloud/mode", {{"mode", "down"}}), 200);
  // Each attempt uses a new client, so a connection kept open from before cannot hide that the
  // port is closed. The result is false when no response arrived at all.
  EXPECT_TRUE(Eventually([&] { return !httplib::Client("127.0.0.1", lane.cloud.port()).Get("/api/v2/gate/list"); }, 10s))
      << "a cloud that is down refuses connections";
  ASSERT_EQ(Post(port, "cloud/mode", {{"mode", "normal"}}), 200);
  // Any HTTP response counts as being back, whatever its status; only a failed request keeps the
  // polling going.
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(httplib::Client("127.0.0.1", lane.cloud.port()).Get("/api/v2/gate/list")); }, 10s))
      << "and answers on its own port again once it is back";
}

TEST(Dashboard, DrivesTheCardReaderAndTheScanner) {
  LaneOptions o = Options();
  // Has to be set before the lane is constructed from these options; the scanner and the reader
  // are taken from the lane right after.
  o.exit_lane = true;
  VirtualLane lane(o);
  UsbQrScanner& scanner = lane.scanner();
  StiReaderSim& reader = lane.reader();
  Dashboard dash(lane);
  const int port = dash.Start();
  ASSERT_GT(port, 0);

  EXPECT_EQ(Post(port, "scan"), 409) << "nothing printed yet, no code given";
  // The controller's end of the scanner: one connection held open.
  int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure was zeroed above, so the path
  // stays null-terminated even when it fills the field.
  std::strncpy(addr.sun_path, scanner.path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connecting returns before the scanner has necessarily taken the connection, so the scan is
  // held back until the scanner sees its host.
  ASSERT_TRUE(scanner.WaitForHost(2s));
  ASSERT_EQ(Post(port, "scan", {{"code", "TKT-0001"}}), 200);
  std::string got;
  // With this receive timeout a missing report makes read fail after 5 seconds instead of blocking
  // the test for good.
  timeval tv{5, 0};
  ::setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A key report is 8 bytes, so the expected length is the number of reports for this code times
  // 8.
  const size_t want = KeyReports("TKT-0001").size() * 8;
  char buf[512];
  // A stream socket may deliver the reports in pieces, so reading goes on until the full length is
  // there. A closed connection, an error or the timeout ends the loop early, and the length check
  // below then fails.
  while (got.size() < want) {
    ssize_t n = ::read(host, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(host);
  EXPECT_EQ(got.size(), want) << "the code reached the controller's end as key reports";

  ASSERT_EQ(Post(port, "card/tap", {{"balance", 20000}, {"number", "6032981234567890"}}), 200);
  EXPECT_EQ(reader.Balance("6032981234567890"), 20000u);
  // The card may still be null in the snapshot, and value() throws on anything but an object, so
  // is_object() has to be tested first.
  EXPECT_TRUE(Eventually([&] {
    json card = dash.Snapshot()["card"];
    return card.is_object() && card.value("present", false) && card.value("balance_before", 0) == 20000;
  }, 5s)) << dash.Snapshot()["card"].dump();
  EXPECT_EQ(Post(port, "card/tap", {{"balance", -1}}), 400);
  // Unplugged, the reader's line hangs up; plugged in again it is a new line under the
  // same port name.
  const std::string port_name = lane.workdir() + "/ttyUSB-reader";
  // Keeps the line's path from before the unplugging. The fixed port name is a symbolic link, and
  // at this point it has to lead to that path.
  const std::string line = reader.path();
  EXPECT_EQ(std::filesystem::read_symlink(port_name).string(), line);
  ASSERT_EQ(Post(port, "reader/plug", {{"plugged", false}}), 200);
  // The default is the opposite of the awaited state, here true and below false, so a snapshot
  // without the key does not pass as the change.
  EXPECT_TRUE(Eventually([&] { return dash.Snapshot()["card"].value("plugged", true) == false; }, 5s));
  ASSERT_EQ(Post(port, "reader/plug", {{"plugged", true}}), 200);
  EXPECT_TRUE(Eventually([&] { return dash.Snapshot()["card"].value("plugged", false); }, 5s));
  // Asks the reader for its path again, because the link has to follow the new line and not the
  // one saved above.
  EXPECT_EQ(std::filesystem::read_symlink(port_name).string(), reader.path());
  EXPECT_EQ(reader.Balance("6032981234567890"), 20000u) << "the card's balance is the card's, not the reader's";
}

// The answer is 409 and not 404: the controls exist on the dashboard, but this lane has no device
// behind them.
TEST(Dashboard, AnEntryLaneHasNoCardReaderOrQris) {
  VirtualLane lane(Options());
  Dashboard dash(lane);
  const int port = dash.Start();
  ASSERT_GT(port, 0);
  for (const char* control : {"card/tap", "card/remove", "qris/paid"}) EXPECT_EQ(Post(port, control), 409) << control;
  EXPECT_EQ(Post(port, "reader/plug", {{"plugged", false}}), 409);
  // The card is null here, where an exit lane has an object, so code that reads the snapshot has
  // to allow for both.
  EXPECT_TRUE(dash.Snapshot()["card"].is_null());
}

// --- the page in a browser

std::string ArtefactDir() {
  // Creating the directory again is harmless when it already exists, so each caller can ask for
  // the path without any setup.
  std::string dir = std::string(ZIVARAR_BUILD_DIR) + "/test-artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// Binary mode keeps the PNG bytes unchanged on every platform, and truncation replaces the picture
// from an earlier run.
void Save(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Lets the fixture build its options inside the member initializer list, where the lane needs them
// complete.
LaneOptions PageOptions(bool exit_lane) {
  LaneOptions o = Options();
  o.exit_lane = exit_lane;
  return o;
}

// Puts a lane, its dashboard and a browser showing the page around each test. The lane is declared
// before the dashboard, which is constructed from it; destruction runs the other way, so the
// browser goes first and the lane last.
class DashboardPage : public ::testing::Test {
 protected:
  explicit DashboardPage(bool exit_lane = false) : lane(PageOptions(exit_lane)), dash(lane) {}
  // The dashboard has to listen before the browser can load its page. A fatal failure here makes
  // GoogleTest skip the test body, so no test runs on a page that never opened.
  void SetUp() override {
    ASSERT_GT(dash.Start(), 0);
    std::string error;
    ASSERT_TRUE(browser.Start(1400, 1100, &error)) << error;
    ASSERT_TRUE(browser.Navigate(dash.url() + "/")) << browser.Log();
  }
  // Waits until a JavaScript condition on the page holds.
  bool Until(const std::string& js, std::chrono::milliseconds timeout = 10s) {
    // Only the boolean true ends the wait, not a value that JavaScript would treat as true. That
    // is why the conditions are written as comparisons or calls that give a boolean.
    return Eventually([&] { return browser.Eval(js) == true; }, timeout);
  }
  bool Click(const std::string& selector) {
    // Dumping the selector as JSON gives a quoted and escaped JavaScript string, so quotes inside
    // it, as in [data-act='vehicle/arrive'], do no harm. A missing or disabled button returns
    // false, so the failure shows at the click and not in a later wait.
    return browser.Eval("(() => { const b = document.querySelector(" + json(selector).dump() +
                        "); if (!b || b.disabled) return false; b.click(); return true; })()") == true;
  }
  std::string Text(const std::string& selector) {
    json t = browser.Eval("document.querySelector(" + json(selector).dump() + ").textContent");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // Returns -1 when the page gives no number. That lies outside the arm's range of 0 to 90, so it
  // passes neither as closed nor as moving.
  double Angle() {
    json a = browser.Eval("Number(document.getElementById('barrier-arm').dataset.angle)");
    return a.is_number() ? a.get<double>() : -1;
  }

  // Starts the controller and waits for its standby screen and its first second of
  // watching the inputs, in which it takes no edge.
  void StartController() {
    // The dashboard is told only after the controller has started, and a failure in this method
    // ends just the method; callers need ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(lane.StartController());
    dash.ControllerStarted();
    ASSERT_TRUE(Until("document.getElementById('screen').dataset.kind === 'standby'", 20s)) << lane.Output();
    ASSERT_TRUE(lane.WaitInputsWatched(20s)) << lane.Output();
  }
  void SaveShot(const std::string& name) {
    const std::string shot = browser.Screenshot();
    ASSERT_GT(shot.size(), 1000u);
    Save(ArtefactDir() + "/" + name, shot);
  }

  VirtualLane lane;
  Dashboard dash;
  HeadlessChromium browser;
};

// Gives the exit tests a fixture with a default constructor, which TEST_F needs, while passing
// true on to the lane's options.
class ExitDashboardPage : public DashboardPage {
 protected:
  ExitDashboardPage() : DashboardPage(true) {}
};

TEST_F(DashboardPage, AWholeEntryDrivenFromThePage) {
  // Waits for the page to report itself live before anything happens in the lane.
  ASSERT_TRUE(Until("document.body.dataset.live === '1'")) << browser.Log();
  ASSERT_TRUE(lane.StartController());
  dash.ControllerStarted();
  EXPECT_TRUE(Until("document.getElementById('controller').textContent.startsWith('controller: running')"));
  ASSERT_TRUE(Until("document.getElementById('screen').dataset.kind === 'standby'", 20s)) << lane.Output();
  // The controller takes no edge in its first second of watching the inputs.
  ASSERT_TRUE(lane.WaitInputsWatched(20s)) << lane.Output();
  EXPECT_EQ(Angle(), 0);
  EXPECT_EQ(Text("#ticket"), "(nothing printed yet)");

  // A vehicle arrives: the plate is read, the screen asks for a card or a ticket.
  dash.Narrate("a vehicle arrives on loop 1");
  ASSERT_TRUE(Click("[data-act='vehicle/arrive']"));
  EXPECT_TRUE(Until("document.getElementById('vehicle').dataset.on === 'loop1'"));
  EXPECT_TRUE(Until("document.getElementById('loop1').classList.contains('on')"));
  ASSERT_TRUE(Until("document.getElementById('screen-code').textContent === '111'")) << lane.Output();
  EXPECT_EQ(Text("#screen-message"), "Silahkan tempelkan kartu atau tekan tombol tiket\nB 1234 XY");
  EXPECT_TRUE(Until("document.querySelector('#timeline .entry[data-path=\"/api/v2/gate/in/check-lpr\"]') !== null"));

  // The ticket button: a ticket prints, the barrier rises through its angles, the lamp turns green.
  dash.Narrate("the driver presses the ticket button");
  ASSERT_TRUE(Click("[data-act='button/ticket']"));
  // Has to come before the wait for 90: an angle strictly between the two ends can be seen only
  // while the arm moves.
  ASSERT_TRUE(Eventually([&] { double a = Angle(); return a > 0 && a < 90; }, 10s)) << "the arm is drawn as it travels";
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '90'")) << lane.Output();
  EXPECT_TRUE(Until("document.getElementById('lamp').dataset.colour === 'green'"));
  ASSERT_TRUE(Until("document.querySelector('#ticket svg.qr') !== null"));
  // The ticket is already drawn on the page, so a job has been printed and front() has something
  // to return.
  const PrintedJob ticket = lane.printer().Jobs().front();
  EXPECT_EQ(browser.Eval("document.querySelector('#ticket svg.qr').dataset.payload"), ticket.qr);
  // Compares the drawn lines with the printed ones as ordered lists, so a missing, extra or
  // swapped line fails.
  EXPECT_EQ(browser.Eval("[...document.querySelectorAll('#ticket .line')].map(l => l.textContent)"), json(ticket.Texts()));
  EXPECT_TRUE(Until("document.getElementById('screen').dataset.kind === 'gate_in'"));
  EXPECT_EQ(Text("#screen-message"), "Selamat Datang");
  EXPECT_TRUE(Until("document.querySelector('#scene li').textContent.endsWith('the driver presses the ticket button')"))
      << "the scene's steps, newest first";

  // The drawn QR code scans as the printed one.
  const std::string qr_png = ArtefactDir() + "/dashboard-ticket-qr.png";
  // The picture is cut to the QR code alone, so the scan tests what is drawn and not the payload
  // attribute compared above.
  Save(qr_png, browser.Screenshot("#ticket svg.qr"));
  auto scanned = RunCommand({"zbarimg", "--quiet", "--raw", qr_png}, true, 20s);
  ASSERT_TRUE(scanned.ok()) << scanned.error().text();
  // With --raw, zbarimg prints the bare payload followed by a newline, hence the newline added
  // here.
  EXPECT_EQ(scanned->out, ticket.qr + "\n");

  const std::string shot = browser.Screenshot();
  ASSERT_GT(shot.size(), 1000u);
  Save(ArtefactDir() + "/dashboard-entry.png", shot);
  // Saves a second copy to the path in this environment variable when it is set; the test's result
  // does not depend on it.
  if (const char* extra = std::getenv("ZIVARAR_DASHBOARD_SCREENSHOT")) Save(extra, shot);

  // The vehicle drives through: the barrier comes down behind it, the lane is in standby again.
  dash.Narrate("the vehicle drives through");
  ASSERT_TRUE(Click("[data-act='vehicle/through']"));
  // Checked first after the click, because the vehicle stands on both loops only for part of its
  // way through.
  EXPECT_TRUE(Until("document.getElementById('vehicle').dataset.on === 'loop1 loop2'", 5s));
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '0'", 15s)) << lane.Output();
  EXPECT_TRUE(Until("document.getElementById('vehicle').classList.contains('gone')"));
  EXPECT_TRUE(Until("document.getElementById('screen').dataset.kind === 'standby'"));
  EXPECT_TRUE(Until("document.getElementById('lamp').dataset.colour === 'red'"));
  EXPECT_TRUE(Until("document.querySelectorAll('#timeline .entry.tracking').length > 0"));
  // One pulse on each relay for the whole entry: a second one would mean that the barrier was told
  // to open or close twice.
  EXPECT_EQ(Text("#relay1"), "R1 open · pulses: 1");
  EXPECT_EQ(Text("#relay2"), "R2 close · pulses: 1");
}

TEST_F(DashboardPage, DrawnQrCodesScan) {
  // One block; several blocks of two lengths; version information (versions 7 and up);
  // each error correction level.
  std::string qris = "00020101021126570011ID.DANA.WWW011893600915";
  while (qris.size() < 240) qris += "5303360540450005802ID5913MALL SIMULASI6007JAKARTA";
  struct Case {
    std::string text;
    const char* level;
  };
  // The texts are 1, 8, 104, 288 and 700 characters long, and levels L, M, Q and H each occur at
  // least once.
  const Case cases[] = {{"A", "L"}, {"TKT-0001", "H"}, {std::string(100, 'Q') + "-100", "Q"}, {qris, "M"},
                        {std::string(700, '7'), "L"}};
  for (const Case& c : cases) {
    // The previous drawing is removed first, as the screenshot selects by id and could otherwise
    // catch the old one. Each unit of the viewBox becomes 4 pixels, so a code 29 units wide is
    // drawn 116 pixels wide with sharp edges. The fixed position and z-index keep the page from
    // covering it.
    json drawn = browser.Eval("(() => { document.getElementById('qr-check')?.remove(); const svg = QR.svg(" +
                              json(c.text).dump() + ", '" + c.level +
                              "'); const n = svg.viewBox.baseVal.width; svg.id = 'qr-check';"
                              "svg.style.cssText = `position:fixed;left:0;top:0;width:${n * 4}px;height:${n * 4}px;z-index:9`;"
                              "document.body.appendChild(svg); return n; })()");
    ASSERT_TRUE(drawn.is_number()) << c.text.size() << " characters, level " << c.level;
    // Length and level make the name, such as qr-104Q.png, so no case overwrites the picture of
    // another.
    const std::string png = ArtefactDir() + "/qr-" + std::to_string(c.text.size()) + c.level + ".png";
    Save(png, browser.Screenshot("#qr-check"));
    auto scanned = RunCommand({"zbarimg", "--quiet", "--raw", png}, true, 20s);
    ASSERT_TRUE(scanned.ok()) << c.text.size() << " characters, level " << c.level << ": " << scanned.error().text();
    EXPECT_EQ(scanned->out, c.text + "\n") << c.text.size() << " characters, level " << c.level;
  }
}

TEST_F(ExitDashboardPage, TwoExitsPaidByCardAndByQrisAndTheDevicesUnpluggedFromThePage) {
  ASSERT_TRUE(Until("document.body.dataset.live === '1'")) << browser.Log();
  EXPECT_TRUE(Until("document.getElementById('lane-title').textContent === 'exit lane G01'"));
  // StartController asserts inside a helper, which would only return from the helper; this wrapper
  // ends the test too.
  ASSERT_NO_FATAL_FAILURE(StartController());
  // A scan needs the controller connected at the other end of the scanner, so this is awaited
  // before the first code is sent.
  ASSERT_TRUE(lane.scanner().WaitForHost(5s)) << lane.Output();
  EXPECT_TRUE(Until("document.getElementById('card').textContent === 'no card on the reader'"));

  // A vehicle arrives, its ticket is scanned: the fee with its QRIS code.
  ASSERT_TRUE(Click("[data-act='vehicle/arrive']"));
  ASSERT_TRUE(Until("document.getElementById('screen-code').textContent === '111'")) << lane.Output();
  // A JavaScript assignment evaluates to the assigned value, so the comparison confirms that the
  // field was found and filled.
  ASSERT_TRUE(browser.Eval("document.getElementById('scan-code').value = 'TKT0001'") == "TKT0001");
  ASSERT_TRUE(Click("#scan"));
  ASSERT_TRUE(Until("document.getElementById('screen').dataset.kind === 'payment'")) << lane.Output();
  EXPECT_TRUE(Until("document.querySelector('#screen-qris svg.qr')?.dataset.payload === '00020101021226QRIS-SIM'"));
  EXPECT_TRUE(Until("document.getElementById('screen-rows').textContent.includes('Rp 5.000')"))
      << Text("#screen-rows");
  // The payment screen alone does not show that the controller is ready to charge, so the card is
  // tapped only after this line of its output.
  ASSERT_TRUE(lane.WaitForOutput("State set to deduct", 5s)) << lane.Output();

  // A card with Rp 20.000 is tapped: charged Rp 5.000, the barrier opens.
  ASSERT_TRUE(browser.Eval("document.getElementById('card-balance').value = '20000'") == "20000");
  ASSERT_TRUE(Click("#card-tap"));
  // 20.000 less the fee of 5.000 leaves 15.000. The optional chaining gives undefined until the
  // balances are drawn, so the wait simply goes on.
  ASSERT_TRUE(Until("document.getElementById('card-balances')?.textContent === 'Rp 20.000 → Rp 15.000'"))
      << Text("#card");
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '90'")) << lane.Output();
  EXPECT_TRUE(Until("document.getElementById('screen').dataset.kind === 'gate_out'"));
  EXPECT_TRUE(Until("document.querySelector('#timeline .entry[data-path=\"/api/v2/gate/out\"]') !== null"));
  SaveShot("dashboard-exit-card.png");
  // Taken off before the next vehicle comes, so that no card lies on the reader while the QRIS
  // exit is paid.
  ASSERT_TRUE(Click("[data-act='card/remove']"));
  ASSERT_TRUE(Click("[data-act='vehicle/through']"));
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '0'", 15s)) << lane.Output();
  ASSERT_TRUE(Until("document.getElementById('screen').dataset.kind === 'standby'"));

  // The next vehicle pays by QRIS: the cloud opens the exit.
  ASSERT_TRUE(Click("[data-act='vehicle/arrive']"));
  ASSERT_TRUE(Until("document.getElementById('vehicle').dataset.on === 'loop1'"));
  // The first vehicle already caused one plate check, so a count of 2 belongs to this one.
  ASSERT_TRUE(lane.cloud.WaitForCount(kCheckLprOutPath, 2, 10s)) << lane.Output();
  ASSERT_TRUE(browser.Eval("document.getElementById('scan-code').value = 'TKT0002'") == "TKT0002");
  ASSERT_TRUE(Until("document.getElementById('screen-code').textContent === '111'")) << lane.Output();
  ASSERT_TRUE(Click("#scan"));
  ASSERT_TRUE(Until("document.getElementById('screen').dataset.kind === 'payment'")) << lane.Output();
  ASSERT_TRUE(Click("#qris-paid"));
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '90'")) << lane.Output();
  // The single charge is the one from the first exit; the total counts both vehicles.
  EXPECT_EQ(lane.reader().TotalCharges(), 1) << "the QRIS exit charges no card";
  ASSERT_TRUE(Click("[data-act='vehicle/through']"));
  ASSERT_TRUE(Until("document.getElementById('barrier-arm').dataset.angle === '0'", 15s)) << lane.Output();

  // The scanner and the reader unplugged and plugged in again from the page.
  const std::string scanner_chip = "document.querySelector('[data-device=\"scanner\"]').textContent";
  // The same button unplugs and plugs in. The waits between the two clicks make sure that the
  // second one acts on the unplugged state.
  ASSERT_TRUE(Click("[data-plug='scanner']"));
  EXPECT_TRUE(Until(scanner_chip + ".startsWith('scanner: unplugged')"));
  EXPECT_TRUE(Until("document.querySelector('[data-plug=\"scanner\"]').textContent === 'plug scanner in'"));
  ASSERT_TRUE(Click("[data-plug='scanner']"));
  EXPECT_TRUE(Until(scanner_chip + ".startsWith('scanner: plugged')"));
  // The controller noticed: it called the operator (and ends, to be started again).
  EXPECT_TRUE(Until("[...document.querySelectorAll('#timeline .entry.help summary')]"
                    ".some(s => s.textContent.includes('emergency_qrscannerdisconnected'))"));
  ASSERT_TRUE(Click("[data-plug='reader']"));
  EXPECT_TRUE(Until("document.getElementById('card').textContent.startsWith('reader unplugged')"));
  ASSERT_TRUE(Click("[data-plug='reader']"));
  EXPECT_TRUE(Until("document.getElementById('card').textContent.startsWith('no card on the reader')"));
  // The first item of the scene is the newest, so this checks that the last click was also told as
  // a step.
  EXPECT_TRUE(Until("document.querySelector('#scene li').textContent.endsWith('the card reader is plugged in')"));
}

}  // namespace
}  // namespace zivarar::sim
