// The subscription requests byte for byte: the SUBSCRIBE item builder with and
// without the RAD head, the single subscription in its 512-byte buffer, the
// multi-subscription batch, and the UNSUBSCRIBE request. Each request is checked in
// host order as built and in network order after celox_ram2net, as the link gets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "requests/rad_buffer.h"
#include "requests/subscription_request.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

// Each of the four bytes differs, so the cid field differs between the host-order and
// network-order byte strings, and a missed or doubled swap there shows up.
constexpr ULONG kCid = 0x01020304;

// Strings for one SUBSCRIBE item; the fields point into this object.
struct Item {
  // Left as a default CComBSTR, which holds a null BSTR, when MakeItem gets an empty string. The
  // builders leave such a field out.
  CComBSTR url;
  CComBSTR property;
  CComBSTR arg;
  ULONG pollTime = 500;
  RobContainData containData = RobContainData::Data;

  // The returned fields point into this Item, so it must outlive their use.
  // ItemWithPayload(n).Fields() works because the temporary lasts to the end of the full
  // expression that makes the call.
  SubscriptionFields Fields() const { return {pollTime, url, property, arg, containData}; }
};

Item MakeItem(std::u16string_view url, std::u16string_view property = u"", std::u16string_view arg = u"") {
  Item item;
  item.url = CComBSTR(url);
  // Only a non-empty property or argument is set, so an empty one stays null and exercises the
  // left-out case.
  if (!property.empty()) item.property = CComBSTR(property);
  if (!arg.empty()) item.arg = CComBSTR(arg);
  return item;
}

// The worked example: url /1.2.3.4/X, property P, no argument, Data, poll time 500.
Wire WorkedExample(Order order) {
  // Host order is what the builder leaves in the buffer; network order is what celox_ram2net turns
  // those bytes into.
  Wire wire(order);
  // Payload 31 is "SUBSCRIBE" NUL (10), url NUL (11), "P" NUL (2), the NUL closing the fields (1),
  // "0" NUL (2), "500" NUL (4) and a final NUL (1). With the 4-byte item header that makes 35,
  // padded by 1 to 36, and 12 + 35 = 47 bytes, with no pad byte.
  wire.Head(12, 4, 1, kCid).ItemHead(35, 1, 3);
  wire.Text("SUBSCRIBE").U8(0).Text("/1.2.3.4/X").U8(0).Text("P").U8(0).U8(0).Text("0").U8(0).Text("500").U8(0).U8(0);
  return wire;
}

std::vector<BYTE> Prefix(const BYTE* buffer, size_t length) { return {buffer, buffer + length}; }

// The payload that FixSubscriptionRADBuffer would write for `item`.
std::string Payload(const BYTE* item) {
  // The item's 16-bit length counts its 4-byte header, so 35 leaves a 31-byte payload.
  const size_t length = LoadU16(item);
  return std::string(reinterpret_cast<const char*>(item) + kRadItemHeaderSize, length - kRadItemHeaderSize);
}

// An item whose payload is exactly `payload` bytes: "SUBSCRIBE" NUL, the url, NUL,
// NUL, "0" NUL, "500" NUL, NUL is 19 bytes besides the url.
Item ItemWithPayload(size_t payload) { return MakeItem(std::u16string(payload - 19, u'u')); }

// --- The single subscription ------------------------------------------------------------

TEST(SingleSubscription, WorkedExampleInHostAndNetworkOrder) {
  const Item item = MakeItem(u"/1.2.3.4/X", u"P");
  BYTE buffer[kSingleSubscriptionBufferSize];
  const USHORT length = BuildSingleSubscriptionRequest(buffer, item.Fields(), kCid);
  ASSERT_EQ(length, 47);
  EXPECT_EQ(Prefix(buffer, length), WorkedExample(Order::kHost).Bytes());
  // Turns the same bytes to network order in place, so the next comparison checks the conversion
  // of the built request rather than a fresh build.
  ASSERT_TRUE(celox_ram2net(buffer, length));
  EXPECT_EQ(Prefix(buffer, length), WorkedExample(Order::kNetwork).Bytes());
}

TEST(SingleSubscription, APayloadOf496FillsTheBufferAnd497IsRefused) {
  DebugCapture capture;
  BYTE buffer[kSingleSubscriptionBufferSize];
  // Payload 496 makes an item of 500, a multiple of 4 with no pad, and 12 + 500 fills the 512-byte
  // buffer exactly.
  EXPECT_EQ(BuildSingleSubscriptionRequest(buffer, ItemWithPayload(496).Fields(), kCid), 512);
  EXPECT_EQ(LoadU16(buffer + kRadHeaderSize), 500);
  EXPECT_FALSE(capture.Contains("Error init rad"));

  BYTE untouched[kSingleSubscriptionBufferSize];
  std::fill(std::begin(untouched), std::end(untouched), 0xEE);
  // Payload 497 needs 12 + 4 + 497 = 513, one byte over, so the builder returns 0. The need in the
  // message counts no pad.
  EXPECT_EQ(BuildSingleSubscriptionRequest(untouched, ItemWithPayload(497).Fields(), kCid), 0);
  EXPECT_TRUE(capture.Contains("Error init rad for subscription, buffer size=512, need=513"));
  // All 512 bytes still hold 0xEE, so a refused build writes nothing, not even the head.
  EXPECT_EQ(std::count(std::begin(untouched), std::end(untouched), 0xEE), 512);
}

// --- The SUBSCRIBE item ---------------------------------------------------------------------

struct FlagCase {
  RobContainData containData;
  const char* flag;
};

TEST(SubscribeItem, OnlyNoDataSendsTheNoDataFlag) {
  const FlagCase cases[] = {{RobContainData::Data, "0"}, {RobContainData::NoData, "1"},
                            {RobContainData::BinaryData, "0"}};
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flag);
    Item item = MakeItem(u"/a");
    item.containData = c.containData;
    BYTE buffer[64];
    SubscriptionItemPlace place;
    // false asks for the item alone, so it begins at buffer and place.item records where.
    ASSERT_NE(FixSubscriptionRADBuffer(buffer, sizeof buffer, item.Fields(), false, &place), 0);
    // The 14 bytes are "SUBSCRIBE" NUL, "/a" NUL, and the NUL that closes the left-out property
    // and argument; then come the flag, NUL, "500" NUL and the final NUL.
    EXPECT_EQ(Payload(place.item), std::string("SUBSCRIBE\0/a\0\0", 14) + c.flag + std::string("\0" "500\0\0", 6));
  }
}

TEST(SubscribeItem, AContainDataOutsideTheThreeIsRefusedAndNothingIsWritten) {
  DebugCapture capture;
  Item item = MakeItem(u"/a");
  // 3 is one past the three values the builder accepts.
  item.containData = static_cast<RobContainData>(3);
  std::vector<BYTE> buffer(64, 0xEE);
  SubscriptionItemPlace place;
  // Refused even with the head asked for, and the buffer check below shows the head is not written
  // before the refusal either.
  EXPECT_EQ(FixSubscriptionRADBuffer(buffer.data(), buffer.size(), item.Fields(), true, &place), 0);
  EXPECT_TRUE(capture.Contains("Error no such case in switch data=3"));
  EXPECT_EQ(buffer, std::vector<BYTE>(64, 0xEE));
}

struct PollCase {
  ULONG pollTime;
  const char* text;
};

TEST(SubscribeItem, PollTimeTravelsInSignedDecimal) {
  // The ULONG poll time is printed as signed: 0xFFFFFFFE reads as -2, and 0x7FFFFFFF is the
  // largest value that stays positive.
  const PollCase cases[] = {{1000, "1000"}, {0, "0"}, {0xFFFFFFFE, "-2"}, {0x7FFFFFFF, "2147483647"}};
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.text);
    Item item = MakeItem(u"/a");
    item.pollTime = c.pollTime;
    BYTE buffer[64];
    SubscriptionItemPlace place;
    ASSERT_NE(FixSubscriptionRADBuffer(buffer, sizeof buffer, item.Fields(), false, &place), 0);
    EXPECT_EQ(Payload(place.item), std::string("SUBSCRIBE\0/a\0\0" "0\0", 16) + c.text + std::string("\0\0", 2));
  }
}

TEST(SubscribeItem, EmptyFieldsAreLeftOutSoTheUrlIsFollowedByTwoNuls) {
  const Item bare = MakeItem(u"/c/V");
  // An empty property leaves no empty slot, so "7" follows the url NUL directly, giving 25 bytes
  // against the bare item's 23.
  const Item withArg = MakeItem(u"/c/V", u"", u"7");
  const Item full = MakeItem(u"/c/V", u"Prop", u"7");
  BYTE buffer[64];
  SubscriptionItemPlace place;
  ASSERT_NE(FixSubscriptionRADBuffer(buffer, sizeof buffer, bare.Fields(), false, &place), 0);
  EXPECT_EQ(Payload(place.item), std::string("SUBSCRIBE\0/c/V\0\0" "0\0" "500\0\0", 23));
  ASSERT_NE(FixSubscriptionRADBuffer(buffer, sizeof buffer, withArg.Fields(), false, &place), 0);
  EXPECT_EQ(Payload(place.item), std::string("SUBSCRIBE\0/c/V\0" "7\0\0" "0\0" "500\0\0", 25));
  ASSERT_NE(FixSubscriptionRADBuffer(buffer, sizeof buffer, full.Fields(), false, &place), 0);
  EXPECT_EQ(Payload(place.item), std::string("SUBSCRIBE\0/c/V\0Prop\0" "7\0\0" "0\0" "500\0\0", 30));
}

TEST(SubscribeItem, WithTheHeaderTheItemGoes12BytesInAndTheResultCountsTheHead) {
  const Item item = MakeItem(u"/1.2.3.4/X", u"P");
  BYTE buffer[64];
  SubscriptionItemPlace place;
  // 47 is the 12 head bytes plus the 35-byte item, with the pad not counted.
  EXPECT_EQ(FixSubscriptionRADBuffer(buffer, sizeof buffer, item.Fields(), true, &place), 47);
  EXPECT_EQ(place.request, buffer);
  EXPECT_EQ(place.item, buffer + 12);
  // 35 bytes need one pad byte to reach 36.
  EXPECT_EQ(place.pad, 1);
  EXPECT_EQ(Prefix(buffer + 12, 35), Prefix(WorkedExample(Order::kHost).Bytes().data() + 12, 35));
}

TEST(SubscribeItem, WithoutTheHeaderTheItemStartsAtTheDestinationButNeedsTheSameRoom) {
  const Item item = MakeItem(u"/1.2.3.4/X", u"P");  // payload 31
  DebugCapture capture;
  std::vector<BYTE> buffer(47, 0xEE);
  SubscriptionItemPlace place;
  // Even without the head, the builder asks for 12 + 4 + 31 = 47 bytes, so 46 is refused.
  EXPECT_EQ(FixSubscriptionRADBuffer(buffer.data(), 46, item.Fields(), false, &place), 0);
  EXPECT_TRUE(capture.Contains("Error init rad for subscription, buffer size=46, need=47"));
  EXPECT_EQ(FixSubscriptionRADBuffer(buffer.data(), 47, item.Fields(), false, &place), 35);
  EXPECT_EQ(place.item, buffer.data());
  EXPECT_EQ(place.request, nullptr);
  EXPECT_EQ(Prefix(buffer.data(), 35), Prefix(WorkedExample(Order::kHost).Bytes().data() + 12, 35));
  EXPECT_EQ(buffer[35], 0xEE);  // the pad is recorded, not written
}

TEST(SubscribeItem, ThePadBringsTheItemToAMultipleOf4) {
  // Payloads 20 to 23 give item lengths 24 to 27 and so every pad from 0 to 3; for example, 21
  // gives 25, pad 3, 28.
  for (size_t payload = 20; payload < 24; ++payload) {
    SCOPED_TRACE(payload);
    BYTE buffer[64];
    SubscriptionItemPlace place;
    ASSERT_EQ(FixSubscriptionRADBuffer(buffer, sizeof buffer, ItemWithPayload(payload).Fields(), false, &place),
              payload + 4);
    EXPECT_EQ((payload + 4 + place.pad) % 4, 0u);
    // The third header byte is 0x20 ORed with the pad, and the fourth is the item type 3 shifted
    // left by one, as Wire::ItemHead builds them.
    EXPECT_EQ(buffer[2], 0x20 | place.pad);
    EXPECT_EQ(buffer[3], 3 << 1);
  }
}

// --- The multi-subscription batch --------------------------------------------------------

// The items of a sealed request, read back the way a controller reads them.
std::vector<std::string> ItemsOf(const BYTE* request, size_t length) {
  // Works on a copy, so the sealed request the caller goes on checking stays as it was.
  std::vector<BYTE> copy(request, request + length);
  EXPECT_TRUE(celox_ram2host(copy.data(), copy.size()));
  std::vector<std::string> items;
  size_t offset = RadFirstItemOffset(copy.data());
  for (BYTE i = 0; i < RadItemCount(copy.data()); ++i) {
    const RadItem item = RadItemAt(copy.data(), offset);
    EXPECT_EQ(item.type, kRadItemSubscribe);
    items.emplace_back(reinterpret_cast<const char*>(copy.data()) + item.PayloadOffset(), item.PayloadSize());
    // NextOffset steps over the pad too; the three-item batch has its items at 12, 40 and 72.
    offset = item.NextOffset();
  }
  // Ending exactly at the request length shows that the count, lengths and pads account for every
  // byte.
  EXPECT_EQ(offset, length);
  return items;
}

TEST(MultiSubscriptionBatch, ItemsFollowOneAnotherWithTheirPadAndTheHeadSaysKind8) {
  const Item items[] = {MakeItem(u"/c/A"), MakeItem(u"/c/BB", u"p"), MakeItem(u"/c/CCC", u"pp", u"a")};
  MultiSubscriptionBatch batch;
  for (const Item& item : items) ASSERT_TRUE(batch.Add(item.Fields()));
  ASSERT_EQ(batch.Count(), 3u);
  ASSERT_NE(batch.RequestStart(), nullptr);
  // Payloads 23, 26 and 30: items of 27 + 1, 30 + 2 and 34 + 2 bytes.
  EXPECT_EQ(batch.RequestLength(), 12u + 28 + 32 + 36);

  // Sealing also leaves the request in network order: the head is compared with a default Wire,
  // which is network order, and ItemsOf converts back with celox_ram2host.
  ASSERT_TRUE(SealMultiSubscriptionRequest(batch.RequestStart(), batch.RequestLength(), 3));
  const BYTE* request = batch.RequestStart();
  EXPECT_EQ(Prefix(request, 12), Wire().Head(12, 8, 3, 0xFFFFFFFF).Bytes());
  EXPECT_EQ(Prefix(request + 12, 4), Wire().ItemHead(27, 1, 3).Bytes());
  EXPECT_EQ(Prefix(request + 40, 4), Wire().ItemHead(30, 2, 3).Bytes());
  EXPECT_EQ(Prefix(request + 72, 4), Wire().ItemHead(34, 2, 3).Bytes());
  const std::vector<std::string> read = ItemsOf(request, batch.RequestLength());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0], std::string("SUBSCRIBE\0/c/A\0\0" "0\0" "500\0\0", 23));
  EXPECT_EQ(read[2], std::string("SUBSCRIBE\0/c/CCC\0pp\0a\0\0" "0\0" "500\0\0", 30));
}

// The filler after each item goes out with the request: it is written as zeros, never
// left as whatever the memory held.
TEST(MultiSubscriptionBatch, TheFillerBetweenItemsIsZero) {
  // The storage is filled with 0xA5 before the batch is built in it, so a filler byte the batch
  // did not write would read 0xA5 instead of a zero left by chance.
  alignas(MultiSubscriptionBatch) BYTE storage[sizeof(MultiSubscriptionBatch)];
  std::fill(std::begin(storage), std::end(storage), BYTE{0xA5});
  auto* batch = new (storage) MultiSubscriptionBatch;
  const Item items[] = {MakeItem(u"/c/A"), MakeItem(u"/c/BB", u"p"), MakeItem(u"/c/CCC", u"pp", u"a")};
  for (const Item& item : items) ASSERT_TRUE(batch->Add(item.Fields()));
  // Items of 27 + 1, 30 + 2 and 34 + 2 bytes after the 12 of the head.
  const BYTE* request = batch->RequestStart();
  // Each filler starts where its item ends: 12 + 27 = 39 (1 byte), 40 + 30 = 70 (2 bytes) and 72 +
  // 34 = 106 (2 bytes).
  const std::pair<size_t, size_t> fillers[] = {{12 + 27, 1}, {40 + 30, 2}, {72 + 34, 2}};
  for (const auto& [at, length] : fillers) {
    for (size_t i = 0; i < length; ++i) EXPECT_EQ(request[at + i], 0) << at + i;
  }
  // The batch was built with placement new, so its destructor is called by hand and the storage
  // itself is not freed.
  batch->~MultiSubscriptionBatch();
}

TEST(MultiSubscriptionBatch, HoldsAtMost20ItemsAndAClearedBatchStartsAgainWithTheHead) {
  const Item item = MakeItem(u"/c/A");
  MultiSubscriptionBatch batch;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(batch.Add(item.Fields())) << i;
  // The 21st item is refused though its 28 bytes would fit, so the count, not the room, is the
  // bound here.
  EXPECT_FALSE(batch.Add(item.Fields()));
  EXPECT_EQ(batch.Count(), 20u);
  // 20 items of 28 bytes (27 plus a pad of 1) after the 12-byte head make 572.
  EXPECT_EQ(batch.RequestLength(), 12u + 20 * 28);
  ASSERT_TRUE(SealMultiSubscriptionRequest(batch.RequestStart(), batch.RequestLength(), 20));
  EXPECT_EQ(ItemsOf(batch.RequestStart(), batch.RequestLength()).size(), 20u);

  batch.Clear();
  EXPECT_EQ(batch.Count(), 0u);
  // After Clear there is no request until the next Add, which lays the head down again, giving 40
  // rather than 572 + 28.
  EXPECT_EQ(batch.RequestStart(), nullptr);
  ASSERT_TRUE(batch.Add(item.Fields()));
  EXPECT_EQ(batch.RequestLength(), 12u + 28);
}

TEST(MultiSubscriptionBatch, AnItemThatDoesNotFitTheSpaceLeftLeavesTheBatchAsItWas) {
  MultiSubscriptionBatch batch;
  ASSERT_TRUE(batch.Add(ItemWithPayload(1000).Fields()));  // 12 + 1004
  // 1920 = 12 + 1004 + 904; both items are multiples of 4, so neither has a pad. The area is 2048
  // bytes.
  ASSERT_TRUE(batch.Add(ItemWithPayload(900).Fields()));   // 904: 1920 used, 128 left
  const size_t used = batch.RequestLength();
  ASSERT_EQ(used, 1920u);
  // The room asked for is 12 + 4 + payload, as when the builder writes an item without its head,
  // so 113 needs 129 of the 128 bytes left.
  EXPECT_FALSE(batch.Add(ItemWithPayload(113).Fields()));  // needs 129
  EXPECT_EQ(batch.Count(), 2u);
  EXPECT_EQ(batch.RequestLength(), used);
  // 112 asks for exactly 128, and its 116-byte item needs no pad, giving 1920 + 116 = 2036.
  EXPECT_TRUE(batch.Add(ItemWithPayload(112).Fields()));   // needs exactly the 128 left
  EXPECT_EQ(batch.RequestLength(), 2036u);
  ASSERT_TRUE(SealMultiSubscriptionRequest(batch.RequestStart(), batch.RequestLength(), 3));
  EXPECT_EQ(ItemsOf(batch.RequestStart(), batch.RequestLength()).size(), 3u);
}

TEST(MultiSubscriptionBatch, AnEmptyBatchRefusesOnlyAnItemLargerThanTheWholeArea) {
  MultiSubscriptionBatch batch;
  // 12 + 4 + 2033 = 2049, one over the 2048-byte area.
  EXPECT_FALSE(batch.Add(ItemWithPayload(2033).Fields()));
  EXPECT_EQ(batch.Count(), 0u);
  EXPECT_EQ(batch.RequestStart(), nullptr);
  // The largest payload with a pad of 3 still ends inside the area.
  EXPECT_TRUE(batch.Add(ItemWithPayload(2029).Fields()));
  // 2029 makes an item of 2033, the pad of 3 brings it to 2036, and with the head that is exactly
  // 2048.
  EXPECT_EQ(batch.RequestLength(), 2048u);
  // The area is full, so even a small item (payload 21, asking for 37 bytes) is refused.
  EXPECT_FALSE(batch.Add(MakeItem(u"/a").Fields()));
}

TEST(MultiSubscriptionBatch, SealRefusesARequestWithoutRoomForItsHead) {
  BYTE small[8] = {};
  EXPECT_FALSE(SealMultiSubscriptionRequest(nullptr, 40, 1));
  // 8 bytes cannot hold the 12-byte head.
  EXPECT_FALSE(SealMultiSubscriptionRequest(small, sizeof small, 1));
}

// --- The unsubscribe request -----------------------------------------------------------------

Wire UnsubscribeAll(Order order) {
  // The item length 28 is 4 + 24 bytes and needs no pad; the type is 1, against the 3 of
  // SUBSCRIBE. With the head that makes 40.
  Wire wire(order);
  // Payload: UNSUBSCRIBE NUL /xxx/ NUL NUL -15 NUL NUL = 24 bytes.
  wire.Head(12, 4, 1, kCid).ItemHead(28, 0, 1);
  // The url, then the NUL that ends the url list, then the id as signed decimal text and the final
  // NUL.
  wire.Text("UNSUBSCRIBE").U8(0).Text("/xxx/").U8(0).U8(0).Text("-15").U8(0).U8(0);
  return wire;
}

TEST(UnsubscribeRequest, UnsubscribeAllInHostAndNetworkOrder) {
  CComBSTR url(kUnsubscribeAllUrl);
  const UnsubscribeRequest request(url, kUnsubscribeAllEventId);
  ASSERT_EQ(request.Size(), 40u);
  std::vector<BYTE> buffer(request.Size());
  request.Write(buffer.data(), kCid);
  EXPECT_EQ(buffer, UnsubscribeAll(Order::kHost).Bytes());
  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, UnsubscribeAll(Order::kNetwork).Bytes());
}

TEST(UnsubscribeRequest, AnEmptyUrlIsLeftOutAndTheIdIsSignedDecimal) {
  // A null url, and 0x80000000 cast to LONG is the most negative value, written as "-2147483648".
  const UnsubscribeRequest request(nullptr, static_cast<LONG>(0x80000000));
  std::vector<BYTE> buffer(request.Size());
  request.Write(buffer.data(), 0);
  Wire expected(Order::kHost);
  // Payload: UNSUBSCRIBE NUL NUL -2147483648 NUL NUL = 26 bytes.
  expected.Head(12, 4, 1, 0).ItemHead(30, 2, 1).Text("UNSUBSCRIBE").U8(0).U8(0).Text("-2147483648").U8(0).U8(0);
  // The item length 30 records a pad of 2, yet the buffer sized by Size() equals the 42 bytes
  // without it, so Size counts no pad.
  EXPECT_EQ(buffer, expected.Bytes());
}

}  // namespace
