// Two network namespaces joined by a veth pair, for WebRTC tests that need an address
// other than loopback (ICE gathers no loopback candidates): the lane side 10.78.0.1/24
// and the console side 10.78.0.2/24, IPv6 off, no route out, no DNS. Deleted again when
// the object goes (a crashed run leaves them behind under its process id; the next run
// removes those of processes that are gone).
#pragma once

#include <string>

#include "base/error.h"

namespace zivarar::sim {

inline constexpr const char* kLaneAddress = "10.78.0.1";
inline constexpr const char* kConsoleAddress = "10.78.0.2";

class VethNamespaces {
 public:
  VethNamespaces();
  ~VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  // Why the namespaces could not be made (not root, no `ip`, ...); empty when they exist.
  const Error& error() const { return err_; }
  // Names of the namespaces; each one's end of the veth pair has the same name.
  const std::string& lane() const { return lane_; }
  const std::string& console() const { return console_; }

  // Moves the calling thread into the lane namespace (threads it starts later follow);
  // Leave puts it back.
  Error EnterLane();
  void Leave();

 private:
  std::string lane_, console_;
  Error err_;
  int home_fd_ = -1;
  bool entered_ = false;
};

}  // namespace zivarar::sim
