// An IPC proxy slot belongs to the client that connected it. Slot numbers count up and
// are easily guessed: another client can neither close nor disconnect the slot, nor
// name it as the source of a message, which would have the controller's answer
// injected into the slot's client. The victim is an application of its own
// (rpc_test_client) that holds a slot; it hears no message it did not ask for and
// closes its slot itself in the end.
#include <gtest/gtest.h>

#include "rpc/client_process.h"
#include "security/hostile_fixture.h"

namespace {

using namespace robbrennic_test;
using rpc_test::ClientProcess;

constexpr char kTestClient[] = RPC_TEST_CLIENT_PATH;

using IpcSlotTest = HostileClientTest;

TEST_F(IpcSlotTest, AnotherClientCannotCloseTheVictimsSlotNorSendFromIt) {
  ClientProcess victim({kTestClient, "subscribe", sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
                        "slot:/" + sim_.SystemId() + "/RAPID/T_ROB1"});
  ASSERT_TRUE(victim.Started());
  const std::optional<std::string> opened = victim.WaitLine("slot 0 ", kLongWaitMs);
  ASSERT_TRUE(opened) << victim.Passed();
  ASSERT_EQ(opened->rfind("slot 0 0x00000000 ", 0), 0u) << *opened;
  const std::string slot = opened->substr(opened->rfind(' ') + 1);
  ASSERT_TRUE(victim.WaitLine("ready", kLongWaitMs));

  const std::vector<std::string> actions{"ipcmsg:" + slot, "ipcclose:" + slot, "ipcdisconnect:" + slot, "ipccloseall"};
  const std::vector<std::string> lines = Hostile(actions);

  const std::vector<std::string> expected{actions[0] + " 0x80070005", actions[1] + " 0x80070005",
                                          actions[2] + " 0x80070005", "ipccloseall 0x00000000"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(SessionStatus().value("ipcSlots", 0), 1) << "the victim's slot";

  victim.CloseInput();  // the victim closes its slot and disconnects
  for (std::optional<std::string> line; (line = victim.WaitLine("", kLongWaitMs)) && *line != "bye";)
    EXPECT_NE(line->rfind("message ", 0), 0u) << "a message reached the victim's slot: " << *line;
  EXPECT_EQ(victim.WaitExit(kLongWaitMs), 0);
}

}  // namespace
