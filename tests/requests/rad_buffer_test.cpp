// RAD buffer builders and the two in-place byte-order conversions, above all the
// refusal of malformed buffers: every field is checked against the buffer's real
// size (the tests hand over exactly-sized buffers, so a read past the end shows
// under AddressSanitizer).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "requests/rad_buffer.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

// --- Builders -----------------------------------------------------------------------

TEST(RadBuilders, HeadHasLength12KindCountCidAndZeroReservedFields) {
  // The buffer is prefilled with 0xEE so unwritten bytes show. The expected head has length 12,
  // kind 9, count 3, the cid, and zeros in the rest.
  std::vector<BYTE> buffer(kRadHeaderSize, 0xEE);
  BuildRadHeader(buffer.data(), kRadKindIpcMessage, 3, 0xA1B2C3D4);
  EXPECT_EQ(buffer, Wire(Order::kHost).Head(12, 9, 3, 0xA1B2C3D4).Bytes());
}

// payload is the size passed in, pad is the expected return value, and headerByte is the expected
// byte 2 of the item header.
struct PadCase {
  size_t payload;
  BYTE pad;
  BYTE headerByte;
};

TEST(RadBuilders, ItemHeaderCountsItselfAndRecordsThePadToTheNextMultipleOf4) {
  // headerByte is the header length 4 shifted left by 3 (0x20), plus the pad. Payload 21 gives
  // length 25, so the pad is 3 and the byte is 0x23. Payload 0 gives length 4 and pad 0.
  const PadCase cases[] = {{21, 3, 0x23}, {22, 2, 0x22}, {23, 1, 0x21}, {24, 0, 0x20}, {0, 0, 0x20}};
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<BYTE> item(kRadItemHeaderSize, 0xEE);
    EXPECT_EQ(BuildRadItemHeader(item.data(), c.payload, kRadItemIpc), c.pad);
    // The length counts the 4-byte item header itself. 0x0E is kRadItemIpc's type 7 shifted left
    // by 1.
    EXPECT_EQ(item, Wire(Order::kHost).U16(c.payload + 4).U8(c.headerByte).U8(0x0E).Bytes());
  }
}

TEST(RadBuilders, TheLargestPayloadFillsTheSixteenBitLength) {
  BYTE item[kRadItemHeaderSize];
  // A length of payload + 4 = 0xFFFF means kRadMaxPayload is 65531. Its pad to the next multiple
  // of 4 is 1.
  EXPECT_EQ(BuildRadItemHeader(item, kRadMaxPayload, kRadItemCommand), 1);
  EXPECT_EQ(LoadU16(item), 0xFFFF);
}

// --- Conversions that succeed ---------------------------------------------------------

TEST(RadConversion, WithoutItemsOnlyTheTwoHeadWordsAreTurned) {
  Wire host(Order::kHost);
  // With a count of 0 the converters never parse the trailing bytes, so "tail" survives both
  // directions unchanged.
  host.Head(12, 4, 0, 0x01020304).Text("tail");  // bytes after the head are not items
  std::vector<BYTE> buffer = host.Bytes();
  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, Wire().Head(12, 4, 0, 0x01020304).Text("tail").Bytes());
  // Converting back restores the original host bytes exactly, so the two conversions are inverses
  // here.
  ASSERT_TRUE(celox_ram2host(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, host.Bytes());
}

// Two event items and one of every other valid type, as a controller would send them.
std::vector<BYTE> MixedNetworkBuffer() {
  Wire w;
  // Network order is the default Wire order. The count of 5 matches the five items that follow.
  w.Head(12, 4, 5, 0xCAFEF00D);
  w.EventItem(0x80004005, 0x11223344, 0x0102030405060708ull, "abc");
  // A numeric item (type 2) of length 8: the 4-byte item header and one u32.
  w.ItemHead(8, 0, 2).U32(0xDEADBEEF);
  // A text item of length 6 with pad 2. The two zero bytes bring it to the next multiple of 4.
  w.ItemHead(6, 2, 3).Text("xy").Zeros(2);
  // An IPC item of length 33: 4 header bytes, the 28-byte wire header and 1 body byte, with pad 3.
  // The wire header opens with class byte 2 and a zero byte, then five u16 fields.
  w.ItemHead(4 + 28 + 1, 3, 7).U8(2).U8(0).U16(0x0102).U16(0x0304).U16(0x0506).U16(0x0708).U16(0x090A);
  // The four u32 fields of the wire header, then body "b" and three filler bytes for its pad.
  w.U32(0x0B0C0D0E).U32(0x0F101112).U32(0x13141516).U32(0x1718191A).Text("b").Zeros(3);
  w.EventItem(0, 9, 1, "");
  return w.Bytes();
}

TEST(RadConversion, ReceivedItemsAreTurnedFieldByFieldAndSendingTurnsThemBack) {
  const std::vector<BYTE> wire = MixedNetworkBuffer();
  std::vector<BYTE> buffer = wire;
  ASSERT_TRUE(celox_ram2host(buffer.data(), buffer.size()));

  EXPECT_EQ(LoadU32(buffer.data() + 4), 0xCAFEF00Du);
  // The walk uses only the converted lengths and pads. If any length or pad were turned wrongly,
  // the offsets would drift and the checks below would fail.
  size_t offset = RadFirstItemOffset(buffer.data());
  std::vector<BYTE> types;
  for (BYTE i = 0; i < RadItemCount(buffer.data()); ++i) {
    const RadItem item = RadItemAt(buffer.data(), offset);
    types.push_back(item.type);
    const BYTE* payload = buffer.data() + item.PayloadOffset();
    if (i == 0) {
      // 23 = 4-byte item header + 16-byte event head + "abc". The pad 1 brings the item to 24.
      EXPECT_EQ(item.length, 23);
      EXPECT_EQ(item.pad, 1);
      EXPECT_EQ(LoadU32(payload), 0x80004005u);
      EXPECT_EQ(LoadU32(payload + 4), 0x11223344u);
      // The eight bytes at +8 are turned as one 64-bit value, so the low word 0x05060708 is read
      // at +8 and the high word at +12.
      EXPECT_EQ(LoadU32(payload + 8), 0x05060708u);
      EXPECT_EQ(LoadU32(payload + 12), 0x01020304u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload + 16), 3), "abc");
    }
    if (i == 1) {
      EXPECT_EQ(LoadU32(payload), 0xDEADBEEFu);
    }
    if (i == 2) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), 2), "xy");
    }
    if (i == 3) {
      EXPECT_EQ(payload[0], 2) << "the service class byte is not a number to turn";
      // The five u16 fields occupy payload offsets 2 to 11, and the four u32 fields occupy offsets
      // 12 to 27, before the body at 28.
      EXPECT_EQ(LoadU16(payload + 2), 0x0102);
      EXPECT_EQ(LoadU16(payload + 10), 0x090A);
      EXPECT_EQ(LoadU32(payload + 12), 0x0B0C0D0Eu);
      EXPECT_EQ(LoadU32(payload + 24), 0x1718191Au);
      EXPECT_EQ(payload[28], 'b');
    }
    offset = item.NextOffset();
  }
  EXPECT_EQ(types, (std::vector<BYTE>{4, 2, 3, 7, 4}));
  // Ending exactly at the buffer size shows that the last item's pad was counted too.
  EXPECT_EQ(offset, buffer.size());

  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  // The round trip gives back the controller's exact bytes.
  EXPECT_EQ(buffer, wire);
}

TEST(RadConversion, AReceivedBufferMayHaveALongerHeadAndLongerItemHeaders) {
  Wire w;
  // Head length 16, so the first item starts at 16 rather than 12. The cid is 5.
  w.U8(16).U8(0).U8(4).U8(1).U32(5).U32(0).U32(0xFFFFFFFF);  // 4 extra head bytes
  // The item header length 8 is encoded as 8 shifted left by 3, plus pad 3. Type 4 is shifted left
  // by 1. Item length 25 = 8 + 16 + 1.
  w.U16(8 + 16 + 1).U8(8 << 3 | 3).U8(4 << 1).U32(0x0A0B0C0D);  // 8-byte item header
  w.U32(1).U32(2).U32(3).U32(4).Text("z").Zeros(3);
  std::vector<BYTE> buffer = w.Bytes();
  ASSERT_TRUE(celox_ram2host(buffer.data(), buffer.size()));
  const RadItem item = RadItemAt(buffer.data(), RadFirstItemOffset(buffer.data()));
  EXPECT_EQ(item.offset, 16u);
  EXPECT_EQ(item.headerLength, 8);
  // 25 - 8 = 17: the payload starts after the longer item header, not after 4 bytes.
  EXPECT_EQ(item.PayloadSize(), 17u);
  EXPECT_EQ(LoadU32(buffer.data() + item.PayloadOffset()), 1u);
  EXPECT_EQ(LoadU32(buffer.data() + item.PayloadOffset() + 12), 4u);
  EXPECT_EQ(LoadU32(buffer.data() + 20), 0x0D0C0B0Au) << "extra item header bytes are not turned";
}

TEST(RadConversion, ItemsOfTheSmallestValidShapeAreAccepted) {
  struct Shape {
    const char* name;
    std::function<void(Wire&)> item;
  };
  // Each shape has exactly the length its type needs and nothing more. Pad 4 is accepted as the
  // top of the allowed range, since pads 5 to 7 are refused below.
  const Shape shapes[] = {
      {"empty text item", [](Wire& w) { w.ItemHead(4, 0, 1); }},
      {"pad 4", [](Wire& w) { w.ItemHead(4, 4, 3); }},
      {"numeric with its u32", [](Wire& w) { w.ItemHead(8, 0, 2).U32(1); }},
      {"event data with its 16-byte head", [](Wire& w) { w.ItemHead(20, 0, 4).Zeros(16); }},
      {"IPC with its 28-byte header", [](Wire& w) { w.ItemHead(32, 0, 7).Zeros(28); }},
  };
  for (const Shape& shape : shapes) {
    // A host-order buffer goes through ram2net and a network-order buffer through ram2host, so
    // each converter reads fields it has not yet turned.
    for (Order order : {Order::kNetwork, Order::kHost}) {
      SCOPED_TRACE(std::string(shape.name) + (order == Order::kHost ? " ram2net" : " ram2host"));
      Wire w(order);
      w.Head(12, 4, 1, 0);
      shape.item(w);
      std::vector<BYTE> buffer = w.Bytes();
      EXPECT_TRUE(order == Order::kHost ? celox_ram2net(buffer.data(), buffer.size())
                                        : celox_ram2host(buffer.data(), buffer.size()));
    }
  }
}

// --- Malformed buffers ---------------------------------------------------------------

struct Malformed {
  const char* name;
  std::function<void(Wire&)> build;  // the whole buffer
  bool receivedOnly;                 // fields only a receiver reads (ram2net starts at 12, header 4)
};

std::vector<Malformed> MalformedBuffers() {
  std::vector<Malformed> cases;
  // Types 1, 2, 3, 4 and 7 are the valid ones (see the shapes above). These five must all be
  // refused.
  for (unsigned type : {0u, 5u, 6u, 8u, 31u}) {
    cases.push_back({"type", [type](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(8, 0, type).U32(0); }, false});
  }
  // An item shorter than 4 bytes cannot hold its own header.
  for (unsigned length : {0u, 1u, 2u, 3u}) {
    cases.push_back({"length below 4", [length](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(length, 0, 1).Zeros(4); },
                     false});
  }
  for (unsigned pad : {5u, 6u, 7u}) {
    cases.push_back({"pad above 4", [pad](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(8, pad, 1).Zeros(4); }, false});
  }
  // The item claims 40 bytes, but only 20 follow the head.
  cases.push_back({"item beyond the end", [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(40, 0, 1).Zeros(16); }, false});
  // Length 9 plus pad 3 needs 12 bytes, but 8 are present. The pad counts toward the end of the
  // item.
  cases.push_back({"item one byte beyond the end", [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(9, 3, 1).Zeros(4); },
                   false});
  // The 16-byte event head is present in the buffer, but length 19 leaves it one byte short inside
  // the item.
  cases.push_back({"event field beyond its item",
                   [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(19, 1, 4).Zeros(16); }, false});
  // The length of 20 is right, but only 16 bytes follow the head.
  cases.push_back({"event field beyond the end", [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(20, 0, 4).Zeros(12); },
                   false});
  // Length 31 cannot hold the 4-byte header plus the 28-byte wire header.
  cases.push_back({"IPC header beyond its item", [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(31, 1, 7).Zeros(28); },
                   false});
  // Length 7 cannot hold the 4-byte header plus the u32.
  cases.push_back({"numeric field beyond its item", [](Wire& w) { w.Head(12, 4, 1, 0).ItemHead(7, 1, 2).Zeros(4); },
                   false});
  cases.push_back({"count beyond the items", [](Wire& w) { w.Head(12, 4, 2, 0).ItemHead(8, 0, 1).Zeros(4); }, false});
  cases.push_back({"second item header cut", [](Wire& w) {
                     w.Head(12, 4, 2, 0).ItemHead(8, 0, 1).Zeros(4).U16(8);
                   }, false});
  // The first item ends at 12 + 5 + 3 = 20, but the buffer is 21 bytes, so the second 4-byte item
  // header does not fit.
  cases.push_back({"next item after the pad beyond the end", [](Wire& w) {
                     w.Head(12, 4, 2, 0).ItemHead(5, 3, 1).Zeros(1).ItemHead(4, 0, 1);
                   }, false});
  cases.push_back({"head only, one item announced", [](Wire& w) { w.Head(12, 4, 1, 0); }, false});
  // 11 bytes, one short of the 12-byte head.
  cases.push_back({"shorter than the head", [](Wire& w) { w.Head(12, 4, 0, 0).Bytes().pop_back(); }, false});
  cases.push_back({"empty", [](Wire&) {}, false});
  // Head length 31 exceeds the 16-byte buffer. ram2net is skipped for this case.
  cases.push_back({"header length beyond the buffer", [](Wire& w) { w.Head(31, 4, 1, 0).ItemHead(4, 0, 1); }, true});
  cases.push_back({"header length beyond the buffer, no items", [](Wire& w) { w.Head(20, 4, 0, 0); }, true});
  // A head length of 8 would place the first item inside the fixed 12-byte head.
  cases.push_back({"header length inside the head", [](Wire& w) { w.Head(8, 4, 1, 0).ItemHead(4, 0, 1); }, true});
  cases.push_back({"item header length below 4", [](Wire& w) {
                     // The item header length is encoded as 2 (2 shifted left by 3), which is
                     // below the 4-byte minimum.
                     w.Head(12, 4, 1, 0).U16(8).U8(2 << 3).U8(1 << 1).Zeros(4);
                   }, true});
  cases.push_back({"item header length beyond the item", [](Wire& w) {
                     // A 12-byte item header declared inside an item of length 8.
                     w.Head(12, 4, 1, 0).U16(8).U8(12 << 3).U8(1 << 1).Zeros(12);
                   }, true});
  return cases;
}

TEST(RadConversion, MalformedBuffersAreRefused) {
  for (const Malformed& c : MalformedBuffers()) {
    for (Order order : {Order::kNetwork, Order::kHost}) {
      if (order == Order::kHost && c.receivedOnly) continue;
      SCOPED_TRACE(std::string(c.name) + (order == Order::kHost ? " (ram2net)" : " (ram2host)"));
      Wire w(order);
      c.build(w);
      std::vector<BYTE> buffer = w.Bytes();
      // An empty vector's data() may or may not be null. Passing nullptr explicitly makes the
      // empty case test a null pointer with size 0.
      BYTE* data = buffer.empty() ? nullptr : buffer.data();
      EXPECT_FALSE(order == Order::kHost ? celox_ram2net(data, buffer.size()) : celox_ram2host(data, buffer.size()));
    }
  }
}

TEST(RadConversion, ANullBufferIsRefused) {
  // A null pointer is refused even with a nonzero size.
  EXPECT_FALSE(celox_ram2net(nullptr, 100));
  EXPECT_FALSE(celox_ram2host(nullptr, 100));
}

// Every cut of a good buffer short of its end leaves some field outside it.
TEST(RadConversion, EveryTruncationOfAReceivedBufferIsRefused) {
  const std::vector<BYTE> wire = MixedNetworkBuffer();
  // Every prefix from 0 bytes up to one byte short of the full buffer is tried, and each must
  // fail.
  for (size_t size = 0; size < wire.size(); ++size) {
    SCOPED_TRACE(size);
    std::vector<BYTE> cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(celox_ram2host(cut.empty() ? nullptr : cut.data(), cut.size()));
  }
}

}  // namespace
