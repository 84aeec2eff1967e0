// The session's own request builders and reply readers (requests/) against the
// simulator: what the server sends is understood, and what the simulator answers is
// read the way the server reads it.
#include <gtest/gtest.h>

#include <array>

#include "platform/codepage.h"
#include "requests/credentials_request.h"
#include "requests/environment_request.h"
#include "requests/multi_subscription_reply.h"
#include "requests/subscription_request.h"
#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// Each test starts its own simulator with TestConfig and connects one client to it. An ASSERT
// failing inside SetUp ends the test before any request is sent.
class SimServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a failed start the simulator's error text is printed with the failure.
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  // Works on a copy, so the host-order buffer the builder wrote is left as it was. The conversion
  // runs in place on the copy. If it fails, the failure is recorded but the buffer is still
  // returned, so the request is sent anyway.
  static std::vector<BYTE> Network(const BYTE* host, size_t size) {
    std::vector<BYTE> buffer(host, host + size);
    EXPECT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
    return buffer;
  }
  // A missing reply records a failure and gives back a default Frame. Later checks then fail on
  // its fields instead of dereferencing an empty optional.
  Frame Send(ULONG service, const std::vector<BYTE>& buffer) {
    const std::optional<Frame> reply = client_.Request(service, buffer);
    EXPECT_TRUE(reply);
    return reply.value_or(Frame{});
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

// One batch entry: the item's url, its property, and the containData mode handed to
// MultiSubscriptionBatch::Add.
struct Object {
  CComBSTR url;
  CComBSTR property;
  RobContainData containData;
};

TEST_F(SimServerRequestsTest, SingleSubscriptionAndUnsubscribeAllAreUnderstood) {
  const CComBSTR url(u"/127.0.0.1/IO/pulse");
  const CComBSTR property(u"State");
  BYTE buffer[kSingleSubscriptionBufferSize];
  // The builder returns the number of bytes it used; 0 means it could not build the request, and
  // the ASSERT stops there.
  const USHORT length =
      BuildSingleSubscriptionRequest(buffer, {500, url, property, nullptr, RobContainData::BinaryData}, 3);
  ASSERT_NE(length, 0);
  // The single request is built in host order, so it goes through Network before it is sent.
  const Frame reply = Send(kLinkServiceTextCommand, Network(buffer, length));
  EXPECT_EQ(reply.status, kSimSubscribedNoData);
  // rfind at position 0 is a prefix test: the text starts with the word and flags 0, and the event
  // id after it is not fixed.
  EXPECT_EQ(Text(reply.bytes).rfind("SUBSCRIBED 0 ", 0), 0u) << Text(reply.bytes);

  const CComBSTR all(kUnsubscribeAllUrl);
  const UnsubscribeRequest unsubscribe(all, kUnsubscribeAllEventId);
  // The buffer is sized from Size() before Write fills it from offset 0, so the request fills it
  // exactly.
  std::vector<BYTE> host(unsubscribe.Size());
  unsubscribe.Write(host.data(), 0);
  EXPECT_EQ(Send(kLinkServiceTextCommand, Network(host.data(), host.size())).status, S_OK);
  // This change would produce an event if the subscription were still held.
  ASSERT_EQ(sim_.SetValue({"/IO/pulse", "State", ""}, "ON"), S_OK);
  // The reply is not checked; the round trip only makes sure any event sent before it has already
  // arrived when Kept counts.
  ASSERT_TRUE(client_.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")));
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimServerRequestsTest, MultiSubscriptionAnswerIsReadAsTheServerReadsIt) {
  // Four kinds of item: one found, one unknown, one sharing event id 40 with another item, and one
  // no-data item.
  const Object objects[] = {{CComBSTR(u"/127.0.0.1/RAPID/reg1"), CComBSTR(u"Value"), RobContainData::Data},
                            {CComBSTR(u"/127.0.0.1/RAPID/none"), CComBSTR(u"Value"), RobContainData::Data},
                            {CComBSTR(u"/127.0.0.1/IO/sig1"), CComBSTR(u"Value"), RobContainData::NoData},
                            {CComBSTR(u"/127.0.0.1/IO/pulse"), CComBSTR(u"State"), RobContainData::Data}};
  MultiSubscriptionBatch batch;
  for (const Object& o : objects) ASSERT_TRUE(batch.Add({0, o.url, o.property, nullptr, o.containData}));
  // The count is narrowed to BYTE. Unlike the single request, these bytes are sent as they stand,
  // with no Network copy.
  ASSERT_TRUE(SealMultiSubscriptionRequest(batch.RequestStart(), batch.RequestLength(),
                                           static_cast<BYTE>(batch.Count())));
  const Frame reply =
      Send(kLinkServiceMultiSubscription, {batch.RequestStart(), batch.RequestStart() + batch.RequestLength()});
  // One result per object, filled in request order, as the index checks below show.
  std::array<MultiSubscriptionResult, 4> results;
  ReadMultiSubscriptionReply(reply.status, reply.count, {reinterpret_cast<const char*>(reply.bytes.data()), reply.bytes.size()},
                             results);
  EXPECT_TRUE(results[0].valid);
  EXPECT_NE(results[0].eventId, 0u);
  // The unknown item is not valid and keeps the simulator's failure status.
  EXPECT_FALSE(results[1].valid);
  EXPECT_EQ(results[1].status, kSimNotFound);
  // The shared-id item is valid and reports the shared id 40.
  EXPECT_TRUE(results[2].valid);
  EXPECT_EQ(results[2].eventId, 40u);
  // A no-data item still counts as valid; only its status differs.
  EXPECT_TRUE(results[3].valid);
  EXPECT_EQ(results[3].status, kSimSubscribedNoData);
}

// The credentials reply is converted to wide text before scanning, in the same way as the server
// code being tested. This fixture leaves TestConfig unchanged, so the expected values are
// TestConfig's own.
TEST_F(SimServerRequestsTest, CredentialsAndEnvironmentRepliesAreReadAsTheServerReadsThem) {
  const Frame credentials = Send(
      kLinkServiceTextCommand,
      RadCommandRequest(kCredentialsCommand, WideToAnsi(CredentialsUrl(u"127.0.0.1")), "CeloxPwd", ""));
  const CredentialsReplyScan scan = ScanCredentialsReply(AnsiToWide(Text(credentials.bytes)));
  EXPECT_EQ(scan.count, kCredentialsReplyFields);
  // overlong stays false when no field was cut short while scanning.
  EXPECT_FALSE(scan.overlong);
  EXPECT_EQ(scan.values.user, u"celox");
  EXPECT_EQ(scan.values.password, u"vindel");
  EXPECT_EQ(scan.values.maxMessageSize, 16000u);
  EXPECT_EQ(scan.values.optionWord, 1u);
  EXPECT_EQ(scan.values.secondLimit, 3800u);

  // The variable name goes in the data field of the request and its value comes back as the whole
  // reply text.
  const Frame value =
      Send(kLinkServiceTextCommand, RadCommandRequest(kEnvironmentCommand, WideToAnsi(EnvironmentUrl(u"127.0.0.1")),
                                                      WideToAnsi(kEnvironmentProperty), "HOME"));
  EXPECT_EQ(Text(value.bytes), "/hd0a");
}

}  // namespace
