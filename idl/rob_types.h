// The records and enumerations of the RobBrennicServer type library: what a client
// passes into the server's interfaces and what the server hands back to the client's
// callback and sink objects.
//
// Every enumeration is 32 bits wide. Those whose enumerators carry their own prefix
// (ERCStatus: BRENNIC_..., RobIPCMsgType: RobIPC...) are plain enums, so the names read
// as they do everywhere else in the server. RobCallType (Async, Sync) and RobContainData
// (Data, NoData, BinaryData) are scoped: names as generic as `Data` or `Sync` must not
// land in the global namespace. Write `RobCallType::Sync`, `RobContainData::BinaryData`.
//
// Field order and field types are those of the type library. "long" and "unsigned long"
// of the type library are 32 bits (LONG, ULONG). Records that hold pointers are larger
// than on a 32-bit build; nothing depends on their size, because a transport carries them
// field by field. Only the IPC records are copied as bytes (into command messages and
// onto the IPC wire), so only their layout is pinned down here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bstr.h"
#include "platform/filetime.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/variant.h"
#include "platform/win_types.h"

// Link status, reported by the controller link through _IAshlinkMonitor::Status.
enum ERCStatus : std::int32_t {
  BRENNIC_CONNECT = 0,
  BRENNIC_DISCONNECT = 1,
  BRENNIC_LINK_DOWN = 2,
  BRENNIC_COMM_ERROR = 3,
};

// How the client wants a call completed. Only the waiting calls (FTP credentials and
// path transformation) look at it: Sync waits up to RobInParams::timeOut.
enum class RobCallType : std::int32_t {
  Async = 0,
  Sync = 1,
};

// How a subscriber wants event data shaped in RobEventData::data: text (VT_BSTR of the
// event's code units), nothing (VT_EMPTY), or a byte string of the ANSI conversion.
// Values outside the three are treated like NoData.
enum class RobContainData : std::int32_t {
  Data = 0,
  NoData = 1,
  BinaryData = 2,
};

enum RobIPCMsgType : std::int32_t {
  RobIPCMessageType = 1,
  RobIPCPackageType = 5,
};

// IPC command types, carried in RobEventParams::subscriptionType of SendIPCCmd. The type
// library has no enumeration for them; clients pass the numbers.
constexpr ULONG RobIPCServiceCtrl = 1;        // close slots (userDef selects which) or pass on
constexpr ULONG RobIPCServiceConnect = 2;     // open a proxy slot; the server picks its number
constexpr ULONG RobIPCServiceDisconnect = 3;  // close the proxy slot named by *pProxy
constexpr ULONG RobIPCServicePlainCommand = 4;

// The caller's parameters of one call; the first argument of nearly every operation.
// The server copies it (and the GUID that riid points at) before the call returns.
struct RobInParams {
  GUID* riid;            // interface id that travels with pCallback
  IUnknown* pCallback;   // the client's _IRobCallback; may be null
  RobCallType callType;
  ULONG timeOut;         // milliseconds, for Sync calls
  ULONG userDef;         // handed back in RobCompleteData::userDef
  ULONG reserved;        // carried unchanged; IPC uses it for the client's process id
  ULONG cid;             // client's correlation id, copied into the controller request
};

// How a subscriber wants its events.
struct RobEventParams {
  GUID* riid;            // interface id that travels with pSink
  IUnknown* pSink;       // the client's _IRobObjectEvents (or _IRobIPCSink for IPC)
  ULONG subscriptionType;
  ULONG pollTime;        // handed to the controller with the subscription
  ULONG userDef;         // handed back in RobEventData::userDef
  RobContainData containData;
};

// One entry of a subscription set (IRobEnumSubscriptionSet). The last member is named
// after its type, as in the type library; the qualified type name keeps that legal.
struct RobEventSetType {
  BSTR url;
  BSTR prop;
  BSTR propArg;
  ::RobEventParams RobEventParams;
};

// The client's view of an IPC message: its parameters, as the first part of
// RobIPCHeaderInternal. Copied as bytes.
struct RobIPCParams {
  RobIPCMsgType msgType;
  SHORT did;       // destination id; on a proxy slot's messages, the slot
  SHORT sid;       // source id
  SHORT cmd;
  SHORT userDef;
  LONG userData;
};
static_assert(sizeof(RobIPCParams) == 16);
static_assert(offsetof(RobIPCParams, msgType) == 0);
static_assert(offsetof(RobIPCParams, did) == 4);
static_assert(offsetof(RobIPCParams, sid) == 6);
static_assert(offsetof(RobIPCParams, cmd) == 8);
static_assert(offsetof(RobIPCParams, userDef) == 10);
static_assert(offsetof(RobIPCParams, userData) == 12);

// The header of an IPC message as clients send it (SendIPCMsg) and receive it
// (_IRobIPCSink::OnIPCMessage). Copied as bytes into command messages; the two bytes
// after `service` are padding.
struct RobIPCHeaderInternal {
  RobIPCParams ipcParams;
  ULONG uasUid;
  LONG bodySize;
  SHORT service;
};
static_assert(sizeof(RobIPCHeaderInternal) == 28);
static_assert(offsetof(RobIPCHeaderInternal, ipcParams) == 0);
static_assert(offsetof(RobIPCHeaderInternal, uasUid) == 16);
static_assert(offsetof(RobIPCHeaderInternal, bodySize) == 20);
static_assert(offsetof(RobIPCHeaderInternal, service) == 24);

// Handed to _IRobCallback::Complete. The four bytes after `status` are alignment
// padding before the VARIANT (the type library shows them as reserved).
struct RobCompleteData {
  LONG status;     // the request's outcome, an HRESULT
  VARIANT data;    // the answer text as VT_BSTR, or VT_EMPTY; owned by the caller
  ULONG userDef;   // RobInParams::userDef of the request
  ULONG count;     // sub-answers of a multi-subscription answer
};

// Handed to _IRobObjectEvents::OnChange. The four bytes after `userDef` are alignment
// padding, as in RobCompleteData.
struct RobEventData {
  ULONG userDef;   // RobEventParams::userDef of the subscriber
  VARIANT data;    // shaped by the subscriber's RobContainData; owned by the caller
  FILETIME time;   // time stamp of the event
  LONG status;     // event status, an HRESULT
  ULONG eventId;   // the controller's event id; 0 for connection-state events
};
