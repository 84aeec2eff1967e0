// The file transfer component against a real FTP server: Debian's pyftpdlib, started
// by the suite on a free loopback port with a directory of its own, and killed at the
// end. Every operation must complete the client's callback exactly once.
#include "components/ftp_transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/com_object.h"
#include "fakes/fake_class_factory.h"
#include "fakes/fake_client.h"
#include "platform/codepage.h"

namespace {

namespace fs = std::filesystem;

// The same interpreter is used for the pyftpdlib import check and for the exec in the child
// process.
constexpr const char* kPython = "/usr/bin/python3";
// This is the only account the server is started with (-u and -P). ExpectFailure also searches
// every failure text for kPassword.
constexpr const char* kUser = "robot";
constexpr const char* kPassword = "s3cret-pw";
// Start polls for the child to accept connections for this long before it reports failure.
constexpr auto kServerStartLimit = std::chrono::seconds(10);

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Creates the parent directories first, so a test can write a nested path such as
// "tree/sub/deeper/d.bin" in one call.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Makes one connect attempt to the loopback port; true means something is listening there. Start
// uses it to probe whether the server is ready.
bool Accepts(ULONG port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  close(fd);
  return ok;
}

// A listening socket on a free loopback port; `accepting` makes it take connections
// (and say nothing), else they wait in its backlog.
class SilentServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The accept
  // thread stores each connection and notifies, so WaitConnected returns once the component has
  // connected. Nothing is ever read from or written to those connections.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor has shut the listening socket down, and that failure
        // is what ends the thread.
        if (client < 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        clients_.push_back(client);
        cv_.notify_all();
      }
    });
  }
  // The shutdown must come before the join: it wakes the accept4 that is blocked in the thread.
  // Without it, join would wait forever.
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int client : clients_) close(client);
  }
  ULONG Port() const { return port_; }
  // Waits at most kFakeWaitMs for the first connection. The predicate also covers a connection
  // that arrived before the wait began.
  bool WaitConnected() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kFakeWaitMs), [&] { return !clients_.empty(); });
  }

 private:
  int fd_ = -1;
  ULONG port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> clients_;
  std::thread thread_;
};

// Binds to port 0 so the kernel picks a free loopback port, reads the number back, and closes the
// socket so the server child can bind that port itself.
ULONG FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  close(fd);
  return ntohs(at.sin_port);
}

// The pyftpdlib server of the suite.
class FtpServer {
 public:
  // Runs the interpreter through the shell with all output discarded. Exit status 0 means the
  // import succeeded.
  static bool Available() {
    const std::string check = std::string(kPython) + " -c 'import pyftpdlib' >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
  }

  // Starts the server on a free port and waits until it accepts connections.
  bool Start() {
    // mkdtemp replaces the X's in place, so the buffer must be writable. Root is the directory the
    // server serves; Pc holds the local-side files of each copy.
    char dir[] = "/tmp/ferrow-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    base_ = dir;
    fs::create_directories(Root());
    fs::create_directories(Pc());
    port_ = FreePort();
    // The child never returns from Exec. The parent polls until the port accepts, the child exits
    // (a failed exec or a server error, both visible in Log), or the limit passes.
    pid_ = fork();
    if (pid_ == 0) Exec();
    const auto limit = std::chrono::steady_clock::now() + kServerStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (Accepts(port_)) return true;
      // WNOHANG reaps an exited child without blocking. pid_ is cleared so that Stop does not
      // signal a process id that has already been reaped.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an outside process: poll, bounded
    }
    return false;
  }

  // Terminates and reaps the server, then deletes the whole temporary tree, the log included. It
  // also works after a failed Start, since pid_ is -1 then.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!base_.empty()) fs::remove_all(base_);
  }

  fs::path Root() const { return base_ / "root"; }
  fs::path Pc() const { return base_ / "pc"; }
  ULONG Port() const { return port_; }
  fs::path Log() const { return base_ / "server.log"; }

 private:
  // Runs only in the forked child. Stdout truncates the log and stderr appends to it, so both end
  // up in one file. -w gives the user write permission, which uploads, deletes and renames need.
  // If execl returns, _exit(127) ends the child without running the parent's exit handlers.
  [[noreturn]] void Exec() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the tests
    const std::string port = std::to_string(port_);
    const std::string root = Root().string();
    const std::string log = Log().string();
    std::freopen("/dev/null", "r", stdin);
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    execl(kPython, kPython, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", port.c_str(), "-d", root.c_str(), "-u", kUser,
          "-P", kPassword, "-w", static_cast<char*>(nullptr));
    _exit(127);
  }

  fs::path base_;
  ULONG port_ = 0;
  pid_t pid_ = -1;
};

// B converts UTF-8 test text into a BSTR for the component's string parameters; U8 converts texts
// back for matching completions.
CComBSTR B(const std::string& text) { return CComBSTR(Utf8ToWide(text)); }
std::string U8(const std::u16string& text) { return WideToUtf8(text); }

class FtpTransferTest : public ::testing::Test {
 protected:
  // Runs once per suite, so a single server serves every test, each in a directory of its own. The
  // port goes into ROBBRENNIC_FTP_PORT before any component is created.
  static void SetUpTestSuite() {
    available_ = FtpServer::Available();
    if (!available_) return;
    server_ = new FtpServer();
    started_ = server_->Start();
    setenv("ROBBRENNIC_FTP_PORT", std::to_string(server_->Port()).c_str(), 1);
  }
  // Stops the server even when Start failed, so the temporary tree is removed either way.
  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
    unsetenv("ROBBRENNIC_FTP_PORT");
  }

  void SetUp() override {
    if (!available_)
      GTEST_SKIP() << kPython << " has no pyftpdlib: install python3-pyftpdlib (scripts/install-deps.sh)";
    ASSERT_TRUE(started_) << "the FTP server did not start; its log: " << ReadFile(server_->Log());
    // A directory of this test's own on both sides.
    dir_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(Remote(""));
    fs::create_directories(Local(""));
    ferrow_ = CFtpTransfer::Create();
    ASSERT_TRUE(ferrow_);
    ASSERT_EQ(ferrow_->Init(0), S_OK);
    ASSERT_EQ(ferrow_->SetHostAndUser(0, B("127.0.0.1"), B(kUser), B(kPassword)), S_OK);
  }

  // Server-side file of a controller path relative to this test's directory.
  fs::path Remote(const std::string& rel) const { return server_->Root() / dir_ / rel; }
  // The local-side path of rel under this test's own directory.
  fs::path Local(const std::string& rel) const { return server_->Pc() / dir_ / rel; }
  // The controller path of rel, as a client writes it.
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Runs one operation and returns its completion, checking that it was queued, and
  // completed once: a NoOperation queued behind it has completed too, so a second
  // completion would have come already.
  CompletionRecord Run(const std::function<HRESULT(CFtpTransfer*, RobInParams*)>& call,
                       const ComPtr<FakeCallback>& cb = MakeComObject<FakeCallback>()) {
    // The parameters carry cb as the callback, the Async call type, and 0x4242 as the user value
    // that ExpectOk checks comes back unchanged in the completion.
    RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0x4242, 2747, 0};
    EXPECT_EQ(call(ferrow_.Get(), &in), S_OK);
    EXPECT_TRUE(cb->WaitCompletions(1));
    auto after = MakeComObject<FakeCallback>();
    RobInParams next{nullptr, after.Get(), RobCallType::Async, 0, 0, 0, 0};
    EXPECT_EQ(ferrow_->NoOperation(&next), S_OK);
    EXPECT_TRUE(after->WaitCompletions(1));
    EXPECT_EQ(cb->Calls().Count(CallbackOp::Complete), 1);
    const std::vector<CompletionRecord> done = cb->Completions();
    // If nothing completed, this returns an empty record, so the EXPECTs above report the failure
    // instead of the indexing going out of range.
    return done.empty() ? CompletionRecord{} : done.front();
  }

  // A success carries a VT_BSTR text, "True" by default. Queries such as FileExists and
  // GetFileSize return their answers in this same text.
  static void ExpectOk(const CompletionRecord& done, const std::u16string& text = u"True") {
    EXPECT_EQ(done.status, S_OK) << U8(done.data.text);
    EXPECT_EQ(done.data.vt, VT_BSTR);
    EXPECT_EQ(done.data.text, text);
    EXPECT_EQ(done.userDef, 0x4242u);
  }
  // A failure is E_FAIL with a text that contains the given words, and the account password must
  // never appear in that text.
  static void ExpectFailure(const CompletionRecord& done, const std::string& mentions) {
    EXPECT_EQ(done.status, E_FAIL);
    EXPECT_NE(U8(done.data.text).find(mentions), std::string::npos) << U8(done.data.text);
    EXPECT_EQ(U8(done.data.text).find(kPassword), std::string::npos) << "the password never shows";
  }

  // These are static so that SetUpTestSuite's results reach every test's SetUp. server_ is owned
  // here and deleted in TearDownTestSuite.
  static inline bool available_ = false;
  static inline bool started_ = false;
  static inline FtpServer* server_ = nullptr;
  std::string dir_;
  ComPtr<CFtpTransfer> ferrow_;
};

// Produces deterministic non-text bytes. i=0 gives NUL and i=1 gives 7919 % 251 = 138. Because 251
// is prime, the pattern runs through every value from 0 to 250, CR and LF included, so a copy that
// is not byte-exact fails the comparison.
std::string Binary(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  return bytes;
}

// The thread check shows that the completion arrives on the component's worker and not on the
// calling thread.
TEST_F(FtpTransferTest, PutFileUploadsThePcFileToTheController) {
  const std::string content = Binary(200 * 1024);
  WriteFile(Local("up.bin"), content);
  const CompletionRecord done = Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->PutFile(in, B(Local("up.bin").string()), B(Path("target.bin")));
  });
  ExpectOk(done);
  EXPECT_NE(done.thread, std::this_thread::get_id()) << "completed on the component's worker";
  EXPECT_EQ(ReadFile(Remote("target.bin")), content);
}

// The check for copy.bin.part confirms that no file with that suffix remains beside the
// destination after a successful download.
TEST_F(FtpTransferTest, GetFileDownloadsAndLeavesNoPartialFile) {
  const std::string content = Binary(64 * 1024 + 3);
  WriteFile(Remote("down.bin"), content);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->GetFile(in, B(Path("down.bin")), B(Local("copy.bin").string()));
  }));
  EXPECT_EQ(ReadFile(Local("copy.bin")), content);
  EXPECT_FALSE(fs::exists(Local("copy.bin.part")));
}

// Each copy tells the client how it goes, from its start on; an abort in the client's
// answer cuts it short and leaves no copy. Other operations tell nothing.
TEST_F(FtpTransferTest, TheClientHearsACopysProgressAndMayAbortIt) {
  // Both sides get the same content, so each of the three copies can be compared against one
  // string.
  const std::string content = Binary(256 * 1024);
  WriteFile(Local("pc.bin"), content);
  WriteFile(Remote("ctrl.bin"), content);
  using Call = std::function<HRESULT(CFtpTransfer*, RobInParams*)>;
  const std::vector<std::pair<Call, fs::path>> copies = {
      {[&](CFtpTransfer* f, RobInParams* in) { return f->PutFile(in, B(Local("pc.bin").string()), B(Path("put.bin"))); },
       Remote("put.bin")},
      {[&](CFtpTransfer* f, RobInParams* in) { return f->GetFile(in, B(Path("ctrl.bin")), B(Local("get.bin").string())); },
       Local("get.bin")},
      {[&](CFtpTransfer* f, RobInParams* in) {
         return f->GetFileEx(in, B(Path("ctrl.bin")), B(Local("getex.bin").string()));
       },
       Local("getex.bin")}};
  // Each copy runs twice. With answer 0 it must finish, its result is compared and then removed,
  // so the aborted run starts without that file. With answer 1 it must fail naming "aborted" and
  // leave neither the copy nor a .part file. Both runs expect at least one progress call.
  for (const auto& [call, copy] : copies) {
    for (const LONG answer : {0, 1}) {
      SCOPED_TRACE(copy.filename().string() + (answer != 0 ? " aborted" : ""));
      auto cb = MakeComObject<FakeCallback>();
      cb->SetAbortAnswer(answer);
      const CompletionRecord done = Run(call, cb);
      EXPECT_GE(cb->Calls().Count(CallbackOp::Progress), 1);
      if (answer == 0) {
        ExpectOk(done);
        EXPECT_EQ(ReadFile(copy), content);
        fs::remove(copy);
      } else {
        ExpectFailure(done, "aborted");
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(copy.string() + ".part"));
      }
    }
  }
  // On a non-copy operation the abort answer changes nothing: DeleteFile still succeeds and
  // reports no progress at all.
  auto cb = MakeComObject<FakeCallback>();
  cb->SetAbortAnswer(1);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->DeleteFile(in, B(Path("ctrl.bin"))); }, cb));
  EXPECT_EQ(cb->Calls().Count(CallbackOp::Progress), 0);
}

// A failed GetFile must leave an existing destination untouched. Its text names the operation and
// the remote path, and GetLastErrorText returns that same text afterwards.
TEST_F(FtpTransferTest, AFailedDownloadKeepsTheOldDestination) {
  WriteFile(Local("keep.txt"), "old content");
  const CompletionRecord done = Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->GetFile(in, B(Path("missing.txt")), B(Local("keep.txt").string()));
  });
  ExpectFailure(done, "GetFile " + Path("missing.txt"));
  EXPECT_EQ(ReadFile(Local("keep.txt")), "old content");
  EXPECT_FALSE(fs::exists(Local("keep.txt.part")));
  CComBSTR last;
  EXPECT_EQ(ferrow_->GetLastErrorText(&last), S_OK);
  EXPECT_EQ(std::u16string(last.View()), done.data.text);
}

// The remote name holds a space and %, #, ; and ?, which must reach the server unchanged. A
// leading slash makes the path start at the served root, so both forms land under the test's
// directory.
TEST_F(FtpTransferTest, PathsReachTheServerAsGivenAbsoluteOrWithOddCharacters) {
  WriteFile(Local("src.txt"), "odd");
  const std::string odd = "with space/a%b#c;d?e.txt";
  // The server-side subdirectory is created beforehand; the test does not rely on PutFile creating
  // it.
  fs::create_directories(Remote("with space"));
  ExpectOk(Run(
      [&](CFtpTransfer* f, RobInParams* in) { return f->PutFile(in, B(Local("src.txt").string()), B(Path(odd))); }));
  EXPECT_EQ(ReadFile(Remote(odd)), "odd");

  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->PutFile(in, B(Local("src.txt").string()), B("/" + Path("absolute.txt")));
  }));
  EXPECT_EQ(ReadFile(Remote("absolute.txt")), "odd");
}

// A second delete of the same file must fail, with the operation and the path in its text.
TEST_F(FtpTransferTest, DeleteFileRemovesItAndAMissingOneFails) {
  WriteFile(Remote("gone.txt"), "x");
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->DeleteFile(in, B(Path("gone.txt"))); }));
  EXPECT_FALSE(fs::exists(Remote("gone.txt")));
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->DeleteFile(in, B(Path("gone.txt"))); }),
                "DeleteFile " + Path("gone.txt"));
}

// Creating an existing directory fails. Removing a non-empty directory fails and keeps its file.
// Once the directory is empty, removal succeeds.
TEST_F(FtpTransferTest, DirectoriesAreMadeAndRemovedOnlyWhenEmpty) {
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->CreateDirectory(in, B(Path("made"))); }));
  EXPECT_TRUE(fs::is_directory(Remote("made")));
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->CreateDirectory(in, B(Path("made"))); }),
                "CreateDirectory");

  WriteFile(Remote("made/file.txt"), "x");
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->RemoveDirectory(in, B(Path("made"))); }),
                "RemoveDirectory " + Path("made"));
  EXPECT_TRUE(fs::exists(Remote("made/file.txt")));

  fs::remove(Remote("made/file.txt"));
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->RemoveDirectory(in, B(Path("made"))); }));
  EXPECT_FALSE(fs::exists(Remote("made")));
}

// The tree holds a name with a blank, three levels of nesting and an empty directory. tree-sibling
// shares the name prefix and must survive. Removing the tree a second time fails, because it no
// longer exists.
TEST_F(FtpTransferTest, RecursiveRemovalTakesTheWholeTree) {
  WriteFile(Remote("tree/a.txt"), "a");
  WriteFile(Remote("tree/sub/b c.txt"), "b");
  WriteFile(Remote("tree/sub/deeper/d.bin"), Binary(10));
  fs::create_directories(Remote("tree/empty"));
  WriteFile(Remote("tree-sibling/keep.txt"), "k");
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->RemoveDirectoryRecursive(in, B(Path("tree"))); }));
  EXPECT_FALSE(fs::exists(Remote("tree")));
  EXPECT_TRUE(fs::exists(Remote("tree-sibling/keep.txt")));

  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->RemoveDirectoryRecursive(in, B(Path("tree"))); }),
                "RemoveDirectoryRecursive " + Path("tree"));
}

// The server's listing is not trusted: a name with a CR in it would end the DELE and
// start another command. Nothing of that directory is removed.
TEST_F(FtpTransferTest, RecursiveRemovalRefusesAListedNameThatWouldEndTheCommand) {
  // The local filesystem accepts a CR inside a file name, so the server lists it as it is. The
  // failure must say "refused", and both keep.txt and the odd file must remain.
  const std::string evil = "tree/evil\rRMD x";
  WriteFile(Remote("tree/keep.txt"), "k");
  WriteFile(Remote(evil), "e");
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->RemoveDirectoryRecursive(in, B(Path("tree"))); }),
                "refused");
  EXPECT_TRUE(fs::exists(Remote("tree/keep.txt")));
  EXPECT_TRUE(fs::exists(Remote(evil)));
}

TEST_F(FtpTransferTest, NoOperationIsARoundTripToTheServer) {
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->NoOperation(in); }));
}

// The failed PutFile is inspected only after a NoOperation with the right password has completed
// on the same worker. By then any second completion of the failed call would already have arrived.
// The failed login must also leave no uploaded file.
TEST_F(FtpTransferTest, AWrongPasswordFailsWithATextAndNeverShowsThePassword) {
  ASSERT_EQ(ferrow_->SetHostAndUser(0, B("127.0.0.1"), B(kUser), B("wrong-pw")), S_OK);
  WriteFile(Local("x.txt"), "x");
  auto cb = MakeComObject<FakeCallback>();
  RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0x4242, 0, 0};
  ASSERT_EQ(ferrow_->PutFile(&in, B(Local("x.txt").string()), B(Path("x.txt"))), S_OK);
  ASSERT_TRUE(cb->WaitCompletions(1));
  // The server holds a failed login for seconds: the rest runs with the right password.
  ASSERT_EQ(ferrow_->SetHostAndUser(0, B("127.0.0.1"), B(kUser), B(kPassword)), S_OK);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* p) { return f->NoOperation(p); }));

  EXPECT_EQ(cb->Calls().Count(CallbackOp::Complete), 1);
  const CompletionRecord done = cb->Completions().at(0);
  ExpectFailure(done, "Login denied");
  EXPECT_NE(U8(done.data.text).find("PutFile"), std::string::npos);
  EXPECT_EQ(U8(done.data.text).find("wrong-pw"), std::string::npos);
  EXPECT_FALSE(fs::exists(Remote("x.txt")));
}

// ListDirectory puts ";" after each name and keeps the server's order, so both orders are
// accepted; the empty two.txt is listed too. GetFileSize answers in decimal text: "5" for "12345".
TEST_F(FtpTransferTest, QuestionsAboutFilesAreAnswered) {
  WriteFile(Remote("list/one.txt"), "12345");
  WriteFile(Remote("list/two.txt"), "");
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->FileExists(in, B(Path("list/one.txt"))); }), u"True");
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->FileExists(in, B(Path("list/no.txt"))); }), u"False");
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) { return f->GetFileSize(in, B(Path("list/one.txt"))); }), u"5");
  const CompletionRecord listing =
      Run([&](CFtpTransfer* f, RobInParams* in) { return f->ListDirectory(in, B(Path("list"))); });
  EXPECT_EQ(listing.status, S_OK);
  EXPECT_TRUE(listing.data.text == u"one.txt;two.txt;" || listing.data.text == u"two.txt;one.txt;")
      << U8(listing.data.text);

  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->RenameFile(in, B(Path("list/one.txt")), B(Path("list/three.txt")));
  }));
  EXPECT_EQ(ReadFile(Remote("list/three.txt")), "12345");
  EXPECT_FALSE(fs::exists(Remote("list/one.txt")));
}

// The first GetFileEx runs with the option off, and the local file gets the current time. With the
// option set to 1, the copy takes the server's modification time. A value of 2 and the unknown
// option 7 are both refused.
TEST_F(FtpTransferTest, TheExtendedTransferTakesTheServersTime) {
  WriteFile(Remote("stamped.txt"), "stamp");
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09
  // Sets the access and modification times of the server-side file, so the server reports that
  // modification time for it.
  ASSERT_EQ(utimensat(AT_FDCWD, Remote("stamped.txt").c_str(), past, 0), 0);
  // Compares whole seconds of the modification time only.
  const auto mtime = [](const fs::path& p) {
    struct stat info {};
    stat(p.c_str(), &info);
    return info.st_mtim.tv_sec;
  };

  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->GetFileEx(in, B(Path("stamped.txt")), B(Local("plain.txt").string()));
  }));
  EXPECT_NE(mtime(Local("plain.txt")), 1000000000) << "not switched on: a plain copy";

  ASSERT_EQ(ferrow_->SetOption(kFerrowOptionExtendedTransfer, 1), S_OK);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    return f->GetFileEx(in, B(Path("stamped.txt")), B(Local("extended.txt").string()));
  }));
  EXPECT_EQ(ReadFile(Local("extended.txt")), "stamp");
  EXPECT_EQ(mtime(Local("extended.txt")), 1000000000);

  EXPECT_EQ(ferrow_->SetOption(kFerrowOptionExtendedTransfer, 2), E_INVALIDARG);
  EXPECT_EQ(ferrow_->SetOption(7, 1), E_INVALIDARG);
}

// The copies with a descriptor read or write the file they are given, from its start
// whatever the descriptor's offset, the copy replacing all it held; they touch no
// path (the name only names the file), and the caller may close its descriptor once
// the call returned.
TEST_F(FtpTransferTest, TheDescriptorCopiesUseTheFileGivenAndNoPath) {
  const std::string content = Binary(100 * 1024 + 5);
  WriteFile(Local("up.bin"), content);
  WriteFile(Remote("down.bin"), content);
  WriteFile(Local("copy.bin"), std::string(300 * 1024, 'o'));  // more than the copy: cut
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Remote("down.bin").c_str(), past, 0), 0);
  ASSERT_EQ(ferrow_->SetOption(kFerrowOptionExtendedTransfer, 1), S_OK);
  // shown is passed only as the name used in texts. The final directory listing checks that
  // nothing was created under that name.
  const std::string shown = Local("shown.bin").string();

  // The descriptor is moved to offset 1000 and closed as soon as the call returns, yet the upload
  // must still hold the whole file from byte 0.
  int source = ::open(Local("up.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  ASSERT_EQ(::lseek(source, 1000, SEEK_SET), 1000);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
    const HRESULT hr = f->PutFileFromDescriptor(in, source, B(shown), B(Path("put.bin")));
    ::close(source);
    return hr;
  }));
  EXPECT_EQ(ReadFile(Remote("put.bin")), content);

  // GetFileToDescriptor's last argument chooses the extended copy for this call alone. The 300 KiB
  // target must be cut down to the 100 KiB content, and only the run with 1 gets the server's
  // time.
  for (const LONG extended : {0, 1}) {
    SCOPED_TRACE(extended);
    int target = ::open(Local("copy.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ExpectOk(Run([&](CFtpTransfer* f, RobInParams* in) {
      const HRESULT hr = f->GetFileToDescriptor(in, B(Path("down.bin")), target, B(shown), extended);
      ::close(target);
      return hr;
    }));
    EXPECT_EQ(ReadFile(Local("copy.bin")), content);
    struct stat info {};
    ASSERT_EQ(stat(Local("copy.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec == 1000000000, extended == 1) << "the extended copy takes the server's time";
  }
  // Only the two files the test itself made may remain in the local directory; a shown.bin or any
  // .part file would show a path was written.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Local(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy.bin", "up.bin"})) << "a path was written";
}

// What cannot be copied fails as a copy does, with the name it was given; a
// descriptor that is not open is refused at once.
TEST_F(FtpTransferTest, TheDescriptorCopiesRefuseWhatCannotBeCopied) {
  // Descriptors of -1 are refused at once with E_INVALIDARG, so cb never completes. The later
  // failures use Run's own callbacks, which is why cb ends with zero completions.
  const std::string shown = Local("shown.bin").string();
  auto cb = MakeComObject<FakeCallback>();
  RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0, 0, 0};
  EXPECT_EQ(ferrow_->PutFileFromDescriptor(&in, -1, B(shown), B(Path("x"))), E_INVALIDARG);
  EXPECT_EQ(ferrow_->GetFileToDescriptor(&in, B(Path("x")), -1, B(shown), 0), E_INVALIDARG);

  // Opening with O_RDWR and O_NONBLOCK does not wait for a peer on the FIFO. The upload must
  // reject it as not a regular file instead of reading from it.
  ASSERT_EQ(::mkfifo(Local("fifo").c_str(), 0600), 0);
  const int fifo = ::open(Local("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ExpectFailure(
      Run([&](CFtpTransfer* f, RobInParams* p) { return f->PutFileFromDescriptor(p, fifo, B(shown), B(Path("x"))); }),
      "PC file " + shown + " is not a regular file");
  // The failing download's text names the remote path, then "->", then the shown name.
  WriteFile(Local("keep.bin"), "kept");
  const int target = ::open(Local("keep.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* p) {
                  return f->GetFileToDescriptor(p, B(Path("missing.bin")), target, B(shown), 0);
                }),
                "GetFile " + Path("missing.bin") + " -> " + shown);
  ::close(fifo);
  ::close(target);
  EXPECT_EQ(cb->Calls().Count(CallbackOp::Complete), 0);
}

// Each refused call returns its error at once: null params give E_POINTER; a null or empty path,
// or a CR or LF inside a path, gives E_INVALIDARG; a callback object without the expected
// interface gives E_NOINTERFACE. A host that is empty or contains "/" or "@" is refused as well.
// The closing NoOperation drains the worker, so any late completion on cb would be counted.
TEST_F(FtpTransferTest, RefusedCallsQueueNothingAndCompleteNobody) {
  auto cb = MakeComObject<FakeCallback>();
  RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0, 0, 0};
  const CComBSTR local = B(Local("any.txt").string());
  EXPECT_EQ(ferrow_->PutFile(nullptr, local, B("x")), E_POINTER);
  EXPECT_EQ(ferrow_->PutFile(&in, local, nullptr), E_INVALIDARG);
  EXPECT_EQ(ferrow_->GetFile(&in, B(""), local), E_INVALIDARG);
  EXPECT_EQ(ferrow_->DeleteFile(&in, B("a.txt\r\nDELE b.txt")), E_INVALIDARG) << "no second FTP command";
  EXPECT_EQ(ferrow_->CreateDirectory(&in, B("dir\nRMD x")), E_INVALIDARG);
  EXPECT_EQ(ferrow_->RenameFile(&in, B("a"), B("")), E_INVALIDARG);
  auto notACallback = MakeComObject<FakeEventSink>();
  RobInParams wrong{nullptr, notACallback.Get(), RobCallType::Async, 0, 0, 0, 0};
  EXPECT_EQ(ferrow_->NoOperation(&wrong), E_NOINTERFACE);

  EXPECT_EQ(ferrow_->SetHostAndUser(0, B(""), B(kUser), B(kPassword)), E_INVALIDARG);
  EXPECT_EQ(ferrow_->SetHostAndUser(0, B("host/x"), B(kUser), B(kPassword)), E_INVALIDARG);
  EXPECT_EQ(ferrow_->SetHostAndUser(0, B("user@host"), B(kUser), B(kPassword)), E_INVALIDARG);

  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* p) { return f->NoOperation(p); }));
  EXPECT_EQ(cb->Calls().Count(CallbackOp::Complete), 0);
}

// With a null callback the delete is still queued. The NoOperation behind it waits until the
// delete has run.
TEST_F(FtpTransferTest, AnOperationWithoutCallbackStillRuns) {
  WriteFile(Remote("quiet.txt"), "q");
  RobInParams in{nullptr, nullptr, RobCallType::Async, 0, 0, 0, 0};
  ASSERT_EQ(ferrow_->DeleteFile(&in, B(Path("quiet.txt"))), S_OK);
  ExpectOk(Run([&](CFtpTransfer* f, RobInParams* p) { return f->NoOperation(p); }));
  EXPECT_FALSE(fs::exists(Remote("quiet.txt")));
}

// A component that never got SetHostAndUser still queues the call, then fails it with a text
// naming SetHostAndUser.
TEST_F(FtpTransferTest, WithoutAHostEveryOperationFailsWithAText) {
  ComPtr<CFtpTransfer> fresh = CFtpTransfer::Create();
  ferrow_ = fresh;
  ExpectFailure(Run([&](CFtpTransfer* f, RobInParams* in) { return f->NoOperation(in); }), "SetHostAndUser");
}

// A server that takes the connection and never greets: the transfer stays under way.
TEST_F(FtpTransferTest, AbortCutsTheTransferUnderWayShort) {
  // The silent server's port must be in the environment when Create runs; afterwards it is set
  // back for the tests that follow. Abort before any operation returns S_FALSE. Once the
  // connection is made, IsBusy reports 1 and Abort returns S_OK, which fails the NoOperation with
  // a text naming it.
  SilentServer silent;
  setenv("ROBBRENNIC_FTP_PORT", std::to_string(silent.Port()).c_str(), 1);
  ComPtr<CFtpTransfer> stuck = CFtpTransfer::Create();
  setenv("ROBBRENNIC_FTP_PORT", std::to_string(server_->Port()).c_str(), 1);
  ASSERT_EQ(stuck->SetHostAndUser(0, B("127.0.0.1"), B(kUser), B(kPassword)), S_OK);
  EXPECT_EQ(stuck->Abort(), S_FALSE) << "nothing under way";

  auto cb = MakeComObject<FakeCallback>();
  RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 7, 0, 0};
  ASSERT_EQ(stuck->NoOperation(&in), S_OK);
  ASSERT_TRUE(silent.WaitConnected());
  LONG busy = 0;
  EXPECT_EQ(stuck->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(stuck->Abort(), S_OK);
  ASSERT_TRUE(cb->WaitCompletions(1));
  EXPECT_EQ(cb->Completions().at(0).status, E_FAIL);
  EXPECT_NE(U8(cb->Completions().at(0).data.text).find("NoOperation"), std::string::npos);
}

// Four deletes queue behind a connection that never gets a greeting. Reset must end the worker and
// complete each delete exactly once, with its own user value: the first fails as the operation
// under way, the other three as cancelled. A RefCount of 1 shows the test holds the only remaining
// reference to each callback.
TEST_F(FtpTransferTest, ReleasingTheComponentCompletesEveryPendingOperationOnce) {
  SilentServer silent;
  setenv("ROBBRENNIC_FTP_PORT", std::to_string(silent.Port()).c_str(), 1);
  ComPtr<CFtpTransfer> stuck = CFtpTransfer::Create();
  setenv("ROBBRENNIC_FTP_PORT", std::to_string(server_->Port()).c_str(), 1);
  ASSERT_EQ(stuck->SetHostAndUser(0, B("127.0.0.1"), B(kUser), B(kPassword)), S_OK);

  std::vector<ComPtr<FakeCallback>> callbacks;
  for (int i = 0; i < 4; ++i) {
    callbacks.push_back(MakeComObject<FakeCallback>());
    RobInParams in{nullptr, callbacks.back().Get(), RobCallType::Async, 0, static_cast<ULONG>(i), 0, 0};
    ASSERT_EQ(stuck->DeleteFile(&in, B("f" + std::to_string(i))), S_OK);
  }
  ASSERT_TRUE(silent.WaitConnected());
  stuck.Reset();  // returns once the worker has ended

  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    ASSERT_EQ(callbacks[i]->Calls().Count(CallbackOp::Complete), 1) << i;
    const CompletionRecord done = callbacks[i]->Completions().at(0);
    EXPECT_EQ(done.status, E_FAIL);
    EXPECT_EQ(done.userDef, i);
    if (i > 0) {
      EXPECT_NE(U8(done.data.text).find("cancelled"), std::string::npos) << U8(done.data.text);
    }
    EXPECT_EQ(callbacks[i]->RefCount(), 1u) << "the component let go of the callback";
  }
}

// Detach hands the test's reference to raw, and the callback releases it inside Complete. The
// component may therefore lose what may be its last reference while its worker is still calling
// out, and the completion must still report S_OK.
TEST_F(FtpTransferTest, ACallbackMayLetGoOfTheComponentInsideComplete) {
  auto cb = MakeComObject<FakeCallback>();
  CFtpTransfer* raw = ferrow_.Detach();
  cb->SetDuringComplete([raw] { raw->Release(); });
  RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0, 0, 0};
  ASSERT_EQ(raw->NoOperation(&in), S_OK);
  ASSERT_TRUE(cb->WaitCompletions(1));
  EXPECT_EQ(cb->Completions().at(0).status, S_OK);
}

// An FTP server that records the USER and PASS lines of one login and refuses it.
class LoginRecorder {
 public:
  // Members are initialized in declaration order, so listen_ is bound and listening before thread_
  // starts Serve.
  LoginRecorder() : thread_([this] { Serve(); }) {}
  ~LoginRecorder() {
    if (thread_.joinable()) thread_.join();
  }
  ULONG Port() const { return listen_.Port(); }
  // The lines received, once the login is over.
  std::string Finish() {
    thread_.join();
    return lines_;
  }

  // Sends a greeting, then reads until two CRLF-terminated lines have arrived. It answers 331 to
  // the first so the client sends PASS, and 530 to the second so the login fails. Each line is
  // stored without its CRLF, followed by "\n". A read of 0 bytes or an error ends the loop early.
  void Serve() {
    const int fd = accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto say = [fd](const char* line) { return write(fd, line, std::strlen(line)) > 0; };
    say("220 ready\r\n");
    std::string got;
    char buffer[256];
    for (int replies = 0; replies < 2;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = got.find("\r\n")) != std::string::npos; got.erase(0, end + 2)) {
        lines_ += got.substr(0, end) + "\n";
        say(++replies == 1 ? "331 password\r\n" : "530 no\r\n");
      }
    }
    close(fd);
  }

 private:
  // Binds loopback port 0 with a backlog of 1 in its constructor, before the serving thread
  // starts.
  struct Listener {
    Listener() {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof at;
      bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
      listen(fd_, 1);
      getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
      port_ = ntohs(at.sin_port);
    }
    ~Listener() { close(fd_); }
    int fd() const { return fd_; }
    ULONG Port() const { return port_; }
    int fd_ = -1;
    ULONG port_ = 0;
  };
  Listener listen_;
  std::string lines_;
  std::thread thread_;
};

// The controller's text is Windows-1252: its user name and password go to the FTP
// server as those bytes, not as UTF-8.
TEST(FtpTransferLogin, TheCredentialsGoOutInTheControllersCodePage) {
  // The variable is removed right after Create, since only this component must use the recorder's
  // port. The inner block releases the component before Finish joins the serving thread.
  LoginRecorder server;
  {
    setenv("ROBBRENNIC_FTP_PORT", std::to_string(server.Port()).c_str(), 1);
    ComPtr<CFtpTransfer> ferrow = CFtpTransfer::Create();
    unsetenv("ROBBRENNIC_FTP_PORT");
    ASSERT_TRUE(ferrow);
    ASSERT_EQ(ferrow->SetHostAndUser(0, CComBSTR(u"127.0.0.1"), CComBSTR(u"r\u00F6bot"), CComBSTR(u"pw\u20AC")), S_OK);
    auto cb = MakeComObject<FakeCallback>();
    RobInParams in{nullptr, cb.Get(), RobCallType::Async, 0, 0, 0, 0};
    ASSERT_EQ(ferrow->NoOperation(&in), S_OK);
    ASSERT_TRUE(cb->WaitCompletions(1));
    EXPECT_EQ(cb->Completions()[0].status, E_FAIL);
  }
  // ö and € must arrive as the single Windows-1252 bytes 0xF6 and 0x80. The literal is split after
  // \xF6 so that "b" is not read as another hex digit.
  EXPECT_EQ(server.Finish(), "USER r\xF6" "bot\nPASS pw\x80\n");
}

// Registers the class object for the scope of the test so that CoCreateInstance finds
// CLSID_Ferrow. The instance must also answer IFerrow2 and IComponentTrace. A new component
// reports trace level 0 and not busy. A level set with a second argument of 0 stays, while one set
// with 1 falls back to 0 after the wait.
TEST(FtpTransferClass, CreatedThroughItsClassObjectWithEveryInterface) {
  ComPtr<IClassFactory> factory = CreateFtpTransferClassObject();
  ASSERT_TRUE(factory);
  ScopedClassObject registered(CLSID_Ferrow, factory.Get());
  ComPtr<IFerrow> ferrow;
  ASSERT_EQ(CoCreateInstance(CLSID_Ferrow, nullptr, CLSCTX_ALL, IID_IFerrow,
                             reinterpret_cast<void**>(ferrow.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IFerrow2> second;
  ComPtr<IComponentTrace> trace;
  EXPECT_EQ(ferrow.As(IID_IFerrow2, &second), S_OK);
  ASSERT_EQ(ferrow.As(IID_IComponentTrace, &trace), S_OK);

  // level and busy start at values the calls must overwrite, so a call that left them unset would
  // fail the checks.
  ULONG level = 9;
  EXPECT_EQ(trace->GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(trace->SetTraceLevel(kFerrowTraceOperations, 0), S_OK);
  EXPECT_EQ(trace->GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, kFerrowTraceOperations);
  EXPECT_EQ(trace->SetTraceLevel(kFerrowTraceOperations, 1), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the level's own 1 ms runs out
  EXPECT_EQ(trace->GetTraceLevel(&level), S_OK);
  EXPECT_EQ(level, 0u) << "a level set for a time falls back to 0";
  EXPECT_EQ(trace->DumpMessages(0, nullptr, nullptr), S_OK);

  LONG busy = 1;
  EXPECT_EQ(ferrow->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);
}

}  // namespace
