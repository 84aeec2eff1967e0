// Scanners a client connection makes through the class object: each has a thread of
// its own, so one connection may hold only MaxClientScanners of them at once. Past that its creates are refused before anything is made, the refusal is
// traced once, and other connections and callers in this process are not held to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status_codes.h"
#include "components/network_scanner.h"
#include "fakes/as_connection.h"
#include "fakes/scoped_settings.h"
#include "platform/debug_output.h"

namespace {

constexpr DWORD kBound = 3;
constexpr OwnerId kClient = 41;
constexpr OwnerId kOther = 42;

class ClientScannersTest : public ::testing::Test {
 protected:
  // A scanner from the class object, as CoCreateInstance makes one; hr its result.
  ComPtr<IOrrin> Make(HRESULT* hr) {
    ComPtr<IOrrin> scanner;
    *hr = factory_->CreateInstance(nullptr, IID_IOrrin, reinterpret_cast<void**>(scanner.ReleaseAndGetAddressOf()));
    return scanner;
  }
  // n scanners, each of which must be made.
  std::vector<ComPtr<IOrrin>> MakeAll(size_t n) {
    std::vector<ComPtr<IOrrin>> made;
    for (size_t i = 0; i < n; ++i) {
      HRESULT hr = E_FAIL;
      made.push_back(Make(&hr));
      EXPECT_EQ(hr, S_OK) << "scanner " << i;
    }
    return made;
  }
  // The refusal a create past the bound gets: nothing handed out.
  void ExpectRefused() {
    HRESULT hr = S_OK;
    EXPECT_FALSE(Make(&hr));
    EXPECT_EQ(hr, ROB_E_CLIENT_BOUND);
  }
  static size_t RefusalLines(const DebugCapture& capture) {
    const std::string text = capture.Text();
    size_t lines = 0;
    for (size_t at = text.find("may make at most"); at != std::string::npos; at = text.find("may make at most", at + 1))
      ++lines;
    return lines;
  }

  static ServerSettings Bounded() {
    ServerSettings settings;
    settings.maxClientScanners = kBound;
    return settings;
  }

  ScopedSettings settings_{Bounded()};
  ComPtr<IClassFactory> factory_ = CreateNetworkScannerClassObject();
};

TEST_F(ClientScannersTest, AConnectionPastItsBoundIsRefusedAndOthersAreNot) {
  std::vector<ComPtr<IOrrin>> mine, others;
  {
    AsConnection as(kClient);
    mine = MakeAll(kBound);
    ExpectRefused();
    ExpectRefused();
  }
  {
    AsConnection as(kOther);
    others = MakeAll(kBound);
  }
  std::vector<ComPtr<IOrrin>> inProcess = MakeAll(2 * kBound);
}

TEST_F(ClientScannersTest, AScannerGoneFreesItsPlaceForItsMaker) {
  AsConnection as(kClient);
  std::vector<ComPtr<IOrrin>> mine = MakeAll(kBound);
  ExpectRefused();
  mine.pop_back();  // its last reference: the scanner is destroyed
  HRESULT hr = E_FAIL;
  ComPtr<IOrrin> again = Make(&hr);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(again);
  ExpectRefused();
}

// One line for a connection that keeps trying; one more once it got below its bound
// and reached it anew. A bound lowered meanwhile holds for the next create.
TEST_F(ClientScannersTest, ARefusalIsTracedOnceUntilTheConnectionDropsBelowItsBound) {
  AsConnection as(kClient, 4321);
  std::vector<ComPtr<IOrrin>> mine = MakeAll(kBound);
  DebugCapture capture;
  for (int i = 0; i < 3; ++i) ExpectRefused();
  EXPECT_EQ(RefusalLines(capture), 1u) << capture.Text();
  EXPECT_TRUE(capture.Contains("rpc client connection 41 (process 4321) may make at most 3 scanners "
                               "(MaxClientScanners); refused"))
      << capture.Text();
  mine.pop_back();
  mine.push_back(MakeAll(1).front());
  ExpectRefused();
  EXPECT_EQ(RefusalLines(capture), 2u) << capture.Text();

  ServerSettings lower = Bounded();
  lower.maxClientScanners = 1;
  ScopedSettings lowered(lower);
  mine.pop_back();
  ExpectRefused();
  EXPECT_TRUE(capture.Contains("may make at most 1 scanners")) << capture.Text();
}

}  // namespace
