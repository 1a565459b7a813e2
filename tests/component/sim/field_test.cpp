// The virtual lane's field model, driven through the register block as the controller
// drives it.
#include "field.h"

#include <gtest/gtest.h>

#include "hal/gpio_registers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

using std::chrono::milliseconds;
using zivarar::testing::Eventually;
using zivarar::testing::TempDir;

class Field : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(field.ok());
    auto r = gpio::Registers::MapFile(field.path());
    ASSERT_TRUE(r.ok());
    regs = r.value();
    // The time limits in the tests rest on these 300 ms: a full travel must take at least 250 ms,
    // and the 400 ms sleep in the stuck test outlasts one. Change them together.
    field.SetTravelTime(milliseconds(300));
    field.Start();
  }
  // The inputs are active low: a switch or loop that is occupied pulls its level to 0, hence the
  // negation.
  bool Active(uint8_t pin) const { return !regs->Level(pin); }
  // Holds the relay on for 40 ms and blocks meanwhile, so time measured from before the call
  // includes the pulse itself.
  void Pulse(uint8_t relay) {
    regs->Write(relay, true);
    std::this_thread::sleep_for(milliseconds(40));
    regs->Write(relay, false);
  }
  TempDir dir;
  // Built from a path inside dir, so dir has to stay declared above it. Members are destroyed in
  // reverse order, which ends the model before its folder goes.
  FieldSim field{dir.File("gpio.mem")};
  std::shared_ptr<gpio::Registers> regs;
};

TEST_F(Field, BarrierTravelsBetweenTheLimitSwitches) {
  const FieldPins& p = field.pins();
  EXPECT_TRUE(Active(p.limitDown));
  EXPECT_FALSE(Active(p.limitUp));
  auto t0 = std::chrono::steady_clock::now();
  Pulse(p.relay1);
  ASSERT_TRUE(Eventually([&] { return !Active(p.limitDown); }, milliseconds(200))) << "leaves the bottom at once";
  ASSERT_TRUE(Eventually([&] { return Active(p.limitUp); }, milliseconds(2000)));
  // The clock started before the pulse, so a correct run measures about 300 ms or more. The bound
  // of 250 ms leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(250)) << "the travel takes time";
  EXPECT_TRUE(field.WaitForEvent("[sim gpio] relay1 open pulse", milliseconds(500)));
  EXPECT_EQ(field.CountEvents("[sim barrier] up"), 1u);
  Pulse(p.relay2);
  ASSERT_TRUE(Eventually([&] { return Active(p.limitDown); }, milliseconds(2000)));
  EXPECT_FALSE(Active(p.limitUp));
  EXPECT_EQ(field.Pulses(1), 1);
  EXPECT_EQ(field.Pulses(2), 1);
  EXPECT_TRUE(field.WaitForEvent("[sim barrier] down", milliseconds(500)));
}

TEST_F(Field, StuckBarrierIgnoresPulses) {
  field.SetBarrierStuck(true);
  Pulse(field.pins().relay1);
  ASSERT_TRUE(field.WaitForEvent("[sim barrier] stuck, does not move", milliseconds(1000)));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_TRUE(field.BarrierDown());
  EXPECT_TRUE(Active(field.pins().limitDown));
}

TEST_F(Field, LampAndVehicle) {
  regs->Write(field.pins().relay4, true);
  ASSERT_TRUE(field.WaitForEvent("[sim gpio] lamp green", milliseconds(1000)));
  EXPECT_TRUE(field.LampGreen());
  EXPECT_TRUE(regs->Level(field.pins().relay4)) << "outputs read back in the level register";
  field.VehicleArrive();
  // Checked without waiting: the loop must already read active when the call returns. The releases
  // further down happen over time and are polled for.
  EXPECT_TRUE(Active(field.pins().loop1));
  field.VehicleDriveThrough();
  EXPECT_TRUE(Active(field.pins().loop2));
  ASSERT_TRUE(Eventually([&] { return !Active(field.pins().loop1); }, milliseconds(2000)));
  EXPECT_TRUE(Active(field.pins().loop2)) << "loop 1 frees before loop 2";
  ASSERT_TRUE(Eventually([&] { return !Active(field.pins().loop2); }, milliseconds(2000)));
  field.PressHelp(milliseconds(50));
  EXPECT_TRUE(Active(field.pins().emergency));
  EXPECT_TRUE(Eventually([&] { return !Active(field.pins().emergency); }, milliseconds(1000)));
}

}  // namespace
}  // namespace zivarar::sim
