// The operator's console as a child process: sim/console_peer.py (aiortc) run with
// /usr/bin/python3, optionally inside a network namespace, talked to over its standard
// input and output, one JSON line each way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zivarar::sim {

// Path of console_peer.py in the source tree.
std::string ConsolePeerScript();

class ConsolePeer {
 public:
  // netns: namespace to run in ("" for the current one); args: console_peer.py options.
  ConsolePeer(const std::string& netns, const std::vector<std::string>& args);
  ~ConsolePeer();
  ConsolePeer(const ConsolePeer&) = delete;
  ConsolePeer& operator=(const ConsolePeer&) = delete;

  bool started() const { return pid_ > 0; }
  // The next JSON line, skipping event lines unless wanted; none at the deadline or at
  // the end of the output.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout, bool events = false);
  // The next line that holds key.
  std::optional<nlohmann::json> NextWith(const std::string& key, std::chrono::milliseconds timeout);
  void Send(const std::string& line);
  // Asks it to hang up and waits for it to end (killed after the deadline).
  void HangUp(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Kills it at once, as a console that crashed or lost its power: the lane is told
  // nothing and must notice by itself.
  void Vanish();
  std::vector<std::string> Lines() const { return lines_; }

 private:
  void Kill();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
};

}  // namespace zivarar::sim
