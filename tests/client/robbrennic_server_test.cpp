// robbrennic's commands about the server rather than the controller's items: trace,
// dump (into the server's log), scan, and the help of every command.
#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

using ServerTest = RobbrennicTest;

// The steps depend on one another's order: 16384 is 0x4000, so setting 0x4001 next reports "was
// 0x00004000", and the bare query after it reads 0x00004001 back.
TEST_F(ServerTest, TraceShowsAndSetsTheLevelInDecimalAndHex) {
  // The level is the server's: a watch keeps the one server up across the commands.
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");
  // Waiting for "watching" means the watch's server is up before any trace run starts, so every
  // trace run reaches that one server and sees the level the run before it set.
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  Outcome o = Robbrennic({"--json", "trace"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(Keys(o.OutJson()), std::set<std::string>{"traceLevel"}) << o.out;
  // The default 0u is only a fallback; the Keys check above already fails when traceLevel is
  // missing.
  const unsigned before = o.OutJson().value("traceLevel", 0u);

  o = Robbrennic({"--json", "trace", "16384"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  // The reply holds the new level and, as "previous", whatever level was read before, which need
  // not be zero.
  EXPECT_EQ(o.OutJson(), (Json{{"traceLevel", 16384}, {"previous", before}})) << o.out;

  o = Robbrennic({"trace", "0x4001"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "trace level 0x00004001 (was 0x00004000)\n");

  o = Robbrennic({"trace"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "trace level 0x00004001\n");
  ::kill(watch.pid, SIGINT);
  // SIGINT is the watch's way to stop, and exit 0 is expected from it; TearDown then waits for the
  // server to end after this, its last client.
  EXPECT_EQ(Finish(watch).exit, 0);
}

// One kind of dump, and a text found in the server's log once that dump is written.
struct Dump {
  const char* what;
  const char* inLog;  // what the server's log holds afterwards
};

// Lets gtest print a parameter by its dump name.
void PrintTo(const Dump& d, std::ostream* os) { *os << d.what; }

class DumpTest : public RobbrennicTest, public ::testing::WithParamInterface<Dump> {};

// A dump goes to the server's log; it leaves the trace level as it was.
TEST_P(DumpTest, WritesItsTableToTheServerLog) {
  // A watch keeps the server and a session with one subscription in it.
  const Running watch = StartRobbrennic({"watch", kReg1, "Value", "--for", "60s"}, "watch");
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  // A known level is set first so the query after the dump can show the dump left it at 0x4000.
  Outcome o = Robbrennic({"--json", "trace", "0x4000"});
  ASSERT_EQ(o.exit, 0) << o.Passed();

  o = Robbrennic({"--json", "dump", GetParam().what});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  // The path matches because SetUp puts ROBBRENNIC_SERVER_LOG in the environment the tool and
  // server inherit, naming ServerLog().
  EXPECT_EQ(o.OutJson(), (Json{{"dump", GetParam().what}, {"writtenTo", ServerLog().string()}})) << o.out;
  // The server process writes the log on its own schedule, so the file is polled for up to 20 s
  // instead of read once.
  EXPECT_TRUE(PollUntil([&] { return ReadAll(ServerLog()).find(GetParam().inLog) != std::string::npos; }, 20000))
      << "not in the server log: " << GetParam().inLog << "\n" << ReadAll(ServerLog());

  o = Robbrennic({"--json", "trace"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.OutJson().value("traceLevel", 0u), 0x4000u) << o.out;

  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

// Each instance is named after its dump, such as DumpTest/db.
INSTANTIATE_TEST_SUITE_P(Dumps, DumpTest,
                         ::testing::Values(Dump{"db", "Comm server event database"},
                                           Dump{"threads", "Name="},
                                           Dump{"monitor", "Number of interfaces in table"}),
                         [](const ::testing::TestParamInfo<Dump>& run) { return std::string(run.param.what); });

// The first scan takes the address as an argument and prints text; the second takes it from
// --address and prints one JSON object per controller, here exactly one.
TEST_F(ServerTest, ScanFindsTheSimulatedController) {
  Outcome o = Spawn({kTool, "--port", std::to_string(sim_.Port()), "--timeout", "20000", "scan", sim_.Address()});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_NE(o.out.find(sim_.SystemId()), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(sim_.Address()), std::string::npos) << o.out;

  o = Spawn({kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()), "--json", "scan"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  const std::vector<Json> lines = JsonLines(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  EXPECT_EQ(Keys(lines[0]), (std::set<std::string>{"id", "sysid", "address", "name", "version"})) << o.out;
  EXPECT_EQ(lines[0].value("sysid", ""), sim_.SystemId());
  EXPECT_EQ(lines[0].value("address", ""), sim_.Address());
}

// PrivateAddress gives a new loopback address with no simulator on it, so the scan waits out its
// 1500 ms and fails with one line and empty standard output.
TEST_F(ServerTest, ScanOfAnAddressWhereNobodyAnswersFailsWithinTheTimeout) {
  const Outcome o =
      Spawn({kTool, "--port", std::to_string(sim_.Port()), "--timeout", "1500", "scan", PrivateAddress()});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x800705b4", 0), 0u) << o.Passed();
  EXPECT_EQ(o.out, "");
}

// Only the shared check of RunCase runs here, over the cases listed below.
class ServerCaseTest : public RobbrennicCaseTest {};

TEST_P(ServerCaseTest, EndsWithItsStatusAndOneClearLine) { RunCase(); }

// A level over 32 bits or below zero is a usage error: exit 2, and the one error line repeats the
// rejected text.
INSTANTIATE_TEST_SUITE_P(
    Runs, ServerCaseTest,
    ::testing::Values(
        Case{"TraceLevelTooLarge", {"trace", "0x100000000"}, false, 2, "", "0x100000000"},
        Case{"TraceLevelNegative", {"trace", "-1"}, false, 2, "", "-1"}),
    CaseName);

// A command and the texts its --help must contain.
struct Help {
  const char* command;
  std::vector<std::string> names;  // of its arguments and options
};

class HelpTest : public RobbrennicTest, public ::testing::WithParamInterface<Help> {};

// Every command's help exits 0 and names its arguments.
TEST_P(HelpTest, NamesTheCommandsArguments) {
  // Help needs no controller, so none of the simulator's arguments are passed.
  const Outcome o = Spawn({kTool, GetParam().command, "--help"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  // Only substrings are checked, so each name may appear anywhere in the help text.
  for (const std::string& name : GetParam().names) EXPECT_NE(o.out.find(name), std::string::npos) << name << " in " << o.out;
}

// Each instance is named after its command, such as HelpTest/ipc.
INSTANTIATE_TEST_SUITE_P(
    Commands, HelpTest,
    ::testing::Values(Help{"get", {"url", "property", "argument", "--hex"}},
                      Help{"set", {"url", "property", "value", "--hex"}},
                      Help{"cmd", {"word", "url", "property", "argument"}},
                      Help{"watch", {"items", "URL PROPERTY", "--count", "--for"}},
                      Help{"ipc", {"url", "message", "--property", "--did", "--cmd", "--replies", "--hex"}},
                      Help{"download", {"local", "remote"}}, Help{"upload", {"remote", "local"}},
                      Help{"rm", {"remote"}}, Help{"mkdir", {"remote"}}, Help{"rmdir", {"remote", "--recursive"}},
                      Help{"path", {"path", "(HOME$)"}}, Help{"status", {"status", "--help"}},
                      Help{"trace", {"level", "0x"}}, Help{"dump", {"what", "db", "threads", "monitor"}},
                      Help{"scan", {"addresses"}}),
    [](const ::testing::TestParamInfo<Help>& run) { return std::string(run.param.command); });

}  // namespace
}  // namespace robbrennic_test
