// Display client and voice prompt timings:
//   1. build and send one payment screen to a display on 127.0.0.1 (round trip);
//   2. delay from Run to the first audio frame accepted by the device (ALSA null device);
//   3. heap and resident memory growth over 10,000 screens.
// Run from a Release build: ./display_bench
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ui.h"
#include "hal/audio.h"
#include "base/logger.h"

namespace {

using Steady = std::chrono::steady_clock;

double Us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%-48s n=%zu  median %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", what, us.size(), at(0.5),
              at(0.9), at(0.99), us.back());
}

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  using namespace zivarar;
  // Log lines go nowhere: the timings are of the client, not of the terminal.
  logger::SetConsoleSinkForTest([](std::string_view) {});

  // A display that answers every screen with 200 and keeps nothing.
  httplib::Server display;
  display.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  int port = display.bind_to_any_port("127.0.0.1");
  std::thread server([&] { display.listen_after_bind(); });
  while (!display.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  api::ApiUI ui("http://127.0.0.1:" + std::to_string(port), {}, "1.30.0-staging-dateIn");
  ui.SetDefaultAds("http://127.0.0.1/ads/default.jpg");
  auto payment = [&] {
    return ui.Payment("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", "B 1234 CD", "2025-01-05 14:03:09.123",
                      "2025-01-05 16:10:00", "2 jam 6 menit", "Rp 10.000", "Rp 0",
                      "00020101021226590014ID.CO.QRIS.WWW0215ID10200000000000303UMI51440014ID.CO.QRIS",
                      "Scan QRIS di bawah untuk pembayaran cashless", "Rp 10.000");
  };

  // 1. Payment screen round trip.
  for (int i = 0; i < 200; ++i) (void)payment();
  std::vector<double> rt;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Steady::now();
    if (payment()) {
      std::fprintf(stderr, "payment screen failed\n");
      return 1;
    }
    rt.push_back(Us(Steady::now() - t0));
  }
  Report("payment screen build+send round trip", rt);

  // 3. Memory over 10,000 screens (after a warm-up).
  for (int i = 0; i < 1000; ++i) (void)payment();
  malloc_trim(0);
  long rss0 = RssKiB();
  size_t heap0 = HeapInUse();
  for (int i = 0; i < 10000; ++i) (void)(i % 2 ? payment() : ui.Alert("Saldo <kurang>", "612", "http://x/a.svg"));
  malloc_trim(0);
  long rss1 = RssKiB();
  size_t heap1 = HeapInUse();
  std::printf("%-48s heap in use %+ld bytes, resident %+ld KiB (heap %zu -> %zu bytes)\n",
              "memory growth over 10,000 screens", static_cast<long>(heap1) - static_cast<long>(heap0),
              rss1 - rss0, heap0, heap1);
  // A second round shows whether the growth repeats (a leak) or was a one-off.
  for (int i = 0; i < 10000; ++i) (void)(i % 2 ? payment() : ui.Alert("Saldo <kurang>", "612", "http://x/a.svg"));
  malloc_trim(0);
  long rss2 = RssKiB();
  size_t heap2 = HeapInUse();
  std::printf("%-48s heap in use %+ld bytes, resident %+ld KiB\n", "memory growth over the next 10,000 screens",
              static_cast<long>(heap2) - static_cast<long>(heap1), rss2 - rss1);
  display.stop();
  server.join();

  // 2. Run → first audio frame, on an ALSA null device.
  auto dir = std::filesystem::temp_directory_path() / ("zivarar-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "alsa.conf") << "pcm.!default { type null }\n";
  setenv("ALSA_CONFIG_PATH", (dir / "alsa.conf").c_str(), 1);
  const char* media = std::getenv("ZIVARAR_MEDIA");
  std::string prompt = std::string(media ? media : ZIVARAR_MEDIA_DIR) + "/selamat_datang.mp3";
  audio::Player player;
  if (player.Initialize({})) {
    std::fprintf(stderr, "audio output failed\n");
    return 1;
  }
  std::vector<double> first;
  for (int i = 0; i < 50; ++i) {
    auto st = player.RunWithStats(prompt);
    if (st.frames_written == 0) {
      std::fprintf(stderr, "nothing played from %s\n", prompt.c_str());
      return 1;
    }
    first.push_back(Us(st.first_frame_written - st.run_started));
  }
  Report("Run to first audio frame written", first);
  std::filesystem::remove_all(dir);
  return 0;
}
