// The intercom's WebRTC peer connection (GStreamer webrtcbin with libnice): answers one
// non-trickle offer, sends one Opus track and hands incoming RTP to the caller. The stack
// is loaded at the first connection, so an idle lane does not carry it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "intercom/intercom_audio.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;

namespace zivarar::control {

struct PeerConfiguration {
  std::vector<std::string> ICEServers;  // "stun:host:port"
  // Longest wait for ICE gathering; the answer then carries the candidates found so far.
  std::chrono::milliseconds gatheringBound{2000};
  // A connection that carries no incoming RTP this long (from the answer on) counts as
  // failed: a cut link is never reported otherwise.
  std::chrono::milliseconds rtpInactivity{10000};
};

// Given once a connection's GStreamer elements are freed (its ICE thread joined, its
// sockets closed); that happens where the last reference to them goes.
class ReleaseSignal {
 public:
  void Set();
  // True when given within the bound.
  bool WaitFor(std::chrono::milliseconds bound);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using StateFunc = std::function<void(const std::string&)>;
  using TrackFunc = std::function<void(std::shared_ptr<IncomingTrack>)>;

  static Result<std::shared_ptr<PeerConnection>> New(const PeerConfiguration& cfg);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The outgoing Opus track (frames of `channels` channels at 48 kHz). It is joined to
  // the connection by SetRemoteDescription, with the offer's Opus payload type.
  Result<std::shared_ptr<OutgoingTrack>> AddTrack(const std::string& trackId, const std::string& streamId,
                                                  int channels);
  Error SetRemoteDescription(const std::string& offerSdp);
  Error CreateAnswer();
  Error SetLocalDescription();
  // True when gathering completed within the bound.
  bool WaitGatheringComplete();
  std::string LocalDescription() const;
  // Ends the connection (idempotent); the state callback then reports "closed".
  void Close();
  // Given once the elements are freed, after Close and the last reference.
  std::shared_ptr<ReleaseSignal> released() const { return released_; }

  void OnICEConnectionStateChange(StateFunc f);
  void OnConnectionStateChange(StateFunc f);
  void OnTrack(TrackFunc f);

  // GStreamer callbacks (public for the C trampolines).
  void iceConnectionChanged();
  void connectionChanged();
  void gatheringChanged();
  void dtlsChanged(int state);
  void padAdded(GstPad* pad);
  void elementAdded(GstElement* element);

 private:
  explicit PeerConnection(const PeerConfiguration& cfg);
  void emitConnectionState(const std::string& state);
  void watchDtlsTransports();
  void teardown();
  void inactivityWatch(std::stop_token st);

  PeerConfiguration cfg_;
  std::shared_ptr<ReleaseSignal> released_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* src_ = nullptr;  // appsrc of the outgoing track
  GstElement* pay_ = nullptr;  // its Opus payloader
  GstWebRTCSessionDescription* answer_ = nullptr;
  std::vector<void*> dtls_;  // DTLS transports watched (GstWebRTCDTLSTransport*)

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;
  std::string connState_ = "new";
  StateFunc onIce_, onConn_;
  TrackFunc onTrack_;
  std::vector<std::weak_ptr<IncomingTrack>> tracks_;
  std::shared_ptr<OutgoingTrack> outgoing_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> tornDown_{false};
  std::atomic<int64_t> lastRtp_{0};  // steady-clock ns of the last incoming packet; 0 before the answer
  std::jthread inactivity_;
};

// WebRTC elements (webrtcbin) of this process not freed yet: one for each connection in
// use, none once every call is over. Each holds an ICE thread and its sockets.
int WebRtcElementsAlive();

}  // namespace zivarar::control
