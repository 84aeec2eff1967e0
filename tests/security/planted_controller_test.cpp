// Every client of one controller shares the server object of its system id. A client
// that names that system id for a controller of its own (an impostor at the same
// address, on another port: it passes the address check of Connect) must not become
// the controller of the others: whoever comes second with another address or port is
// refused, and nobody reads from or writes to the other controller in the system id's
// name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace {

using namespace robbrennic_test;

// The server's refusal: this system id is served for a controller elsewhere.
constexpr char kOtherController[] = "robbrennic: 0xc0040407";

class PlantedControllerTest : public RobbrennicTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RobbrennicTest::SetUp();
    SimConfig config;
    config.address = sim_.Address();  // its own port
    config.systemId = sim_.SystemId();
    config.items.push_back({kReg1, "Value", "", "666"});
    std::string error;
    ASSERT_EQ(impostor_.Start(config, &error), S_OK) << error;
  }

  // robbrennic against the impostor, in the real controller's system id.
  std::vector<std::string> ImpostorArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kTool, "--address", impostor_.Address(), "--port", std::to_string(impostor_.Port()),
                                  "--sysid", sim_.SystemId(), "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A refused robbrennic: the server's code, nothing read.
  static void ExpectRefused(const Outcome& o) {
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(o.out, "") << o.Passed();
    EXPECT_EQ(o.err.rfind(kOtherController, 0), 0u) << o.Passed();
  }

  ControllerSimulator impostor_;
};

// The parameter: whether the impostor's client came first.
TEST_P(PlantedControllerTest, TheSecondAddressForASystemIdIsRefusedAndNobodyReachesTheOtherController) {
  const bool impostorFirst = GetParam();
  const Running first = impostorFirst ? Launch(ImpostorArgs({"watch", kReg1, "Value"}), "impostor")
                                      : StartRobbrennic({"watch", kReg1, "Value"}, "victim");
  ASSERT_TRUE(first.Says("watching")) << first.Out();

  if (impostorFirst) {
    ExpectRefused(Robbrennic({"get", kReg1, "Value"}));
    ExpectRefused(Robbrennic({"set", kReg1, "Value", "43"}));
  } else {
    ExpectRefused(Spawn(ImpostorArgs({"get", kReg1, "Value"})));
    ExpectRefused(Spawn(ImpostorArgs({"set", kReg1, "Value", "667"})));
    const Outcome victim = Robbrennic({"get", kReg1, "Value"});
    EXPECT_EQ(victim.exit, 0) << victim.Passed();
    EXPECT_EQ(victim.out, "42\n");
  }
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "42");
  EXPECT_EQ(impostor_.Value({kReg1, "Value", ""}), "666");
  EXPECT_NE(ReadAll(ServerLog()).find("is served for the controller at"), std::string::npos);

  ::kill(first.pid, SIGINT);
  EXPECT_EQ(Finish(first).exit, 0);
  // Once the first client has gone, the controller is the next client's to name.
  const Outcome after = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(after.exit, 0) << after.Passed();
  EXPECT_EQ(after.out, "42\n");
}

INSTANTIATE_TEST_SUITE_P(Order, PlantedControllerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "ImpostorFirst" : "VictimFirst");
                         });

}  // namespace
