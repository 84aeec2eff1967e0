/*
 * Decides whether the caller of the current call may do an administrative operation. Callers that
 * pass are root, the server's own effective user, or a member of the configured admin group, and a
 * call with no call context passes too. Any other caller gets E_ACCESSDENIED and one error line
 * per user id for the life of the process.
 */
#include "server/admin_rights.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>

#include "common/group_id.h"
#include "common/server_settings.h"
#include "common/trace.h"
#include "platform/call_context.h"
#include "platform/codepage.h"

namespace {

bool IsAdministrator(const CallerIdentity& caller) {
  if (caller.uid == 0 || caller.uid == ::geteuid()) return true;
  // When no group of that name is found, only root and the server's own user pass.
  const std::optional<gid_t> admins = GroupIdOf(WideToUtf8(CurrentServerSettings().adminGroup));
  return admins && caller.InGroup(*admins);
}

// A refused user is traced once: a client repeating the call cannot fill the trace.
void TraceRefusal(const CallerIdentity& caller, const char* what) {
  static std::mutex mutex;  // a leaf lock
  static auto* traced = new std::set<uid_t>();  // lives until the process ends
  {
    std::lock_guard<std::mutex> hold(mutex);
    // A user already in the set returns here untraced; the trace itself runs after the lock is
    // left.
    if (!traced->insert(caller.uid).second) return;
  }
  TraceError("%s refused: user %u (process %d) is not an administrator (root, the server's user or AdminGroup)",
             what, static_cast<unsigned>(caller.uid), static_cast<int>(caller.pid));
}

}  // namespace

HRESULT CheckAdministrator(const char* what) {
  const CallContext* context = CoGetCallContext();
  if (context == nullptr || IsAdministrator(context->Caller())) return S_OK;
  TraceRefusal(context->Caller(), what);
  return E_ACCESSDENIED;
}
