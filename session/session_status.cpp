// CAsyncServer::Status: the session's answer to a link status report. It runs on a
// status thread of the link monitor, takes no session lock and does not wait on the
// worker: it only queues the matching state-machine command and wakes a Connect that
// waits for the report.
#include "common/trace.h"
#include "platform/event.h"
#include "session/RobAsyncServer.h"

namespace {

// The command for a link status, and what it does to the link-down flag.
struct StatusCommand {
  DWORD code;
  enum { kClear, kSet, kKeep } linkDown;
};

StatusCommand CommandForStatus(ERCStatus stat) {
  switch (stat) {
    case BRENNIC_CONNECT:
      return {CAS_LINK_UP, StatusCommand::kClear};
    case BRENNIC_DISCONNECT:
      return {CAS_ASHLINK_DISCONNECT, StatusCommand::kSet};
    case BRENNIC_LINK_DOWN:
      return {CAS_LINK_DOWN, StatusCommand::kSet};
    default:
      return {CAS_COMMUNICATION_ERROR, StatusCommand::kKeep};
  }
}

}  // namespace

// The time stamp of the report is not used.
HRESULT CAsyncServer::Status(ERCStatus stat, FILETIME* /*pft*/) {
  const StatusCommand command = CommandForStatus(stat);
  if (command.linkDown != StatusCommand::kKeep) linkDown_ = command.linkDown == StatusCommand::kSet;
  HRESULT hr = InsertAlways(NewSessionMessage(command.code));
  if (FAILED(hr)) TraceError("CAsyncServer::Status InsertMsg hr=0x%x", static_cast<unsigned>(hr));
  // Always: a Connect waiting for the report must not wait out its time-out.
  SetEvent(statusEvent_);
  return S_OK;
}
