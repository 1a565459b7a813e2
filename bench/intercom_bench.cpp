// Intercom figures.
//  1. Added latency through the audio engine (paced fake devices, no network): the send
//     side (microphone read → encoded frame on the track; bound: micBroadcast's 5 frames)
//     and the receive side (packet read → frame on the speaker; bound: the 8-frame
//     prebuffer plus speakerFeed's 10 frames). Frames in flight by Little's law.
//  2. The real controller in the virtual lane (root: network namespaces): resident
//     memory idle with the engine running (goal under 14 MiB), offer in → answer out
//     through the signalling route with STUN unreachable (goal under 300 ms; the first
//     call also loads the WebRTC stack), CPU share of one core and resident memory
//     during a call (goals under 10 % and 40 MiB).
//  3. What a finished call leaves behind in the controller: calls in a row, every third
//     ended by killing the console (the lane's no-audio rule ends those, 10 s each), and
//     the growth per call of threads, open descriptors and resident memory from the
//     first call on (goal: 0 threads, 0 descriptors, RSS flat after the first calls),
//     and the calls whose console never heard the lane (goal: none).
//
//   intercom_bench [calls] [growth calls]    (defaults 5 and 20)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "console.h"
#include "intercom/intercom_audio.h"
#include "intercom_calls.h"
#include "lane.h"
#include "netns.h"

namespace {

using namespace zivarar;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPeriod = milliseconds(10);

// A device stream paced at 10 ms a buffer on a fixed grid, counting what goes through.
class PacedStream : public microphone::Stream {
 public:
  Result<std::span<const int16_t>> Read() override {
    Tick();
    ++reads;
    return std::span<const int16_t>(buf_);
  }
  Error Write(std::span<const int16_t> s) override {
    Tick();
    int peak = 0;
    for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
    if (peak > 0) ++loud;
    return {};
  }
  Error Close() override { return {}; }
  Error Stop() override { return {}; }
  Error Abort() override { return {}; }
  std::atomic<int64_t> reads{0}, loud{0};

 private:
  void Tick() {
    if (next_ == Clock::time_point{}) next_ = Clock::now();
    next_ += kPeriod;
    std::this_thread::sleep_until(next_);
  }
  Clock::time_point next_{};
  std::vector<int16_t> buf_ = std::vector<int16_t>(480, 3000);
};

class CountingTrack : public control::OutgoingTrack {
 public:
  Error WriteSample(std::span<const uint8_t>, std::chrono::nanoseconds) override {
    ++written;
    return {};
  }
  std::atomic<int64_t> written{0};
};

// 20 ms Opus packets of a tone, one every 20 ms.
class PacedTrack : public control::IncomingTrack {
 public:
  PacedTrack() {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    std::vector<int16_t> pcm(960);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / 48000.0));
    for (int k = 0; k < 3; ++k) {  // past the encoder's start-up
      packet_.assign(4000, 0);
      int n = opus_encode(enc, pcm.data(), 960, packet_.data(), 4000);
      packet_.resize(static_cast<size_t>(n));
    }
    opus_encoder_destroy(enc);
  }
  std::string CodecMimeType() const override { return "audio/opus"; }
  Result<control::RtpPacket> ReadRTP(std::stop_token st) override {
    if (next_ == Clock::time_point{}) next_ = Clock::now();
    next_ += milliseconds(20);
    std::this_thread::sleep_until(next_);
    if (st.stop_requested()) return Error("stopped");
    ++reads;
    control::RtpPacket p;
    p.payload = packet_;
    return p;
  }
  std::atomic<int64_t> reads{0};

 private:
  std::vector<uint8_t> packet_;
  Clock::time_point next_{};
};

void EngineLatency() {
  control::IntercomConfig cfg{48000, 480, 1, milliseconds(10), 20.0f, 1.0f};
  control::pcmPool().Prepare(cfg.FrameSize);
  PacedStream* mic = nullptr;
  PacedStream* speaker = nullptr;
  auto engine = control::AudioEngine::Start(cfg, [&](int in, int, int, double) -> Result<std::unique_ptr<microphone::Stream>> {
    auto s = std::make_unique<PacedStream>();
    (in > 0 ? mic : speaker) = s.get();
    return std::unique_ptr<microphone::Stream>(std::move(s));
  });
  if (!engine.ok()) {
    std::printf("engine: %s\n", engine.error().text().c_str());
    return;
  }
  auto& e = **engine;
  std::stop_source call;
  auto track = std::make_shared<CountingTrack>();
  auto in = std::make_shared<PacedTrack>();
  e.SetCallActive(true);
  const int64_t mic0 = mic->reads.load();
  auto sender = control::startSendAudio(e, call.get_token(), std::move(*control::createOpusEncoder(cfg)), track, cfg);
  std::jthread receiver([&](std::stop_token) { control::playRemoteTrack(e, call.get_token(), in, cfg); });
  // Sample the frames in flight once a second after a second of settling.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double sendSum = 0, recvSum = 0, sendMax = 0, recvMax = 0;
  const int samples = 50;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(milliseconds(97));
    double send = double(mic->reads.load() - mic0 - track->written.load());
    double recv = double(2 * in->reads.load() - speaker->loud.load());
    sendSum += send;
    recvSum += recv;
    sendMax = std::max(sendMax, send);
    recvMax = std::max(recvMax, recv);
  }
  call.request_stop();
  sender.join();
  receiver.join();
  e.SetCallActive(false);
  std::printf("%-52s mean %5.1f ms, max %5.1f ms (bound 50 ms)\n", "engine send: microphone → track", sendSum / samples * 10,
              sendMax * 10);
  std::printf("%-52s mean %5.1f ms, max %5.1f ms (bound 80 + 100 ms)\n", "engine receive: packet → speaker",
              recvSum / samples * 10, recvMax * 10);
}

struct ProcStat {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream f(all.substr(close + 2));
    std::string field;
    std::vector<std::string> v;
    while (f >> field) v.push_back(field);
    if (v.size() > 13) s.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  return s;
}

double CpuShare(pid_t pid, std::chrono::seconds over) {
  ProcStat a = Stat(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(over);
  ProcStat b = Stat(pid);
  return (b.cpuSeconds - a.cpuSeconds) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
}

// The controller in the lane's namespace, its microphone playing a 1 kHz tone and STUN
// unreachable; null (said why) when it does not come up.
std::unique_ptr<sim::VirtualLane> StartIntercomLane() {
  sim::LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  o.webserver_host = sim::kLaneAddress;
  o.env["ZIVARAR_STUN_SERVER"] = "127.0.0.1:3478";
  auto lane = std::make_unique<sim::VirtualLane>(o);
  lane->sound()->SetMicTone(1000, 1000);
  if (!lane->StartController() || !sim::WaitForCommandServer(lane->endpoints().webserver_addr, milliseconds(20000))) {
    std::printf("the controller did not come up\n");
    return nullptr;
  }
  return lane;
}

void LaneFigures(int calls) {
  sim::VethNamespaces net;
  Error err = net.error() ? net.error() : net.EnterLane();
  if (err) {
    std::printf("lane figures skipped: %s\n", err.text().c_str());
    return;
  }
  auto started = StartIntercomLane();
  if (!started) return;
  sim::VirtualLane& lane = *started;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t pid = lane.pid();
  double idleCpu = CpuShare(pid, std::chrono::seconds(5));
  std::printf("%-52s %6.1f MiB, CPU %4.1f %% of a core\n", "controller idle, engine running", Stat(pid).rssKiB / 1024.0,
              idleCpu);
  std::vector<double> answerMs;
  for (int i = 0; i < calls; ++i) {
    sim::ConsolePeer console(net.console(), {"--tone", "440", "--peak", "600"});
    auto offer = console.NextWith("offer", milliseconds(20000));
    if (!offer) break;
    nlohmann::json body = {{"sdp", (*offer)["offer"]}};
    auto t0 = Clock::now();
    auto r = sim::SendCommand(lane.endpoints().webserver_addr, "POST", "/api/v1/intercom/signaling", body.dump());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    if (!reply.is_object() || reply.value("code", 0) != 200) {
      std::printf("call %d refused: %s\n", i + 1, r.body.c_str());
      break;
    }
    answerMs.push_back(ms);
    console.Send(nlohmann::json{{"answer", reply["sdp"]}}.dump());
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      double callCpu = CpuShare(pid, std::chrono::seconds(5));
      std::printf("%-52s %6.1f MiB, CPU %4.1f %% of a core\n", "controller during a call", Stat(pid).rssKiB / 1024.0,
                  callCpu);
    }
    console.HangUp();
    const size_t ended = static_cast<size_t>(i + 1);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (lane.CountOutput("Intercom context done") < ended && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  if (!answerMs.empty()) {
    std::printf("%-52s %6.1f ms\n", "offer in → answer out, first call (loads WebRTC)", answerMs[0]);
    std::vector<double> rest(answerMs.begin() + 1, answerMs.end());
    std::sort(rest.begin(), rest.end());
    if (!rest.empty()) {
      std::printf("%-52s n=%zu min %.1f  median %.1f  max %.1f ms\n", "offer in → answer out, later calls", rest.size(),
                  rest.front(), rest[rest.size() / 2], rest.back());
    }
  }
  std::printf("%-52s %6.1f MiB\n", "controller after the calls", Stat(pid).rssKiB / 1024.0);
  net.Leave();
}

}  // namespace

sim::ProcFigures Settled(pid_t pid) {
  auto f = sim::SettledProcFigures(pid, std::chrono::seconds(20));
  return f ? *f : sim::ReadProcFigures(pid);
}

void CallGrowth(int calls) {
  sim::VethNamespaces net;
  Error err = net.error() ? net.error() : net.EnterLane();
  if (err) {
    std::printf("call growth skipped: %s\n", err.text().c_str());
    return;
  }
  auto started = StartIntercomLane();
  if (!started) return;
  sim::VirtualLane& lane = *started;
  const pid_t pid = lane.pid();
  sim::ConsoleCalls console(net.console(), lane);
  const sim::ProcFigures idle = Settled(pid);
  std::printf("%-52s %s\n", "before the first call", sim::ToString(idle).c_str());
  sim::ProcFigures first, last;
  int done = 0;
  for (int i = 0; i < calls; ++i) {
    const bool vanish = i % 3 == 2;
    if (Error e = console.Call(vanish ? sim::CallEnd::kVanish : sim::CallEnd::kHangUp)) {
      std::printf("%s\n", e.text().c_str());
      break;
    }
    ++done;
    last = Settled(pid);
    if (i == 0) first = last;
    std::printf("  after call %2d (%s)%*s %s\n", i + 1, vanish ? "vanished" : "hang-up", vanish ? 24 : 25, "",
                sim::ToString(last).c_str());
  }
  if (done < 2) {
    net.Leave();
    return;
  }
  std::printf("%-52s %s\n", "after the first call", sim::ToString(first).c_str());
  char label[64];
  std::snprintf(label, sizeof label, "after call %d (every third vanished)", done);
  std::printf("%-52s %s\n", label, sim::ToString(last).c_str());
  const double n = done - 1;
  std::printf("%-52s %+.2f threads, %+.2f fds, %+.1f KiB resident\n", "growth per call after the first",
              (last.threads - first.threads) / n, (last.fds - first.fds) / n, (last.rssKiB - first.rssKiB) / n);
  std::printf("%-52s %d of %d\n", "calls whose console never heard the lane", console.oneWayCalls(), done);
  if (console.oneWayCalls() > 0) std::printf("the last of them:\n%s\n", console.lastOneWay().c_str());
  net.Leave();
}

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int growthCalls = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  EngineLatency();
  LaneFigures(calls);
  CallGrowth(growthCalls);
  return 0;
}
