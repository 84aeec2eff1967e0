// Server objects a client connection makes: each new one (a controller nobody served
// yet) brings a session with its threads and controller link, so one connection may
// have made only MaxClientServerObjects that still exist. Past that
// its creates are refused before anything is made; getting an object that exists
// already costs nothing, and other connections and callers in this process are not
// held to the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status_codes.h"
#include "fakes/as_connection.h"
#include "fakes/scoped_settings.h"
#include "platform/debug_output.h"
#include "server_test_support.h"

namespace server_test {
namespace {

constexpr DWORD kBound = 3;
constexpr OwnerId kClient = 51;
constexpr OwnerId kOther = 52;

class ClientServerObjectsTest : public ServerTest {
 protected:
  // The system id of the nth made-up controller.
  static std::u16string SysId(size_t n) { return u"MADE-UP-" + std::u16string(1, static_cast<char16_t>(u'A' + n)); }

  // n server objects of new system ids (from first on), each of which must be made.
  std::vector<ComPtr<IRobBrennicServer2>> MakeAll(size_t first, size_t n) {
    std::vector<ComPtr<IRobBrennicServer2>> made;
    for (size_t i = first; i < first + n; ++i) {
      made.push_back(Create(SysId(i).c_str()));
      EXPECT_TRUE(made.back()) << i;
    }
    return made;
  }
  // Through the plain class-factory path: an object without a session.
  HRESULT CreatePlain(ComPtr<IRobBrennicServer2>* server) {
    ComPtr<IClassFactory> plain;
    EXPECT_EQ(factory_.As(IID_IClassFactory, &plain), S_OK);
    return plain->CreateInstance(nullptr, IID_IRobBrennicServer2,
                                 reinterpret_cast<void**>(server->ReleaseAndGetAddressOf()));
  }
  // A create of a new controller past the bound: refused, and nothing of it made.
  void ExpectRefused(const std::u16string& sysid) {
    const size_t links = links_->Made().size();
    HRESULT hr = S_OK;
    EXPECT_FALSE(Create(sysid.c_str(), kIp, &hr));
    EXPECT_EQ(hr, ROB_E_CLIENT_BOUND);
    EXPECT_EQ(links_->Made().size(), links) << "a session was made";
    EXPECT_EQ(Registered(sysid.c_str()), nullptr);
    ComPtr<IRobBrennicServer2> plain;
    EXPECT_EQ(CreatePlain(&plain), ROB_E_CLIENT_BOUND);
    EXPECT_FALSE(plain);
  }
  static ServerSettings Bounded() {
    ServerSettings settings;
    settings.maxClientServerObjects = kBound;
    return settings;
  }

  ScopedSettings settings_{Bounded()};
};

TEST_F(ClientServerObjectsTest, AConnectionPastItsBoundIsRefusedAndStillGetsObjectsThatExist) {
  ComPtr<IRobBrennicServer2> shared = Create(kSysId);  // made in process
  std::vector<ComPtr<IRobBrennicServer2>> mine, others;
  DebugCapture capture;
  {
    AsConnection as(kClient, 777);
    mine = MakeAll(0, kBound);
    ExpectRefused(SysId(kBound));
    ExpectRefused(SysId(kBound + 1));
    ComPtr<IRobBrennicServer2> existing = Create(kSysId);
    EXPECT_EQ(existing.Get(), shared.Get()) << "handed out: not counted";
  }
  EXPECT_TRUE(capture.Contains("rpc client connection 51 (process 777) may make at most 3 server objects "
                               "(MaxClientServerObjects); refused"))
      << capture.Text();
  const std::string text = capture.Text();
  EXPECT_EQ(text.find("may make at most"), text.rfind("may make at most")) << "traced once";
  {
    AsConnection as(kOther);
    others = MakeAll(kBound, 1);
  }
  // In process: never bounded.
  std::vector<ComPtr<IRobBrennicServer2>> plain(kBound + 1);
  for (auto& object : plain) EXPECT_EQ(CreatePlain(&object), S_OK);
}

TEST_F(ClientServerObjectsTest, AnObjectGoneFreesItsPlaceForItsMaker) {
  AsConnection as(kClient);
  std::vector<ComPtr<IRobBrennicServer2>> mine = MakeAll(0, kBound - 1);
  ComPtr<IRobBrennicServer2> plain;
  ASSERT_EQ(CreatePlain(&plain), S_OK);
  ExpectRefused(SysId(kBound));
  plain.Reset();  // its last reference: the object is destroyed
  ComPtr<IRobBrennicServer2> again = Create(SysId(kBound).c_str());
  EXPECT_TRUE(again);
  mine.pop_back();
  EXPECT_TRUE(Create(SysId(kBound + 1).c_str()));
}

}  // namespace
}  // namespace server_test
