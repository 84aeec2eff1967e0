// get, set, status and the usage errors of robbrennic against the simulator.
#include <signal.h>
#include <sys/stat.h>

#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

// Reads, writes and reads back through the tool, and checks the write against the simulator too,
// so a get answered from a stale copy and a set that never reached the controller would each fail.
TEST_F(RobbrennicTest, SetChangesTheValueThatGetReads) {
  Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "42\n");
  o = Robbrennic({"set", kReg1, "Value", "43"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "43");
  o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "43\n");
}

TEST_F(RobbrennicTest, JsonResultsAreOneObjectEach) {
  Outcome o = Robbrennic({"--json", "get", kReg1, "Value"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  Json j = o.OutJson();
  // Comparing the whole key set catches an added field as well as a missing one; a get carries
  // "value" where a set, below, carries "answer" instead.
  EXPECT_EQ(Keys(j), (std::set<std::string>{"command", "url", "property", "status", "value"})) << o.out;
  EXPECT_EQ(j.value("value", ""), "42");
  EXPECT_EQ(j.value("url", ""), kReg1);
  // The status is the HRESULT as eight hex digits, so success reads "0x00000000".
  EXPECT_EQ(j.value("status", ""), "0x00000000");

  o = Robbrennic({"--json", "set", kReg1, "Value", "7"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(Keys(o.OutJson()), (std::set<std::string>{"command", "url", "property", "status", "answer"})) << o.out;
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "7");

  o = Robbrennic({"--json", "status"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  j = o.OutJson();
  // Each key is checked on its own so a failure names the one that is missing.
  for (const char* key : {"sysid", "address", "connected"}) EXPECT_TRUE(j.contains(key)) << key << " in " << o.out;
  EXPECT_EQ(j.value("sysid", ""), sim_.SystemId());
  // With false as the default, an absent "connected" fails the same as a false one.
  EXPECT_EQ(j.value("connected", false), true);
}

// A user the server does not accept is told so in one line, and no second server is
// started for it: a socket it may not open is access denied; one it may open is
// closed by the server at once.
TEST_F(RobbrennicTest, AUserTheServerDoesNotAcceptIsToldSoAndStartsNoServer) {
  // setpriv can only switch to uid 65534 when the test runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  // The running watch holds the one server; its pid list is the baseline that every later check
  // compares against.
  const std::vector<pid_t> servers = ServerPids();
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);  // the other user reaches the socket by its name only
  struct Socket {
    mode_t mode;
    const char* says;
  };
  // With 0660 the other user, its groups cleared, cannot open the socket at all; with 0666 it can
  // connect, so the refusal it reports has to come from the server.
  for (const Socket& socket : {Socket{0660, "robbrennic: 0x80070005 access denied"},
                               Socket{0666, "closed the connection at once"}}) {
    SCOPED_TRACE(socket.says);
    ASSERT_EQ(::chmod(socket_.c_str(), socket.mode), 0);
    // setpriv goes first and the tool's own command line follows, so the tool runs as uid and gid
    // 65534 with no supplementary groups.
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& arg : ToolArgs({"get", kReg1, "Value"})) argv.push_back(arg);
    const Outcome o = Spawn(argv);
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
    EXPECT_NE(o.err.find(socket.says), std::string::npos) << o.Passed();
    // Unchanged pids show that a refused client did not fall back to launching a server of its
    // own.
    EXPECT_EQ(ServerPids(), servers) << "another server was started";
  }
  ::kill(watch.pid, SIGINT);
  // The watch was interrupted just above; an exit status of 0 shows that an interrupt counts as a
  // normal end.
  EXPECT_EQ(Finish(watch).exit, 0);
}

TEST_F(RobbrennicTest, AFailureIsAJsonErrorObjectAndOneLineOnStandardError) {
  // On failure the --json result is still one object on standard output, beside exactly one line
  // on standard error.
  const Outcome o = Robbrennic({"--json", "get", kMissing, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.err;
  const Json j = o.OutJson();
  EXPECT_EQ(Keys(j), std::set<std::string>{"error"}) << o.out;
  // The error object holds exactly these three keys and no others.
  EXPECT_EQ(Keys(j.value("error", Json())), (std::set<std::string>{"hresult", "message", "while"})) << o.out;
  EXPECT_EQ(j.value("error", Json()).value("hresult", ""), "0x80070490");
}

// RunCase runs the parameter and checks its outcome; the cases below only supply data.
TEST_P(RobbrennicCaseTest, EndsWithItsStatusAndOneClearLine) { RunCase(); }

// Across these cases, mistakes in the command line expect 2 and a failure on an unknown item
// expects 1.
INSTANTIATE_TEST_SUITE_P(
    Runs, RobbrennicCaseTest,
    ::testing::Values(
        Case{"UnknownItem", {"get", kMissing, "Value"}, false, 1, "", "0x80070490"},
        Case{"UnknownItemSet", {"set", kMissing, "Value", "1"}, false, 1, "", "0x80070490"},
        Case{"Version", {"--version"}, true, 0, "robbrennic 1.0", nullptr},
        Case{"Help", {"--help"}, true, 0, "Exit status", nullptr},
        Case{"NoCommand", {}, false, 2, "", "a command is required (see robbrennic --help)"},
        Case{"UnknownCommand", {"fetch", kReg1, "Value"}, false, 2, "", "unknown command: fetch"},
        Case{"MissingProperty", {"get", kReg1}, false, 2, "", "property is required (see robbrennic get --help)"},
        Case{"OneWordTooMany", {"get", kReg1, "Value", "arg", "more"}, false, 2, "", "unexpected argument: more"},
        Case{"UnknownOption", {"--bogus", "get", kReg1, "Value"}, false, 2, "", "--bogus"},
        Case{"NotANumber", {"--timeout", "soon", "get", kReg1, "Value"}, false, 2, "", "--timeout"},
        Case{"NoSysid", {"get", kReg1, "Value"}, true, 2, "", "--sysid is required"},
        Case{"OddHexDigits", {"set", kReg1, "Value", "abc", "--hex"}, false, 2, "", "even number of hex digits"},
        Case{"TraceLevelNotANumber", {"trace", "loud"}, false, 2, "", "not a number: loud"},
        Case{"UnknownDump", {"dump", "everything"}, false, 2, "", "everything"}),
    CaseName);

// A controller nobody answers for: the tool gives up after its --timeout.
TEST_F(RobbrennicTest, AControllerNobodyAnswersForFailsWithinTheTimeout) {
  // The simulator's port with the system id NOBODY gets no answer, so only the 1500 ms --timeout
  // ends the call.
  const Outcome o = Spawn({kTool, "--address", PrivateAddress(), "--port", std::to_string(sim_.Port()), "--sysid",
                           "NOBODY", "--timeout", "1500", "get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  // rfind at position 0 is a prefix test: the one line starts with the tool's name and an HRESULT
  // whose high bit, the failure bit, is set.
  EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
}

TEST_F(RobbrennicTest, WithoutARegisteredServerItFailsWithOneLine) {
  // Pointing the registry at a path named empty-registry leaves the tool with no server
  // registered.
  ScopedEnv empty("ROBBRENNIC_REGISTRY", (dir_.Path() / "empty-registry").string());
  const Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
  // No server may appear: an unregistered tool must not launch one anyway.
  EXPECT_TRUE(ServerPids().empty()) << "a server started without being registered";
}

// Every command that needs a controller, as a user would type it.
struct Command {
  const char* name;
  std::vector<std::string> args;
};

// Lets gtest print a Command by its name in failure messages instead of its raw bytes.
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

class EveryCommandTest : public RobbrennicTest, public ::testing::WithParamInterface<Command> {
 protected:
  // One shared check holds every command to the same failure form: status 1 and a single line with
  // a failure HRESULT.
  static void ExpectOneLineFailure(const Outcome& o) {
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
    EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
  }
};

TEST_P(EveryCommandTest, AControllerNobodyAnswersForFailsWithOneLine) {
  std::vector<std::string> argv{kTool, "--address", PrivateAddress(), "--port", std::to_string(sim_.Port()),
                                "--sysid", "NOBODY", "--timeout", "1500"};
  // The command's own words follow the global options, as in the single-command test above.
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  ExpectOneLineFailure(Spawn(argv));
}

TEST_P(EveryCommandTest, WithoutARegisteredServerItFailsWithOneLine) {
  ScopedEnv empty("ROBBRENNIC_REGISTRY", (dir_.Path() / "empty-registry").string());
  // The same failure form as with an unanswered controller, reached here before any connection.
  ExpectOneLineFailure(Robbrennic(GetParam().args));
  EXPECT_TRUE(ServerPids().empty()) << "a server started without being registered";
}

// The lambda names each instance after Command::name, so the names must stay distinct and usable
// as gtest names.
INSTANTIATE_TEST_SUITE_P(
    Commands, EveryCommandTest,
    ::testing::Values(Command{"Set", {"set", kReg1, "Value", "1"}}, Command{"Cmd", {"cmd", "GET", kReg1, "Value"}},
                      Command{"Watch", {"watch", kReg1, "Value", "--count", "1"}},
                      Command{"Ipc", {"ipc", "/RAPID/T_ROB1", "hello"}},
                      Command{"Download", {"download", kTool, "/robbrennic.bin"}},
                      Command{"Upload", {"upload", "/robbrennic.bin", "/nonexistent/robbrennic.bin"}},
                      Command{"Rm", {"rm", "/job.mod"}}, Command{"Mkdir", {"mkdir", "/jobs"}},
                      Command{"Rmdir", {"rmdir", "-r", "/jobs"}}, Command{"Path", {"path", "(HOME$)/job.mod"}},
                      Command{"Status", {"status"}}, Command{"Trace", {"trace"}}, Command{"Dump", {"dump", "db"}}),
    [](const ::testing::TestParamInfo<Command>& run) { return std::string(run.param.name); });

// A watch runs in a process of its own until interrupted; status, from another
// process, counts its connection, its process and its subscriptions.
TEST_F(RobbrennicTest, StatusShowsTheClientsAndSubscriptionsOfAWatchInAnotherProcess) {
  // --json makes the "subscribed" line a fixed string that Says can wait for.
  const Running watch = StartRobbrennic({"--json", "watch", kReg1, "Value"}, "watch");
  ASSERT_TRUE(watch.Says("\"subscribed\"")) << watch.Out();
  // Status is taken while the watch still holds its subscription; the watch is stopped only
  // afterwards.
  const Outcome o = Robbrennic({"--json", "status"});
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);

  // These checks come after the watch is collected, so a failed ASSERT cannot leave the watch
  // running.
  ASSERT_EQ(o.exit, 0) << o.Passed();
  const Json j = o.OutJson();
  for (const char* key : {"clients", "clientProcesses", "items", "subscriptions", "stateSubscribers", "ipcSlots"})
    EXPECT_TRUE(j.contains(key) && j[key].is_number_integer()) << key << " in " << o.out;
  // The watch's connection and status's own, from two processes.
  EXPECT_GE(j.value("clients", 0), 2) << o.out;
  // At least, not exactly: the counts must include both processes but may include more.
  EXPECT_GE(j.value("clientProcesses", 0), 2) << o.out;
  EXPECT_GE(j.value("items", 0), 1) << o.out;
  EXPECT_GE(j.value("subscriptions", 0), 1) << o.out;
  EXPECT_GE(j.value("stateSubscribers", 0), 1) << o.out;
}

}  // namespace
}  // namespace robbrennic_test
