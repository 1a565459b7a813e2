/*
 * Talks to the companion program over a Unix socket, with one connection, one JSON request and one
 * JSON answer per call. cmd and SetGetCsvState build the text with UdsRequest, send it through
 * Request and count the result; CsvStateWait repeats SetGetCsvState until the state is idle.
 * Request returns an error only when it cannot connect. Once connected it returns a payload, which
 * keeps its default fields if the answer is absent or malformed, so callers must look at the
 * fields as well as at ok().
 */
#include "net/service2.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/unique_fd.h"
#include "base/control_log.h"
#include "base/log_format.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". Part milliseconds are
// dropped, so 0.9 ms left gives 0.
int MillisLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events or the deadline passes; true when ready.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    // poll also returns above 0 for an error or a hang-up; the send or recv that follows then
    // reports it.
    if (r > 0) return true;
    if (r == 0) return false;
    // After a signal the loop polls again with only the time still left, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return false;
  }
}

// A missing key and a value that is not a string both give an empty string, so an odd answer does
// not throw.
std::string TextAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string UdsResponsePayload::ToString() const {
  return logger::Sprintf("{Success:%t Message:%s Version:%s State:%s CsvState:%s GateType:%s}", Success, Message,
                         Version, State, CsvState, GateType);
}

std::string UdsRequest(const std::string& command, const std::string& gateType, int hour, int minutes,
                       const std::string& csvState) {
  // ordered_json writes the keys in the order they are added here; the plain json type would sort
  // them.
  nlohmann::ordered_json data;
  data["gate_type"] = gateType;
  data["hour"] = hour;
  data["minutes"] = minutes;
  data["csv_state"] = csvState;
  nlohmann::ordered_json req;
  req["command"] = command;
  req["data"] = std::move(data);
  return req.dump();
}

// Each field is taken only if it is present with the right type. Text that is not a JSON object
// gives the default payload, and one bad field does not discard the others.
UdsResponsePayload DecodeUdsResponse(std::string_view bytes) {
  UdsResponsePayload r;
  auto parsed = ParseJson(bytes);
  if (!parsed.ok() || !parsed->is_object()) return r;
  const nlohmann::json& j = parsed.value();
  if (auto it = j.find("status"); it != j.end() && it->is_boolean()) r.Success = it->get<bool>();
  r.Message = TextAt(j, "message");
  if (auto it = j.find("data"); it != j.end() && it->is_object()) {
    r.Version = TextAt(*it, "version");
    r.State = TextAt(*it, "state");
    r.CsvState = TextAt(*it, "csv_state");
    r.GateType = TextAt(*it, "gate_type");
  }
  return r;
}

Result<UdsResponsePayload> ZivararService2::Request(const std::string& payload) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence >= here and size() + 1 in the copy.
  if (socketPath_.size() >= sizeof addr.sun_path) return Error("dial unix " + socketPath_ + ": path too long");
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

  // Non-blocking, so that the waiting is done in poll under a deadline. UniqueFd closes the socket
  // on every return below.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(std::string("dial unix ") + socketPath_ + ": " + std::strerror(errno));
  // A listener with a full backlog refuses a non-blocking connect with EAGAIN: try
  // again until the time limit.
  const auto connectDeadline = SteadyClock::now() + timing_.ioTimeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && SteadyClock::now() < connectDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return Error("dial unix " + socketPath_ + ": " + std::strerror(err));
  }

  // From here on the request counts as answered, whatever comes back.
  const auto writeDeadline = SteadyClock::now() + timing_.ioTimeout;
  size_t sent = 0;
  while (sent < payload.size()) {
    if (!WaitReady(fd.get(), POLLOUT, writeDeadline)) return UdsResponsePayload{};
    // send may take only part of the payload, so the loop goes on from sent. MSG_NOSIGNAL makes a
    // closed peer an error here instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return UdsResponsePayload{};
    }
    sent += static_cast<size_t>(n);
  }

  // Read until the answer is a whole JSON document, the program closes, the buffer is
  // full or the time limit passes.
  const auto readDeadline = SteadyClock::now() + timing_.ioTimeout;
  std::string answer;
  char buf[kMaxAnswer];
  while (answer.size() < kMaxAnswer) {
    if (!WaitReady(fd.get(), POLLIN, readDeadline)) break;
    // Asks for no more than the room left, so the answer cannot exceed kMaxAnswer.
    ssize_t n = ::recv(fd.get(), buf, kMaxAnswer - answer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // The program may keep the connection open after answering, so a complete parse ends the read.
    // A part such as {"status":tr does not parse, and reading goes on.
    if (ParseJson(answer).ok()) break;
  }
  return DecodeUdsResponse(answer);
}

Result<UdsResponsePayload> ZivararService2::cmd(const std::string& command, const std::string& gateType, int hours,
                                                int minutes) {
  // Counted as delivered once the connection was made, even if no usable answer came back.
  return CountedCompanionRequest(Request(UdsRequest(command, gateType, hours, minutes, "")));
}

Result<UdsResponsePayload> ZivararService2::SetGetCsvState(const std::string& csvState) {
  return CountedCompanionRequest(Request(UdsRequest("csv", "", 0, 0, csvState)));
}

CsvWaitOutcome ZivararService2::CsvStateWait() {
  auto& log = Log();
  const auto deadline = SteadyClock::now() + timing_.csvWaitLimit;
  int failures = 0;
  for (;;) {
    auto r = SetGetCsvState("");
    if (!r.ok()) {
      log.Error("CSV R/W error: ", r.error().text());
      ++failures;
    }
    // Failures add up over the whole wait and a good answer does not reset them; the fourth one
    // gives up.
    if (failures > 3) {
      log.Error("CSV R/W maximum retry reached, aborting");
      return CsvWaitOutcome::kNoCompanion;
    }
    if (r.ok() && r->CsvState == "idle") {
      log.Info("CSV R/W state is idle, continue the process");
      return CsvWaitOutcome::kIdle;
    }
    // Checked before sleeping, so the wait does not sleep past its limit. With a limit of 10 s and
    // a retry of 3 s, and instant answers, it asks at 0, 3, 6 and 9 s and then stops, as 9 + 3
    // exceeds 10.
    if (SteadyClock::now() + timing_.csvRetry >= deadline) {
      log.Error("CSV R/W wait limit reached, continue the process");
      return CsvWaitOutcome::kTimedOut;
    }
    log.Info("Waiting CSV R/W state to be idle...");
    std::this_thread::sleep_for(timing_.csvRetry);
  }
}

}  // namespace zivarar::control
