// The session's Event, reached the way a real link reaches it: the fake link calls the
// monitor's _IRobUnsolicited on its own thread, the monitor calls the session. Event
// items go to the data handler one by one, an inbound IPC message to the IPC sink,
// and a malformed buffer goes nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "requests/rad_buffer.h"
#include "session_fixture.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

// Service number under which Deliver hands a buffer to the session's event path; the same IPC
// bytes sent under it are refused as items of the wrong type.
constexpr ULONG kEventService = 3;

// Each test starts with one client connected, so the fake link holds the monitor's interfaces and
// its DeliverEvent reaches the session through the monitor on the link's own thread.
class SessionEventTest : public SessionFixture {
 protected:
  void SetUp() override { ConnectClient(); }

  // Returns the HRESULT the monitor and session give back, which the tests compare with S_OK or
  // E_FAIL.
  HRESULT Deliver(ULONG service, const std::vector<BYTE>& buffer) { return link_->DeliverEvent(service, buffer); }
  // One buffer of controller events, one item per text, in network order.
  static std::vector<BYTE> Events(const std::vector<std::string>& texts) {
    Wire w;
    w.Head(12, 4, static_cast<unsigned>(texts.size()), 0);
    // Arguments are status, event id, time and text; item i gets status 0x100+i and event id
    // 0x2000+i, so the second of {"short", ...} carries id 0x2001.
    for (size_t i = 0; i < texts.size(); ++i) w.EventItem(0x100 + i, 0x2000 + i, 0x0123456789ABCDEFull + i, texts[i]);
    return w.Bytes();
  }
  // Only the texts, in the order the data handler recorded them.
  std::vector<std::u16string> PushedTexts() const {
    std::vector<std::u16string> texts;
    for (const PushedEvent& e : handler_.Events()) texts.push_back(e.text);
    return texts;
  }
};

TEST_F(SessionEventTest, EventItemsReachTheDataHandlerOneByOneInOrder) {
  Wire w;
  w.Head(12, 4, 4, 0);
  // Texts of 1 to 4 bytes give pads 3, 2, 1 and 0, so each pad value is stepped over once before
  // the next item is read.
  w.EventItem(0x80004005, 0xAABBCCDD, 0x01D9000011112222ull, "a");     // pad 3
  w.EventItem(0, 7, 2, "bc");                                           // pad 2
  w.EventItem(0x00048000, 8, 3, "def");                                 // pad 1
  w.EventItem(1, 9, 4, "ghij");                                         // pad 0
  ASSERT_EQ(Deliver(kEventService, w.Bytes()), S_OK);

  const std::vector<PushedEvent> events = handler_.Events();
  ASSERT_EQ(events.size(), 4u);
  // A failure status such as 0x80004005 must come through unchanged as a LONG, and the 64-bit time
  // keeps both halves.
  EXPECT_EQ(events[0].eventId, 0xAABBCCDDu);
  EXPECT_EQ(events[0].status, static_cast<LONG>(0x80004005));
  EXPECT_EQ(events[0].time, 0x01D9000011112222ull);
  EXPECT_EQ(events[0].text, u"a");
  EXPECT_EQ(events[0].length, 1u);
  EXPECT_EQ(events[2].status, 0x00048000);
  EXPECT_EQ(PushedTexts(), (std::vector<std::u16string>{u"a", u"bc", u"def", u"ghij"}));
  EXPECT_EQ(events[3].eventId, 9u);
  EXPECT_EQ(events[3].length, 4u);
  EXPECT_FALSE(capture_.Contains("Error: ")) << capture_.Text();
}

TEST_F(SessionEventTest, EventTextComesThroughTheAnsiCodePage) {
  // The expected text maps 0x80 to U+20AC, so the bytes go through a code page instead of being
  // widened one by one, while 0x9D comes out as U+009D.
  ASSERT_EQ(Deliver(kEventService, Events({std::string("\x80\xe9z\x9d", 4)})), S_OK);
  EXPECT_EQ(PushedTexts(), (std::vector<std::u16string>{u"\u20ac\u00e9z\u009d"}));
}

TEST_F(SessionEventTest, AnItemOfAnotherTypeEndsTheBufferWithEFail) {
  Wire w;
  w.Head(12, 4, 3, 0);
  w.EventItem(0, 1, 0, "first");
  // Item length 7 is the 4-byte item head plus "sub", pad 1, type 3; the session stops at it, so
  // the third item is never pushed.
  w.ItemHead(4 + 3, 1, 3).Text("sub").Zeros(1);
  w.EventItem(0, 2, 0, "never");
  ASSERT_EQ(Deliver(kEventService, w.Bytes()), E_FAIL);
  EXPECT_EQ(PushedTexts(), (std::vector<std::u16string>{u"first"}));
  EXPECT_NE(PieceWith("CAsyncServer::Event event of unknown format type=3"), "") << capture_.Text();
}

TEST_F(SessionEventTest, AnItemWithoutTextIsTracedAndEndsTheBuffer) {
  Wire w;
  w.Head(12, 4, 2, 0);
  // An empty text ends the buffer with S_OK, not E_FAIL, and nothing is pushed, not even the later
  // item.
  w.EventItem(0, 1, 0, "");
  w.EventItem(0, 2, 0, "later");
  ASSERT_EQ(Deliver(kEventService, w.Bytes()), S_OK);
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(PieceWith("length2"), "CAsyncServer::Event length2 0\n");
}

TEST_F(SessionEventTest, TheTextBufferGrowsToTheLongestTextAndKeepsThatSize) {
  // The buffer starts at 5120 characters; a 5120-byte text fits, 6000 grows it to exactly 6000,
  // and a later 5999 leaves it there.
  EXPECT_EQ(session_->EventTextCapacity(), 5120u);
  ASSERT_EQ(Deliver(kEventService, Events({std::string(5120, 'a')})), S_OK);
  EXPECT_EQ(session_->EventTextCapacity(), 5120u);
  ASSERT_EQ(Deliver(kEventService, Events({std::string(6000, 'b')})), S_OK);
  EXPECT_EQ(session_->EventTextCapacity(), 6000u);
  // After the buffer has grown, the short text must be pushed with its own length, not with what
  // the buffer still holds from the 6000-byte text.
  ASSERT_EQ(Deliver(kEventService, Events({"short", std::string(5999, 'c')})), S_OK);
  EXPECT_EQ(session_->EventTextCapacity(), 6000u);

  const std::vector<std::u16string> texts = PushedTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], std::u16string(6000, u'b'));
  EXPECT_EQ(texts[2], u"short") << "only the item's own text, not what the buffer held before";
  EXPECT_EQ(texts[3], std::u16string(5999, u'c'));
}

// --- Inbound IPC --------------------------------------------------------------------------

// A service-7 buffer: one IPC item with the wire header and `body`.
std::vector<BYTE> IpcBuffer(const std::string& body, unsigned type = 7) {
  // 4-byte item head, 28-byte IPC wire header, then the body; for "he\0lo" the length is 37 and
  // the pad (4 - 37 % 4) % 4 is 3.
  const unsigned length = 4 + 28 + static_cast<unsigned>(body.size());
  Wire w;
  w.Head(12, 9, 1, 0).ItemHead(length, (4 - length % 4) % 4, type);
  w.U8(2).U8(0).U16(0xFFFE).U16(0x0102).U16(0x0304).U16(0x0506).U16(0x8001);  // class, msgType, sid, did, cmd, userDef
  w.U32(999).U32(42).U32(0x11223344).U32(0xA1B2C3D4);  // bodySize, destSlot, uasUid, userData
  w.Text(body).Zeros((4 - length % 4) % 4);
  return w.Bytes();
}

TEST_F(SessionEventTest, AnInboundIpcMessageGoesToTheIpcSinkAndNotToTheEventPath) {
  // The embedded NUL shows that the body is copied by its length, not read as a C string.
  const std::string body("he\0lo", 5);
  ASSERT_EQ(Deliver(kLinkServiceInboundIpc, IpcBuffer(body)), S_OK);

  const std::vector<InboundRecord> records = ipcSink_.Records();
  ASSERT_EQ(records.size(), 1u);
  const RobIPCHeaderInternal& h = records[0].header;
  // 0xFFFE comes back as msgType -2, and 0x0102, 0x0304 and 0x0506 as sid, did and cmd.
  EXPECT_EQ(h.ipcParams.msgType, -2) << "sign-extended";
  EXPECT_EQ(h.ipcParams.sid, 0x0102);
  EXPECT_EQ(h.ipcParams.did, 0x0304);
  EXPECT_EQ(h.ipcParams.cmd, 0x0506);
  EXPECT_EQ(h.ipcParams.userDef, static_cast<SHORT>(0x8001));
  EXPECT_EQ(h.ipcParams.userData, static_cast<LONG>(0xA1B2C3D4));
  // The wire's bodySize of 999 is ignored in favour of the bytes actually present.
  EXPECT_EQ(h.bodySize, 5) << "the body's real length, not the wire field";
  // The wire carries 0x11223344 for uasUid, yet it and service come out 0, while destSlot 42
  // becomes the record's slot.
  EXPECT_EQ(h.uasUid, 0u);
  EXPECT_EQ(h.service, 0);
  EXPECT_EQ(records[0].slot, 42u);
  EXPECT_EQ(records[0].body, std::vector<BYTE>(body.begin(), body.end()));
  EXPECT_TRUE(handler_.Events().empty());

  // The same bytes under an event service are an item of the wrong type.
  ASSERT_EQ(Deliver(kEventService, IpcBuffer(body)), E_FAIL);
  EXPECT_NE(PieceWith("event of unknown format type=7"), "");
  EXPECT_EQ(ipcSink_.Records().size(), 1u);
}

TEST_F(SessionEventTest, AnIpcItemWithOnlyTheWireHeaderHasAnEmptyBody) {
  // An empty body gives length 32, so the pad is 0 and the item ends right after the wire header.
  ASSERT_EQ(Deliver(kLinkServiceInboundIpc, IpcBuffer("")), S_OK);
  ASSERT_EQ(ipcSink_.Records().size(), 1u);
  EXPECT_EQ(ipcSink_.Records()[0].header.bodySize, 0);
  EXPECT_TRUE(ipcSink_.Records()[0].body.empty());
}

TEST_F(SessionEventTest, AServiceSevenBufferWithoutAnIpcItemIsDropped) {
  // Under service 7, a buffer of event items and a buffer with no items are both dropped with S_OK
  // and one trace, not refused with E_FAIL.
  ASSERT_EQ(Deliver(kLinkServiceInboundIpc, Events({"not ipc"})), S_OK);
  Wire empty;
  empty.Head(12, 9, 0, 0);
  ASSERT_EQ(Deliver(kLinkServiceInboundIpc, empty.Bytes()), S_OK);
  EXPECT_TRUE(ipcSink_.Records().empty());
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(PieceWith("CAsyncServer::Event no IPC item"), "CAsyncServer::Event no IPC item");
}

TEST_F(SessionEventTest, WithoutAnIpcDispatcherAnInboundMessageIsTracedAndDropped) {
  // With no sink set, the message is traced and dropped, and Deliver still returns S_OK.
  session_->SetInboundIpcSink(nullptr);
  ASSERT_EQ(Deliver(kLinkServiceInboundIpc, IpcBuffer("x")), S_OK);
  EXPECT_EQ(PieceWith("IPC dispatcher"), "CAsyncServer::Event no IPC dispatcher");
}

// --- Malformed buffers ------------------------------------------------------------------

TEST_F(SessionEventTest, ATruncatedBufferIsRefusedWholeAndNothingIsDelivered) {
  const std::vector<BYTE> events = Events({"one", "two"});
  const std::vector<BYTE> ipc = IpcBuffer("body");
  struct Road {
    ULONG service;
    const std::vector<BYTE>& buffer;
    // "two" has 3 bytes and pad 1, and "body" makes the IPC item 36 bytes with pad 0.
    size_t filler;  // the last item's pad filler, which the item does not need
  };
  for (const Road& road : {Road{kEventService, events, 1}, Road{kLinkServiceInboundIpc, ipc, 0}}) {
    // Each cut from 0 bytes up to just before the filler must be refused as a whole; dropping only
    // the filler would leave a buffer the session accepts.
    for (size_t size = 0; size < road.buffer.size() - road.filler; ++size) {
      SCOPED_TRACE(std::to_string(road.service) + " cut at " + std::to_string(size));
      // Cleared on each cut so that PieceWith sees only this cut's trace.
      capture_.Clear();
      const auto end = road.buffer.begin() + static_cast<std::ptrdiff_t>(size);
      EXPECT_EQ(Deliver(road.service, std::vector<BYTE>(road.buffer.begin(), end)), S_OK);
      EXPECT_EQ(PieceWith("celox_ram2host"), "CAsyncServer::Event celox_ram2host");
    }
  }
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_TRUE(ipcSink_.Records().empty());
}

TEST_F(SessionEventTest, AFieldThatPointsOutsideTheBufferIsRefused) {
  struct Case {
    const char* name;
    std::vector<BYTE> buffer;
  };
  std::vector<Case> cases;
  {
    std::vector<BYTE> b = Events({"abc"});
    // The header claims 31 bytes, more than this buffer holds.
    b[0] = 31;  // header length beyond the buffer's end
    cases.push_back({"header length", b});
  }
  {
    std::vector<BYTE> b = Events({"abc"});
    // The item starts right after the 12-byte header, so this byte is the high byte of its length
    // in network order, and 0x17 becomes 0x1017.
    b[12] = 0x10;  // item length 0x1017
    cases.push_back({"item length", b});
  }
  {
    std::vector<BYTE> b = Events({"abc"});
    b[3] = 2;  // a second item that is not there
    cases.push_back({"item count", b});
  }
  {
    Wire w;
    // An item of type 4 whose 12 zero bytes are too few for the fixed event fields.
    w.Head(12, 4, 1, 0).ItemHead(4 + 12, 0, 4).Zeros(12);  // event head cut short
    cases.push_back({"event head", w.Bytes()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    EXPECT_EQ(Deliver(kEventService, c.buffer), S_OK);
    EXPECT_EQ(PieceWith("celox_ram2host"), "CAsyncServer::Event celox_ram2host");
  }
  EXPECT_TRUE(handler_.Events().empty());
}

TEST_F(SessionEventTest, ANegativeOrTooSmallLengthIsMalformed) {
  std::vector<BYTE> buffer = Events({"abc"});
  // A negative length is refused before any byte is read.
  EXPECT_EQ(session_->Event(kEventService, -1, buffer.data()), S_OK);
  // One byte of pad filler ends the buffer: two bytes less cut into the text.
  EXPECT_EQ(session_->Event(kEventService, static_cast<LONG>(buffer.size()) - 2, buffer.data()), S_OK);
  EXPECT_TRUE(handler_.Events().empty());
  EXPECT_EQ(PieceWith("celox_ram2host"), "CAsyncServer::Event celox_ram2host");
}

// --- The monitor in between --------------------------------------------------------------

TEST_F(SessionEventTest, AThrowingDataHandlerIsCaughtByTheMonitor) {
  // The exception must stop in the monitor, which traces it, so the link still sees S_OK.
  handler_.SetThrowOnPush(true);
  EXPECT_EQ(Deliver(kEventService, Events({"abc"})), S_OK);
  EXPECT_EQ(PieceWith("exception"), "CAshlinkMonitor::Event exception");
}

TEST_F(SessionEventTest, AMonitorWithoutParentSwallowsTheBuffer) {
  // The monitor is never given a session through Init, so it has no parent to pass the buffer to.
  auto orphan = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
  std::vector<BYTE> buffer = Events({"abc"});
  EXPECT_EQ(orphan->Event(kEventService, static_cast<LONG>(buffer.size()), buffer.data()), S_OK);
  EXPECT_NE(PieceWith("CAshlinkMonitor::Event() parent pointer not initialized 0x"), "");
  EXPECT_TRUE(handler_.Events().empty());
  // The buffer is compared with a fresh copy to show that it stays in network order, since it is
  // never handed to the session.
  EXPECT_EQ(buffer, Events({"abc"})) << "the buffer is not even converted";
}

}  // namespace
