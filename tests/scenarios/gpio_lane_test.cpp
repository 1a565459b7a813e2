// The real controller binary on the virtual lane's GPIO register file.
#include <gtest/gtest.h>

#include <thread>

#include "lane.h"
#include "support/temp_dir.h"

namespace zivarar::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Returns a fresh copy to each test, so the environment entry that one of them adds does not carry
// over to the others.
LaneOptions Options() {
  LaneOptions o;
  o.binary = ZIVARAR_BINARY;
  return o;
}

TEST(GpioLane, UnmappableRegistersEndTheProcessWithStatus1) {
  zivarar::testing::TempDir elsewhere;
  LaneOptions o = Options();
  // The "missing" folder is never created under the temporary directory, so opening the register
  // file has to fail.
  o.env["ZIVARAR_GPIO_MEM"] = elsewhere.File("missing/gpio.mem");
  VirtualLane lane(o);
  ASSERT_TRUE(lane.StartController());
  auto status = lane.WaitExit(seconds(20));
  ASSERT_TRUE(status.has_value()) << lane.Output();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(lane.Output().find("[ERROR] [GPIO   ]: gpio: cannot open register file") != std::string::npos)
      << lane.Output();
  // Neither line may appear: the process has to end before it sets up the pins or moves the
  // barrier.
  EXPECT_EQ(lane.Output().find("RPI pin begun"), std::string::npos);
  EXPECT_EQ(lane.Output().find("Open gate."), std::string::npos);
}

TEST(GpioLane, LockStateAtStartPulsesTheOpenRelayOnce) {
  VirtualLane lane(Options());
  auto gate = EntryLaneGate(lane.options().gate_id, lane.endpoints());
  gate["property_list"]["gate_lock_state"] = "lock";
  // Set before the controller starts, so the lock state is already there when it first asks the
  // cloud for its gates.
  lane.cloud.SetGates(nlohmann::json::array({gate}));
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("Gate Lock State: lock", seconds(20))) << lane.Output();
  ASSERT_TRUE(lane.field().WaitForEvent("[sim gpio] relay1 open pulse 300 ms", seconds(5)));
  ASSERT_TRUE(lane.field().WaitForEvent("[sim barrier] up", seconds(5)));
  ASSERT_TRUE(lane.WaitForOutput("LED GREEN", seconds(5))) << lane.Output();
  // A second pulse would come late, so the lane gets one more second before the counts are taken;
  // without it, exactly one could pass too early.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(lane.field().Pulses(1), 1);
  EXPECT_EQ(lane.field().Pulses(2), 0);
  EXPECT_EQ(lane.CountOutput("Open gate."), 1u);
  EXPECT_TRUE(lane.field().LampGreen());
  EXPECT_FALSE(lane.WaitExit(milliseconds(10)).has_value());
}

TEST(GpioLane, UnlockedLaneLeavesTheBarrierAndSeesAVehicle) {
  VirtualLane lane(Options());
  ASSERT_TRUE(lane.StartController());
  ASSERT_TRUE(lane.WaitForOutput("Gate Lock State: unlock", seconds(20))) << lane.Output();
  // An arrival before the inputs are watched could go unnoticed, and the wait for loop 1 would
  // then time out.
  ASSERT_TRUE(lane.WaitInputsWatched(seconds(20))) << lane.Output();
  lane.field().VehicleArrive();
  ASSERT_TRUE(lane.WaitForOutput("loop 1 detected", seconds(3))) << lane.Output();
  EXPECT_TRUE(lane.WaitForOutput("in date local: ", seconds(5))) << "the LPR check starts";
  // Read after the arrival has been handled, so the zero counts cover the vehicle as well as the
  // start.
  EXPECT_EQ(lane.field().Pulses(1), 0);
  EXPECT_EQ(lane.field().Pulses(2), 0);
  EXPECT_TRUE(lane.field().BarrierDown());
  EXPECT_FALSE(lane.field().LampGreen());
}

}  // namespace
}  // namespace zivarar::sim
