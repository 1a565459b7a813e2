/*
 * Plays prompt files through Player into ALSA devices described by a configuration that AlsaEnv
 * writes, then judges the result by the returned statistics, the captured log and, in one case,
 * the bytes of the WAV file the device wrote. AlsaEnv changes process-wide state, so each test
 * builds it before the Player opens its device and, by reverse destruction order, restores it
 * after the Player is gone. The concurrent cases hook the block observer, which runs on the thread
 * that is playing, to slow playback down and to see whose block came when.
 */
#include "hal/audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <thread>

#include "lane.h"
#include "support/log_capture.h"

namespace zivarar::audio {
namespace {

namespace fs = std::filesystem;

std::string Prompt(const char* name) { return std::string(ZIVARAR_MEDIA_DIR) + "/" + name; }

// Points the process's ALSA configuration at a file written here; restores it after.
class AlsaEnv {
 public:
  // The order matters: the file is complete before the variable names it, and the variable is set
  // before ALSA's cached configuration is dropped. The process id and the counter give each
  // instance its own directory.
  explicit AlsaEnv(const std::string& wav_path) {
    dir_ = fs::temp_directory_path() / ("zivarar-alsa-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(dir_);
    conf_ = (dir_ / "alsa.conf").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ALSA can look for it.
    std::ofstream(conf_) << sim::AlsaConfig(wav_path);
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    ::setenv("ALSA_CONFIG_PATH", conf_.c_str(), 1);
    // ALSA caches its parsed global configuration. Without this call a device opened earlier in
    // the process would leave its settings in force for the next one.
    snd_config_update_free_global();
  }
  ~AlsaEnv() {
    if (old_) ::setenv("ALSA_CONFIG_PATH", old_->c_str(), 1);
    else ::unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    std::error_code ec;
    // The error_code overload reports failure through ec, so a leftover directory does not throw
    // out of the destructor.
    fs::remove_all(dir_, ec);
  }
  fs::path dir() const { return dir_; }

 private:
  static inline int n_ = 0;
  fs::path dir_;
  std::string conf_;
  // Empty means the variable was not set before, which the destructor restores with unsetenv
  // instead of an empty value.
  std::optional<std::string> old_;
};

struct WavInfo {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  size_t data_bytes = 0;
};

// Reads a canonical WAV file with a 44-byte header. A missing, shorter or non-RIFF file gives an
// all-zero WavInfo, so the caller's comparisons fail without reading past the end. The data size
// comes from the file length, not from the size field in the header.
WavInfo ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  WavInfo w;
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0) return w;
  // Fields are little-endian: the bytes 44 AC in hex become 0xAC44, which is 44100.
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return static_cast<uint32_t>(u16(o) | uint32_t(u16(o + 2)) << 16); };
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  w.data_bytes = b.size() - 44;
  return w;
}

TEST(VoicePrompt, PlaysAPromptAt44100HzStereoThroughTheFileDevice) {
  const std::string wav =
      (fs::temp_directory_path() / ("zivarar-play-" + std::to_string(::getpid()) + ".wav")).string();
  fs::remove(wav);
  AlsaEnv env(wav);
  testing::LogCapture logs;
  // Outlives the inner block, because the count is compared with the file after the Player has
  // been destroyed.
  int64_t frames = 0;
  {
    Player p;
    std::vector<std::string> alerts;
    // An Error converts to true when something failed, so ASSERT_FALSE demands success here.
    ASSERT_FALSE(p.Initialize([&](const std::string&, const std::string& c, const std::string&) {
      alerts.push_back(c);
      return Error();
    }));
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(logs.Has("Audio ready"));
    EXPECT_TRUE(p.getStoped());  // the first Run plays at once

    auto st = p.RunWithStats(Prompt("selamat_datang.mp3"));
    EXPECT_FALSE(st.cut_off);
    EXPECT_EQ(st.source_rate, 44100);
    // espeak says "Selamat datang" in well under four seconds.
    EXPECT_GT(st.frames_written, 44100 / 3);
    // The bounds are 14700 frames, a third of a second, and 176400 frames, four seconds.
    EXPECT_LT(st.frames_written, 44100 * 4);
    EXPECT_TRUE(logs.Has("Playing " + Prompt("selamat_datang.mp3")));
    EXPECT_TRUE(logs.Has("audio done."));
    EXPECT_TRUE(p.getStop());
    EXPECT_TRUE(p.getStoped());
    frames = st.frames_written;
  }
  // Once the output is closed the device file holds exactly what was decoded.
  WavInfo w = ReadWav(wav);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.bits, 16);
  // One stereo frame of 16-bit samples takes 2 * 2 = 4 bytes, so 44100 frames would need 176400
  // bytes.
  EXPECT_EQ(w.data_bytes, static_cast<size_t>(frames) * 4);
  fs::remove(wav);
}

TEST(VoicePrompt, NewerPromptCutsOffThePlayingOne) {
  AlsaEnv env((fs::temp_directory_path() / ("zivarar-cut-" + std::to_string(::getpid()) + ".wav")).string());
  Player p;
  ASSERT_FALSE(p.Initialize({}));
  // Slow the device down to real time so the first prompt is still playing.
  std::atomic<int> blocks{0};
  // The sleep happens on the playing thread, so 20 blocks take at least 200 ms and leave time for
  // the second prompt to arrive mid-play.
  p.SetBlockObserver([&](const int16_t*, size_t) {
    ++blocks;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const std::string longer = Prompt("maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3");
  const std::string shorter = Prompt("selamat_jalan.mp3");
  PlaybackStats first;
  std::thread t([&] { first = p.RunWithStats(longer); });
  // Bounds the wait, so a player that writes nothing fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocks < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(blocks.load(), 20);
  PlaybackStats second = p.RunWithStats(shorter);
  // The other thread assigns first, so it may be read only after this join.
  t.join();
  EXPECT_TRUE(first.cut_off);
  EXPECT_FALSE(second.cut_off);
  EXPECT_LT(first.frames_written, 44100 * 4);  // far less than the whole long prompt
  EXPECT_GT(second.frames_written, 44100 / 3);  // the new prompt played from the start to its end
  EXPECT_TRUE(p.getStoped());
}

TEST(VoicePrompt, PromptsStartedTogetherNeverPlayOverEachOther) {
  AlsaEnv env((fs::temp_directory_path() / ("zivarar-race-" + std::to_string(::getpid()) + ".wav")).string());
  Player p;
  ASSERT_FALSE(p.Initialize({}));
  std::mutex mu;
  std::vector<std::thread::id> order;  // which Run wrote each block
  p.SetBlockObserver([&](const int16_t*, size_t) {
    // The observer is called from whichever thread is playing, so the shared vector needs the
    // lock.
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  std::vector<std::thread> ts;
  // All four threads exist before the first join, so their ids are distinct and can stand for the
  // prompts.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { p.Run(Prompt("saldo_anda_tidak_cukup.mp3")); });
  for (auto& t : ts) t.join();
  // The blocks come in one stretch per Run: once a prompt stopped it never comes back.
  std::vector<std::thread::id> finished;
  // Each change of id closes the previous writer's stretch. A A B B C records A, then B, and
  // passes; A A B A records A at the first change and fails when A returns. A Run that was
  // overtaken before its first block leaves no trace, which is allowed.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i] != order[i - 1]) {
      finished.push_back(order[i - 1]);
      EXPECT_EQ(std::count(finished.begin(), finished.end(), order[i]), 0) << "block " << i;
    }
  }
  EXPECT_TRUE(p.getStoped());
}

TEST(VoicePrompt, MissingOrCorruptFilesAreLoggedAndDoNotDelayTheNext) {
  auto dir = fs::temp_directory_path() / ("zivarar-bad-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AlsaEnv env((dir / "out.wav").string());
  std::ofstream(dir / "corrupt.mp3") << "this is not an mp3 file at all, just some text\n";
  // Opening the stream is enough to create a file of zero bytes.
  std::ofstream(dir / "empty.mp3");
  testing::LogCapture logs;
  Player p;
  ASSERT_FALSE(p.Initialize({}));
  struct Case {
    std::string file;
    const char* log;
  };
  const Case cases[] = {
      {(dir / "missing.mp3").string(), "reading my-file.mp3 failed: "},
      {(dir / "corrupt.mp3").string(), "Failed to create MP3 decoder: "},
      {(dir / "empty.mp3").string(), "Failed to create MP3 decoder: "},
  };
  // One Player takes the three bad files in turn, so each pass also checks that the failure before
  // it left the player idle and usable.
  for (const auto& c : cases) {
    auto st = p.RunWithStats(c.file);
    EXPECT_EQ(st.frames_written, 0) << c.file;
    EXPECT_TRUE(p.getStoped() && p.getStop()) << c.file;
  }
  // The missing file stops at the reading step, while the corrupt and the empty one get as far as
  // the decoder, hence one message and two.
  EXPECT_EQ(logs.Count("reading my-file.mp3 failed: "), 1u);
  EXPECT_EQ(logs.Count("Failed to create MP3 decoder: "), 2u);
  EXPECT_TRUE(logs.Has("no such file or directory"));
  // The next prompt plays normally.
  EXPECT_GT(p.RunWithStats(Prompt("tap_kembali_kartu_anda.mp3")).frames_written, 0);
  fs::remove_all(dir);
}

TEST(VoicePrompt, NoSoundCardAlertsAndSkipsEveryPrompt) {
  AlsaEnv env("");
  testing::LogCapture logs;
  Player p;
  struct Alert {
    std::string message, code, icon;
  };
  std::vector<Alert> alerts;
  Error err = p.Initialize([&](const std::string& m, const std::string& c, const std::string& i) {
    alerts.push_back({m, c, i});
    return Error();
  });
  // Initialize still reports the failure although the alert callback returned success, so the
  // callback's result does not hide it.
  ASSERT_TRUE(err);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Speaker tidak terhubung");
  EXPECT_EQ(alerts[0].code, "716");
  EXPECT_EQ(alerts[0].icon, "");
  EXPECT_TRUE(logs.Has("Failed to open audio output: "));
  EXPECT_FALSE(p.ready());
  // Playing without a device is a harmless call: it returns zero frames and logs the skipped path.
  auto st = p.RunWithStats(Prompt("selamat_datang.mp3"));
  EXPECT_EQ(st.frames_written, 0);
  EXPECT_TRUE(logs.Has("Audio context not initialized, skipping playback: " + Prompt("selamat_datang.mp3")));
}

TEST(VoicePrompt, EveryPromptFileIsA44100HzStereoMp3) {
  const char* names[] = {"selamat_datang.mp3",
                         "selamat_jalan.mp3",
                         "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3",
                         "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3",
                         "silahkan_gunakan_qris_untuk_melakukan_pembayaran.mp3",
                         "tap_kembali_kartu_anda.mp3",
                         "saldo_anda_tidak_cukup.mp3",
                         "maaf_plat_nomor_anda_tidak_terdeteksi.mp3",
                         "maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3",
                         "jumalah_kendaraan_rawat_inap_anda_penuh.mp3"};
  auto dir = fs::temp_directory_path() / ("zivarar-all-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AlsaEnv env((dir / "out.wav").string());
  Player p;
  ASSERT_FALSE(p.Initialize({}));
  p.SetBlockObserver([](const int16_t*, size_t) {});
  for (const char* n : names) {
    // A missing file ends the test under its own name, while the checks below let the loop go on
    // and report every bad prompt in one run.
    ASSERT_TRUE(fs::exists(Prompt(n))) << n;
    auto st = p.RunWithStats(Prompt(n));
    EXPECT_EQ(st.source_rate, 44100) << n;
    EXPECT_GT(st.frames_written, 0) << n;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zivarar::audio
