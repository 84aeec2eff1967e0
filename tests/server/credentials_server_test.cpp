// The waiting calls of the server object against a controller that answers: the FTP
// credentials it told at link-up, the paths its environment variables make, and the
// limits that came with the credentials. The real wait object is registered; the
// fake link answers on its own thread, as a real one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "components/rob_wait_object.h"
#include "server_test_support.h"

namespace server_test {
namespace {

constexpr char16_t kCredentials[] = u"user: ftpuser pwd: Pw-7b1c9 max: 8000 opt: 1 lim: 4000";

// Whether the request's bytes hold this property.
bool Carries(const AshlinkSendCall& call, std::string_view property) {
  return std::search(call.buffer.begin(), call.buffer.end(), property.begin(), property.end()) != call.buffer.end();
}

class CredentialsServerTest : public ServerTest {
 protected:
  // The object in session with a controller that answers the session's questions.
  ComPtr<IRobBrennicServer2> ConnectedServer() {
    ComPtr<IRobBrennicServer2> server = Create();
    LinkOf(0)->SetResponder([](const AshlinkSendCall& call) -> std::optional<LinkAnswer> {
      if (Carries(call, "CeloxPwd")) return LinkAnswer{S_OK, kCredentials, 0};
      if (Carries(call, "EnvironmentVar")) return LinkAnswer{S_OK, u"/hd0a", 0};
      return std::nullopt;
    });
    ReachSession(server.Get());
    return server;
  }
  size_t EnvironmentQuestions() {
    const auto sends = LinkOf(0)->Sends();
    return static_cast<size_t>(std::count_if(sends.begin(), sends.end(),
                                             [](const AshlinkSendCall& c) { return Carries(c, "EnvironmentVar"); }));
  }

  // The answers come from another thread: the waits for them get time to spare.
  ScopedTimeScale generous_{2};
  ComPtr<IClassFactory> waitFactory_ = CreateRobWaitClassObject();
  Registration waitClass_{CLSID_RobWait, waitFactory_.Get()};
};

TEST_F(CredentialsServerTest, GetFTPUserAndPasswordGivesWhatTheControllerToldAtLinkUp) {
  ComPtr<IRobBrennicServer2> server = ConnectedServer();
  RobInParams in = InParams(nullptr, RobCallType::Sync, kFakeWaitMs);
  BSTR user = nullptr;
  BSTR password = nullptr;
  ASSERT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), S_OK);
  CComBSTR owned[] = {CComBSTR::Attach(user), CComBSTR::Attach(password)};
  EXPECT_EQ(owned[0].View(), u"ftpuser");
  EXPECT_EQ(owned[1].View(), u"Pw-7b1c9");

  // Ferrow got the configured defaults at construction, then the controller's.
  const auto calls = FerrowOf(0)->CallsOf(FerrowOp::SetHostAndUser);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].texts, (std::vector<std::u16string>{kIp, u"ftpuser", u"Pw-7b1c9"}));
}

TEST_F(CredentialsServerTest, AnAsynchronousRequestIsAnsweredThroughTheCallback) {
  ComPtr<IRobBrennicServer2> server = ConnectedServer();
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  BSTR user = reinterpret_cast<BSTR>(0x1);
  BSTR password = reinterpret_cast<BSTR>(0x1);
  ASSERT_EQ(server->GetFTPUserAndPassword(&in, &user, &password), S_OK);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  ASSERT_TRUE(callback->WaitCompletions(1));
  const CompletionRecord c = callback->Completions()[0];
  EXPECT_EQ(c.status, S_OK);
  EXPECT_EQ(c.data.text, u"-user ftpuser -pwd Pw-7b1c9");
  EXPECT_EQ(c.userDef, kUserDef);
}

TEST_F(CredentialsServerTest, TransformEnvironmentVarInFilePathAsksTheControllerOnce) {
  ComPtr<IRobBrennicServer2> server = ConnectedServer();
  CComBSTR path(u"(HOME$)/prog/a.mod");
  RobInParams in = InParams(nullptr, RobCallType::Sync, kFakeWaitMs);
  for (int i = 0; i < 2; ++i) {
    BSTR out = nullptr;
    ASSERT_EQ(server->TransformEnvironmentVarInFilePath(&in, path, &out), S_OK);
    CComBSTR transformed = CComBSTR::Attach(out);
    EXPECT_EQ(transformed.View(), u"/hd0a/prog/a.mod");
  }
  EXPECT_EQ(EnvironmentQuestions(), 1u);
}

TEST_F(CredentialsServerTest, MiscDataGivesThePathTheCredentialsAndTheAddress) {
  ComPtr<IRobBrennicServer2> server = ConnectedServer();
  RobInParams in = InParams(nullptr, RobCallType::Sync, kFakeWaitMs);
  const MiscDataAnswer answer = MiscData(server.Get(), &in, u"(HOME$)/prog/a.mod");
  ASSERT_EQ(answer.hr, S_OK);
  EXPECT_EQ(answer.connected, 1);
  EXPECT_EQ(answer.transformed.View(), u"/hd0a/prog/a.mod");
  EXPECT_EQ(answer.user.View(), u"ftpuser");
  EXPECT_EQ(answer.password.View(), u"Pw-7b1c9");
  EXPECT_EQ(answer.ip.View(), kIp);
}

TEST_F(CredentialsServerTest, GetPropertyGivesTheLimitsThatCameWithTheCredentials) {
  ComPtr<IRobBrennicServer2> server = ConnectedServer();
  struct Case {
    ULONG prop;
    const char16_t* value;
  };
  for (const Case& c : {Case{kPropertyMaxMessageSize, u"8000"}, Case{kPropertySecondLimit, u"4000"}}) {
    BSTR out = nullptr;
    ASSERT_EQ(server->GetProperty(nullptr, c.prop, &out), S_OK);
    CComBSTR value = CComBSTR::Attach(out);
    EXPECT_EQ(value.View(), c.value);
  }
  EXPECT_EQ(Session(server.Get())->ControllerOptions(), 1u);
}

}  // namespace
}  // namespace server_test
