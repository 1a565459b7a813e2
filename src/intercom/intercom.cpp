/*
 * Takes one incoming call from base64 offer to base64 answer, and takes it down again when its
 * stop signal fires. AcceptCall claims the shared State, builds the connection and the send thread
 * through setupSession, and hands the teardown closure to a spawned watch before it negotiates any
 * SDP. Copies of one std::stop_source tie the parts together: a lost connection, a failed
 * negotiation step or State::RequestStop fires it, and watch then runs the cleanup. State stays
 * "ongoing" until that cleanup has finished, so an offer arriving meanwhile is refused.
 */
#include "intercom/intercom.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/control_log.h"
#include "base/task.h"
#include "net/lane_metrics.h"
#include "base/platform.h"

namespace zivarar::control {

namespace {

constexpr const char* kDefaultStunHost = "stun.l.google.com";
constexpr std::chrono::milliseconds kReleaseBound{5000};

// What a running call owns besides its stop signal.
struct Session {
  std::shared_ptr<PeerConnection> pc;
  std::jthread sender;
  std::mutex mu;
  std::vector<std::jthread> receivers;  // one per incoming Opus track
};

struct SetupResult {
  std::shared_ptr<PeerConnection> pc;
  std::function<void()> cleanup;
};

// The send thread starts only after the last step that can fail, so an error return leaves no
// thread to join. On success the caller must run cleanup, and only after callStop has fired: its
// joins wait for threads that listen to nothing else.
Result<SetupResult> setupSession(std::stop_source callStop, const IntercomConfig& config,
                                 const PeerConfiguration& peerConfiguration) {
  auto& log = Log();
  AudioEngine* engine = audioEngine();
  auto encoder = createOpusEncoder(config);
  if (!encoder.ok()) return encoder.error();
  auto pc = NewPeerConnection(peerConfiguration);
  if (!pc.ok()) return pc.error();
  auto track = (*pc)->AddTrack("audio", "intercom", static_cast<int>(config.Channels));
  if (!track.ok()) {
    (*pc)->Close();
    return track.error();
  }
  auto session = std::make_shared<Session>();
  session->pc = *pc;
  session->sender = startSendAudio(*engine, callStop.get_token(), std::move(*encoder), *track, config);

  // Held weakly because the connection stores this callback; a strong pointer would make it keep
  // itself alive.
  std::weak_ptr<PeerConnection> weak = *pc;
  (*pc)->OnICEConnectionStateChange([weak, &log](const std::string& state) {
    log.Infof("ICE state: %s", state);
    if (state == "disconnected" || state == "failed" || state == "closed") {
      if (auto p = weak.lock()) p->Close();
    }
  });
  (*pc)->OnConnectionStateChange([callStop, &log](const std::string& state) mutable {
    log.Infof("PeerConnection state: %s", state);
    if (state == "disconnected" || state == "failed" || state == "closed") {
      // Recorded before the stop, so the reason is in place when the woken watch reaches
      // NoteCallEnded.
      NoteCallStopReason(state);
      callStop.request_stop();
    }
  });
  // Session owns the connection and the connection owns this callback, so a strong pointer here
  // would close a cycle.
  std::weak_ptr<Session> weakSession = session;
  (*pc)->OnTrack([weakSession, engine, token = callStop.get_token(), config](std::shared_ptr<IncomingTrack> t) {
    if (t->CodecMimeType() != "audio/opus") return;
    auto s = weakSession.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lk(s->mu);
    // The jthread's own token is ignored; the receiver ends by the call's token, which it shares
    // with the send thread.
    s->receivers.emplace_back([engine, token, t, config](std::stop_token) {
      playRemoteTrack(*engine, token, t, config);
    });
  });

  auto cleanup = [session] {
    // The send thread ends before the connection closes, so it never writes to a closed
    // track; the receive side ends with the stop signal.
    if (session->sender.joinable()) session->sender.join();
    session->pc->Close();
    std::vector<std::jthread> receivers;
    {
      // The threads are moved out under the lock but joined after it, so a track callback is not
      // held up by the joins.
      std::lock_guard<std::mutex> lk(session->mu);
      receivers.swap(session->receivers);
    }
    receivers.clear();  // joins
    // The call's elements, with their ICE thread and sockets, are freed before the lane
    // takes the next call, not beside it.
    std::shared_ptr<ReleaseSignal> released = session->pc->released();
    session->pc.reset();
    if (!released->WaitFor(kReleaseBound)) {
      Log().Warnf("WebRTC elements of the call not freed after %d ms", kReleaseBound.count());
    }
  };
  return SetupResult{*pc, std::move(cleanup)};
}

// Waits for the call's stop signal, then takes the call down and frees the state.
void watch(std::stop_token st, std::function<void()> cleanup) {
  WaitForStop(st);
  Log().Info("Intercom context done, cleaning up incoming session");
  if (AudioEngine* e = audioEngine()) {
    // The flag drops before the queues are emptied; the other way round, the capture loop would go
    // on refilling them.
    e->SetCallActive(false);
    e->DrainQueues();
  }
  cleanup();
  NoteCallEnded();
  // Comes last because it makes the lane free: the next offer is accepted only once this call's
  // threads are joined.
  intercomState().Reset();
}

}  // namespace

void State::RequestStop() {
  std::lock_guard<std::mutex> lk(lock);
  // request_stop runs registered stop callbacks on this thread with the lock held, so none of them
  // may take this lock.
  if (Cancel) Cancel->request_stop();
}

void State::Reset() {
  std::lock_guard<std::mutex> lk(lock);
  CallID.clear();
  Status.clear();
  Cancel.reset();
}

bool State::Busy() {
  std::lock_guard<std::mutex> lk(lock);
  return Status == "ongoing";
}

State& intercomState() {
  static State* s = new State();  // call threads may outlive main
  return *s;
}

PeerConfiguration DefaultPeerConfiguration() {
  PeerConfiguration pc;
  std::string server = CurrentPlatform().stunServer;
  // With no server configured the result is "stun:stun.l.google.com:19302".
  if (server.empty()) server = std::string(kDefaultStunHost) + ":19302";
  pc.ICEServers.push_back("stun:" + server);
  return pc;
}

Result<std::string> AcceptCall(const std::string& offer, const IntercomConfig& config,
                               const PeerConfiguration& peerConfiguration) {
  auto& log = Log();
  if (audioEngine() == nullptr) {
    if (Error err = StartAudioEngine(config)) return err;
  }
  std::stop_source stop;
  {
    State& st = intercomState();
    std::unique_lock<std::mutex> lk(st.lock);
    // Checking and claiming under one lock means that of two simultaneous offers one gets "client
    // busy", even while the other is still in setup.
    if (st.Status == "ongoing") {
      lk.unlock();
      stop.request_stop();
      return Error("client busy");
    }
    st.CallID = "incoming-call";
    st.Status = "ongoing";
    st.Cancel = stop;
  }
  auto setup = setupSession(stop, config, peerConfiguration);
  if (!setup.ok()) {
    // No watch exists yet, so the claim on State is given back here.
    intercomState().Reset();
    stop.request_stop();
    return setup.error();
  }
  std::shared_ptr<PeerConnection> pc = setup->pc;
  audioEngine()->SetCallActive(true);
  NoteCallStarted();
  // From here on watch owns the teardown: the error paths below only request the stop and leave
  // State alone.
  Spawn([st = stop.get_token(), cleanup = std::move(setup->cleanup)]() mutable { watch(st, std::move(cleanup)); });

  auto sdp = Base64Decode(offer);
  if (!sdp.ok()) {
    log.Errorf("Failed to decode offer base64: %v", sdp.error().text());
    stop.request_stop();
    return Error("failed to decode offer base64: " + sdp.error().text());
  }
  log.Infof("Received Offer SDP (len: %d)", sdp->size());
  if (Error err = pc->SetRemoteDescription(*sdp)) {
    log.Errorf("SetRemoteDescription failed: %v", err.text());
    stop.request_stop();
    return Error("set remote desc failed: " + err.text());
  }
  if (Error err = pc->CreateAnswer()) {
    stop.request_stop();
    return Error("create answer failed: " + err.text());
  }
  if (Error err = pc->SetLocalDescription()) {
    stop.request_stop();
    return Error("set local desc failed: " + err.text());
  }
  if (!pc->WaitGatheringComplete()) {
    log.Warnf("ICE gathering not complete after %d ms; answering with the candidates found",
              peerConfiguration.gatheringBound.count());
  }
  std::string answer = pc->LocalDescription();
  log.Infof("Generated Answer SDP (len: %d)", answer.size());
  return Base64Encode(answer);
}

Result<std::string> intercomEventHandler(const IntercomConfig& config, const std::string& offer) {
  auto answer = AcceptCall(offer, config, DefaultPeerConfiguration());
  // Also called after success, then with an empty Error.
  NoteCallRefused(answer.ok() ? Error() : answer.error());
  return answer;
}

}  // namespace zivarar::control
