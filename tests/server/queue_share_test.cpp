// A session's command queue is shared by every client of its controller: a client
// connection has at most its share of it queued, past which its requests are refused
// at once while the others' are still taken.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "common/status_codes.h"
#include "platform/call_context.h"
#include "server_test_support.h"

namespace server_test {
namespace {

// Calls made while it lives come from connection `connection` of another process.
class FromConnection {
 public:
  explicit FromConnection(std::uint64_t connection)
      : caller_{connection, getpid(), geteuid(), getegid(), {}}, context_(caller_, {}), scope_(&context_) {}

 private:
  CallerIdentity caller_;
  CallContext context_;
  ScopedCallContext scope_;
};

class QueueShareTest : public ServerTest {
 protected:
  HRESULT Send(IRobBrennicServer2* server, FakeCallback* callback) {
    RobInParams in = InParams(callback->Unknown());
    return server->SendCmd(&in, cmd_, nullptr, nullptr, nullptr);
  }

  CComBSTR cmd_{u"GetValue"};
};

TEST_F(QueueShareTest, AConnectionQueuesAtMostItsShareAndTheOthersAreStillTaken) {
  ComPtr<IRobBrennicServer2> server = Create();
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  auto flooder = MakeComObject<FakeCallback>();
  auto other = MakeComObject<FakeCallback>();
  const size_t share = CAsynchServerThread::kQueueSharePerClient;
  {
    FromConnection as(7);
    for (size_t i = 0; i < share; ++i) ASSERT_EQ(Send(server.Get(), flooder.Get()), S_OK) << i;
    EXPECT_EQ(Send(server.Get(), flooder.Get()), ROB_E_QUEUE_SHARE);
    EXPECT_EQ(flooder->RefCount(), 1u + share) << "a refused request keeps no reference";
    // A waiting call past the share is refused at once, whatever time-out it asks for.
    RobInParams forever = InParams(nullptr, RobCallType::Sync, INFINITE);
    BSTR user = nullptr, password = nullptr;
    EXPECT_EQ(server->GetFTPUserAndPassword(&forever, &user, &password), ROB_E_QUEUE_SHARE);
  }
  {
    FromConnection as(8);
    EXPECT_EQ(Send(server.Get(), other.Get()), S_OK);
  }
  EXPECT_EQ(Send(server.Get(), other.Get()), S_OK) << "a caller in this process";

  // Once the worker has taken some of its records, the connection may queue again.
  blocker.reset();
  ASSERT_TRUE(flooder->WaitCompletions(1));
  FromConnection as(7);
  EXPECT_EQ(Send(server.Get(), flooder.Get()), S_OK);
  ASSERT_TRUE(flooder->WaitCompletions(static_cast<int>(share) + 1));
  ASSERT_TRUE(other->WaitCompletions(2));
}

}  // namespace
}  // namespace server_test
