/*
 * Turns the requests recorded by the HTTP base class into display screens and draws the newest one
 * as HTML. Screens are not stored: each query rebuilds them from the recorded requests, keeping
 * the POSTs to a known screen path and decoding their JSON. The waits and the watcher's page share
 * that decoding and see the screens in arrival order. The constructor sets the answer for requests
 * without a route and routes the page to a handler on this object.
 */
#include "fake_display.h"

#include <algorithm>

#include "peers/icons.h"

namespace zivarar::sim {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Goes through the text once, so the ampersands it adds are not escaped again. Quotes are covered
// too, and a newline in a message stays a line break on the page.
std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

const char* Title(const std::string& kind) {
  if (kind == "standby") return "Standby";
  if (kind == "wait") return "Mohon tunggu";
  if (kind == "payment") return "Pembayaran";
  if (kind == "gate_in") return "Gate In";
  if (kind == "gate_out") return "Gate Out";
  if (kind == "alert") return "Alert";
  return "?";
}

}  // namespace

// A number or other non-string value also gives "", so a price sent as 5000 rather than "5000"
// reads as empty here.
std::string DisplayScreen::Text(const std::string& key) const {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Compares the whole path after lowering it and cutting trailing slashes: "/Gate_In/" gives
// gate_in, "/x/gate_in" does not match. kind is written only on a match.
bool FakeDisplay::IsScreenPath(const std::string& path, std::string* kind) {
  std::string p = Lower(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  static const char* kKinds[] = {"standby", "wait", "payment", "gate_in", "gate_out", "alert"};
  for (const char* k : kKinds) {
    if (p == std::string("/") + k) {
      if (kind) *kind = k;
      return true;
    }
  }
  return false;
}

FakeDisplay::FakeDisplay() {
  SetDefault([](const RecordedRequest&) { return Reply{200, "{}"}; });
  // ScreenPage locks the base's mutex, which works because handlers are called with it released.
  // The page's own GETs are recorded too but, not being POSTs, do not count as screens.
  Route("GET", "/sim/screen", [this](const RecordedRequest&) {
    Reply r{200, ScreenPage()};
    r.content_type = "text/html; charset=utf-8";
    return r;
  });
}

namespace {

// Works on a list passed in and takes no lock, so WaitForScreen can use it while the base holds
// its mutex.
std::vector<DisplayScreen> ScreensOf(const std::vector<RecordedRequest>& requests) {
  std::vector<DisplayScreen> out;
  for (const auto& r : requests) {
    std::string kind;
    if (r.method != "POST" || !FakeDisplay::IsScreenPath(r.path, &kind)) continue;
    DisplayScreen s;
    s.kind = kind;
    s.raw = r.body;
    // A body that does not parse, an empty one included, still counts as a screen; raw keeps what
    // was sent.
    try {
      s.body = nlohmann::json::parse(r.body);
    } catch (const std::exception&) {
      s.body = nullptr;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<DisplayScreen> FakeDisplay::Screens() const { return ScreensOf(Requests()); }

std::optional<DisplayScreen> FakeDisplay::LastScreen() const {
  auto all = Screens();
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Screens that arrived before the call count, and the oldest match is returned, not the newest.
// pred runs with the base's mutex held, so it must not call Screens or another method that locks
// it.
std::optional<DisplayScreen> FakeDisplay::WaitForScreen(
    const std::string& kind, std::chrono::milliseconds timeout,
    const std::function<bool(const DisplayScreen&)>& pred) const {
  std::optional<DisplayScreen> found;
  auto match = [&](const std::vector<RecordedRequest>& requests) {
    for (auto& s : ScreensOf(requests)) {
      if ((kind.empty() || s.kind == kind) && (!pred || pred(s))) {
        found = s;
        return true;
      }
    }
    return false;
  };
  if (!WaitFor(match, timeout)) return std::nullopt;
  return found;
}

std::optional<RecordedRequest> FakeDisplay::LastIndicator() const {
  auto r = RequestsTo("/indicator");
  if (r.empty()) return std::nullopt;
  return r.back();
}

std::string FakeDisplay::ScreenPage() const {
  // Two separate snapshots: an indicator post that arrives between them can show beside a screen
  // read a moment earlier.
  auto screen = LastScreen();
  auto ind = LastIndicator();
  std::string h =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"1\">"
      "<title>zivarar lane display</title><style>"
      "body{font-family:sans-serif;margin:2em;background:#eee}"
      ".scr{background:#fff;border-radius:12px;padding:1.5em;max-width:48em;box-shadow:0 2px 6px #0003}"
      ".dark{background:#222;color:#eee}.msg{font-size:2em;margin:.5em 0}"
      "table{border-collapse:collapse}td{padding:.2em .8em;border-bottom:1px solid #ccc}"
      ".ind span{display:inline-block;margin:.2em;padding:.3em .6em;border-radius:6px;color:#fff}"
      ".on{background:#2a2}.off{background:#888}</style></head><body>";
  if (!screen) {
    h += "<div class=\"scr\"><div class=\"msg\">(no screen yet)</div></div>";
  } else {
    std::string mode = screen->Text("mode");
    h += "<div class=\"scr" + std::string(mode == "dark" ? " dark" : "") + "\">";
    h += "<div><b>" + Html(Title(screen->kind)) + "</b> (" + Html(screen->kind) + ", mode " + Html(mode) + ")</div>";
    std::string msg = screen->Text("message");
    if (!msg.empty()) h += "<div class=\"msg\">" + Html(msg) + "</div>";
    static const std::pair<const char*, const char*> kRows[] = {
        {"custom_code", "Kode"},        {"license_plate", "Plat nomor"}, {"member_name", "Member"},
        {"time_in", "Waktu masuk"},     {"time_out", "Waktu keluar"},    {"duration", "Durasi"},
        {"price", "Tarif"},             {"fine", "Denda"},               {"total_price", "Total"},
        {"prepaid_balance", "Saldo"},   {"qris_message", "QRIS"},        {"qris", "Kode QRIS"},
        {"image_1", "Gambar 1"},        {"image_2", "Gambar 2"},         {"image_3", "Gambar 3"}};
    h += "<table>";
    // Rows follow the order of the table, not of the body. A key present with a non-string value
    // still gets its row, with an empty cell.
    for (const auto& [key, label] : kRows) {
      if (!screen->body.is_object() || !screen->body.contains(key)) continue;
      h += "<tr><td>" + Html(label) + "</td><td>" + Html(screen->Text(key)) + "</td></tr>";
    }
    std::string icon = screen->Text("icon_url");
    if (screen->kind == "alert") {
      std::string name = icons::IconNameOfUrl(icon);
      h += "<tr><td>Ikon</td><td>" + Html(name.empty() ? "(none)" : name) + " <small>" + Html(icon) +
           "</small></td></tr>";
    }
    if (screen->body.is_object() && screen->body.contains("ads_source")) {
      h += "<tr><td>Iklan</td><td><small>" + Html(screen->body["ads_source"].dump()) + "</small></td></tr>";
    }
    h += "</table></div>";
  }
  h += "<h3>Indikator</h3><div class=\"ind\">";
  if (!ind) {
    h += "(no indicator yet)";
  } else {
    static const char* kKeys[] = {"loop_1", "loop_2", "limit_top", "limit_bottom", "network",
                                  "payment_reader", "qr_reader", "printer", "button_1", "button_2"};
    for (const char* k : kKeys) {
      // The exact text "true" lights a key; a missing field, "1" or "True" shows as off.
      bool on = ind->Field(k) == "true";
      h += std::string("<span class=\"") + (on ? "on" : "off") + "\">" + k + "</span>";
    }
    h += " <small>version " + Html(ind->Field("version")) + "</small>";
  }
  h += "</div></body></html>";
  return h;
}

}  // namespace zivarar::sim
