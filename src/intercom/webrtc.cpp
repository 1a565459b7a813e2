#include "intercom/webrtc.h"

// Defined ahead of the GStreamer WebRTC header, which otherwise warns that its API is unstable.
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "base/control_log.h"

namespace zivarar::control {

namespace {

constexpr auto kPromiseBound = std::chrono::seconds(5);
// Unreachable STUN must not hold the answer: 60 ms, one retry (180 ms in all).
constexpr unsigned kStunInitialTimeoutMs = 60;
constexpr unsigned kStunMaxRetransmissions = 1;

// Number of webrtcbin elements created and not yet finalized: New raises it, the release hook
// lowers it, and zivarar_webrtc_stack hands it out.
std::atomic<int> g_elements_alive{0};

Error LoadStack() {
  static std::once_flag once;
  static Error err;
  // Runs once per process; the outcome stays in err, so after a failed init later calls get the
  // same error without another try.
  std::call_once(once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) {
      err = Error(std::string("gstreamer init: ") + (e ? e->message : "unknown error"));
      if (e) g_error_free(e);
      return;
    }
    // Streaming threads of a finished call end with it rather than wait, idle, for the
    // next one: GLib would keep some (and not always the same number) for a while.
    g_thread_pool_set_max_unused_threads(0);
  });
  return err;
}

// True on threads running one of our GStreamer callbacks: those must not tear the
// pipeline down themselves.
thread_local bool t_in_callback = false;
// Remembers the former value because callbacks can nest: a signal fired inside another callback
// must not clear the flag when it returns. Close reads the flag to decide whether it may tear down
// on the current thread.
struct InCallback {
  InCallback() : prev(t_in_callback) { t_in_callback = true; }
  ~InCallback() { t_in_callback = prev; }
  bool prev;
};

// setupSession compares these texts, so "disconnected", "failed" and "closed" must keep their
// spelling; a value outside the list gives "unknown".
const char* IceStateName(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

const char* PeerStateName(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

// Steady, so that setting the system clock neither cuts a live call nor hides a silent one.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A promise with a bounded wait. The waiter state is shared with the change callback,
// which may still run after a wait gave up.
struct PromiseWaiter {
  std::mutex mu;
  std::condition_variable cv;
  // Tested by the wait's predicate, so a reply that comes before the wait starts is not missed.
  bool done = false;
};

class Promise {
 public:
  Promise() : w_(std::make_shared<PromiseWaiter>()) {
    // GStreamer gets a heap copy of the shared pointer and deletes it through the last function
    // when the promise is freed. A reply arriving after a wait gave up thus still finds a live
    // waiter, even with this object gone.
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto* w = static_cast<std::shared_ptr<PromiseWaiter>*>(data);
          // Notified under the lock: once the waiter sees done it may let the promise,
          // and with it the waiter state, go; nothing here touches it after the unlock.
          std::lock_guard<std::mutex> lk((*w)->mu);
          (*w)->done = true;
          (*w)->cv.notify_all();
        },
        new std::shared_ptr<PromiseWaiter>(w_),
        [](gpointer data) { delete static_cast<std::shared_ptr<PromiseWaiter>*>(data); });
  }
  ~Promise() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }

  // The reply, or an error when there is none in time or it carries one.
  Result<const GstStructure*> Wait(const char* what) {
    std::unique_lock<std::mutex> lk(w_->mu);
    if (!w_->cv.wait_for(lk, kPromiseBound, [&] { return w_->done; })) {
      // Interrupting a pending promise runs its change function, which takes this same mutex, so
      // the lock has to be released first.
      lk.unlock();
      gst_promise_interrupt(promise_);
      return Error(std::string(what) + ": no reply in time");
    }
    lk.unlock();
    // The change function also runs when a promise is interrupted or expires, so done alone does
    // not mean that there is a reply.
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Error(std::string(what) + ": interrupted");
    // The structure belongs to the promise, so the caller may use it only while this object lives.
    // It may be null, which counts as success here; CreateAnswer checks for that.
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      std::string text = e != nullptr ? e->message : "unknown error";
      if (e) g_error_free(e);
      return Error(text);
    }
    return reply;
  }

 private:
  std::shared_ptr<PromiseWaiter> w_;
  GstPromise* promise_;
};

// The outgoing Opus frames go into an appsrc that stamps them on arrival. Until the
// track is joined to the connection there is nowhere to send them, and they are dropped.
class AppSrcTrack final : public OutgoingTrack {
 public:
  explicit AppSrcTrack(GstElement* src) : src_(GST_ELEMENT(gst_object_ref(src))) {}
  ~AppSrcTrack() override { gst_object_unref(src_); }
  Error WriteSample(std::span<const uint8_t> frame, std::chrono::nanoseconds duration) override {
    if (closed_) return Error("track closed");
    if (!joined_) return {};
    GstBuffer* buf = gst_buffer_new_memdup(frame.data(), frame.size());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
    if (r != GST_FLOW_OK) return Error(std::string("push: ") + gst_flow_get_name(r));
    return {};
  }
  void MarkJoined() { joined_ = true; }
  void MarkClosed() { closed_ = true; }

 private:
  GstElement* src_;
  std::atomic<bool> joined_{false};
  std::atomic<bool> closed_{false};
};

// Incoming RTP of one remote track, pulled from an appsink.
class AppSinkTrack final : public IncomingTrack {
 public:
  AppSinkTrack(GstElement* sink, std::string mime) : sink_(GST_ELEMENT(gst_object_ref(sink))), mime_(std::move(mime)) {}
  ~AppSinkTrack() override { gst_object_unref(sink_); }
  std::string CodecMimeType() const override { return mime_; }
  Result<RtpPacket> ReadRTP(std::stop_token st) override {
    for (;;) {
      if (closed_) return Error(kEndOfStream);
      if (st.stop_requested()) return Error("stopped");
      // The 50 ms limit is about how long a close or a stop can go unnoticed. A null sample means
      // either that nothing came in that time or that the stream ended; the end-of-stream test
      // tells them apart.
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 50 * GST_MSECOND);
      if (sample == nullptr) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return Error(kEndOfStream);
        continue;
      }
      RtpPacket pkt;
      GstBuffer* buf = gst_sample_get_buffer(sample);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      // A buffer that does not map as RTP leaves ok false; its sample is released below and the
      // loop goes on to the next one.
      bool ok = buf != nullptr && gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp);
      if (ok) {
        pkt.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
        pkt.sequence = gst_rtp_buffer_get_seq(&rtp);
        pkt.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
        auto* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        // Copied out, as the payload pointer is good only until the unmap.
        pkt.payload.assign(p, p + gst_rtp_buffer_get_payload_len(&rtp));
        gst_rtp_buffer_unmap(&rtp);
      }
      gst_sample_unref(sample);
      if (ok) return pkt;
    }
  }
  void MarkClosed() { closed_ = true; }

 private:
  GstElement* sink_;
  std::string mime_;
  std::atomic<bool> closed_{false};
};

// Payload type of the first Opus format of the offer's first audio section.
Result<int> OpusPayloadType(const GstSDPMessage* msg) {
  // A section without Opus does not end the search: a later audio section is looked at too.
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0) continue;
    for (guint j = 0; j < gst_sdp_media_attributes_len(m); ++j) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, j);
      if (g_strcmp0(a->key, "rtpmap") != 0 || a->value == nullptr) continue;
      int pt = -1;
      char name[32] = {0};
      // For "111 opus/48000/2" this yields 111 and "opus": the name stops at the slash, and 31
      // characters leave room for the terminator. RTP payload types have seven bits, hence the
      // range 0 to 127.
      if (std::sscanf(a->value, "%d %31[^/]", &pt, name) == 2 && g_ascii_strcasecmp(name, "opus") == 0 && pt >= 0 &&
          pt < 128) {
        return pt;
      }
    }
  }
  return Error("no Opus audio in the offer");
}

// True when the answer's first audio section sends the lane's stream: a sending
// direction and the stream's a=ssrc line.
bool AnswerSendsAudio(const GstSDPMessage* msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), "audio") != 0) continue;
    const bool receiveOnly = gst_sdp_media_get_attribute_val(m, "recvonly") != nullptr ||
                             gst_sdp_media_get_attribute_val(m, "inactive") != nullptr;
    return !receiveOnly && gst_sdp_media_get_attribute_val(m, "ssrc") != nullptr;
  }
  return false;
}

// True for an RTP packet (not RTCP, DTLS or STUN) in a datagram the transport sends:
// version 2, and a second byte outside RTCP's packet types 192-223 (RFC 5761). SRTP
// leaves that header in the clear.
bool IsRtpDatagram(GstBuffer* buf) {
  uint8_t head[2];
  if (gst_buffer_extract(buf, 0, head, 2) != 2) return false;
  return (head[0] & 0xC0) == 0x80 && (head[1] < 192 || head[1] > 223);
}

}  // namespace



// The connection on GStreamer's webrtcbin.
class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  static Result<std::shared_ptr<PeerConnection>> New(const PeerConfiguration& cfg);
  ~GstPeerConnection() override;
  GstPeerConnection(const GstPeerConnection&) = delete;
  GstPeerConnection& operator=(const GstPeerConnection&) = delete;

  Result<std::shared_ptr<OutgoingTrack>> AddTrack(const std::string& trackId, const std::string& streamId,
                                                  int channels) override;
  Error SetRemoteDescription(const std::string& offerSdp) override;
  Error CreateAnswer() override;
  Error SetLocalDescription() override;
  bool WaitGatheringComplete() override;
  std::string LocalDescription() const override;
  void Close() override;
  std::shared_ptr<ReleaseSignal> released() const override { return released_; }

  void OnICEConnectionStateChange(StateFunc f) override;
  void OnConnectionStateChange(StateFunc f) override;
  void OnTrack(TrackFunc f) override;

  // GStreamer callbacks (public for the C trampolines).
  void iceConnectionChanged();
  void connectionChanged();
  void gatheringChanged();
  void dtlsChanged(int state);
  void padAdded(GstPad* pad);
  void elementAdded(GstElement* element);

 private:
  explicit GstPeerConnection(const PeerConfiguration& cfg);
  void emitConnectionState(const std::string& state);
  void watchDtlsTransports();
  void teardown();
  Error joinOutgoing(int pt);
  void inactivityWatch(std::stop_token st);
  void rtpSent() { sentRtp_.fetch_add(1, std::memory_order_relaxed); }

  PeerConfiguration cfg_;
  std::shared_ptr<ReleaseSignal> released_;
  // This reference is owned; webrtc_, src_ and pay_ are plain pointers to elements that belong to
  // the pipeline, valid as long as pipeline_ is held.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* src_ = nullptr;  // appsrc of the outgoing track
  GstElement* pay_ = nullptr;  // its Opus payloader
  GstWebRTCSessionDescription* answer_ = nullptr;
  // Each entry holds a reference, which the destructor gives back.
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
  std::atomic<int64_t> connectedAt_{0};  // steady-clock ns when the connection first came up
  std::atomic<int64_t> sentRtp_{0};      // RTP datagrams handed to the transport
  std::jthread inactivity_;
};

GstPeerConnection::GstPeerConnection(const PeerConfiguration& cfg)
    : cfg_(cfg), released_(std::make_shared<ReleaseSignal>()) {}

Result<std::shared_ptr<PeerConnection>> GstPeerConnection::New(const PeerConfiguration& cfg) {
  if (Error e = LoadStack()) return e;
  std::shared_ptr<GstPeerConnection> pc(new GstPeerConnection(cfg));
  pc->pipeline_ = gst_pipeline_new(nullptr);
  pc->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (pc->pipeline_ == nullptr || pc->webrtc_ == nullptr) {
    // Not in the pipeline yet, so no bin would free it. It is nulled because the destructor still
    // runs teardown on this half-built object.
    if (pc->webrtc_) gst_object_unref(pc->webrtc_);
    pc->webrtc_ = nullptr;
    return Error("webrtcbin is not available");
  }
  // Turns the floating reference into one of our own, which the destructor releases.
  gst_object_ref_sink(pc->pipeline_);
  // Told when webrtcbin is finalized, after its ICE thread and sockets are gone.
  ++g_elements_alive;
  // The hook owns a copy of the shared pointer, so the signal can still be set after the
  // connection is gone. Tied to webrtcbin, it runs when the last reference to that element is
  // dropped, on whichever thread that happens.
  g_object_set_data_full(G_OBJECT(pc->webrtc_), "zivarar-release", new std::shared_ptr<ReleaseSignal>(pc->released_),
                         [](gpointer data) {
                           auto* signal = static_cast<std::shared_ptr<ReleaseSignal>*>(data);
                           --g_elements_alive;
                           (*signal)->Set();
                           delete signal;
                         });
  gst_bin_add(GST_BIN(pc->pipeline_), pc->webrtc_);
  g_object_set(pc->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const std::string& url : cfg.ICEServers) {
    if (url.rfind("stun:", 0) == 0) {
      std::string stun = "stun://" + url.substr(5);
      g_object_set(pc->webrtc_, "stun-server", stun.c_str(), nullptr);
      break;
    }
  }
  // Pipeline messages are not looked at: drop them rather than let them pile up. A
  // dropped message belongs to the handler, which must release it: each one holds its
  // sender, and a kept one would keep the call's elements (and their ICE thread and
  // sockets) alive after the call.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline_));
  // Called on the thread that posts the message, so errors are logged at once and no main loop has
  // to empty the bus.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* e = nullptr;
          gst_message_parse_error(msg, &e, nullptr);
          Log().Errorf("WebRTC pipeline error: %s", e ? e->message : "unknown");
          if (e) g_error_free(e);
        }
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
  gst_object_unref(bus);

  // The signal handlers get a bare pointer and hold no reference, as one would keep the connection
  // alive. teardown therefore has to disconnect them before the object goes.
  GstPeerConnection* self = pc.get();
  // The deep variant also reports elements inside nested bins; nicesrc and nicesink are created
  // within webrtcbin and would go unseen with the plain signal on the pipeline.
  g_signal_connect(pc->pipeline_, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* el, gpointer p) {
                     InCallback in;
                     static_cast<GstPeerConnection*>(p)->elementAdded(el);
                   }),
                   self);
  g_signal_connect(pc->webrtc_, "notify::ice-connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer p) {
                     InCallback in;
                     static_cast<GstPeerConnection*>(p)->iceConnectionChanged();
                   }),
                   self);
  g_signal_connect(pc->webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer p) {
                     InCallback in;
                     static_cast<GstPeerConnection*>(p)->connectionChanged();
                   }),
                   self);
  g_signal_connect(pc->webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer p) {
                     InCallback in;
                     static_cast<GstPeerConnection*>(p)->gatheringChanged();
                   }),
                   self);
  g_signal_connect(pc->webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer p) {
                     InCallback in;
                     static_cast<GstPeerConnection*>(p)->padAdded(pad);
                   }),
                   self);
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

GstPeerConnection::~GstPeerConnection() {
  // No state is reported from here, unlike in Close, so no handler runs on an object that is being
  // destroyed.
  closed_ = true;
  teardown();
  if (answer_) gst_webrtc_session_description_free(answer_);
  for (void* t : dtls_) gst_object_unref(t);
  if (pipeline_) gst_object_unref(pipeline_);
}

void GstPeerConnection::OnICEConnectionStateChange(StateFunc f) {
  // Register before SetRemoteDescription starts the pipeline: a state reached earlier is not
  // reported again.
  std::lock_guard<std::mutex> lk(mu_);
  onIce_ = std::move(f);
}
void GstPeerConnection::OnConnectionStateChange(StateFunc f) {
  std::lock_guard<std::mutex> lk(mu_);
  onConn_ = std::move(f);
}
void GstPeerConnection::OnTrack(TrackFunc f) {
  std::lock_guard<std::mutex> lk(mu_);
  onTrack_ = std::move(f);
}

Result<std::shared_ptr<OutgoingTrack>> GstPeerConnection::AddTrack(const std::string& trackId,
                                                                const std::string& streamId, int channels) {
  if (src_ != nullptr) return Error("track already added");
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  if (src == nullptr || pay == nullptr) {
    if (src) gst_object_unref(src);
    if (pay) gst_object_unref(pay);
    return Error("appsrc or rtpopuspay is not available");
  }
  GstCaps* caps = gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT,
                                      std::max(channels, 1), "channel-mapping-family", G_TYPE_INT, 0, nullptr);
  // Live source stamped on arrival; at most 100 ms waits in it, older frames go first.
  g_object_set(src, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-time",
               static_cast<guint64>(100 * GST_MSECOND), "leaky-type", 2 /* downstream */, nullptr);
  gst_caps_unref(caps);
  (void)trackId;
  (void)streamId;
  gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
  if (!gst_element_link(src, pay)) return Error("cannot link the Opus payloader");
  // Started once joined to the offer's transceiver (SetRemoteDescription).
  gst_element_set_locked_state(src, TRUE);
  gst_element_set_locked_state(pay, TRUE);
  src_ = src;
  pay_ = pay;
  auto track = std::make_shared<AppSrcTrack>(src);
  std::lock_guard<std::mutex> lk(mu_);
  outgoing_ = track;
  return std::shared_ptr<OutgoingTrack>(track);
}

Error GstPeerConnection::SetRemoteDescription(const std::string& offerSdp) {
  if (closed_) return Error("peer connection closed");
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(offerSdp.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
    if (msg) gst_sdp_message_free(msg);
    return Error("offer is not SDP");
  }
  auto pt = OpusPayloadType(msg);
  if (!pt.ok()) {
    gst_sdp_message_free(msg);
    return pt.error();
  }
  // The outgoing branch stays out of this (locked in its state) until it is joined below.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_sdp_message_free(msg);
    return Error("cannot start the WebRTC pipeline");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  Promise p;
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p.get());
  gst_webrtc_session_description_free(desc);
  auto r = p.Wait("set-remote-description");
  if (!r.ok()) return r.error();
  if (src_ != nullptr) {
    if (Error e = joinOutgoing(*pt)) return e;
  }
  watchDtlsTransports();
  return {};
}

// Joins the outgoing branch to the connection once the offer is known, in this order:
// the payloader given the offer's payload type (with another one webrtcbin would add a
// second transceiver and answer the offered one receive-only), the branch linked and
// started, and its caps seen on webrtcbin's pad. webrtcbin matches the pad's transceiver
// to the offer's audio by those caps when it makes the answer: without them it answers
// receive-only on a transceiver of its own, with no a=ssrc line, and the console hears
// nothing for the whole call.
Error GstPeerConnection::joinOutgoing(int pt) {
  g_object_set(pay_, "pt", static_cast<guint>(pt), nullptr);
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* srcpad = gst_element_get_static_pad(pay_, "src");
  GstPadLinkReturn lr = sink && srcpad ? gst_pad_link(srcpad, sink) : GST_PAD_LINK_REFUSED;
  if (srcpad) gst_object_unref(srcpad);
  if (lr != GST_PAD_LINK_OK) {
    if (sink) gst_object_unref(sink);
    return Error("cannot link the outgoing track");
  }
  gst_element_set_locked_state(pay_, FALSE);
  gst_element_set_locked_state(src_, FALSE);
  if (!gst_element_sync_state_with_parent(pay_) || !gst_element_sync_state_with_parent(src_)) {
    gst_object_unref(sink);
    return Error("cannot start the outgoing track");
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (outgoing_) static_cast<AppSrcTrack*>(outgoing_.get())->MarkJoined();
  }
  const auto deadline = std::chrono::steady_clock::now() + cfg_.outgoingCapsBound;
  bool caps = false;
  while (!(caps = gst_pad_has_current_caps(sink)) && !closed_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  gst_object_unref(sink);
  if (!caps) return Error("the outgoing track's caps did not reach the connection");
  return {};
}

Error GstPeerConnection::CreateAnswer() {
  if (closed_) return Error("peer connection closed");
  Promise p;
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p.get());
  auto r = p.Wait("create-answer");
  if (!r.ok()) return r.error();
  GstWebRTCSessionDescription* answer = nullptr;
  if (*r == nullptr || !gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr) ||
      answer == nullptr) {
    return Error("no answer");
  }
  if (src_ != nullptr && !AnswerSendsAudio(answer->sdp)) {
    gst_webrtc_session_description_free(answer);
    return Error("the answer would not send the lane's audio");
  }
  if (answer_) gst_webrtc_session_description_free(answer_);
  answer_ = answer;
  return {};
}

Error GstPeerConnection::SetLocalDescription() {
  if (closed_) return Error("peer connection closed");
  if (answer_ == nullptr) return Error("no answer to set");
  Promise p;
  g_signal_emit_by_name(webrtc_, "set-local-description", answer_, p.get());
  auto r = p.Wait("set-local-description");
  if (!r.ok()) return r.error();
  watchDtlsTransports();
  // From here on the console must send media; a connection that never carries any ends.
  lastRtp_ = SteadyNanos();
  inactivity_ = std::jthread([this](std::stop_token st) { inactivityWatch(st); });
  return {};
}

bool GstPeerConnection::WaitGatheringComplete() {
  std::unique_lock<std::mutex> lk(mu_);
  // Close ends the wait early too, and the trailing test then gives false unless gathering had
  // finished. AcceptCall does not treat false as a failure and answers with what was found.
  return cv_.wait_for(lk, cfg_.gatheringBound, [&] { return gathered_ || closed_.load(); }) && gathered_;
}

std::string GstPeerConnection::LocalDescription() const {
  GstWebRTCSessionDescription* desc = nullptr;
  // Asks webrtcbin instead of using answer_, which was made before gathering and lacks the
  // candidates found since.
  g_object_get(webrtc_, "local-description", &desc, nullptr);
  if (desc == nullptr) return "";
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string s = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return s;
}

void GstPeerConnection::Close() {
  // The first caller does the work; a later or concurrent one returns at once, perhaps before the
  // teardown has finished.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& w : tracks_) {
      if (auto t = w.lock()) static_cast<AppSinkTrack*>(t.get())->MarkClosed();
    }
    if (outgoing_) static_cast<AppSrcTrack*>(outgoing_.get())->MarkClosed();
  }
  // Wakes a WaitGatheringComplete still in progress. The tracks are marked before the pipeline
  // goes down, so new reads and writes are refused from then on.
  cv_.notify_all();
  if (t_in_callback) {
    // A streaming thread cannot stop its own pipeline: hand that to a task of its own.
    Spawn([self = shared_from_this()] { self->teardown(); });
  } else {
    teardown();
  }
  // Reported by hand, as teardown disconnects the signals that could have brought it. When the
  // teardown went to a task, this may run before that task is done.
  emitConnectionState("closed");
}

void GstPeerConnection::teardown() {
  if (tornDown_.exchange(true)) return;
  inactivity_.request_stop();
  // The watch thread itself can get here when a state handler it called closes the connection; a
  // thread cannot join itself.
  if (inactivity_.joinable() && inactivity_.get_id() != std::this_thread::get_id()) inactivity_.join();
  if (pipeline_ == nullptr) return;
  // Going to NULL comes first and stops the streaming threads; the handlers with the bare pointer
  // are disconnected after that. The destructor relies on both being done before it drops the
  // pipeline.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  g_signal_handlers_disconnect_by_data(pipeline_, this);
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  for (void* t : dtls_) g_signal_handlers_disconnect_by_data(t, this);
  // Whatever the elements still post from here on is dropped by the bus itself.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_flushing(bus, TRUE);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
}

void GstPeerConnection::inactivityWatch(std::stop_token st) {
  const int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.rtpInactivity).count();
  const int64_t outBound = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.outgoingRtpBound).count();
  while (SleepFor(st, std::chrono::milliseconds(250))) {
    const int64_t now = SteadyNanos();
    if (now - lastRtp_.load() > bound) {
      Log().Warnf("No audio from the console for %d ms: connection lost", cfg_.rtpInactivity.count());
      emitConnectionState("failed");
      return;
    }
    const int64_t up = connectedAt_.load();
    if (up != 0 && sentRtp_.load(std::memory_order_relaxed) == 0 && now - up > outBound) {
      Log().Warnf("No audio sent to the console %d ms after the connection came up: ending the call",
                  cfg_.outgoingRtpBound.count());
      emitConnectionState("failed");
      return;
    }
  }
}

void GstPeerConnection::emitConnectionState(const std::string& state) {
  StateFunc f;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Repeats are dropped, so the sequence connected, failed, connected, closed, closed reaches
    // the handler as connected, failed, closed.
    if (connState_ == state) return;
    // A closed or failed connection stays so.
    if ((connState_ == "closed" || connState_ == "failed") && state != "closed") return;
    connState_ = state;
    f = onConn_;
  }
  // Run on the copy with the lock released, since a handler that calls Close would need the same
  // mutex.
  if (f) f(state);
}

void GstPeerConnection::iceConnectionChanged() {
  GstWebRTCICEConnectionState s;
  g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
  StateFunc f;
  {
    std::lock_guard<std::mutex> lk(mu_);
    f = onIce_;
  }
  // Passed on unfiltered, unlike the connection state: repeats and late changes reach the handler
  // too.
  if (f) f(IceStateName(s));
}

void GstPeerConnection::connectionChanged() {
  GstWebRTCPeerConnectionState s;
  g_object_get(webrtc_, "connection-state", &s, nullptr);
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    int64_t none = 0;
    connectedAt_.compare_exchange_strong(none, SteadyNanos());
  }
  emitConnectionState(PeerStateName(s));
}

void GstPeerConnection::gatheringChanged() {
  GstWebRTCICEGatheringState s;
  g_object_get(webrtc_, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    gathered_ = true;
  }
  // Sent after gathered_ is set under the lock, so the woken WaitGatheringComplete finds it true.
  cv_.notify_all();
}

void GstPeerConnection::dtlsChanged(int state) {
  // webrtcbin does not report a peer that went away; its DTLS transport closing does.
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) emitConnectionState("closed");
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) emitConnectionState("failed");
}

void GstPeerConnection::watchDtlsTransports() {
  GArray* trans = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceivers", &trans);
  if (trans == nullptr) return;
  for (guint i = 0; i < trans->len; ++i) {
    GstWebRTCRTPTransceiver* t = g_array_index(trans, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(t, "sender", &sender, nullptr);
    if (sender == nullptr) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    gst_object_unref(sender);
    if (dtls == nullptr) continue;
    std::lock_guard<std::mutex> lk(mu_);
    // Bundled media share one transport and this method runs twice, so the same transport can turn
    // up again. Connecting a second time would report its changes twice; the extra reference is
    // given back instead.
    if (std::find(dtls_.begin(), dtls_.end(), dtls) != dtls_.end()) {
      gst_object_unref(dtls);
      continue;
    }
    dtls_.push_back(dtls);
    g_signal_connect(dtls, "notify::state", G_CALLBACK(+[](GObject* obj, GParamSpec*, gpointer p) {
                       InCallback in;
                       GstWebRTCDTLSTransportState s;
                       g_object_get(obj, "state", &s, nullptr);
                       static_cast<GstPeerConnection*>(p)->dtlsChanged(static_cast<int>(s));
                     }),
                     this);
  }
  g_array_unref(trans);
}

void GstPeerConnection::elementAdded(GstElement* element) {
  GstElementFactory* f = gst_element_get_factory(element);
  const char* name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : nullptr;
  if (name == nullptr || (std::strcmp(name, "nicesrc") != 0 && std::strcmp(name, "nicesink") != 0)) return;
  GObject* agent = nullptr;
  g_object_get(element, "agent", &agent, nullptr);
  if (agent == nullptr) return;
  // Bounded STUN, no UPnP (a 200 ms floor and SSDP on the site network), and keepalive
  // checks so that a peer that went away is noticed.
  auto set = [agent](const char* prop, auto value) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), prop);
    if (pspec != nullptr && (pspec->flags & G_PARAM_WRITABLE) && !(pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
      g_object_set(agent, prop, value, nullptr);
    }
  };
  set("upnp", FALSE);
  set("stun-initial-timeout", kStunInitialTimeoutMs);
  set("stun-max-retransmissions", kStunMaxRetransmissions);
  set("keepalive-conncheck", TRUE);
  g_object_unref(agent);
  if (std::strcmp(name, "nicesink") != 0) return;
  // What the transport sends: the lane's own RTP is counted there, after SRTP.
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (pad == nullptr) return;
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer p) -> GstPadProbeReturn {
        auto* self = static_cast<GstPeerConnection*>(p);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          if (IsRtpDatagram(GST_PAD_PROBE_INFO_BUFFER(info))) self->rtpSent();
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            if (IsRtpDatagram(gst_buffer_list_get(list, i))) self->rtpSent();
          }
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(pad);
}

void GstPeerConnection::padAdded(GstPad* pad) {
  // The sink pad requested in SetRemoteDescription is announced by this signal as well; only
  // source pads carry incoming media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || closed_) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad may have no caps fixed yet; what it could produce is then asked for instead.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  std::string mime;
  if (caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(s, "media");
    const char* enc = gst_structure_get_string(s, "encoding-name");
    std::string e = enc ? enc : "";
    // SDP encoding names ignore case, but the OnTrack handler compares with "audio/opus" exactly,
    // so "OPUS" is brought to lower case here.
    if (g_ascii_strcasecmp(e.c_str(), "OPUS") == 0) e = "opus";
    mime = std::string(media ? media : "") + "/" + e;
  }
  if (caps) gst_caps_unref(caps);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (sink == nullptr) return;
  // Not a clocked sink: packets are taken as they come; at most 50 wait (older go first).
  g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 50u, "drop", TRUE, nullptr);
  gst_bin_add(GST_BIN(pipeline_), sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sinkpad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer p) -> GstPadProbeReturn {
        // Counted ahead of the appsink's queue, so packets dropped there still show that the
        // console is sending.
        static_cast<GstPeerConnection*>(p)->lastRtp_ = SteadyNanos();
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  // Linked after the probe is in place, so the first packet already counts as activity.
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  // The pipeline is already running, and an element added to it keeps its initial state until told
  // to follow; left like that it would not accept data.
  gst_element_sync_state_with_parent(sink);
  auto track = std::make_shared<AppSinkTrack>(sink, mime);
  TrackFunc f;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // If the handler does not keep the track, it is freed on return and this entry expires; the
    // appsink stays in the pipeline and goes on taking the pad's data.
    tracks_.push_back(track);
    f = onTrack_;
  }
  if (f) f(track);
}

}  // namespace zivarar::control

// The module's one entry, found by name when the program loads it.
extern "C" __attribute__((visibility("default"))) const zivarar::control::WebRtcStack* zivarar_webrtc_stack() {
  // Built on the first call and shared by later ones, so the caller must not free it. C linkage
  // keeps the function's name unmangled, which the lookup by name depends on.
  static const zivarar::control::WebRtcStack stack{
      &zivarar::control::GstPeerConnection::New,
      [] { return zivarar::control::g_elements_alive.load(); },
  };
  return &stack;
}
