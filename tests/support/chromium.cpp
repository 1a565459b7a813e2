/*
 * Drives a headless Chromium through the DevTools protocol, as JSON messages ended by a zero byte
 * on a pair of pipes. Start forks the browser, starts the reader thread and attaches to a page;
 * Navigate, Eval and Screenshot then go through Call, which writes a numbered request and waits
 * until ReadLoop files the answer with that number. The answers, the counter and the closed flag
 * are shared under mu_, while write_mu_ keeps written messages whole. Start must succeed before
 * the page methods are of use, and Stop, also run by the destructor, ends browser and reader.
 */
#include "support/chromium.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zivarar::testing {

using nlohmann::json;
using std::chrono::milliseconds;

// Every 4 characters become 3 bytes, and the padding is then taken off again: "TQ==" decodes to 3
// bytes, loses one for each '=' and leaves the single byte "M". Malformed input gives an empty
// string.
std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  return out;
}

std::string HeadlessChromium::Binary() {
  // The program itself: the /usr/bin/chromium wrapper adds flags and API keys of its own.
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

HeadlessChromium::~HeadlessChromium() { Stop(); }

bool HeadlessChromium::Start(int width, int height, std::string* error) {
  const std::string bin = Binary();
  if (bin.empty()) {
    *error = "Chromium is not installed (scripts/install-deps.sh installs it)";
    return false;
  }
  // Close-on-exec keeps these descriptors out of the browser; it gets the copies on 3 and 4, where
  // --remote-debugging-pipe reads commands and writes answers.
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = {
      bin,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
      "--no-default-browser-check",
      "--mute-audio",
      "--hide-scrollbars",
      "--disable-dev-shm-usage",
      "--force-device-scale-factor=1",
      // Off the network: no name resolves, and any address but loopback goes to a
      // proxy port where nothing listens (loopback always bypasses a proxy).
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--proxy-server=http://127.0.0.1:9",
      "--user-data-dir=" + profile_.path(),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--remote-debugging-pipe",
      "about:blank",
  };
  const std::string log = profile_.File("browser.log");
  // Everything the child needs is made before the fork: the test process has threads, and
  // a child that allocates (or touches the environment) may wait for ever on a lock one of
  // them held at the fork.
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here to the fork.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + profile_.path();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) envp.push_back(*e);
  }
  envp.push_back(home.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::setpgid(0, 0);  // the browser and its helpers in a group of their own
    // The pipe ends may themselves be 3 or 4, and a direct dup2 could overwrite one before it is
    // copied. Moving both to 10 or above first avoids that, and the copies do not carry
    // close-on-exec.
    int in = ::fcntl(to[0], F_DUPFD, 10);
    int out = ::fcntl(from[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (logfd >= 0) {
      ::dup2(logfd, 1);
      ::dup2(logfd, 2);
    }
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  // With the child's ends closed in this process, the reader sees end of file once the browser
  // side is gone.
  to_browser_ = to[1];
  from_browser_ = from[0];
  reader_ = std::thread([this] { ReadLoop(); });

  // The first answer waits for the browser's start, slow on a busy machine.
  auto target = Call("Target.createTarget", {{"url", "about:blank"}}, true, std::chrono::seconds(40));
  if (!target) {
    *error = "the browser does not answer on its DevTools pipe: " + Log();
    return false;
  }
  auto attached = Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, true);
  if (!attached) {
    *error = "cannot attach to the page: " + Log();
    return false;
  }
  // With "flatten", page commands travel on the same pipe and are told apart by this id, which
  // Call adds unless the command is for the browser itself.
  session_ = (*attached)["sessionId"].get<std::string>();
  Call("Page.enable");
  Call("Runtime.enable");
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  return true;
}

void HeadlessChromium::Stop() {
  if (pid_ > 0) {
    Call("Browser.close", json::object(), true, milliseconds(3000));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      // A browser that ignores Browser.close for 5 s is killed with its whole group; the negative
      // pid addresses the group.
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);  // helpers the browser left behind, if any
    pid_ = -1;
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  to_browser_ = -1;
  // The reader still uses from_browser_, so that descriptor is closed only after the join; the
  // browser's exit is what ends the read.
  if (reader_.joinable()) reader_.join();
  if (from_browser_ >= 0) ::close(from_browser_);
  from_browser_ = -1;
}

void HeadlessChromium::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // One read may bring several messages or part of one; complete ones are taken off the front
    // and the rest waits in buf for more.
    for (size_t end = buf.find('\0'); end != std::string::npos; end = buf.find('\0')) {
      json msg = json::parse(buf.substr(0, end), nullptr, false);
      buf.erase(0, end + 1);
      if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) continue;  // events: not needed
      const int id = msg["id"].get<int>();
      {
        std::lock_guard<std::mutex> lk(mu_);
        answers_[id] = std::move(msg);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Wakes the waiting calls at once, so they need not sit out their timeouts after the browser has
  // gone.
  closed_ = true;
  cv_.notify_all();
}

std::optional<json> HeadlessChromium::Call(const std::string& method, const json& params, bool browser_level,
                                           milliseconds timeout) {
  int id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || to_browser_ < 0) return std::nullopt;
    id = ++next_id_;
  }
  json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (!browser_level) msg["sessionId"] = session_;
  std::string text = msg.dump();
  text.push_back('\0');
  {
    std::lock_guard<std::mutex> lk(write_mu_);
    // A pipe may accept only part of a long message, so writing resumes at off.
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(to_browser_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      off += static_cast<size_t>(n);
    }
  }
  std::unique_lock<std::mutex> lk(mu_);
  // An answer that arrived before the pipe closed is still used; a timeout, or closing without an
  // answer, gives nullopt.
  if (!cv_.wait_for(lk, timeout, [&] { return closed_ || answers_.count(id) > 0; }) || !answers_.count(id)) {
    return std::nullopt;
  }
  json answer = std::move(answers_[id]);
  answers_.erase(id);
  if (answer.contains("error")) return std::nullopt;
  return answer.value("result", json::object());
}

bool HeadlessChromium::Navigate(const std::string& url) {
  if (!Call("Page.navigate", {{"url", url}})) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    json href = Eval("document.readyState === 'complete' ? location.href : ''");
    // Until loading is complete Eval yields '', and about:blank does not match either. Only the
    // beginning is compared, so a fragment or query added to the address is accepted.
    if (href.is_string() && href.get<std::string>().rfind(url, 0) == 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Promises are awaited. Null stands for a failed call, a script exception and a result without a
// value alike.
json HeadlessChromium::Eval(const std::string& expression) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r || r->contains("exceptionDetails")) return nullptr;
  return (*r)["result"].value("value", json());
}

std::string HeadlessChromium::Screenshot(const std::string& selector) {
  json params = {{"format", "png"}};
  if (!selector.empty()) {
    // Dumping the selector as JSON makes it a quoted script string. The scroll offset turns window
    // into page coordinates: y 100 after scrolling 300 becomes 400. Without a matching element the
    // script throws, and the result is an empty string.
    json box = Eval("(() => { const r = document.querySelector(" + json(selector).dump() +
                    ").getBoundingClientRect(); return {x: r.x + scrollX, y: r.y + scrollY, width: r.width, "
                    "height: r.height}; })()");
    if (!box.is_object()) return "";
    box["scale"] = 1;
    params["clip"] = box;
  } else {
    params["captureBeyondViewport"] = true;
    json size = Eval("({width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight})");
    if (size.is_object()) params["clip"] = {{"x", 0}, {"y", 0}, {"width", size["width"]}, {"height", size["height"]}, {"scale", 1}};
  }
  auto r = Call("Page.captureScreenshot", params);
  if (!r || !r->contains("data")) return "";
  return DecodeBase64((*r)["data"].get<std::string>());
}

std::string HeadlessChromium::Log() const {
  std::ifstream in(profile_.File("browser.log"));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zivarar::testing
