/*
 * Checks the binary contract that clients, controllers and transports depend on: enumeration
 * values and sizes, the byte layout of IPC and callback records, the published identifier table,
 * and the vtable slot of every interface method. Records are probed by copying them with memcpy
 * and reading fields back at fixed offsets, so the checks hold whatever the compiler pads. Slots
 * are read out of pointers to virtual members under the Itanium ABI by SlotOf. Every identifier
 * check walks RobPublishedGuids, with FindEntry looking entries up by name. FakeCallback stands in
 * for a client's callback, to show the QueryInterface-then-call path and its reference counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_enum_subscription_set.h"
#include "idl/rob_guids.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_link_monitor.h"
#include "idl/rob_reconnect.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "idl/rob_types.h"

namespace {

// ---------------------------------------------------------------------------------
// Enumerations: the numbers clients and controllers see.

struct EnumCase {
  // Only labels a failing check; the two numbers are what is compared.
  const char* name;
  std::int32_t actual;
  std::int32_t expected;
};

// Scoped enumerations are cast to int32 first so every case compares as the same type.
TEST(RobTypes, EnumerationsHaveThePublishedValues) {
  const EnumCase cases[] = {
      {"BRENNIC_CONNECT", BRENNIC_CONNECT, 0},
      {"BRENNIC_DISCONNECT", BRENNIC_DISCONNECT, 1},
      {"BRENNIC_LINK_DOWN", BRENNIC_LINK_DOWN, 2},
      {"BRENNIC_COMM_ERROR", BRENNIC_COMM_ERROR, 3},
      {"Async", static_cast<std::int32_t>(RobCallType::Async), 0},
      {"Sync", static_cast<std::int32_t>(RobCallType::Sync), 1},
      {"Data", static_cast<std::int32_t>(RobContainData::Data), 0},
      {"NoData", static_cast<std::int32_t>(RobContainData::NoData), 1},
      {"BinaryData", static_cast<std::int32_t>(RobContainData::BinaryData), 2},
      {"RobIPCMessageType", RobIPCMessageType, 1},
      {"RobIPCPackageType", RobIPCPackageType, 5},
      {"RobIPCServiceCtrl", static_cast<std::int32_t>(RobIPCServiceCtrl), 1},
      {"RobIPCServiceConnect", static_cast<std::int32_t>(RobIPCServiceConnect), 2},
      {"RobIPCServiceDisconnect", static_cast<std::int32_t>(RobIPCServiceDisconnect), 3},
      {"RobIPCServicePlainCommand", static_cast<std::int32_t>(RobIPCServicePlainCommand), 4},
  };
  // The failure message names the enumerator whose value moved.
  for (const EnumCase& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(RobTypes, EnumerationsAreThirtyTwoBitsAndKeepValuesOutsideTheirNames) {
  // A change of size in any of these enumerations stops the build rather than failing at run time.
  static_assert(sizeof(ERCStatus) == 4 && sizeof(RobCallType) == 4 && sizeof(RobContainData) == 4 &&
                sizeof(RobIPCMsgType) == 4);
  // A subscriber's containData and a link status may hold numbers the enumeration does
  // not name; they must come back unchanged (they are treated as "other").
  const auto contain = static_cast<RobContainData>(7);
  // 7 and -1 name no enumerator; reading them back unchanged shows the cast keeps the number.
  EXPECT_EQ(static_cast<std::int32_t>(contain), 7);
  const auto status = static_cast<ERCStatus>(-1);
  EXPECT_EQ(static_cast<std::int32_t>(status), -1);
}

// ---------------------------------------------------------------------------------
// IPC records: copied as bytes into command messages.

TEST(RobTypes, IpcHeaderBytesLieAtTheirOffsets) {
  // Value-initialised, so every field not set below starts at zero.
  RobIPCHeaderInternal hdr{};
  // The six values fill, in order, an int32, four int16s and an int32, which the reads at offsets
  // 0 to 12 below check one by one.
  hdr.ipcParams = {RobIPCPackageType, 0x1234, -2, 0x0102, 0x0A0B, 0x11223344};
  hdr.uasUid = 0xCAFEF00Du;
  hdr.bodySize = 513;
  hdr.service = 3;

  // The static_assert ties the buffer to the header's size, so a change to the header stops the
  // build instead of overrunning the buffer.
  unsigned char bytes[28];
  static_assert(sizeof bytes == sizeof hdr);
  std::memcpy(bytes, &hdr, sizeof hdr);

  // Reads a value of its second argument's type from offset off; only that argument's type is
  // used, never its value. memcpy avoids an unaligned or type-punned read.
  auto at = [&](std::size_t off, auto value) {
    decltype(value) v;
    std::memcpy(&v, bytes + off, sizeof v);
    return v;
  };
  // Layout traced: int32 at 0, int16s at 4, 6, 8 and 10, int32 at 12, uint32 at 16, int32 at 20,
  // int16 at 24; the two bytes after it, up to 28, are not read.
  EXPECT_EQ(at(0, std::int32_t{}), RobIPCPackageType);
  EXPECT_EQ(at(4, std::int16_t{}), 0x1234);
  EXPECT_EQ(at(6, std::int16_t{}), -2);
  EXPECT_EQ(at(8, std::int16_t{}), 0x0102);
  EXPECT_EQ(at(10, std::int16_t{}), 0x0A0B);
  EXPECT_EQ(at(12, std::int32_t{}), 0x11223344);
  EXPECT_EQ(at(16, std::uint32_t{}), 0xCAFEF00Du);
  EXPECT_EQ(at(20, std::int32_t{}), 513);
  EXPECT_EQ(at(24, std::int16_t{}), 3);

  // Copying the bytes back into a record returns the same field values.
  RobIPCHeaderInternal back{};
  std::memcpy(&back, bytes, sizeof back);
  EXPECT_EQ(back.ipcParams.did, 0x1234);
  EXPECT_EQ(back.ipcParams.userData, 0x11223344);
  EXPECT_EQ(back.bodySize, 513);
}

// The callback records happen to keep the published offsets on a 64-bit build too
// (the VARIANT is 8-aligned either way), which lets a transport copy them whole.
TEST(RobTypes, CallbackRecordsKeepThePublishedOffsets) {
  // status at 0 and data at 8 leave four bytes of padding between them; userDef at 24 is where
  // data ends.
  EXPECT_EQ(offsetof(RobCompleteData, status), 0u);
  EXPECT_EQ(offsetof(RobCompleteData, data), 8u);
  EXPECT_EQ(offsetof(RobCompleteData, userDef), 24u);
  EXPECT_EQ(offsetof(RobCompleteData, count), 28u);
  EXPECT_EQ(offsetof(RobEventData, userDef), 0u);
  EXPECT_EQ(offsetof(RobEventData, data), 8u);
  EXPECT_EQ(offsetof(RobEventData, time), 24u);
  EXPECT_EQ(offsetof(RobEventData, status), 32u);
  EXPECT_EQ(offsetof(RobEventData, eventId), 36u);
}

// The embedded member bears the same name as its type; value-initialising the entry leaves url
// null.
TEST(RobTypes, SubscriptionSetEntryEmbedsEventParamsUnderItsTypeName) {
  RobEventSetType entry{};
  entry.RobEventParams.pollTime = 1000;
  entry.RobEventParams.containData = RobContainData::BinaryData;
  EXPECT_EQ(entry.RobEventParams.pollTime, 1000u);
  EXPECT_EQ(entry.RobEventParams.containData, RobContainData::BinaryData);
  EXPECT_EQ(entry.url, nullptr);
}

// ---------------------------------------------------------------------------------
// Identifiers.

TEST(RobGuids, EveryIdentifierIsDistinctAndNoneIsWellKnown) {
  // The map orders GUIDs with operator<; emplace returns false when an equal GUID is already
  // stored, and it->second then names the entry that holds it.
  std::map<GUID, std::string> seen;
  for (const RobGuidEntry& e : RobPublishedGuids()) {
    ASSERT_NE(e.guid, nullptr) << e.name;
    EXPECT_NE(*e.guid, GUID_NULL) << e.name;
    EXPECT_NE(*e.guid, IID_IUnknown) << e.name;
    EXPECT_NE(*e.guid, IID_IClassFactory) << e.name;
    auto [it, fresh] = seen.emplace(*e.guid, e.name);
    EXPECT_TRUE(fresh) << e.name << " shares " << GuidToString(*e.guid) << " with " << it->second;
  }
}

TEST(RobGuids, NamesAreUnique) {
  // insert().second is false for a name seen before.
  std::set<std::string> names;
  for (const RobGuidEntry& e : RobPublishedGuids()) EXPECT_TRUE(names.insert(e.name).second) << e.name;
}

// Copies each char into a char16_t, which keeps the text only for ASCII input such as the entry
// names.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The rule by kind: the type library has a fixed string, a class has its name and " Class", and an
// interface has its name and " Interface" only when it has a help string at all.
TEST(RobGuids, HelpStringsFollowTheTypeLibraryRule) {
  for (const RobGuidEntry& e : RobPublishedGuids()) {
    switch (e.kind) {
      case RobGuidKind::TypeLibrary:
        EXPECT_EQ(std::u16string(e.helpString), u"RobBrennicServer 1.0 Type Library");
        break;
      case RobGuidKind::Class:
        EXPECT_EQ(std::u16string(e.helpString), Widen(e.name) + u" Class") << e.name;
        break;
      case RobGuidKind::Interface:
        // Interfaces outside the type library have none.
        if (e.helpString) {
          EXPECT_EQ(std::u16string(e.helpString), Widen(e.name) + u" Interface") << e.name;
        }
        break;
    }
  }
}

// Each identifier goes to text and back; GuidFromString returns false when it cannot parse the
// text.
TEST(RobGuids, IdentifiersSurviveTheirTextForm) {
  for (const RobGuidEntry& e : RobPublishedGuids()) {
    GUID back{};
    ASSERT_TRUE(GuidFromString(GuidToString(*e.guid), &back)) << e.name;
    EXPECT_EQ(back, *e.guid) << e.name;
  }
}

// A linear search by name; null when no entry has it, which the caller asserts against.
const RobGuidEntry* FindEntry(const std::string& name) {
  for (const RobGuidEntry& e : RobPublishedGuids())
    if (name == e.name) return &e;
  return nullptr;
}

// inTypeLibrary has to match whether the entry carries a help string, since an interface outside
// the type library has none.
TEST(RobGuids, IidOfEveryInterfaceIsItsPublishedEntry) {
  const struct {
    const char* name;
    const IID& iid;
    bool inTypeLibrary;
  } cases[] = {
      {"IRobBrennicServer", IidOf<IRobBrennicServer>(), true},
      {"IRobBrennicServer2", IidOf<IRobBrennicServer2>(), true},
      {"IRobBrennicServerTrace", IidOf<IRobBrennicServerTrace>(), true},
      {"IRobBrennicServerIPCCommand", IidOf<IRobBrennicServerIPCCommand>(), true},
      {"_IAshlinkMonitor", IidOf<_IAshlinkMonitor>(), true},
      {"IAshlinkMonitor", IidOf<IAshlinkMonitor>(), true},
      {"_IRobUnsolicited", IidOf<_IRobUnsolicited>(), true},
      {"IReconnectObject", IidOf<IReconnectObject>(), true},
      {"IRobEnumSubscriptionSet", IidOf<IRobEnumSubscriptionSet>(), true},
      {"IRobBrennicServerFactory", IidOf<IRobBrennicServerFactory>(), false},
      {"_IRobCallback", IidOf<_IRobCallback>(), false},
      {"_IRobObjectEvents", IidOf<_IRobObjectEvents>(), false},
      {"_IRobIPCSink", IidOf<_IRobIPCSink>(), false},
      {"IRobBrennicServerStatus", IidOf<IRobBrennicServerStatus>(), false},
  };
  for (const auto& c : cases) {
    const RobGuidEntry* e = FindEntry(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, RobGuidKind::Interface) << c.name;
    EXPECT_EQ(*e->guid, c.iid) << c.name;
    EXPECT_EQ(e->helpString != nullptr, c.inTypeLibrary) << c.name;
  }
}

// ---------------------------------------------------------------------------------
// Slot order. Transports and outside components address methods by slot, so the
// declaration order must be the published one. With the Itanium C++ ABI (GCC and Clang
// on Linux) a pointer to a virtual member holds 1 + the method's byte offset in the
// vtable; slots 0 to 2 are IUnknown's.

template <class C, class R, class... A>
long SlotOf(R (C::*method)(A...)) {
  // Under the Itanium ABI a pointer to member function is two words: the function pointer or
  // vtable offset, and the this-adjustment. The static_assert stops the build where the member
  // pointer has another size.
  struct Rep {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(method) == sizeof(Rep));
  Rep rep;
  std::memcpy(&rep, &method, sizeof rep);
  // A clear low bit means ptr is a plain function address, so there is no slot.
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  // Worked on a 64-bit build: slot 3 is stored as 1 + 3 × 8 = 25, and (25 - 1) / 8 gives 3 back.
  return static_cast<long>((rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// slot is what SlotOf worked out; expected is the published one.
struct SlotCase {
  const char* method;
  long slot;
  long expected;
};

// A failure message names the interface and the method, for instance
// "IRobBrennicServer2::Connect".
void ExpectSlots(const char* iface, const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) EXPECT_EQ(c.slot, c.expected) << iface << "::" << c.method;
}

TEST(RobInterfaces, ServerMethodsSitInThePublishedSlots) {
  using S = IRobBrennicServer2;
  // QueryInterface at 0 confirms IUnknown's methods come first; the interface's own methods then
  // run from 3 to 23 with no gap.
  ExpectSlots("IRobBrennicServer2",
              {
                  {"QueryInterface", SlotOf(&S::QueryInterface), 0},
                  {"Connect", SlotOf(&S::Connect), 3},
                  {"Disconnect", SlotOf(&S::Disconnect), 4},
                  {"Reconnect", SlotOf(&S::Reconnect), 5},
                  {"IsServerRunning", SlotOf(&S::IsServerRunning), 6},
                  {"SendCmd", SlotOf(&S::SendCmd), 7},
                  {"SubscribeOnEventUsingFilter", SlotOf(&S::SubscribeOnEventUsingFilter), 8},
                  {"UnsubscribeOnEvent", SlotOf(&S::UnsubscribeOnEvent), 9},
                  {"SubscribeOnNetworkEvent", SlotOf(&S::SubscribeOnNetworkEvent), 10},
                  {"SubscribeOnSet", SlotOf(&S::SubscribeOnSet), 11},
                  {"SubscribeOnAllIO", SlotOf(&S::SubscribeOnAllIO), 12},
                  {"DownloadFile", SlotOf(&S::DownloadFile), 13},
                  {"UploadFile", SlotOf(&S::UploadFile), 14},
                  {"DeleteFile", SlotOf(&S::DeleteFile), 15},
                  {"GetProperty", SlotOf(&S::GetProperty), 16},
                  {"CreateDirectory", SlotOf(&S::CreateDirectory), 17},
                  {"RemoveDirectory", SlotOf(&S::RemoveDirectory), 18},
                  {"NoFileOperation", SlotOf(&S::NoFileOperation), 19},
                  {"TransformEnvironmentVarInFilePath", SlotOf(&S::TransformEnvironmentVarInFilePath), 20},
                  {"GetFTPUserAndPassword", SlotOf(&S::GetFTPUserAndPassword), 21},
                  {"GetFTPUserAndPasswAndTransformEnvVarInFilePath",
                   SlotOf(&S::GetFTPUserAndPasswAndTransformEnvVarInFilePath), 22},
                  {"GetBrennicServerMiscData", SlotOf(&S::GetBrennicServerMiscData), 23},
              });
}

// Each interface's own methods start at slot 3, straight after IUnknown's three.
TEST(RobInterfaces, OtherInterfacesSitInThePublishedSlots) {
  ExpectSlots("IRobBrennicServerTrace", {
                                            {"SetTraceLevel", SlotOf(&IRobBrennicServerTrace::SetTraceLevel), 3},
                                            {"GetTraceLevel", SlotOf(&IRobBrennicServerTrace::GetTraceLevel), 4},
                                            {"DumpMessages", SlotOf(&IRobBrennicServerTrace::DumpMessages), 5},
                                        });
  ExpectSlots("IRobBrennicServerStatus",
              {
                  {"GetSessionStatus", SlotOf(&IRobBrennicServerStatus::GetSessionStatus), 3},
              });
  ExpectSlots("IRobBrennicServerIPCCommand", {
                                                 {"SendIPCCmd", SlotOf(&IRobBrennicServerIPCCommand::SendIPCCmd), 3},
                                                 {"SendIPCMsg", SlotOf(&IRobBrennicServerIPCCommand::SendIPCMsg), 4},
                                             });
  ExpectSlots("IRobBrennicServerFactory",
              {
                  {"CreateRobBrennicServer", SlotOf(&IRobBrennicServerFactory::CreateRobBrennicServer), 3},
                  {"Reserved1", SlotOf(&IRobBrennicServerFactory::Reserved1), 4},
                  {"CreateInstance", SlotOf(&IRobBrennicServerFactory::CreateInstance), 5},
              });
  // Three interfaces with one method each, so every one of these sits at 3 in its own vtable.
  ExpectSlots("link monitor", {
                                  {"Status", SlotOf(&_IAshlinkMonitor::Status), 3},
                                  {"Init", SlotOf(&IAshlinkMonitor::Init), 3},
                                  {"Event", SlotOf(&_IRobUnsolicited::Event), 3},
                              });
  ExpectSlots("IReconnectObject", {
                                      {"Reconnect", SlotOf(&IReconnectObject::Reconnect), 3},
                                      {"Init", SlotOf(&IReconnectObject::Init), 4},
                                  });
  ExpectSlots("IRobEnumSubscriptionSet", {
                                             {"Next", SlotOf(&IRobEnumSubscriptionSet::Next), 3},
                                             {"Skip", SlotOf(&IRobEnumSubscriptionSet::Skip), 4},
                                             {"Clone", SlotOf(&IRobEnumSubscriptionSet::Clone), 5},
                                             {"Reset", SlotOf(&IRobEnumSubscriptionSet::Reset), 6},
                                         });
  // The callback methods mix interfaces too: Complete and Progress at 3 and 4, the other two at 3
  // of their own.
  ExpectSlots("client callbacks", {
                                      {"Complete", SlotOf(&_IRobCallback::Complete), 3},
                                      {"Progress", SlotOf(&_IRobCallback::Progress), 4},
                                      {"OnChange", SlotOf(&_IRobObjectEvents::OnChange), 3},
                                      {"OnIPCMessage", SlotOf(&_IRobIPCSink::OnIPCMessage), 3},
                                  });
}

// ---------------------------------------------------------------------------------
// A client's callback, called the way the server calls it: found by QueryInterface on
// the IUnknown that RobInParams carries, then called through the interface pointer.

class FakeCallback final : public _IRobCallback {
 public:
  // Answers IUnknown and _IRobCallback with the same pointer and adds a reference for the caller;
  // for any other interface it sets *ppv to null and returns E_NOINTERFACE.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IidOf<_IRobCallback>()) {
      *ppv = static_cast<_IRobCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Never deletes: the count starts at 1 for the object on the stack, and the tests read it back
  // after each step.
  ULONG Release() override { return --refs_; }  // lives on the test's stack

  // Copies the record's fields; the text is kept only when the VARIANT holds a BSTR, taken with
  // SysStringLen so a null inside the string does not cut it short.
  HRESULT Complete(RobCompleteData* pData) override {
    status = pData->status;
    userDef = pData->userDef;
    count = pData->count;
    if (pData->data.vt == VT_BSTR) text.assign(pData->data.bstrVal, SysStringLen(pData->data.bstrVal));
    ++completions;
    return S_OK;
  }
  // Sets *pAbort to 0 once done reaches total and to 1 before, for instance 3 of 3 gives 0; it
  // returns S_FALSE in every case.
  HRESULT Progress(LONG* pAbort, ULONG done, ULONG total) override {
    if (pAbort) *pAbort = done >= total ? 0 : 1;
    return S_FALSE;
  }

  ULONG refs() const { return refs_; }

  LONG status = 0;
  ULONG userDef = 0;
  ULONG count = 0;
  std::u16string text;
  int completions = 0;

 private:
  // Starts at 1 for the test's own reference.
  std::atomic<ULONG> refs_{1};
};

TEST(RobInterfaces, CallbackIsReachedThroughTheInParamsUnknown) {
  FakeCallback cb;
  GUID riid = IidOf<_IRobCallback>();
  // userDef 77 is the value the callback should see come back in Complete.
  RobInParams rip{&riid, &cb, RobCallType::Async, 0, 77, 0, 5};

  ComPtr<_IRobCallback> callback;
  // As queries the IUnknown the in-params carry for the IID they carry; success adds a reference,
  // taking the count from 1 to 2.
  ASSERT_EQ(ComPtr<IUnknown>(rip.pCallback).As(*rip.riid, &callback), S_OK);
  EXPECT_EQ(cb.refs(), 2u);

  CComBSTR answer(u"True");
  RobCompleteData done{};
  // Whatever status is passed must reach the callback unchanged.
  done.status = MakeHr(0xC0040401);
  VariantInit(&done.data);
  done.data.vt = VT_BSTR;
  // answer keeps the string alive until the end of the test; the VARIANT only points at it.
  done.data.bstrVal = answer.Get();
  done.userDef = rip.userDef;
  EXPECT_EQ(callback->Complete(&done), S_OK);

  EXPECT_EQ(cb.completions, 1);
  EXPECT_EQ(cb.status, MakeHr(0xC0040401));
  EXPECT_EQ(cb.userDef, 77u);
  EXPECT_EQ(cb.text, u"True");

  // Starting at -1 shows that Progress wrote the flag.
  LONG abort = -1;
  EXPECT_EQ(callback->Progress(&abort, 3, 3), S_FALSE);
  EXPECT_EQ(abort, 0);

  // Reset releases the reference QueryInterface added, bringing the count back to 1.
  callback.Reset();
  EXPECT_EQ(cb.refs(), 1u);
}

TEST(RobInterfaces, CallbackRefusesOtherInterfaces) {
  FakeCallback cb;
  IUnknown* unk = &cb;
  // out starts non-null so the check shows a refused QueryInterface clears it; the count stays at
  // 1 because nothing was added.
  void* out = &cb;
  EXPECT_EQ(unk->QueryInterface(IidOf<_IRobObjectEvents>(), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cb.refs(), 1u);
}

}  // namespace
