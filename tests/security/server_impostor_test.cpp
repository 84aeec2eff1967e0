// A process of another user that answers on the server's socket in its place: a
// client checks who answers before it sends anything, and refuses anyone but root,
// the configured service user and its own user, saying whom it found.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/registry_scripts.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "rpc/server_process_fixture.h"
#include "stranger_process.h"

namespace {

using ::testing::HasSubstr;
using security_test::kStranger;
using security_test::kStrangerName;

// What the impostor saw; its exit status.
enum ImpostorSaw { kNothingSent = 0, kSetupFailed = 2, kBytesSent = 3, kNobodyCame = 4 };

// A listener on path that runs as the stranger (the kernel records the listening
// process's credentials at listen(), which is what a client reads of its peer). It
// takes one connection and ends when the client closes it, or at once when the
// client sent anything.
class Impostor {
 public:
  explicit Impostor(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    path.copy(address.sun_path, path.size());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls past fork; the raw system calls change this
      // thread's credentials without the library's all-threads machinery.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(kSetupFailed);
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kStranger) != 0 ||
          ::syscall(SYS_setuid, kStranger) != 0 || ::listen(fd, 1) != 0)
        ::_exit(kSetupFailed);
      const char up = 'u';
      if (::write(ready[1], &up, 1) != 1) ::_exit(kSetupFailed);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, rpc_test::kLongWaitMs) != 1) ::_exit(kNobodyCame);
      const int conn = ::accept(fd, nullptr, nullptr);
      pollfd c{conn, POLLIN, 0};
      char byte;
      if (conn < 0 || ::poll(&c, 1, rpc_test::kLongWaitMs) != 1) ::_exit(kNobodyCame);
      ::_exit(::read(conn, &byte, 1) > 0 ? kBytesSent : kNothingSent);
    }
    ::close(ready[1]);
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    listening_ = pid_ > 0 && ::poll(&p, 1, rpc_test::kLongWaitMs) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  bool Listening() const { return listening_; }
  // What it saw, once it ended (bounded by its own waits).
  int Saw() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return kSetupFailed;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed;
  }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

class ServerImpostorTest : public rpc_test::ServerProcessTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    ServerProcessTest::SetUp();
  }
  std::string Socket() const { return (dir_.Path() / "s.sock").string(); }
};

TEST_F(ServerImpostorTest, AServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  Impostor impostor(Socket());
  ASSERT_TRUE(impostor.Listening());
  ComPtr<IClassFactory> factory;
  const HRESULT hr = CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  const std::string text = rpc::ActivationErrorText();
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_THAT(text, HasSubstr(std::to_string(kStranger)));
  EXPECT_EQ(impostor.Saw(), kNothingSent);
}

TEST_F(ServerImpostorTest, TheConfiguredServiceUserIsTrusted) {
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str(), u"ServiceUser", Utf8ToWide(kStrangerName)),
            ERROR_SUCCESS);
  Impostor impostor(Socket());
  ASSERT_TRUE(impostor.Listening());
  HRESULT hr = S_OK;
  const auto conn = rpc::ServerConnection(CLSID_Orrin, &hr);
  ASSERT_TRUE(conn) << std::hex << hr << " " << rpc::ActivationErrorText();
  EXPECT_EQ(conn->Peer().uid, kStranger);
  conn->Close("the test ends");
  EXPECT_EQ(impostor.Saw(), kNothingSent);
}

}  // namespace
