// The PC file of DownloadFile and UploadFile for a caller in another process: the
// transport hands the server object the descriptors that came with the call in its
// call context (installed here as the transport does). The object queues the file
// the caller passed, open for the transfer's direction, and never the path: a caller
// that passed none, or passed anything but a regular file open for the transfer, is
// refused, and nothing is queued. A caller in this process (no call context) names
// its file by path.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/refusal_traces.h"
#include "fakes/scoped_env.h"
#include "platform/debug_output.h"
#include "platform/call_context.h"
#include "platform/unique_fd.h"
#include "server_test_support.h"

namespace server_test {
namespace {

// What the caller passed: nothing, or a descriptor of some kind.
enum class Passed { kNothing, kReadOnly, kWriteOnly, kReadWrite, kPathOnly, kDirectory, kFifo, kSocket };

struct FileCallCase {
  const char* name;
  bool download;  // else upload
  Passed passed;
  HRESULT expected;
};

const FileCallCase kCases[] = {
    {"download, nothing passed", true, Passed::kNothing, E_ACCESSDENIED},
    {"upload, nothing passed", false, Passed::kNothing, E_ACCESSDENIED},
    {"download from a file open for reading", true, Passed::kReadOnly, S_OK},
    {"download from a file open for both", true, Passed::kReadWrite, S_OK},
    {"download from a file open only for writing", true, Passed::kWriteOnly, E_ACCESSDENIED},
    {"upload into a file open for writing", false, Passed::kWriteOnly, S_OK},
    {"upload into a file open only for reading", false, Passed::kReadOnly, E_ACCESSDENIED},
    {"download from a descriptor that only names its file", true, Passed::kPathOnly, E_ACCESSDENIED},
    {"download from a directory", true, Passed::kDirectory, E_INVALIDARG},
    {"download from a FIFO", true, Passed::kFifo, E_INVALIDARG},
    {"upload into a socket", false, Passed::kSocket, E_INVALIDARG},
};

class ClientFileTest : public ServerTest {
 protected:
  // A descriptor of the kind asked for; *peer keeps a socket's other end.
  UniqueFd Open(Passed passed, UniqueFd* peer) {
    const std::string file = (dir_.Path() / "file").string();
    switch (passed) {
      case Passed::kNothing:
        return UniqueFd();
      case Passed::kReadOnly:
        return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      case Passed::kWriteOnly:
        return UniqueFd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
      case Passed::kReadWrite:
        return UniqueFd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
      case Passed::kPathOnly:
        return UniqueFd(::open(file.c_str(), O_PATH | O_CLOEXEC));
      case Passed::kDirectory:
        return UniqueFd(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      case Passed::kFifo:
        return UniqueFd(::open((dir_.Path() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      case Passed::kSocket: {
        int pair[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peer->Reset(pair[1]);
        return UniqueFd(pair[0]);
      }
    }
    return UniqueFd();
  }

  void SetUp() override {
    std::ofstream(dir_.Path() / "file") << "bytes";
    ASSERT_EQ(::mkfifo((dir_.Path() / "fifo").c_str(), 0600), 0);
  }

  ScopedTempDir dir_{"client_file_test"};
  CComBSTR pcPath_{u"/etc/shadow"};
  CComBSTR controllerPath_{u"(HOME$)/x.mod"};
};

TEST_F(ClientFileTest, ACallerInAnotherProcessPassesAFitDescriptorOrIsRefused) {
  ComPtr<IRobBrennicServer2> server = Create();
  CAsyncServer* session = Session(server.Get());
  WorkerBlocker blocker(server.Get());
  const CallerIdentity caller{7, ::getpid(), ::getuid(), ::getgid(), {}};
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());

  for (const FileCallCase& c : kCases) {
    SCOPED_TRACE(c.name);
    UniqueFd peer;
    UniqueFd passed = Open(c.passed, &peer);
    ASSERT_EQ(static_cast<bool>(passed), c.passed != Passed::kNothing);
    struct stat identity {};
    ::fstat(passed.Get(), &identity);
    std::vector<int> descriptors;
    if (passed) descriptors.push_back(passed.Release());
    HRESULT hr;
    {
      CallContext call(caller, descriptors);
      ScopedCallContext scope(&call);
      hr = c.download ? server->DownloadFile(&in, pcPath_, controllerPath_)
                      : server->UploadFile(&in, controllerPath_, pcPath_);
    }
    EXPECT_EQ(hr, c.expected);
    TakenMessage msg = TakeQueued(session);
    ASSERT_EQ(static_cast<bool>(msg), SUCCEEDED(c.expected)) << "queued";
    if (!msg) {
      EXPECT_EQ(callback->RefCount(), 1u) << "a refused call keeps no reference";
      continue;
    }
    // The caller's own file, still open once the call context is gone; the path
    // only as a text.
    ASSERT_TRUE(msg->localFile);
    struct stat queued {};
    ASSERT_EQ(::fstat(msg->localFile.Get(), &queued), 0);
    EXPECT_EQ(queued.st_ino, identity.st_ino);
    EXPECT_EQ(BstrText(c.download ? msg->text1 : msg->text2), u"/etc/shadow");
  }
}

// A client refused again and again fills no log: each operation's first refusal is
// traced for its connection, until the connection has gone.
TEST_F(ClientFileTest, ARefusalIsTracedOncePerOperationAndConnection) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  DebugCapture capture;
  const auto refusedDownload = [&](OwnerId connection) {
    const CallerIdentity caller{connection, ::getpid(), ::getuid(), ::getgid(), {}};  // the context refers to it
    CallContext call(caller, {});
    ScopedCallContext scope(&call);
    EXPECT_EQ(server->DownloadFile(&in, pcPath_, controllerPath_), E_ACCESSDENIED);
  };
  const auto traced = [&] {
    std::size_t n = 0;
    for (const std::string& piece : capture.Pieces()) n += piece.find("DownloadFile refused") != std::string::npos;
    return n;
  };
  constexpr OwnerId kHostile = 71, kOther = 72;
  for (int i = 0; i < 5; ++i) refusedDownload(kHostile);
  EXPECT_EQ(traced(), 1u);
  refusedDownload(kOther);
  EXPECT_EQ(traced(), 2u) << "another connection's first";
  ForgetRefusals(kHostile);
  refusedDownload(kHostile);
  EXPECT_EQ(traced(), 3u) << "a new connection with the old id would be traced again";
}

TEST_F(ClientFileTest, ACallerInThisProcessNamesItsFileByPath) {
  ComPtr<IRobBrennicServer2> server = Create();
  CAsyncServer* session = Session(server.Get());
  WorkerBlocker blocker(server.Get());
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "upload");
    ASSERT_EQ(download ? server->DownloadFile(&in, pcPath_, controllerPath_)
                       : server->UploadFile(&in, controllerPath_, pcPath_),
              S_OK);
    TakenMessage msg = TakeQueued(session);
    ASSERT_TRUE(msg);
    EXPECT_FALSE(msg->localFile);
    EXPECT_EQ(BstrText(download ? msg->text1 : msg->text2), u"/etc/shadow");
  }
}

}  // namespace
}  // namespace server_test
