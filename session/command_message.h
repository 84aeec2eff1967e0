// The session's command message: one unit of work for the session worker, made by a
// producer (a client operation, a link status report, the scanner sink, the session
// itself) and owned by the command queue once InsertMsg accepted it.
#pragma once

#include <cstdint>
#include <memory>

#include "idl/rob_types.h"
#include "platform/call_context.h"
#include "platform/bstr.h"
#include "platform/handle.h"
#include "platform/unique_fd.h"

enum CasCommand : DWORD {
  CAS_CONNECT = 0,
  CAS_DISCONNECT = 1,
  CAS_SENDCMD = 2,
  CAS_SUBSCRIBE = 3,
  CAS_UNSUBSCRIBE = 4,
  CAS_UPLOADFILE = 5,
  CAS_DOWLOADFILE = 6,
  CAS_DELETEFILE = 7,
  CAS_CREATEDIR = 8,
  CAS_REMOVEDIR = 9,
  CAS_NOFILEOP = 10,
  CAS_FINALRELEASE = 11,
  CAS_FINALCONSTRUCT = 12,
  CAS_SUBSCRIBE_NETWORK_EVENT = 13,
  CAS_LINK_UP = 14,
  CAS_LINK_DOWN = 15,
  CAS_NETSCAN_LOST_CONNECTION = 16,
  CAS_NETSCAN_GOT_CONNECTION = 17,
  CAS_COMMUNICATION_ERROR = 18,
  CAS_ASHLINK_DISCONNECT = 19,
  CAS_DISCONNECT_EVENT = 20,
  CAS_CONNECT_EVENT = 21,
  CAS_SYNCH_COMMAND = 22,
  CAS_TRANSFORM_FILEPATH = 23,
  CAS_FTP_USERANDPWD = 24,
  CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD = 25,
  CAS_SENDIPCCMD = 26,
  CAS_SENDIPCMSG = 27,
  CAS_UNKNOWN_COMMAND = 28,
  CAS_REFUSED = 29,  // no name: a request the worker refused
};
constexpr DWORD kCasCommandCount = 30;

// Trace name of a code: the identifier; "" for 29 and for codes outside the table.
const char* CommandName(DWORD code);
// True for the controller requests that the worker serves only in sSession.
bool CommandNeedsSession(DWORD code);

// What the worker answers a client that waits for its record (the path and FTP
// credential calls): shared by that client and its record, so that every waiting
// client reads its own answer and may give up waiting before it comes. The worker
// fills it before it sets the record's event.
struct WaitingAnswer {
  HRESULT hr = S_OK;  // the refusal's code when the worker refused the record
  CComBSTR path;
  CComBSTR user;
  CComBSTR password;
};

// Fields in the order the worker and the producers know them. The message owns its
// four texts, its IPC bytes and its local file; the event handle stays with the
// producer, which closes it (the message holds a duplicate so that signalling it is
// always safe).
struct CommandMessage {
  CommandMessage();
  ~CommandMessage();
  CommandMessage(const CommandMessage&) = delete;
  CommandMessage& operator=(const CommandMessage&) = delete;

  DWORD valueA = 0;  // subscription filter, IPC data size, or the scanner's third value
  DWORD valueB = 0;  // cookie, recursive flag, proxy slot, or scanner id
  DWORD valueC = 0;  // process id of a client that has gone, or scanner event kind
  DWORD code = CAS_REFUSED;
  BSTR text1 = nullptr;  // command, address, source, file or directory name, or path
  BSTR text2 = nullptr;  // URL, destination, or connect option
  BSTR text3 = nullptr;  // property
  BSTR text4 = nullptr;  // property argument (byte for byte for SendCmd)
  RobInParams inParams;        // riid points at inIid
  RobEventParams eventParams;  // riid points at eventIid
  HANDLE event = nullptr;      // a duplicate of the producer's event, or null
  RobIPCHeaderInternal ipcHeader{};
  BYTE* ipcData = nullptr;     // new[]-allocated, owned
  GUID inIid;
  GUID eventIid;
  std::shared_ptr<WaitingAnswer> answer;  // the waiting client's, or null
  // The PC file of a file transfer for a client in another process, which opened it
  // and passed it with the call; empty when the PC path (text1 or text2) names it.
  UniqueFd localFile;
  // The owner of what the record makes or gives back (a connect count, a cookie, a
  // slot): the connection of the client that made it; kInProcessOwner for a client in
  // this process and for the session's own records. For CAS_UNKNOWN_COMMAND, the
  // client that has gone.
  OwnerId owner = kInProcessOwner;
  // Whether owner's share of the session queue counts the record (the worker's Insert
  // sets it; the session's own records and those it must not lose are not counted).
  bool shareCounted = false;

  // Copies a client's records (null keeps the defaults), pointing riid at the copies.
  void SetInParams(const RobInParams* in);
  void SetEventParams(const RobEventParams* ev);
  // Keeps a reference of its own on the producer's event.
  void SetEvent(HANDLE producerEvent);
};

// A message the session makes for itself: the defaults above and `code`.
std::unique_ptr<CommandMessage> NewSessionMessage(DWORD code);
