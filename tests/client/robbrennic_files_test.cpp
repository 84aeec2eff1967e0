// robbrennic's file commands against the simulated controller's FTP root: download
// (PC -> controller), upload (controller -> PC), rm, mkdir, rmdir, and path, which
// expands the controller's environment variables. The FTP password the controller
// reports is never shown.
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <iterator>

#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kPassword[] = "pw-4711-never-shown";

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `size` bytes in which every byte value occurs, in an order that is not the obvious one.
std::string Bytes(size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256 + 3) & 0xff));
  return bytes;
}

class FilesTest : public RobbrennicTest {
 protected:
  void Configure(SimConfig* config) override {
    config->ftpRoot = FtpRoot().string();
    config->password = kPassword;
    config->items.push_back(EnvironmentItem("HOME", "/hd0a"));
    fs::create_directories(Home());
  }
  void SetUp() override {
    RobbrennicTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(sim_.FtpPort(), 0);
    env_.emplace_back("ROBBRENNIC_FTP_PORT", std::to_string(sim_.FtpPort()));
  }

  fs::path FtpRoot() const { return dir_.Path() / "controller"; }
  fs::path Home() const { return FtpRoot() / "hd0a"; }
  fs::path Local() const { return dir_.Path() / "pc"; }

  // A run whose output never holds the password, whatever else it says.
  Outcome Run(const std::vector<std::string>& args) {
    const Outcome o = Robbrennic(args);
    EXPECT_EQ(o.out.find(kPassword), std::string::npos) << "the password in standard output: " << o.out;
    EXPECT_EQ(o.err.find(kPassword), std::string::npos) << "the password in standard error: " << o.err;
    return o;
  }
  // A failure reported by the server: exit 1, one line with its code.
  void ExpectFailure(const std::vector<std::string>& args) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
    EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
  }
};

struct Transfer {
  const char* name;
  size_t size;
};

class TransferTest : public FilesTest, public ::testing::WithParamInterface<Transfer> {};

TEST_P(TransferTest, DownloadThenUploadGivesBackTheSameBytes) {
  const std::string bytes = Bytes(GetParam().size);
  const std::string name = std::string(GetParam().name) + ".bin";
  WriteFile(Local() / name, bytes);

  Outcome o = Run({"download", (Local() / name).string(), "(HOME$)/" + name});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(ReadAll(Home() / name), bytes);

  o = Run({"--json", "upload", "(HOME$)/" + name, (Local() / ("back-" + name)).string()});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  const Json j = o.OutJson();
  EXPECT_EQ(Keys(j), (std::set<std::string>{"command", "path", "status", "to"})) << o.out;
  EXPECT_EQ(j.value("command", ""), "upload");
  EXPECT_EQ(j.value("status", ""), "0x00000000");
  EXPECT_EQ(ReadAll(Local() / ("back-" + name)), bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, TransferTest,
                         ::testing::Values(Transfer{"Empty", 0}, Transfer{"Small", 256},
                                           Transfer{"OneMebibyte", 1 << 20}),
                         [](const ::testing::TestParamInfo<Transfer>& run) { return std::string(run.param.name); });

// A relative local path is the tool's own working directory's, not the server's.
TEST_F(FilesTest, ARelativeLocalPathIsTakenFromTheToolsDirectory) {
  WriteFile(Local() / "rel.txt", "relative");
  const fs::path here = fs::current_path();
  fs::current_path(Local());
  const Outcome o = Run({"download", "rel.txt", "(HOME$)/rel.txt"});
  fs::current_path(here);
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(ReadAll(Home() / "rel.txt"), "relative");
}

TEST_F(FilesTest, MkdirRmAndRmdirChangeTheControllersFiles) {
  Outcome o = Run({"mkdir", "(HOME$)/jobs"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_TRUE(fs::is_directory(Home() / "jobs"));

  WriteFile(Home() / "jobs" / "old.mod", "old");
  o = Run({"--json", "rm", "(HOME$)/jobs/old.mod"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(Keys(o.OutJson()), (std::set<std::string>{"command", "path", "status"})) << o.out;
  EXPECT_FALSE(fs::exists(Home() / "jobs" / "old.mod"));

  o = Run({"rmdir", "(HOME$)/jobs"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_FALSE(fs::exists(Home() / "jobs"));
}

TEST_F(FilesTest, RmdirRecursiveRemovesATree) {
  WriteFile(Home() / "tree" / "a" / "b" / "deep.txt", "deep");
  WriteFile(Home() / "tree" / "top.txt", "top");
  fs::create_directories(Home() / "tree" / "empty");
  ExpectFailure({"rmdir", "(HOME$)/tree"});  // not empty
  EXPECT_TRUE(fs::exists(Home() / "tree" / "top.txt"));

  const Outcome o = Run({"rmdir", "-r", "(HOME$)/tree"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_FALSE(fs::exists(Home() / "tree"));
}

TEST_F(FilesTest, MissingFilesFailWithOneLine) {
  ExpectFailure({"download", (Local() / "nosuch.bin").string(), "(HOME$)/nosuch.bin"});
  EXPECT_FALSE(fs::exists(Home() / "nosuch.bin"));
  ExpectFailure({"upload", "(HOME$)/nosuch.bin", (Local() / "nosuch.bin").string()});
  ExpectFailure({"--json", "upload", "(HOME$)/nosuch.bin", (Local() / "nosuch.bin").string()});
  ExpectFailure({"rm", "(HOME$)/nosuch.bin"});
  ExpectFailure({"rmdir", "(HOME$)/nosuchdir"});
}

// The controller's FTP port refuses: a socket bound there that does not listen.
TEST_F(FilesTest, ARefusedFtpConnectionFailsWithOneLine) {
  const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, sim_.Address().c_str(), &at.sin_addr);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&at), &length);
  ScopedEnv port("ROBBRENNIC_FTP_PORT", std::to_string(ntohs(at.sin_port)));
  WriteFile(Local() / "job.mod", "job");

  ExpectFailure({"download", (Local() / "job.mod").string(), "(HOME$)/job.mod"});
  ExpectFailure({"--json", "mkdir", "(HOME$)/jobs"});
  ::close(refusing);
  EXPECT_FALSE(fs::exists(Home() / "job.mod"));
}

TEST_F(FilesTest, PathExpandsTheControllersEnvironmentVariables) {
  Outcome o = Run({"path", "(HOME$)/job.mod"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "/hd0a/job.mod\n");
  o = Run({"--json", "path", "(HOME$)/job.mod"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.OutJson(), (Json{{"path", "(HOME$)/job.mod"}, {"transformed", "/hd0a/job.mod"}})) << o.out;
}

// A variable the controller does not know: the server hands back the path as it was
// (what it also uses for the file operations then), and the tool shows just that.
TEST_F(FilesTest, PathWithAVariableTheControllerDoesNotKnowStaysAsItWas) {
  Outcome o = Run({"path", "(NOSUCH$)/job.mod"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "(NOSUCH$)/job.mod\n");
  o = Run({"--json", "path", "(NOSUCH$)/job.mod"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.OutJson(), (Json{{"path", "(NOSUCH$)/job.mod"}, {"transformed", "(NOSUCH$)/job.mod"}})) << o.out;
}

// status shows the FTP user; neither it nor any failure shows the password.
TEST_F(FilesTest, ThePasswordIsNeverShown) {
  Outcome o = Run({"status"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_NE(o.out.find("celox"), std::string::npos) << o.out;
  o = Run({"--json", "status"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.OutJson().value("ftpUser", ""), "celox") << o.out;
  for (const Json& j : JsonLines(o.out))
    for (const auto& item : j.items()) EXPECT_EQ(item.key().find("assw"), std::string::npos) << o.out;
}

class NoFtpCaseTest : public RobbrennicCaseTest {};

TEST_P(NoFtpCaseTest, EndsWithItsStatusAndOneClearLine) { RunCase(); }

// The controller serves no FTP at all (and nobody listens on the FTP port).
INSTANTIATE_TEST_SUITE_P(Runs, NoFtpCaseTest,
                         ::testing::Values(Case{"Download", {"download", kTool, "/robbrennic.bin"}, false, 1, "", "0x8"},
                                           Case{"Upload", {"upload", "/robbrennic.bin", "copy.bin"}, false, 1, "", "0x8"},
                                           Case{"Mkdir", {"mkdir", "/jobs"}, false, 1, "", "0x8"},
                                           Case{"MissingArgument", {"download", kTool}, false, 2, "", "remote"},
                                           Case{"EmptyPath", {"path", ""}, false, 2, "", "the path is empty"}),
                         CaseName);

}  // namespace
}  // namespace robbrennic_test
