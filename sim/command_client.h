// A small HTTP/1.1 client of the controller's command server on 127.0.0.1, for the
// runner, the tests and the benchmarks: any method with any body (GET with a JSON body
// included), raw request texts, keep-alive connections, a time limit on every wait.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace zivarar::sim {

struct CommandResponse {
  int status = 0;  // 0: no answer (error says why)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;

  std::string Header(const std::string& name) const;
  // The body as JSON (discarded when it is not JSON).
  nlohmann::json Json() const;
};

class CommandConnection {
 public:
  // addr: "host:port" (IPv4 host); source: the local address to connect from (a
  // loopback address other than 127.0.0.1 stands for another host), "" for any.
  explicit CommandConnection(std::string addr, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                             std::string source = "");
  ~CommandConnection();
  CommandConnection(const CommandConnection&) = delete;
  CommandConnection& operator=(const CommandConnection&) = delete;

  bool Connect();
  void Close();
  // One request; connects first when needed. The connection is kept open unless the
  // server closes it.
  CommandResponse Request(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& contentType = "application/json", const std::string& token = "");
  // Writes text as it is and reads one answer.
  CommandResponse Raw(const std::string& text);
  // Writes text without reading anything.
  bool Write(const std::string& text);
  // Reads one answer.
  CommandResponse Read();

 private:
  std::string addr_;
  std::chrono::milliseconds timeout_;
  std::string source_;
  int fd_ = -1;
  std::string buffered_;
};

// One request on a connection of its own.
CommandResponse SendCommand(const std::string& addr, const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& token = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls GET /api/v1/gate/ping until it answers 200 or the time is up.
bool WaitForCommandServer(const std::string& addr, std::chrono::milliseconds timeout);

}  // namespace zivarar::sim
