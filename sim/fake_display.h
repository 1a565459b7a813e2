// The fake display application of the virtual lane: records every screen and indicator
// post, answers 200 with an empty JSON object, and serves a page at GET /sim/screen that
// shows a person what the driver would see (the current screen and the indicator row).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_http.h"

namespace zivarar::sim {

struct DisplayScreen {
  std::string kind;     // standby, wait, payment, gate_in, gate_out, alert
  std::string raw;      // body as received
  nlohmann::json body;  // decoded body (null when it was not JSON)
  std::string Text(const std::string& key) const;  // a string value ("" when absent)
};

class FakeDisplay : public FakeHttpServer {
 public:
  FakeDisplay();

  // Every screen post, in arrival order.
  std::vector<DisplayScreen> Screens() const;
  std::optional<DisplayScreen> LastScreen() const;
  // Waits until a screen of this kind arrived (any kind when empty) for which pred holds.
  std::optional<DisplayScreen> WaitForScreen(const std::string& kind, std::chrono::milliseconds timeout,
                                             const std::function<bool(const DisplayScreen&)>& pred = {}) const;
  // The last indicator post's form, if any.
  std::optional<RecordedRequest> LastIndicator() const;
  // The watcher's page (HTML).
  std::string ScreenPage() const;
  std::string PageUrl() const { return url() + "/sim/screen"; }

  static bool IsScreenPath(const std::string& path, std::string* kind = nullptr);
};

}  // namespace zivarar::sim
