// Headless Chromium (Debian's package) driven over its DevTools pipe: the browser reads
// commands on fd 3 and writes answers and events on fd 4, each a JSON text ended by a NUL
// byte. One page, kept off the network: a fresh profile, no background services, every
// host name unresolvable and every non-loopback address sent to a proxy that is not
// there.
//
//   HeadlessChromium browser;
//   ASSERT_TRUE(browser.Start());
//   browser.Navigate("http://127.0.0.1:8080/");
//   browser.Eval("document.title")          // -> "..."
//   std::string png = browser.Screenshot();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace zivarar::testing {

class HeadlessChromium {
 public:
  // The browser's program ("" when Chromium is not installed).
  static std::string Binary();

  HeadlessChromium() = default;
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Starts the browser with a blank page of width x height CSS pixels; error says why not.
  bool Start(int width, int height, std::string* error);
  void Stop();

  // One DevTools command (to the page unless browser_level); the "result" object, or
  // nullopt on an error answer, a dead browser or no answer within the timeout.
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                                     bool browser_level = false,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Loads url and waits until the document has loaded.
  bool Navigate(const std::string& url);
  // The value of a JavaScript expression (promises awaited); null when it threw.
  nlohmann::json Eval(const std::string& expression);
  // A PNG of the page (or of the rectangle of the first element matching selector).
  std::string Screenshot(const std::string& selector = "");
  // What the browser wrote on its standard error (for failure messages).
  std::string Log() const;

 private:
  void ReadLoop();

  TempDir profile_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::thread reader_;
  std::string session_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int next_id_ = 0;
  bool closed_ = false;
  std::map<int, nlohmann::json> answers_;
};

// Standard Base64 decoding (the screenshots come that way).
std::string DecodeBase64(const std::string& text);

}  // namespace zivarar::testing
