// Commands on the simulator's items: GET and SET in both data classes, addressing by
// url, property and argument, and the failures of unknown items and words.
#include <gtest/gtest.h>

#include "requests/command_request.h"
#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// Each test starts the simulator with TestConfig and opens a SimClient with HELLO, so commands go
// over the link protocol directly, without CAshlink.
class SimCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  // Sends the command as the server would for the client's word, and its reply.
  Frame Command(const std::u16string& cmd, const std::string& url, const std::string& property,
                const std::string& data = {}) {
    // The service comes from MapCommandWord, the same mapping RadCommandRequest uses to choose
    // binary data, so the service and the data encoding agree.
    const std::optional<Frame> reply =
        client_.Request(MapCommandWord(cmd).service, RadCommandRequest(cmd, url, property, data));
    EXPECT_TRUE(reply);
    // value_or returns an empty Frame when no reply came, so the caller's checks fail instead of
    // throwing bad_optional_access.
    return reply.value_or(Frame{});
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

// Built with an explicit length of 6, so the zero bytes are part of the string; these are the
// bytes TestConfig gives /RAPID/blob.
const std::string kBlob("\x00\x01\xFF\x80\x41\x00", 6);

TEST_F(SimCommandTest, ReadGoesOutAsBinaryGetAndReturnsTheRawBytes) {
  // The word is in lower case here; the test expects it to be sent as a binary GET just like
  // "READ".
  const Frame reply = Command(u"read", "/127.0.0.1/RAPID/blob", "Data");
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(Text(reply.bytes), kBlob);
}

TEST_F(SimCommandTest, TextGetReturnsTheValueBytes) {
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.1/RAPID/reg1", "Value").bytes), "42");
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.1/RAPID/text", "Value").bytes), "Gr\xFC\xDF");
}

TEST_F(SimCommandTest, BinarySetKeepsEveryByte) {
  const std::string bytes("\x00\xFE\x00\x7F\x81", 5);
  const Frame reply = Command(u"WRITE", "/127.0.0.1/RAPID/blob", "Data", bytes);
  EXPECT_EQ(reply.status, S_OK);
  // A successful set is answered with the text "TRUE"; the value is then checked on both the
  // owner's side and over the link.
  EXPECT_EQ(Text(reply.bytes), "TRUE");
  EXPECT_EQ(sim_.Value({"/RAPID/blob", "Data", ""}), bytes);
  EXPECT_EQ(Text(Command(u"READ", "/127.0.0.1/RAPID/blob", "Data").bytes), bytes);
}

TEST_F(SimCommandTest, TextSetChangesTheValue) {
  const Frame reply = Command(u"set", "/127.0.0.1/RAPID/reg1", "Value", "Gr\xFC\xDF 7");
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(Text(reply.bytes), "TRUE");
  EXPECT_EQ(sim_.Value({"/RAPID/reg1", "Value", ""}), "Gr\xFC\xDF 7");
}

TEST_F(SimCommandTest, UrlAddressSegmentIsIgnoredAndNamesCompareIgnoringCase) {
  // Only the segments after the first address the item: neither "/ctrl-7" nor an address other
  // than the simulator's changes what is found.
  EXPECT_EQ(Text(Command(u"GET", "/ctrl-7/rapid/REG1", "value").bytes), "42");
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.9/RAPID/bare", "").bytes), "B");
}

TEST_F(SimCommandTest, ArgumentItemIsAddressedByTheGetsData) {
  // The HOME environment item is reached through url /DHROOT and property EnvironmentVar, with the
  // variable name sent as the GET's data, here in lower case.
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.1/DHROOT", "EnvironmentVar", "home").bytes), "/hd0a");
}

TEST_F(SimCommandTest, OwnerSetValueIsSeenByGet) {
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "43"), S_OK);
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.1/RAPID/reg1", "Value").bytes), "43");
  // The owner's SetValue keeps the same rules as the link: an unknown item gives kSimNotFound, and
  // text that isn't a count for the timer item gives E_INVALIDARG.
  EXPECT_EQ(sim_.SetValue({"/RAPID/none", "Value", ""}, "1"), kSimNotFound);
  EXPECT_EQ(sim_.SetValue({"/SYS/clock", "Tick", ""}, "abc"), E_INVALIDARG);  // timer items count
}

struct Refused {
  const char* name;
  std::u16string cmd;
  std::string url;
  std::string property;
  std::string data;
  HRESULT status;
};

// Reuses SimCommandTest's setup, so each refused case runs on a freshly opened connection.
class SimRefusedCommandTest : public SimCommandTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(SimRefusedCommandTest, IsAnsweredWithAFailureStatus) {
  const Refused& r = GetParam();
  const Frame reply = Command(r.cmd, r.url, r.property, r.data);
  EXPECT_EQ(reply.status, r.status);
  // The link stays up.
  EXPECT_EQ(Text(Command(u"GET", "/127.0.0.1/RAPID/reg1", "Value").bytes), "42");
}

// Each case's name field becomes the test name through the lambda. "write" in lower case is
// expected to give E_NOTIMPL, while "WRITE" works in BinarySetKeepsEveryByte.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimRefusedCommandTest,
    ::testing::Values(Refused{"GetOfUnknownItem", u"GET", "/127.0.0.1/RAPID/none", "Value", "", kSimNotFound},
                      Refused{"ReadOfUnknownProperty", u"READ", "/127.0.0.1/RAPID/reg1", "Size", "", kSimNotFound},
                      Refused{"SetOfUnknownItem", u"SET", "/127.0.0.1/RAPID/none", "Value", "1", kSimNotFound},
                      Refused{"GetOfUnknownVariable", u"GET", "/127.0.0.1/DHROOT", "EnvironmentVar", "TEMP",
                              kSimNotFound},
                      Refused{"UnknownWord", u"write", "/127.0.0.1/RAPID/reg1", "Value", "1", E_NOTIMPL},
                      Refused{"SetOfTimerItemWithText", u"SET", "/127.0.0.1/SYS/clock", "Tick", "soon",
                              E_INVALIDARG}),
    [](const ::testing::TestParamInfo<Refused>& p) { return p.param.name; });

}  // namespace
