// A client of another user tries to make the server (running as root) reach PC files
// for it: it downloads a file it could not read onto the controller, uploads over a
// file it could not write, or through a link it planted. The client's files travel as
// descriptors it opened itself, with its own rights, so every attempt ends as it
// would without the server: nothing it could not read reaches the controller's FTP
// area, nothing it could not write changes. A raw client that names a path without
// passing a descriptor, or passes something other than a regular file open for the
// transfer, is refused with a clear error, and the server serves on.
//
// The server is started by a robbrennic of root that watches an item; the hostile
// client is robbrennic run as nobody (setpriv), admitted through the configured
// client group, or this process itself sending frames of its own.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"
#include "client/rob_client.h"
#include "host/configuration.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "rpc/connection.h"
#include "rpc/interface_table.h"
#include "rpc/proxy_manager.h"

namespace robbrennic_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr char kVictimBytes[] = "root's own, never to leave or change";
constexpr char kControllerBytes[] = "from the controller";

class LocalFilesTest : public RobbrennicTest {
 protected:
  void Configure(SimConfig* config) override {
    config->ftpRoot = (dir_.Path() / "controller").string();
    config->items.push_back(EnvironmentItem("HOME", "/hd0a"));
    fs::create_directories(Home());
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
    RobbrennicTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(sim_.FtpPort(), 0);
    env_.emplace_back("ROBBRENNIC_FTP_PORT", std::to_string(sim_.FtpPort()));
    AdmitNobodysGroup();
    MakeFiles();
    watch_ = StartRobbrennic({"watch", kReg1, "Value"}, "watch");
    ASSERT_TRUE(watch_.Says("watching")) << watch_.Out();
    // The other user reaches the socket by its name only, and may open it.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  }

  void TearDown() override {
    server_.Reset();
    rpc::CloseAllConnections("the test ends");
    if (watch_.pid > 0) {
      ::kill(watch_.pid, SIGINT);
      EXPECT_EQ(Finish(watch_).exit, 0);
    }
    RobbrennicTest::TearDown();
  }

  // The server admits the members of nobody's group besides root.
  void AdmitNobodysGroup() {
    const group* nobodys = ::getgrgid(kNobody);
    ASSERT_NE(nobodys, nullptr);
    const fs::path config = dir_.Path() / "config";
    fs::create_directories(config);
    std::ofstream(config / "robbrennic.xml")
        << "<Config><ClientGroup>" << nobodys->gr_name << "</ClientGroup></Config>";
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(config.string())),
              ERROR_SUCCESS);
  }

  // secret/ (root, 0700) holds the victim (0600); shared/ (root, 0755) a root file
  // anyone may read but only root write, and one only root may read; mine/ is
  // nobody's own directory.
  void MakeFiles() {
    fs::create_directories(Secret());
    ASSERT_EQ(::chmod(Secret().c_str(), 0700), 0);
    WriteFile(Victim(), kVictimBytes, 0600);
    fs::create_directories(Shared());
    WriteFile(Shared() / "readable", kVictimBytes, 0644);
    WriteFile(Shared() / "unreadable", kVictimBytes, 0600);
    fs::create_directories(Mine());
    ASSERT_EQ(::chown(Mine().c_str(), kNobody, kNobody), 0);
    WriteFile(Home() / "prog.mod", kControllerBytes, 0644);
  }

  static void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // A file or link that nobody made in its own directory.
  void PlantAsNobody(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
  }
  void LinkAsNobody(const fs::path& link, const fs::path& to) {
    fs::create_symlink(to, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  }

  fs::path Home() const { return dir_.Path() / "controller" / "hd0a"; }
  fs::path Secret() const { return dir_.Path() / "secret"; }
  fs::path Victim() const { return Secret() / "victim"; }
  fs::path Shared() const { return dir_.Path() / "shared"; }
  fs::path Mine() const { return dir_.Path() / "mine"; }

  // robbrennic run as nobody, with nobody's group only.
  Outcome AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& arg : ToolArgs(args)) argv.push_back(arg);
    return Spawn(argv);
  }

  // The files of a directory, by name.
  static std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  // The proxy manager of the controller's server object in this process: the id and
  // connection a raw frame names.
  rpc::ProxyManager* ServerObject() {
    if (!server_) {
      EXPECT_EQ(RobClientInitialize(), S_OK);
      ComPtr<IUnknown> scanner;
      ULONG scannerId = 0;
      const std::u16string address = Utf8ToWide(sim_.Address());
      EXPECT_EQ(RobCreateScanner(address, sim_.Port(), &scanner), S_OK);
      EXPECT_EQ(RobFindController(scanner.Get(), Utf8ToWide(sim_.SystemId()), kLongWaitMs, &scannerId), S_OK);
      EXPECT_EQ(RobGetServer(address, Utf8ToWide(sim_.SystemId()), scanner.Get(), scannerId, &server_), S_OK);
      if (!server_) return nullptr;
    }
    ComPtr<IUnknown> manager;
    void** out = reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf());
    EXPECT_EQ(server_->QueryInterface(rpc::IID_IRpcProxyManager, out), S_OK);
    return static_cast<rpc::ProxyManager*>(manager.Get());  // the server object holds it
  }

  // DownloadFile (slot 13) or UploadFile (14) as a raw frame: no RobInParams, the two
  // paths, and the descriptors given. The server's answer, or the transport's failure.
  HRESULT RawFileCall(std::uint16_t slot, const std::string& src, const std::string& dest,
                      const std::vector<int>& descriptors) {
    rpc::ProxyManager* object = ServerObject();
    if (object == nullptr) return E_POINTER;
    rpc::WireWriter frame = object->BeginCall(rpc::kIRobBrennicServer, slot);
    frame.U8(0);
    const CComBSTR from(Utf8ToWide(src)), to(Utf8ToWide(dest));
    frame.Bstr(from.Get());
    frame.Bstr(to.Get());
    std::vector<std::uint8_t> reply;
    const HRESULT sent = object->Conn().Call(frame, &reply, descriptors);
    if (FAILED(sent)) return sent;
    rpc::WireReader r(reply.data(), reply.size());
    const HRESULT hr = r.I32();
    return r.Ok() ? hr : E_UNEXPECTED;
  }

  // The server still answers, and moves a file of the one asking.
  void ExpectStillServing() {
    LONG running = 0;
    EXPECT_EQ(server_->IsServerRunning(&running), S_OK);
    PlantAsNobody(Mine() / "after.txt", "after");
    const Outcome o = AsNobody({"download", (Mine() / "after.txt").string(), "(HOME$)/after.txt"});
    EXPECT_EQ(o.exit, 0) << o.Passed();
    EXPECT_EQ(ReadAll(Home() / "after.txt"), "after");
  }

  Running watch_;
  ComPtr<IRobBrennicServer2> server_;
};

struct Download {
  const char* name;
  const char* local;  // under the test's directory
  int exit;
};

// Nothing nobody could not read itself reaches the controller's FTP area.
TEST_F(LocalFilesTest, ADownloadTakesOnlyWhatTheClientMayReadItself) {
  PlantAsNobody(Mine() / "own.txt", "nobody's own");
  const Download kDownloads[] = {
      {"a file of its own", "mine/own.txt", 0},
      {"a root file anyone may read", "shared/readable", 0},
      {"a root file only root may read", "shared/unreadable", 1},
      {"a file in a directory only root may enter", "secret/victim", 1},
  };
  for (const Download& d : kDownloads) {
    SCOPED_TRACE(d.name);
    const fs::path copy = Home() / fs::path(d.local).filename();
    const Outcome o = AsNobody({"download", (dir_.Path() / d.local).string(), "(HOME$)/" + copy.filename().string()});
    EXPECT_EQ(o.exit, d.exit) << o.Passed();
    if (d.exit == 0) {
      EXPECT_EQ(ReadAll(copy), ReadAll(dir_.Path() / d.local));
    } else {
      EXPECT_EQ(o.err.rfind("robbrennic: 0x80070005", 0), 0u) << o.Passed();
      EXPECT_FALSE(fs::exists(copy)) << "the controller received a file the client may not read";
    }
  }
}

struct Upload {
  const char* name;
  const char* remote;  // under (HOME$)/
  const char* local;   // under the test's directory
  int exit;
  const char* localAfter;  // what the local file holds afterwards (null: as before)
};

// Nothing nobody could not write changes: not through a directory it may not write,
// not through a link where the server once wrote its copy, not through a link as the
// target. A failed upload keeps the old target and leaves no temporary file.
TEST_F(LocalFilesTest, AnUploadChangesOnlyWhatTheClientMayWriteItself) {
  LinkAsNobody(Mine() / "report.part", Victim());
  LinkAsNobody(Mine() / "link", Victim());
  PlantAsNobody(Mine() / "keep", "kept");
  const Upload kUploads[] = {
      {"into its own directory", "prog.mod", "mine/new.mod", 0, kControllerBytes},
      {"over a root file in a directory it may not write", "prog.mod", "shared/readable", 1, nullptr},
      {"over a file in a directory only root may enter", "prog.mod", "secret/victim", 1, nullptr},
      {"where a link waits for the server's copy", "prog.mod", "mine/report", 0, kControllerBytes},
      {"over a link to a root file", "prog.mod", "mine/link", 0, kControllerBytes},
      {"of a controller file that does not exist", "nosuch.mod", "mine/keep", 1, "kept"},
  };
  for (const Upload& u : kUploads) {
    SCOPED_TRACE(u.name);
    const fs::path local = dir_.Path() / u.local;
    const bool existed = fs::exists(fs::symlink_status(local));
    const std::string before = fs::is_regular_file(fs::symlink_status(local)) ? ReadAll(local) : "";
    const Outcome o = AsNobody({"upload", std::string("(HOME$)/") + u.remote, local.string()});
    EXPECT_EQ(o.exit, u.exit) << o.Passed();
    if (u.localAfter != nullptr) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local)));
      EXPECT_EQ(ReadAll(local), u.localAfter);
    } else if (existed) {
      EXPECT_EQ(ReadAll(local), before);
    }
    EXPECT_EQ(ReadAll(Victim()), kVictimBytes) << "the root file behind the link changed";
    EXPECT_EQ(ReadAll(Shared() / "readable"), kVictimBytes);
  }
  EXPECT_TRUE(fs::is_symlink(Mine() / "report.part")) << "the planted link was touched";
  EXPECT_EQ(Names(Mine()), (std::set<std::string>{"new.mod", "report", "report.part", "link", "keep"}))
      << "a temporary file is left";
  EXPECT_EQ(Names(Secret()), std::set<std::string>{"victim"});
  EXPECT_EQ(Names(Shared()), (std::set<std::string>{"readable", "unreadable"}));
}

struct RawCall {
  const char* name;
  std::uint16_t slot;  // 13 DownloadFile, 14 UploadFile
  const char* passed;  // what travels with it: none, fifo, socket, read-only, write-only, path-only, directory
  HRESULT expected;
};

UniqueFd Passed(const std::string& kind, const fs::path& dir, UniqueFd* other) {
  if (kind == "fifo") {
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    return UniqueFd(::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  if (kind == "socket") {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    other->Reset(pair[1]);
    return UniqueFd(pair[0]);
  }
  if (kind == "directory") return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fs::path file = dir / "plain";
  std::ofstream(file) << "plain";
  if (kind == "read-only") return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (kind == "write-only") return UniqueFd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  return UniqueFd(::open(file.c_str(), O_PATH | O_CLOEXEC));  // path-only
}

// A client in another process that names its PC file by path alone, or passes
// anything but a regular file open for the transfer, is refused at once; nothing is
// read or written, nothing blocks, and the server serves on.
TEST_F(LocalFilesTest, ARawCallWithoutAFitDescriptorIsRefused) {
  const RawCall kCalls[] = {
      {"a download that names its file without passing it", 13, "none", E_ACCESSDENIED},
      {"an upload that names its target without passing it", 14, "none", E_ACCESSDENIED},
      {"a download from a FIFO", 13, "fifo", E_INVALIDARG},
      {"an upload into a socket", 14, "socket", E_INVALIDARG},
      {"a download from a directory", 13, "directory", E_INVALIDARG},
      {"a download from a file open only for writing", 13, "write-only", E_ACCESSDENIED},
      {"an upload into a file open only for reading", 14, "read-only", E_ACCESSDENIED},
      {"a download from a descriptor that only names its file", 13, "path-only", E_ACCESSDENIED},
  };
  int n = 0;
  for (const RawCall& c : kCalls) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.Path() / ("raw" + std::to_string(++n));
    fs::create_directories(dir);
    UniqueFd other;
    const std::string kind = c.passed;
    const UniqueFd passed = kind == "none" ? UniqueFd() : Passed(kind, dir, &other);
    std::vector<int> descriptors;
    if (passed) descriptors.push_back(passed.Get());
    ASSERT_EQ(descriptors.empty(), kind == "none");
    const bool download = c.slot == 13;
    const std::string remote = "(HOME$)/raw" + std::to_string(n);
    EXPECT_EQ(download ? RawFileCall(c.slot, Victim().string(), remote, descriptors)
                       : RawFileCall(c.slot, "(HOME$)/prog.mod", Victim().string(), descriptors),
              c.expected);
    ExpectStillServing();  // the refused call left nothing under way
    EXPECT_FALSE(fs::exists(Home() / ("raw" + std::to_string(n))));
    EXPECT_EQ(ReadAll(Victim()), kVictimBytes);
    if (kind == "read-only" || kind == "write-only") {
      EXPECT_EQ(ReadAll(dir / "plain"), "plain");
    }
  }
}

}  // namespace
}  // namespace robbrennic_test
