// The intercom's WebRTC peer connection (GStreamer webrtcbin with libnice): answers one
// non-trickle offer, sends one Opus track and hands incoming RTP to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "intercom/intercom_audio.h"

namespace zivarar::control {

struct PeerConfiguration {
  std::vector<std::string> ICEServers;  // "stun:host:port"
  // Longest wait for ICE gathering; the answer then carries the candidates found so far.
  std::chrono::milliseconds gatheringBound{2000};
  // A connection that carries no incoming RTP this long (from the answer on) counts as
  // failed: a cut link is never reported otherwise.
  std::chrono::milliseconds rtpInactivity{10000};
  // A connection that has sent none of the lane's RTP this long after it came up counts
  // as failed: the console would hear nothing for the whole call.
  std::chrono::milliseconds outgoingRtpBound{5000};
  // Longest wait, after the remote description, for the outgoing stream's caps to reach
  // webrtcbin; the answer is made only with them (its a=ssrc line comes from them).
  std::chrono::milliseconds outgoingCapsBound{2000};
};

// Given once a connection's GStreamer elements are freed (its ICE thread joined, its
// sockets closed); that happens where the last reference to them goes.
class ReleaseSignal {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True when given within the bound.
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class PeerConnection {
 public:
  using StateFunc = std::function<void(const std::string&)>;
  using TrackFunc = std::function<void(std::shared_ptr<IncomingTrack>)>;

  virtual ~PeerConnection() = default;

  // The outgoing Opus track (frames of `channels` channels at 48 kHz). It is joined to
  // the offer's audio transceiver by SetRemoteDescription, with the offer's Opus payload
  // type; frames written before that are dropped.
  virtual Result<std::shared_ptr<OutgoingTrack>> AddTrack(const std::string& trackId, const std::string& streamId,
                                                          int channels) = 0;
  virtual Error SetRemoteDescription(const std::string& offerSdp) = 0;
  virtual Error CreateAnswer() = 0;
  virtual Error SetLocalDescription() = 0;
  // True when gathering completed within the bound.
  virtual bool WaitGatheringComplete() = 0;
  virtual std::string LocalDescription() const = 0;
  // Ends the connection (idempotent); the state callback then reports "closed".
  virtual void Close() = 0;
  // Given once the elements are freed, after Close and the last reference.
  virtual std::shared_ptr<ReleaseSignal> released() const = 0;

  virtual void OnICEConnectionStateChange(StateFunc f) = 0;
  virtual void OnConnectionStateChange(StateFunc f) = 0;
  virtual void OnTrack(TrackFunc f) = 0;
};

// The WebRTC stack lives in a module of its own, built into the program and loaded at
// the first call (LoadWebRtcStack): an idle lane maps neither GStreamer nor GLib. The
// module uses the program's own functions (logs, audio tracks), which the program
// exports for it.
struct WebRtcStack {
  Result<std::shared_ptr<PeerConnection>> (*newConnection)(const PeerConfiguration& cfg);
  int (*elementsAlive)();
};

// The stack, loaded once (later calls give the same one, or the same error).
Result<const WebRtcStack*> LoadWebRtcStack();

// A new connection of the stack (loading it first).
Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfiguration& cfg);

// WebRTC elements (webrtcbin) of this process not freed yet: one for each connection in
// use, none once every call is over. Each holds an ICE thread and its sockets. 0 while
// the stack is not loaded.
int WebRtcElementsAlive();

}  // namespace zivarar::control
