// Intercom call session: the operator's console sends a WebRTC offer through the command
// server; the lane answers it and exchanges Opus audio over the connection. One call at a
// time; the lane never calls out and never hangs up by itself.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "intercom/intercom_audio.h"
#include "intercom/webrtc.h"

namespace zivarar::control {

// The call state: "incoming-call"/"ongoing" while a call is up, empty otherwise.
struct State {
  std::mutex lock;
  std::string CallID;
  std::string Status;
  std::optional<std::stop_source> Cancel;  // the call's stop signal

  void RequestStop();
  void Reset();
  bool Busy();
};
State& intercomState();

// STUN server of the peer configuration: the platform's (ZIVARAR_STUN_SERVER, host:port)
// or the public default.
PeerConfiguration DefaultPeerConfiguration();

// Answers a base64 offer with a base64 answer carrying all local candidates.
Result<std::string> AcceptCall(const std::string& offer, const IntercomConfig& config,
                               const PeerConfiguration& peerConfiguration);

// The command server's signalling callback.
Result<std::string> intercomEventHandler(const IntercomConfig& config, const std::string& offer);

}  // namespace zivarar::control
