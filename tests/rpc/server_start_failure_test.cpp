// A server that a client starts and that ends before it listens (here: its socket's
// directory cannot be made, its parent is missing) is noticed when it ends, not at the
// end of the start wait, and the client's error text quotes what the server said,
// whether its output goes to a log or nowhere.
#include <chrono>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/timing.h"
#include "server_process_fixture.h"

namespace {

using ::testing::HasSubstr;

struct Output {
  const char* name;
  bool log;
};

void PrintTo(const Output& o, std::ostream* os) { *os << o.name; }

class ServerStartFailureTest : public rpc_test::ServerProcessTest, public ::testing::WithParamInterface<Output> {};

TEST_P(ServerStartFailureTest, IsNoticedAtOnceAndQuotesTheServer) {
  const std::string socket = (dir_.Path() / "missing" / "robbrennic" / "s.sock").string();
  ScopedEnv path("ROBBRENNIC_SOCKET", socket);
  ScopedEnv log("ROBBRENNIC_SERVER_LOG", GetParam().log ? (dir_.Path() / "server.log").string() : "");
  const auto start = std::chrono::steady_clock::now();
  HRESULT hr = S_OK;
  const auto conn = rpc::ServerConnection(CLSID_Orrin, &hr);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string text = rpc::ActivationErrorText();
  ASSERT_FALSE(conn);
  EXPECT_EQ(hr, rpc::kServerExecFailure);
  EXPECT_LT(took, std::chrono::milliseconds(Ms(timing::kServerStartWait) / 2))
      << "the client waited for a server that had ended";
  EXPECT_THAT(text, HasSubstr("couldn't listen on " + socket));
}

INSTANTIATE_TEST_SUITE_P(Outputs, ServerStartFailureTest,
                         ::testing::Values(Output{"ToItsLog", true}, Output{"Nowhere", false}),
                         [](const ::testing::TestParamInfo<Output>& run) { return std::string(run.param.name); });

}  // namespace
