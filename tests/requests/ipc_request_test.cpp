// The IPC request builders: the wire header's service classes, the IPC message buffer
// byte for byte in host order and after celox_ram2net, and the proxy-slot argument.
#include <gtest/gtest.h>

#include <vector>

#include "ipc_test_support.h"
#include "platform/codepage.h"
#include "requests/ipc_request.h"
#include "wire_bytes.h"

using namespace ipc_test;
using request_test::Order;

namespace {

// The connection id written into the RAD head of every buffer built here. Its four distinct bytes
// make any byte swap of the head visible.
constexpr ULONG kCid = 0x01020304;

// The buffer is prefilled with 0xCC, so any byte the builder leaves unwritten shows up as a
// mismatch. It is sized to the head plus the body exactly, which is 44 bytes for an empty body.
std::vector<BYTE> Build(const RobIPCHeaderInternal& header, const std::vector<BYTE>& body) {
  std::vector<BYTE> buffer(kIpcMessageHeadSize + body.size(), 0xCC);
  EXPECT_TRUE(BuildIpcMessageRequest(buffer.data(), kCid, header, body.data(), body.size()));
  return buffer;
}

TEST(IpcServiceClass, MapsTheFourServicesAndNothingElse) {
  const struct {
    SHORT service;
    BYTE serviceClass;
  } cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}, {0, 0}, {5, 0}, {-1, 0}, {0x7FFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(IpcServiceClass(c.service), c.serviceClass) << c.service;
}

// did -2 shows both the 16-bit did and its sign-extended destSlot; a body of 3 bytes
// gives item length 35 and pad 1. The wire bodySize is the client's, not the body's.
TEST(IpcMessageRequest, IsBuiltByteForByteInHostOrderAndTurnsIntoNetworkOrder) {
  // Service 4 gives service class 1, the first wire field. bodySize 0x777 is copied to the wire
  // unchanged.
  RobIPCHeaderInternal header = ClientHeader(-2, 4, 0x777);
  // This overrides ClientHeader's RobIPCMessageType; the expected wire msgType is 5.
  header.ipcParams.msgType = RobIPCPackageType;
  // sid, cmd, userDef, uasUid and userData come straight from ClientHeader's fixed values.
  const WireHeader wire{1, 5, 0x0102, 0xFFFE, 0x0304, 0x0506, 0x777, 0xFFFFFFFE, 0x0A0B0C0D, 0x11223344};

  std::vector<BYTE> buffer = Build(header, {'a', 0, 'c'});
  EXPECT_EQ(buffer, IpcBuffer(Order::kHost, kCid, wire, {'a', 0, 'c'}));
  // 47 = 44 bytes of head plus the 3-byte body. The pad is only recorded, so no filler byte
  // follows.
  ASSERT_EQ(buffer.size(), 47u);
  // Byte 14 holds the item header length 4 shifted left by 3 (0x20), plus the pad: (4 - 35 % 4) %
  // 4 = 1. Byte 15 holds type 7 shifted left by 1.
  EXPECT_EQ(buffer[14], 0x21) << "header length 4, pad 1";
  EXPECT_EQ(buffer[15], 0x0E) << "type 7";

  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, IpcBuffer(Order::kNetwork, kCid, wire, {'a', 0, 'c'}));
}

TEST(IpcMessageRequest, AnEmptyBodyGivesFortyFourBytesAndItemLengthThirtyTwo) {
  // Service 1 gives class 2, and did 7 becomes destSlot 7.
  std::vector<BYTE> buffer = Build(ClientHeader(7, 1, 0), {});
  ASSERT_EQ(buffer.size(), 44u);
  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer,
            IpcBuffer(Order::kNetwork, kCid, {2, 1, 0x0102, 7, 0x0304, 0x0506, 0, 7, 0x0A0B0C0D, 0x11223344}, {}));
  EXPECT_EQ(buffer[12], 0x00);
  // Item length 4 + 28 = 32, stored big-endian in bytes 12 and 13 after the conversion.
  EXPECT_EQ(buffer[13], 32);
  EXPECT_EQ(buffer[14], 0x20) << "no pad";
}

TEST(IpcMessageRequest, TheLargestBodyFillsTheSixteenBitItemLength) {
  // An item length of 0xFFFF with 32 bytes of item and wire header means kIpcMaxBodySize is 65503.
  std::vector<BYTE> body(kIpcMaxBodySize, 0x5A);
  std::vector<BYTE> buffer = Build(ClientHeader(1, 2, 0), body);
  ASSERT_TRUE(celox_ram2net(buffer.data(), buffer.size()));
  EXPECT_EQ(buffer[12], 0xFF);
  EXPECT_EQ(buffer[13], 0xFF);
  EXPECT_EQ(buffer.back(), 0x5A);
}

TEST(IpcMessageRequest, AServiceWithoutClassWritesNothing) {
  for (SHORT service : {0, 5, -4}) {
    std::vector<BYTE> buffer(kIpcMessageHeadSize, 0xCC);
    // Services 0, 5 and -4 have no class, so the call returns false. The check on the next line
    // proves that not one byte of the 0xCC buffer was touched.
    EXPECT_FALSE(BuildIpcMessageRequest(buffer.data(), kCid, ClientHeader(1, service, 0), nullptr, 0)) << service;
    EXPECT_EQ(buffer, std::vector<BYTE>(kIpcMessageHeadSize, 0xCC)) << service;
  }
}

TEST(ProxySlotArgument, AppendsTheSlotAsASignedDecimal) {
  CComBSTR arg(u"-Task T_ROB1");
  // The slot is appended as " -ProxySlotId " followed by the slot. A null argument yields the
  // suffix alone, with its leading space.
  EXPECT_EQ(WithProxySlotId(arg, 2).View(), u"-Task T_ROB1 -ProxySlotId 2");
  EXPECT_EQ(WithProxySlotId(nullptr, 17).View(), u" -ProxySlotId 17");
  // 0xFFFFFFFF is printed as -1, because the slot is formatted as a signed 32-bit value.
  EXPECT_EQ(WithProxySlotId(CComBSTR(u" "), 0xFFFFFFFF).View(), u"  -ProxySlotId -1");
  EXPECT_EQ(arg.View(), u"-Task T_ROB1") << "the argument itself is left alone";
}

}  // namespace
