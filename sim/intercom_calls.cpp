/*
 * Plays a console that calls the lane's intercom, and reads the thread, descriptor and memory
 * figures of a process. A call passes the console's offer to the controller over HTTP, returns the
 * answer to the console, checks sound in both directions and then hangs up or vanishes. The lane's
 * side is followed through its log: line counts are taken before the offer and must rise
 * afterwards, so earlier calls are not mistaken for this one. Each call that gets its offer also
 * starts the console for the next.
 */
#include "intercom_calls.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "command_client.h"

namespace zivarar::sim {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSignalingPath = "/api/v1/intercom/signaling";
// These two texts are looked for in the controller's output. If its wording changes, the waits in
// Call run out although the call itself works.
constexpr const char* kCallOver = "Intercom context done, cleaning up incoming session";
constexpr const char* kReceiving = "Buffer filled, starting push to engine";

// Waits until the controller has logged needle more than `count` times.
bool WaitCount(const VirtualLane& lane, const std::string& needle, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (lane.CountOutput(needle) > count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Returns the number after a key that starts a line: "Threads:\t12" gives 12, and a trailing unit
// such as kB is ignored. Gives -1 when no line has the key.
long StatusField(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

ProcFigures ReadProcFigures(pid_t pid) {
  ProcFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream in(dir + "/status");
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    f.threads = StatusField(ss.str(), "Threads:");
    f.rssKiB = StatusField(ss.str(), "VmRSS:");
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    long n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    f.fds = n;
  }
  return f;
}

std::string ToString(const ProcFigures& f) {
  std::ostringstream ss;
  ss << f.threads << " threads, " << f.fds << " fds, " << f.rssKiB << " KiB resident";
  return ss.str();
}

// Settled means four comparisons in a row, 250 ms apart, with equal thread and descriptor counts,
// so about one second of calm; any change starts the count again. Resident memory is returned but
// not compared.
std::optional<ProcFigures> SettledProcFigures(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ProcFigures last = ReadProcFigures(pid);
  int still = 0;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    ProcFigures now = ReadProcFigures(pid);
    still = now.threads == last.threads && now.fds == last.fds ? still + 1 : 0;
    last = now;
    if (still >= 4) return last;
  }
  return std::nullopt;
}

ConsoleCalls::ConsoleCalls(std::string netns, VirtualLane& lane) : netns_(std::move(netns)), lane_(lane) {}

ConsoleCalls::~ConsoleCalls() = default;

std::unique_ptr<ConsolePeer> ConsoleCalls::NewConsole() const {
  return std::make_unique<ConsolePeer>(netns_, std::vector<std::string>{"--tone", "440", "--peak", "600"});
}

Error ConsoleCalls::Call(CallEnd end) {
  const std::string n = "call " + std::to_string(calls_ + 1) + ": ";
  // The first call has no console waiting and makes one; later calls take the one prepared by the
  // call before.
  std::unique_ptr<ConsolePeer> console = next_ ? std::move(next_) : NewConsole();
  auto offer = console->NextWith("offer", 30s);
  if (!offer) return Error(n + "the console sent no offer");
  next_ = NewConsole();

  // These marks must be taken before the offer is posted, or log lines written while the request
  // runs would be missed.
  const size_t over = lane_.CountOutput(kCallOver);
  const size_t outputFrom = lane_.Output().size();
  const size_t receiving = lane_.CountOutput(kReceiving);
  const nlohmann::json body = {{"sdp", (*offer)["offer"]}};
  const auto busyDeadline = Clock::now() + 20s;
  std::string answer;
  for (;;) {
    const auto t0 = Clock::now();
    auto r = SendCommand(lane_.endpoints().webserver_addr, "POST", kSignalingPath, body.dump());
    // Overwritten on every try, so it ends up holding the last request alone, without the earlier
    // busy replies and pauses.
    answer_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    if (reply.is_object() && reply.value("code", 0) == 200 && reply.contains("sdp") && reply["sdp"].is_string()) {
      answer = reply["sdp"].get<std::string>();
      break;
    }
    // Only the busy reply is retried, for up to 20 s. Any other reply, including a body that is
    // not JSON, fails the call at once.
    const bool busy = reply.is_object() && reply.value("message", "") == "Internal Server Error: client busy";
    if (!busy || Clock::now() >= busyDeadline) return Error(n + "offer refused: " + r.body + r.error);
    std::this_thread::sleep_for(50ms);
  }
  // Counts accepted offers only. After two accepted calls a refused one is reported as "call 3",
  // and so is the next attempt.
  ++calls_;
  console->Send(nlohmann::json{{"answer", answer}}.dump());

  // Audio both ways: the lane plays what it receives, the console hears the lane. A call
  // whose console heard nothing within 10 s is counted as one-way and ended as any other.
  if (!WaitCount(lane_, kReceiving, receiving, 20s)) return Error(n + "the lane never played the console");
  const auto mediaDeadline = Clock::now() + 10s;
  bool one_way = false;
  for (;;) {
    console->Send("stats 0.3");
    auto s = console->NextWith("rms", 5s);
    // Packets alone could carry silence, so the measured level must be above zero too.
    if (s && (*s)["packets"].get<long>() > 0 && (*s)["rms"].get<double>() > 0) break;
    // Checked only after a failed measurement, so the last one may run past the 10 s by its own 5
    // s wait.
    if (Clock::now() >= mediaDeadline) {
      ++one_way_;
      last_one_way_ = n + "the console never heard the lane; its lines:\n";
      for (const auto& l : console->Lines()) last_one_way_ += l.size() > 300 ? l.substr(0, 300) + "...\n" : l + "\n";
      last_one_way_ += "the lane's answer (base64): " + answer + "\n";
      one_way = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }

  if (end == CallEnd::kVanish) {
    console->Vanish();
  } else {
    console->HangUp();
  }
  // A vanished console is noticed by the lane's no-audio rule (10 s by default).
  if (!WaitCount(lane_, kCallOver, over, end == CallEnd::kVanish ? 40s : 20s)) {
    return Error(n + "the lane did not end the call");
  }
  // Added only once the call has ended, so that the excerpt includes the lane's clean-up.
  // last_one_way_ keeps the latest such call, while one_way_ counts them all.
  if (one_way) last_one_way_ += "the lane's output from the offer to the end of the call:\n" + lane_.Output().substr(outputFrom);
  return {};
}

}  // namespace zivarar::sim
