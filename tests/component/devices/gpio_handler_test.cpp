// The GPIO handler against a register file: pin set-up, polling runs, relays, lamp,
// and the register mapping itself.
#include "devices/gpio_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "field.h"
#include "register_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/scoped_platform.h"

namespace zivarar::gpio {
namespace {

using std::chrono::milliseconds;
using zivarar::testing::Eventually;
using zivarar::testing::LogCapture;
using zivarar::testing::TempDir;

// Exercises the GPIO handler with a mapped file in place of the chip's registers. The tests play
// the hardware: they set input levels in the file, let the handler sample them on its polling
// thread or through a direct Poll, and watch callbacks and log lines. In the other direction they
// read the set and clear words to see which relays were driven. Reading with the Take calls also
// empties a word, so stale bits must be taken before an action whose exact bits are checked.
api::Pinout LanePinout() {
  api::Pinout p = sim::PinoutOf();
  // The three times differ from one another, so a getter or pulse that used the wrong one would be
  // noticed.
  p.Loop2DebouncingTime = 500;
  p.RelayOpenDuration = 150;
  p.RelayCloseDuration = 250;
  return p;
}

// One bit for each relay pin, 0x04082060 in all. The tests below see pin 5 pulsed to open, pin 6
// to close, and pin 19 switched for the lamp.
constexpr uint32_t kRelayBits = (1u << 5) | (1u << 6) | (1u << 13) | (1u << 19) | (1u << 26);

// Gives each test a handler that is set up but not yet polling; a test that needs the thread calls
// Start itself. Members are destroyed in reverse order, so the handler goes before the register
// file, the log capture and the directory.
class GpioRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file.ok());
    auto regs = Registers::MapFile(file.path());
    ASSERT_TRUE(regs.ok()) << regs.error().text();
    h = GpioHandler::NewGpioHandlerWith(LanePinout(), regs.value());
  }
  TempDir dir;
  LogCapture logs;
  sim::RegisterFile file{dir.File("gpio.mem")};
  std::unique_ptr<GpioHandler> h;
};

TEST_F(GpioRun, SetUpMakesRelaysLowOutputsAndLeavesInputsAlone) {
  // Function code 1 is output and 0 is input, as in the chip's function select registers.
  for (uint8_t relay : {5, 6, 13, 19, 26}) EXPECT_EQ(file.Function(relay), 1u) << "relay pin " << int(relay);
  for (uint8_t input : {17, 27, 22, 23, 24, 25}) EXPECT_EQ(file.Function(input), 0u) << "input pin " << int(input);
  // All five relays are cleared during set-up and none is set, so no relay is driven by starting
  // the program.
  EXPECT_EQ(file.TakeClear0(), kRelayBits);
  EXPECT_EQ(file.TakeSet0(), 0u);
  EXPECT_EQ(file.Word(kGPPUD), 0u);  // the pull-up sequence ends released
  EXPECT_EQ(file.Word(kGPPUDCLK0), 0u);
  EXPECT_TRUE(logs.Has("[GPIO   ]: RPI pin begun"));
  EXPECT_EQ(h->relayOpenDuration(), 150);
  EXPECT_EQ(h->loop2DebouncingTime(), 500);
}

TEST_F(GpioRun, LimitSwitchesAndLoopStatesRead) {
  EXPECT_FALSE(h->GetLimitUpState());
  file.SetActive(22, true);
  EXPECT_TRUE(h->GetLimitUpState());  // a direct pin read, no polling thread needed
  file.SetActive(23, true);
  EXPECT_TRUE(h->GetLimitDownState());
  EXPECT_FALSE(h->GetLoop1State());
  // No pin changes here: the CV state alone makes the loop read as occupied, and withdrawing it
  // below frees loop 2 again.
  h->SetLoop1CvState(true);
  EXPECT_TRUE(h->GetLoop1State());
  h->SetLoop2CvState(true);
  EXPECT_TRUE(h->GetLoop2State());
  h->SetLoop2CvState(false);
  EXPECT_FALSE(h->GetLoop2State());
}

TEST_F(GpioRun, RelayPulsesAndLamp) {
  // Set-up has already cleared all relay bits; left in place, they would mix with the end of the
  // pulse checked below.
  file.TakeClear0();
  h->OpenGate();
  // Word only looks, so the bit is still there for TakeSet0 to remove after the start time is
  // noted.
  ASSERT_TRUE(Eventually([&] { return file.Word(kGPSET0) == (1u << 5); }, milliseconds(1000)));
  auto t0 = std::chrono::steady_clock::now();
  file.TakeSet0();
  ASSERT_TRUE(Eventually([&] { return file.TakeClear0() == (1u << 5); }, milliseconds(2000)));
  // The clock starts only once the set bit has been noticed, a little into the 150 ms pulse, hence
  // the lower bound of 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(100));  // the pulse has a length
  EXPECT_TRUE(logs.Has("Open gate."));

  h->CloseGate();
  ASSERT_TRUE(Eventually([&] { return file.TakeSet0() == (1u << 6); }, milliseconds(1000)));
  ASSERT_TRUE(Eventually([&] { return file.TakeClear0() == (1u << 6); }, milliseconds(2000)));
  EXPECT_TRUE(logs.Has("Close gate."));

  h->setLedGreen();
  // Unlike the gate pulses, the lamp is written before the call returns, so no waiting is needed.
  // Green sets bit 19 and red clears it.
  EXPECT_EQ(file.TakeSet0(), 1u << 19);
  h->setLedRed();
  EXPECT_EQ(file.TakeClear0(), 1u << 19);
  EXPECT_TRUE(logs.Has("LED GREEN"));
  EXPECT_TRUE(logs.Has("LED RED"));
}

TEST_F(GpioRun, LatestWriteOfAPinWinsInTheRegisterFile) {
  file.TakeClear0();
  h->setLedGreen();
  h->setLedRed();
  // The later clear withdraws the pending set of the same pin, so the file shows the final level
  // and not both writes.
  EXPECT_EQ(file.TakeSet0(), 0u);
  EXPECT_EQ(file.TakeClear0(), 1u << 19);
}

// What the callbacks saw; shared with their tasks, which may outlive a test by a moment.
struct Seen {
  std::atomic<int> falls{0}, rises{0};
  std::mutex mu;
  // One entry per call, guarded by mu, in the callback's order: loop 1, loop 2, emergency, ticket,
  // limit up, limit down.
  std::vector<std::array<bool, 6>> indicated;
};

TEST_F(GpioRun, VehicleCycleThroughThePollingThread) {
  auto seen = std::make_shared<Seen>();
  // The callbacks hold the shared pointer by value, which keeps the record alive for a task that
  // finishes late.
  h->onLoop1FallHandler = [seen] { ++seen->falls; };
  h->onLoop1RiseHandler = [seen] { ++seen->rises; };
  h->onIndicatorHandler = [seen](bool l1, bool l2, bool em, bool tk, bool up, bool down) {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->indicated.push_back({l1, l2, em, tk, up, down});
  };
  h->Start();
  std::this_thread::sleep_for(milliseconds(1100));  // past the start-up window
  file.SetActive(17, true);
  ASSERT_TRUE(Eventually([&] { return seen->falls.load() == 1; }, milliseconds(1000)));
  EXPECT_TRUE(h->GetLoop1State());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(seen->mu);
    return !seen->indicated.empty() &&
           seen->indicated.back() == std::array<bool, 6>{true, false, false, false, false, false};
  }, milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(1000));
  file.SetActive(17, false);
  ASSERT_TRUE(Eventually([&] { return seen->rises.load() == 1; }, milliseconds(1000)));
  EXPECT_FALSE(h->GetLoop1State());
  // Still one fall after the release: a vehicle that stays on the loop is not counted again.
  EXPECT_EQ(seen->falls.load(), 1);
  EXPECT_TRUE(logs.Has("loop 1 detected"));
  EXPECT_TRUE(logs.Has("loop 1 released"));
  h->Stop();
}

TEST_F(GpioRun, IndicatorTickerReportsEveryFiveSecondsWithoutChanges) {
  auto seen = std::make_shared<Seen>();
  file.SetActive(23, true);  // barrier down: one change at the first tick, then none
  h->onIndicatorHandler = [seen](bool l1, bool l2, bool em, bool tk, bool up, bool down) {
    std::lock_guard<std::mutex> lk(seen->mu);
    seen->indicated.push_back({l1, l2, em, tk, up, down});
  };
  h->Start();
  // Takes the mutex itself, so it must not be called while the caller holds it; the final check
  // therefore locks only after the last count.
  auto count = [&] {
    std::lock_guard<std::mutex> lk(seen->mu);
    return seen->indicated.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() == 1; }, milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(count(), 1u) << "no change, no call before the ticker";
  // About 3 s have passed without a call, so another 3 s is enough to reach the ticker's 5 s mark.
  ASSERT_TRUE(Eventually([&] { return count() == 2; }, milliseconds(3000)));
  std::lock_guard<std::mutex> lk(seen->mu);
  EXPECT_EQ(seen->indicated.back(), (std::array<bool, 6>{false, false, false, false, false, true}));
}

// The levels at start-up are the first sample: a vehicle already on loop 1 starts its
// cycle, a barrier already down is reported (lamp red), and nothing is refused.
TEST_F(GpioRun, LevelsAtStartAreTheFirstSample) {
  auto seen = std::make_shared<Seen>();
  std::atomic<int> downs{0};
  h->onLoop1FallHandler = [seen] { ++seen->falls; };
  h->onLoop1RiseHandler = [seen] { ++seen->rises; };
  h->onLimitDownFallHandler = [&downs] { ++downs; };
  // Both levels are in place before Start, so the very first sample finds them active.
  file.SetActive(17, true);
  file.SetActive(23, true);
  h->Start();
  ASSERT_TRUE(Eventually([&] { return seen->falls.load() == 1 && downs.load() == 1; }, milliseconds(1000)));
  EXPECT_TRUE(logs.Has("LED RED"));
  EXPECT_FALSE(logs.Has("too many loop 1 fall detection"));
  EXPECT_FALSE(logs.Has("bouncing"));
  std::this_thread::sleep_for(milliseconds(1100));
  file.SetActive(17, false);
  ASSERT_TRUE(Eventually([&] { return seen->rises.load() == 1; }, milliseconds(1000)));
  EXPECT_EQ(seen->falls.load(), 1);
  h->Stop();
}

TEST_F(GpioRun, ReleasedRelaysStayLow) {
  // An empty callback for the upper limit, which this test triggers further down.
  h->onLimitTopFallHanlder = [] {};
  h->Start();
  ASSERT_TRUE(logs.WaitFor("onIndicatorHandler not implemented yet", milliseconds(1000)));  // sampling runs
  file.TakeClear0();
  // With 2 s the pulse is still running when the relays are released. The usual 150 ms could end
  // by itself and blur which step cleared the pin.
  h->SetRelayOpenDuration(2000);
  h->OpenGate();
  ASSERT_TRUE(Eventually([&] { return file.Word(kGPSET0) == (1u << 5); }, milliseconds(1000)));
  file.TakeSet0();
  h->ReleaseRelays();
  EXPECT_EQ(file.TakeClear0(), kRelayBits);
  // Neither the lamp nor a later pulse drives a relay again.
  file.SetActive(22, true);
  // The lamp request still runs and is logged; only its effect on the pin is gone, as the empty
  // set word below shows.
  ASSERT_TRUE(logs.WaitFor("LED GREEN", milliseconds(1000)));
  h->CloseGate();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(file.TakeSet0(), 0u);
  h->Stop();
}

// A pin number beyond the SoC's GPIOs is ignored, never cut to 8 bits (273 is not 17).
TEST(GpioPins, OutOfRangeNumbersNameNoPin) {
  // 53 is the last valid number and 54 the first refused. Cut to 8 bits, 261 would become 5 and -1
  // would become 255.
  EXPECT_EQ(PinOf(17), 17);
  EXPECT_EQ(PinOf(53), 53);
  for (int64_t n : {54L, 273L, 256L + 5, -1L}) EXPECT_EQ(PinOf(n), kNoPin) << n;

  TempDir dir;
  LogCapture logs;
  sim::RegisterFile file{dir.File("gpio.mem")};
  api::Pinout p = LanePinout();
  p.Relay1 = 256 + 5;  // would be relay pin 5 if narrowed
  p.Loop1 = 273;       // would be loop 1's own GPIO 17
  auto regs = Registers::MapFile(file.path());
  ASSERT_TRUE(regs.ok());
  auto h = GpioHandler::NewGpioHandlerWith(p, regs.value());
  EXPECT_TRUE(logs.Has("pin 273 is not a GPIO of this SoC; it is ignored"));
  EXPECT_EQ(h->pin.loop1Pin, kNoPin);
  file.SetActive(17, true);
  // Takes one sample on the test's own thread, so the result does not depend on timing. GPIO 17 is
  // active, but loop 1 has no pin and stays free.
  h->Poll(SteadyClock::now());
  EXPECT_FALSE(h->GetLoop1State());
  file.TakeSet0();
  file.TakeClear0();
  h->OpenGate();
  // Twice the 150 ms opening time, enough for a pulse on pin 5 to have shown itself.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(file.TakeSet0(), 0u);
}

TEST_F(GpioRun, NoIndicatorCallbackIsReported) {
  h->Start();
  ASSERT_TRUE(logs.WaitFor("onIndicatorHandler not implemented yet", milliseconds(1000)));
  file.SetActive(24, true);  // help button without a vehicle
  ASSERT_TRUE(logs.WaitFor("emergency button detected", milliseconds(1000)));
  // The same line was already logged at start, so the count of 2 makes this wait for a new one,
  // caused by the button.
  EXPECT_TRUE(logs.WaitFor("onIndicatorHandler not implemented yet", milliseconds(1000), 2));
  EXPECT_TRUE(logs.WaitFor("onEmergencyButtonHandler not implemented yet", milliseconds(1000)));
  h->Stop();
}

TEST_F(GpioRun, TimingSettersReplaceTheValues) {
  h->SetLoop2DebouncingTime(900);
  h->SetRelayOpenDuration(10);
  h->SetRelayCloseDuration(20);
  EXPECT_EQ(h->loop2DebouncingTime(), 900);
  EXPECT_EQ(h->relayOpenDuration(), 10);
  EXPECT_EQ(h->relayCloseDuration(), 20);
}

TEST(GpioRegisters, MappingErrors) {
  TempDir dir;
  auto missing = Registers::MapFile(dir.File("absent.mem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("cannot open register file"), std::string::npos);
  // The temporary stream closes at the end of the statement, so the four bytes are in the file
  // before it is mapped. That is far below the 4096 the error names.
  std::ofstream(dir.File("short.mem")) << "tiny";
  auto short_file = Registers::MapFile(dir.File("short.mem"));
  ASSERT_FALSE(short_file.ok());
  EXPECT_NE(short_file.error().text().find("4096"), std::string::npos);
  auto directory = Registers::MapFile(dir.path());
  EXPECT_FALSE(directory.ok());
}

TEST(GpioRegisters, EnvironmentNamesTheRegisterFile) {
  TempDir dir;
  sim::RegisterFile file(dir.File("gpio.mem"));
  auto regs = [&] {
    // The platform setting lasts only for this lambda; the mapping made under it stays usable
    // after the old setting is back.
    testing::ScopedPlatform platform([&](Platform& p) { p.gpioMemFile = file.path(); });
    return Registers::Map();
  }();
  ASSERT_TRUE(regs.ok()) << regs.error().text();
  EXPECT_EQ(regs.value()->source(), file.path());
  file.SetActive(4, true);
  // Inputs are active low: the activated pin 4 reads false and the untouched pin 5 reads true.
  EXPECT_FALSE(regs.value()->Level(4));
  EXPECT_TRUE(regs.value()->Level(5));
  EXPECT_TRUE(regs.value()->Level(200)) << "pins outside the SoC read inactive";
  // A write outside the SoC's pins must be dropped and not land on some other pin's bit.
  regs.value()->Write(200, true);
  EXPECT_EQ(file.TakeSet0(), 0u);
}

TEST(GpioRegisters, SocFromDeviceTree) {
  struct Case {
    std::string compatible;
    // 0 stands for a SoC without a known register base.
    uint64_t base;
    bool bcm2711;
  };
  using namespace std::string_literals;
  // The entries are separated by NUL bytes. The s suffix keeps the full length; a plain literal
  // would end at the first NUL and lose the SoC's name.
  const Case cases[] = {
      {"raspberrypi,3-model-b\0brcm,bcm2837\0"s, 0x3F200000, false},
      {"raspberrypi,4-model-b\0brcm,bcm2711\0"s, 0xFE200000, true},
      {"raspberrypi,model-zero\0brcm,bcm2835\0"s, 0x20200000, false},
      {"raspberrypi,2-model-b\0brcm,bcm2836\0"s, 0x3F200000, false},
      {"raspberrypi,5-model-b\0brcm,bcm2712\0"s, 0, false},
      {"pc,x86\0"s, 0, false},
      {""s, 0, false},
  };
  for (const Case& c : cases) {
    // Starts as true so that the rows expecting false prove the function writes the flag, also
    // when it returns 0.
    bool is2711 = true;
    EXPECT_EQ(GpioBaseFromCompatible(c.compatible, &is2711), c.base) << c.compatible;
    EXPECT_EQ(is2711, c.bcm2711) << c.compatible;
  }
}

}  // namespace
}  // namespace zivarar::gpio
