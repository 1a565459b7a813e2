// Intercom calls to a running controller, one after another, from consoles in a network
// namespace of their own, and the figures of the controller process that a finished
// call must give back (threads, open descriptors, resident memory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "console.h"
#include "lane.h"

namespace zivarar::sim {

// Figures of a running process from /proc (-1 where one could not be read).
struct ProcFigures {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
};
ProcFigures ReadProcFigures(pid_t pid);
std::string ToString(const ProcFigures& f);
// The figures once threads and descriptors have held still for a second (the last
// threads of a finished call end a moment after the call's end is logged); none when
// they keep changing until the deadline.
std::optional<ProcFigures> SettledProcFigures(pid_t pid, std::chrono::milliseconds timeout);

enum class CallEnd {
  kHangUp,  // the console closes the connection (DTLS close) and exits
  kVanish,  // the console process is killed: it says nothing, the lane must notice
};

class ConsoleCalls {
 public:
  // netns: the console's namespace; lane: the controller, whose command server listens
  // on an address reachable from there.
  ConsoleCalls(std::string netns, VirtualLane& lane);
  ~ConsoleCalls();
  ConsoleCalls(const ConsoleCalls&) = delete;
  ConsoleCalls& operator=(const ConsoleCalls&) = delete;

  // One whole call: the console's offer through the signalling route (tried again while
  // the lane answers "client busy", which it does until the last call is cleaned up),
  // the answer to the console, audio both ways (the lane's receive side has started; the
  // console hearing the lane is waited for 10 s and otherwise counted), then the end, and back once the lane has logged that
  // the call is over. The next console is started meanwhile, so its start-up does not
  // add to the next call.
  Error Call(CallEnd end);
  // Offer in → answer out of the last call.
  std::chrono::milliseconds lastAnswerTime() const { return answer_time_; }
  int calls() const { return calls_; }
  // Calls whose console never heard the lane; for the last such call, what its console
  // said, the lane's answer and the lane's output until the call ended.
  int oneWayCalls() const { return one_way_; }
  const std::string& lastOneWay() const { return last_one_way_; }

 private:
  std::unique_ptr<ConsolePeer> NewConsole() const;

  std::string netns_;
  VirtualLane& lane_;
  std::unique_ptr<ConsolePeer> next_;
  std::chrono::milliseconds answer_time_{0};
  int calls_ = 0;
  int one_way_ = 0;
  std::string last_one_way_;
};

}  // namespace zivarar::sim
