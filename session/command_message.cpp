/*
 * Names, classifies and builds the session's command messages. Each message owns copies of the
 * caller's records, its texts, its IPC bytes and a duplicate of the producer's event, and its
 * destructor frees all of them.
 */
#include "session/command_message.h"

namespace {

// Indexed by the CasCommand value, so the entries must keep the enum's order and count;
// kCasCommandCount sizes the table, and the last entry stands for CAS_REFUSED.
const char* const kNames[kCasCommandCount] = {
    "CAS_CONNECT",
    "CAS_DISCONNECT",
    "CAS_SENDCMD",
    "CAS_SUBSCRIBE",
    "CAS_UNSUBSCRIBE",
    "CAS_UPLOADFILE",
    "CAS_DOWLOADFILE",
    "CAS_DELETEFILE",
    "CAS_CREATEDIR",
    "CAS_REMOVEDIR",
    "CAS_NOFILEOP",
    "CAS_FINALRELEASE",
    "CAS_FINALCONSTRUCT",
    "CAS_SUBSCRIBE_NETWORK_EVENT",
    "CAS_LINK_UP",
    "CAS_LINK_DOWN",
    "CAS_NETSCAN_LOST_CONNECTION",
    "CAS_NETSCAN_GOT_CONNECTION",
    "CAS_COMMUNICATION_ERROR",
    "CAS_ASHLINK_DISCONNECT",
    "CAS_DISCONNECT_EVENT",
    "CAS_CONNECT_EVENT",
    "CAS_SYNCH_COMMAND",
    "CAS_TRANSFORM_FILEPATH",
    "CAS_FTP_USERANDPWD",
    "CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD",
    "CAS_SENDIPCCMD",
    "CAS_SENDIPCMSG",
    "CAS_UNKNOWN_COMMAND",
    "",
};

}  // namespace

const char* CommandName(DWORD code) { return code < kCasCommandCount ? kNames[code] : ""; }

// Every code not listed falls to the default and gives false: connect, disconnect, unsubscribe,
// CAS_NOFILEOP and the session's own codes. For example, CAS_LINK_UP gives false and CAS_SENDCMD
// gives true.
bool CommandNeedsSession(DWORD code) {
  switch (code) {
    case CAS_SENDCMD:
    case CAS_SUBSCRIBE:
    case CAS_UPLOADFILE:
    case CAS_DOWLOADFILE:
    case CAS_DELETEFILE:
    case CAS_CREATEDIR:
    case CAS_REMOVEDIR:
    case CAS_TRANSFORM_FILEPATH:
    case CAS_FTP_USERANDPWD:
    case CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD:
    case CAS_SENDIPCCMD:
    case CAS_SENDIPCMSG:
    case CAS_UNKNOWN_COMMAND:
      return true;
    default:
      return false;
  }
}

CommandMessage::CommandMessage() : inIid(IID_IUnknown), eventIid(IID_IUnknown) {
  inParams = RobInParams{&inIid, nullptr, RobCallType::Sync, 0, 0, 0, 0};
  eventParams = RobEventParams{&eventIid, nullptr, 0, 1000, 0, RobContainData::NoData};
}

CommandMessage::~CommandMessage() {
  SysFreeString(text1);
  SysFreeString(text2);
  SysFreeString(text3);
  SysFreeString(text4);
  delete[] ipcData;
  CloseHandle(event);
}

// The record is copied and riid is pointed at the message's own inIid, so the message stops
// depending on the caller's record once the call returns; a null riid becomes IID_IUnknown.
void CommandMessage::SetInParams(const RobInParams* in) {
  if (!in) return;
  inParams = *in;
  inIid = in->riid ? *in->riid : IID_IUnknown;
  inParams.riid = &inIid;
}

void CommandMessage::SetEventParams(const RobEventParams* ev) {
  if (!ev) return;
  eventParams = *ev;
  eventIid = ev->riid ? *ev->riid : IID_IUnknown;
  eventParams.riid = &eventIid;
}

void CommandMessage::SetEvent(HANDLE producerEvent) {
  CloseHandle(event);
  event = DuplicateHandle(producerEvent);
}

std::unique_ptr<CommandMessage> NewSessionMessage(DWORD code) {
  auto msg = std::make_unique<CommandMessage>();
  msg->code = code;
  return msg;
}
