/*
 * Plays the companion process on a Unix stream socket. One thread accepts a connection, reads a
 * JSON request, records it and replies with the busy or idle state, so requests are handled one at
 * a time. Tests steer the replies and inspect the requests from other threads through state
 * guarded by mu_, and cv_ wakes those waiting for a request. A byte in the wake_ pipe ends the
 * thread.
 */
#include "fake_companion.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace zivarar::sim {

FakeCompanion::FakeCompanion(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  // The error_code form does not throw. The unlink after it clears a socket file left by an
  // earlier run, which would make bind fail.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    std::fprintf(stderr, "[sim companion] cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because Loop polls the listening socket and the pipe at once.
  thread_ = std::thread([this] { Loop(); });
}

FakeCompanion::~FakeCompanion() {
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  // Join before closing: afterwards the loop can neither add to held_ nor poll these descriptors,
  // so no lock is taken.
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(path_.c_str());
}

// Replaces the deadline rather than extending it: 500 ms followed at once by 100 ms leaves about
// 100 ms. Zero ends the busy time.
void FakeCompanion::BusyFor(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  busy_until_ = std::chrono::steady_clock::now() + d;
}

void FakeCompanion::SetSilent(bool on) {
  std::vector<int> release;
  {
    std::lock_guard<std::mutex> lk(mu_);
    silent_ = on;
    // Held connections are closed without a reply, so their peers see end of stream. The swap lets
    // the closing happen outside the lock.
    if (!on) release.swap(held_);
  }
  for (int fd : release) ::close(fd);
}

void FakeCompanion::OnRequest(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  on_request_ = std::move(fn);
}

std::vector<std::string> FakeCompanion::Requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

// The caller must hold mu_; the wait predicate below runs with it already locked.
size_t FakeCompanion::CsvRequestsLocked(const std::string& csvState) const {
  size_t n = 0;
  for (const auto& r : requests_) {
    auto j = nlohmann::json::parse(r, nullptr, false);
    if (j.is_object() && j.value("command", "") == "csv" && j.contains("data") &&
        j["data"].value("csv_state", "") == csvState) {
      ++n;
    }
  }
  return n;
}

size_t FakeCompanion::CsvRequests(const std::string& csvState) const {
  std::lock_guard<std::mutex> lk(mu_);
  return CsvRequestsLocked(csvState);
}

// Counts every matching request since construction, not since the call: with two already recorded,
// pass n = 3 to wait for the next.
bool FakeCompanion::WaitForCsvRequests(const std::string& csvState, size_t n,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return CsvRequestsLocked(csvState) >= n; });
}

bool FakeCompanion::ControllerHoldsTurn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return controller_holds_;
}

void FakeCompanion::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so shutdown wins over a connection that is also pending.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

void FakeCompanion::Serve(int fd) {
  // One request: read until it is a whole JSON document, the peer stops writing, or a
  // second passes.
  std::string req;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The second restarts with each chunk, so a slow sender may take longer in total.
    if (::poll(&p, 1, 1000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    // No length or terminator is needed: {"command":"csv" is discarded as incomplete, and the
    // closing brace ends the read.
    if (!nlohmann::json::parse(req, nullptr, false).is_discarded()) break;
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hook = on_request_;
  }
  // Runs unlocked and before the state is read, so the hook may call BusyFor or SetSilent and
  // affect this very reply.
  if (hook) hook(req);
  nlohmann::json in = nlohmann::json::parse(req, nullptr, false);
  const bool valid = in.is_object() && in.contains("data") && in["data"].is_object();
  const std::string command = valid ? in.value("command", "") : "";
  const std::string csvState = valid ? in["data"].value("csv_state", "") : "";
  const std::string gateType = valid ? in["data"].value("gate_type", "") : "";
  nlohmann::json out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(req);
    // The turn changes before the reply is built: a "busy" request outside BusyFor gets state
    // "idle" but csv_state "busy".
    if (command == "csv" && csvState == "busy") controller_holds_ = true;
    if (command == "csv" && csvState == "idle") controller_holds_ = false;
    const bool fileBusy = std::chrono::steady_clock::now() < busy_until_;
    out = {{"status", valid},
           {"message", valid ? "ok" : "bad request"},
           {"data",
            {{"version", "2.0.0-sim"},
             {"state", fileBusy ? "busy" : "idle"},
             {"csv_state", fileBusy || controller_holds_ ? "busy" : "idle"},
             {"gate_type", gateType}}}};
    // The request still counts and may still move the turn; held_ now owns the descriptor until
    // silence ends or the destructor runs.
    if (silent_) {
      held_.push_back(fd);
      cv_.notify_all();
      return;
    }
  }
  cv_.notify_all();
  // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE here.
  const std::string body = out.dump();
  (void)!::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace zivarar::sim
