// The client library's search for a controller by system id, against a scripted
// scanner standing in for the server's: it answers at once what the scanner knows,
// waits for the scanner's reports otherwise, and ends with the transport's failure
// once the server has gone instead of waiting for reports that cannot come.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "client/rob_client.h"
#include "fakes/fake_orrin.h"

namespace {

constexpr DWORD kSearchMs = 30000;  // longer than any wait below: reaching it is the failure

TEST(FindControllerTest, AKnownControllerIsAnsweredAtOnce) {
  ComPtr<FakeOrrin> scanner = MakeComObject<FakeOrrin>();
  scanner->SetController(7, OrrinController{u"ROB-7", u"127.0.0.1", 5515});
  ULONG id = 0;
  EXPECT_EQ(RobFindController(scanner->Unknown(), u"rob-7", kSearchMs, &id), S_OK);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(scanner->Subscriptions().size(), 0u) << "the search left its sink subscribed";
}

TEST(FindControllerTest, AControllerFoundLaterIsAnsweredOnTheScannersReport) {
  ComPtr<FakeOrrin> scanner = MakeComObject<FakeOrrin>();
  auto search = std::async(std::launch::async, [&] {
    ULONG id = 0;
    const HRESULT hr = RobFindController(scanner->Unknown(), u"ROB-7", kSearchMs, &id);
    return std::make_pair(hr, id);
  });
  ASSERT_TRUE(scanner->Calls().WaitFor(OrrinOp::GetIdFromSystemID, 1));
  scanner->SetController(7, OrrinController{u"ROB-7", u"127.0.0.1", 5515});
  ASSERT_EQ(scanner->NotifyChange(7, 1, 1), S_OK);
  ASSERT_EQ(search.wait_for(std::chrono::milliseconds(kFakeWaitMs)), std::future_status::ready);
  EXPECT_EQ(search.get(), std::make_pair(S_OK, ULONG{7}));
}

// The scanner's server went while the search waited: its proxy fails every call from
// then on, and no report will come.
TEST(FindControllerTest, ASearchEndsWhenTheScannersServerGoes) {
  ComPtr<FakeOrrin> scanner = MakeComObject<FakeOrrin>();
  auto search = std::async(std::launch::async, [&] {
    ULONG id = 0;
    return RobFindController(scanner->Unknown(), u"ROB-7", kSearchMs, &id);
  });
  ASSERT_TRUE(scanner->Calls().WaitFor(OrrinOp::GetIdFromSystemID, 1));
  scanner->Calls().SetResult(OrrinOp::GetIdFromSystemID, RPC_E_DISCONNECTED);
  ASSERT_EQ(search.wait_for(std::chrono::milliseconds(kFakeWaitMs)), std::future_status::ready)
      << "the search waits for reports from a server that has gone";
  EXPECT_EQ(search.get(), RPC_E_DISCONNECTED);
}

}  // namespace
