// A recording HTTP server on 127.0.0.1 for the virtual lane and the tests: every
// request is kept, answers are scripted per method and path (status, body, delay, or a
// dropped connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zivarar::sim {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::vector<std::pair<std::string, std::string>> form;  // decoded form body, in order
  std::chrono::steady_clock::time_point at;

  // First value of a form field ("" when absent).
  std::string Field(const std::string& key) const;
  std::vector<std::string> Fields(const std::string& key) const;
  std::string Header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;      // wait before answering
  bool drop = false;     // close the connection without an answer
  // A large body streamed from shared memory (not copied per request), in place of body.
  std::shared_ptr<const std::string> stream{};
  // With stream: after this many bytes of the announced length the transfer is cut
  // (the connection closed), or, with stall, nothing more is sent until the server stops.
  size_t cut_at = static_cast<size_t>(-1);
  bool stall = false;
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  virtual ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Starts listening on 127.0.0.1 (port 0: any free port). Returns the port.
  int Start(int port = 0);
  void Stop();
  int port() const { return port_; }
  std::string url() const;

  // Routes match the path without regard to case or a trailing slash.
  void Route(const std::string& method, const std::string& path, Handler h);
  // Answer for requests no route matches (404 when unset).
  void SetDefault(Handler h);
  // One-shot answers queued for a route, used before the route's handler.
  void Queue(const std::string& method, const std::string& path, Reply r);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t CountTo(const std::string& path) const;
  void ClearRequests();
  // Waits until pred holds over the recorded requests, or the deadline passes.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;
  bool WaitForCount(const std::string& path, size_t n, std::chrono::milliseconds timeout) const;
  // Called for every request after it is recorded (the runner prints them).
  void OnRequest(std::function<void(const RecordedRequest&)> fn);
  // Adds a listener called with every request and the answer about to be sent (after
  // any delay; not for a dropped answer's broken body, which is still passed).
  void OnAnswer(std::function<void(const RecordedRequest&, const Reply&)> fn);
  // Every answer waits this much longer: a slow peer (0: none).
  void SetExtraDelay(std::chrono::milliseconds d);
  std::chrono::milliseconds ExtraDelay() const;
  // Listening (false between Stop and the next Start: connections are refused).
  bool Running() const;

 protected:
  static std::string Key(const std::string& method, const std::string& path);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Handler> routes_;
  Handler default_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::function<void(const RecordedRequest&)> on_request_;
  std::vector<std::function<void(const RecordedRequest&, const Reply&)>> on_answer_;
  std::chrono::milliseconds extra_delay_{0};
  bool stopping_ = false;  // guarded by mu_; ends stalled transfers
};

std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body);

// A peer that hangs: a TCP listener on 127.0.0.1 that takes every connection and never
// reads or answers, so each request to it runs into its own time limit.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  size_t Connections() const;

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
};

}  // namespace zivarar::sim
