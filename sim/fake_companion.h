// A fake of the companion program "vazozir2" on its Unix socket: answers "ping" and
// "csv" requests one per connection, keeps the CSV turn the controller takes with
// "busy" until it gives it back with "idle", and can report the file in use for a
// while (busy), take requests without ever answering (silent), or be absent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zivarar::sim {

class FakeCompanion {
 public:
  // Listens on path (its folder is created) until destroyed.
  explicit FakeCompanion(std::string path);
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  const std::string& path() const { return path_; }
  // Answers csv_state "busy" for d from now (the program works on the file).
  void BusyFor(std::chrono::milliseconds d);
  // While silent, requests are read and never answered; the connections stay open.
  void SetSilent(bool on);

  // Every request received, as written by the controller.
  std::vector<std::string> Requests() const;
  // "csv" requests with this csv_state ("" : the asks).
  size_t CsvRequests(const std::string& csvState) const;
  bool WaitForCsvRequests(const std::string& csvState, size_t n, std::chrono::milliseconds timeout) const;
  // Whether the controller holds the CSV turn (it sent "busy" and no "idle" since).
  bool ControllerHoldsTurn() const;
  // Called with each request, on the companion's thread, before it is answered.
  void OnRequest(std::function<void(const std::string&)> fn);

 private:
  void Loop();
  void Serve(int fd);
  size_t CsvRequestsLocked(const std::string& csvState) const;

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::chrono::steady_clock::time_point busy_until_{};
  bool silent_ = false;
  bool controller_holds_ = false;
  std::vector<int> held_;  // silent connections
  std::vector<std::string> requests_;
  std::function<void(const std::string&)> on_request_;
};

}  // namespace zivarar::sim
