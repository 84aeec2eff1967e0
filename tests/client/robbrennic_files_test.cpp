// robbrennic's file commands against the simulated controller's FTP root: download
// (PC -> controller), upload (controller -> PC), rm, mkdir, rmdir, and path, which
// expands the controller's environment variables. The FTP password the controller
// reports is never shown. Against a throttled FTP server: Ctrl-C aborts a transfer,
// and a terminal shows its progress.
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstring>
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

// A variable the controller knows is expanded; one it does not know leaves the path
// as it was (the server hands it back untransformed, and uses it so for the file
// operations too), and the tool shows just that.
TEST_F(FilesTest, PathExpandsTheControllersEnvironmentVariables) {
  const std::pair<const char*, const char*> kPaths[] = {{"(HOME$)/job.mod", "/hd0a/job.mod"},
                                                         {"(NOSUCH$)/job.mod", "(NOSUCH$)/job.mod"}};
  for (const auto& [path, transformed] : kPaths) {
    SCOPED_TRACE(path);
    Outcome o = Run({"path", path});
    ASSERT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(o.out, std::string(transformed) + "\n");
    o = Run({"--json", "path", path});
    ASSERT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(o.OutJson(), (Json{{"path", path}, {"transformed", transformed}})) << o.out;
  }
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

// The controller's FTP server moves kSlowRate bytes a second (in bursts): a transfer
// of kLongBytes outlasts any test, one of kMediumBytes takes several seconds, one of
// kShortBytes about a second.
constexpr long long kSlowRate = 256 * 1024;
constexpr size_t kLongBytes = 8u << 20;
constexpr size_t kShortBytes = 512 * 1024;
constexpr size_t kMediumBytes = 2u << 20;
// An interrupted transfer ends at the next progress report; the tool gives up on
// the server after 10 s (and leaves the transfer running), so the bound lies below,
// with room for a slow (sanitizer) build.
constexpr int kAbortBoundMs = 9000;

class SlowFilesTest : public FilesTest {
 protected:
  void Configure(SimConfig* config) override {
    FilesTest::Configure(config);
    config->ftpBytesPerSecond = kSlowRate;
    fs::create_directories(Local());  // where uploads go
  }

  // The server still serves the controller and its files, at once: nothing of the
  // aborted transfer holds up the next one.
  void ExpectStillServing() {
    Outcome o = Run({"get", kReg1, "Value"});
    EXPECT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(o.out, "42\n");
    WriteFile(Local() / "after.txt", "after");
    o = Run({"download", (Local() / "after.txt").string(), "(HOME$)/after.txt"});
    EXPECT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(ReadAll(Home() / "after.txt"), "after");
  }
};

struct Interrupted {
  const char* name;
  bool toController;  // download (PC -> controller), else upload
};

class AbortTest : public SlowFilesTest, public ::testing::WithParamInterface<Interrupted> {};

// The temporary files beside an upload's target ("<target>.<digits>.part"), which
// the tool makes before the copy and the copy's bytes go into, by their sizes.
std::vector<std::uintmax_t> TemporaryFilesBeside(const fs::path& target) {
  std::vector<std::uintmax_t> sizes;
  const std::string start = target.filename().string() + ".";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(start, 0) == 0 && name.size() > start.size() + 5 && name.substr(name.size() - 5) == ".part")
      sizes.push_back(e.file_size(ec));
  }
  return sizes;
}

// One Ctrl-C once the copy has begun (its destination has received bytes): the tool
// ends with one line saying the transfer was cancelled, and no copy is left as if
// complete.
TEST_P(AbortTest, OneCtrlCEndsTheTransferCleanly) {
  const std::string bytes = Bytes(kLongBytes);
  const bool down = GetParam().toController;
  WriteFile(down ? Local() / "big.bin" : Home() / "big.bin", bytes);
  const fs::path copy = down ? Home() / "big.bin" : Local() / "back.bin";
  const auto begun = [&] {
    if (down) return fs::exists(copy);
    const std::vector<std::uintmax_t> parts = TemporaryFilesBeside(copy);
    return parts.size() == 1 && parts[0] > 0;
  };
  const Running tool =
      StartRobbrennic(down ? std::vector<std::string>{"download", (Local() / "big.bin").string(), "(HOME$)/big.bin"}
                           : std::vector<std::string>{"upload", "(HOME$)/big.bin", (Local() / "back.bin").string()},
                      "transfer");
  ASSERT_TRUE(PollUntil(begun, kLongWaitMs)) << "the transfer never began";
  ASSERT_EQ(::kill(tool.pid, SIGINT), 0);

  const Outcome o = Finish(tool, kAbortBoundMs);
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x800704c7 cancelled by the user (", 0), 0u) << o.Passed();
  EXPECT_EQ(o.out, "");
  if (down) {
    // The controller's FTP server keeps what it was sent so far.
    EXPECT_LT(fs::file_size(copy), bytes.size());
  } else {
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(TemporaryFilesBeside(copy).empty()) << "the upload's temporary file is left";
  }
  ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Files, AbortTest,
                         ::testing::Values(Interrupted{"Download", true}, Interrupted{"Upload", false}),
                         [](const ::testing::TestParamInfo<Interrupted>& run) { return std::string(run.param.name); });

// A client stopped (SIGSTOP) in the middle of its transfer does not answer the
// server's progress reports. The server cuts it off instead of waiting for it, so the
// transfer runs to its end and the next client's transfer follows; the stopped client,
// once it runs again, is told its server connection went. The server waits a fifth
// of its production bound for a client's answer (and for the FTP server to accept,
// which on a loaded machine may take over a second while the first transfer runs).
TEST_F(SlowFilesTest, AStoppedClientDoesNotHoldUpTheNextTransfer) {
  const ScopedEnv scale("ROBBRENNIC_TIME_SCALE", "5");
  const std::string bytes = Bytes(kMediumBytes);
  WriteFile(Local() / "first.bin", bytes);
  const Running first = StartRobbrennic({"download", (Local() / "first.bin").string(), "(HOME$)/first.bin"}, "first");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(Home() / "first.bin"); }, kLongWaitMs)) << "the transfer never began";
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);

  WriteFile(Local() / "second.txt", "second");
  const Outcome second = Run({"download", (Local() / "second.txt").string(), "(HOME$)/second.txt"});
  EXPECT_EQ(second.exit, 0) << second.Passed();
  EXPECT_EQ(ReadAll(Home() / "second.txt"), "second");
  EXPECT_EQ(ReadAll(Home() / "first.bin"), bytes) << "the cut-off client's transfer did not run to its end";

  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  ExpectServerWent(Finish(first), "download ");
  EXPECT_NE(ReadAll(ServerLog()).find("it did not answer a call in time"), std::string::npos);
}

// The other end of a pseudo-terminal, read as the tool writes to it.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) device_ = ::ptsname(master_);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  const std::string& Device() const { return device_; }
  // Reads what came until `done` holds of it or ms passed; whether it did.
  template <typename Done>
  bool ReadUntil(Done done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done(text_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[4096];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return false;  // the tool has closed its end
      text_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Everything the tool wrote, once it has ended.
  const std::string& Rest() {
    ReadUntil([](const std::string&) { return false; }, 1000);
    return text_;
  }

 private:
  int master_ = -1;
  std::string device_;
  std::string text_;
};

struct Watched {
  const char* name;
  bool terminal;   // standard error on a terminal, else in a file
  bool interrupt;  // Ctrl-C once the bar shows
};

class ProgressTest : public SlowFilesTest, public ::testing::WithParamInterface<Watched> {};

constexpr char kBarEnd[] = "(Ctrl-C aborts)";
constexpr char kClearLine[] = "\r\033[K";

// A transfer that lasts longer than a moment draws its bar on a terminal, and clears
// the line before anything else is said; standard error in a file gets no bar.
TEST_P(ProgressTest, TheBarShowsOnATerminalOnlyAndIsClearedAtTheEnd) {
  const Watched& w = GetParam();
  const std::string bytes = Bytes(w.interrupt ? kLongBytes : kShortBytes);
  WriteFile(Home() / "job.bin", bytes);
  Terminal terminal;
  ASSERT_FALSE(terminal.Device().empty());
  const Running tool = StartRobbrennic({"upload", "(HOME$)/job.bin", (Local() / "job.bin").string()}, "upload",
                                       w.terminal ? terminal.Device() : "");
  if (w.interrupt) {
    ASSERT_TRUE(terminal.ReadUntil([](const std::string& t) { return t.find(kBarEnd) != std::string::npos; },
                                   kLongWaitMs))
        << terminal.Rest();
    ASSERT_EQ(::kill(tool.pid, SIGINT), 0);
  }
  const Outcome o = Finish(tool, w.interrupt ? kAbortBoundMs : kLongWaitMs);
  if (!w.terminal) {
    EXPECT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(o.err, "") << "no bar in a file";
    EXPECT_EQ(ReadAll(Local() / "job.bin"), bytes);
    return;
  }
  const std::string shown = terminal.Rest();
  const size_t bar = shown.rfind(kBarEnd);
  ASSERT_NE(bar, std::string::npos) << shown;
  EXPECT_NE(shown.rfind('[', bar), std::string::npos) << shown;
  EXPECT_NE(shown.rfind('%', bar), std::string::npos) << shown;
  const std::string after = shown.substr(bar + std::strlen(kBarEnd));
  if (w.interrupt) {
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(after.rfind(std::string(kClearLine) + "robbrennic: 0x800704c7 ", 0), 0u) << "[" << after << "]";
    EXPECT_FALSE(fs::exists(Local() / "job.bin"));
  } else {
    EXPECT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(after, kClearLine) << "the bar's line is cleared and nothing follows";
    EXPECT_EQ(ReadAll(Local() / "job.bin"), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ProgressTest,
                         ::testing::Values(Watched{"OnATerminal", true, false},
                                           Watched{"OnATerminalInterrupted", true, true},
                                           Watched{"InAFile", false, false}),
                         [](const ::testing::TestParamInfo<Watched>& run) { return std::string(run.param.name); });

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
