/*
 * Decides whether the process answering on the server socket may be trusted, by comparing its uid
 * with root, the client's effective uid and the uid of the service user named in the registry.
 * Each registry or user-database failure yields no service user.
 */
#include "rpc/server_trust.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "idl/rob_guids.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace rpc {

namespace {

// The configured service user's name; empty when none is configured.
std::string ServiceUserName() {
  const std::u16string classKey = u"CLSID\\" + Utf8ToWide(GuidToString(CLSID_RobBrennicServer));
  std::u16string appId;
  if (RegGetString(HKEY_CLASSES_ROOT, classKey.c_str(), u"AppID", &appId) != ERROR_SUCCESS || appId.empty()) return {};
  const std::u16string appKey = u"AppID\\" + appId;
  std::u16string user;
  if (RegGetString(HKEY_CLASSES_ROOT, appKey.c_str(), kServiceUserValue, &user) != ERROR_SUCCESS) return {};
  return WideToUtf8(user);
}

std::optional<uid_t> UserId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  // A fixed 16384-byte buffer: a user entry that does not fit makes getpwnam_r fail, and that
  // counts as no such user.
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

}  // namespace

HRESULT CheckServerPeer(const PeerIdentity& server, const std::string& socketPath, std::string* error) {
  // Root or this process's own effective uid is accepted before the registry is read at all.
  if (server.uid == 0 || server.uid == ::geteuid()) return S_OK;
  const std::string serviceUser = ServiceUserName();
  // UserId gives nullopt for an empty or unknown name, and nullopt never equals a uid, so then
  // only the two checks above can pass.
  if (UserId(serviceUser) == server.uid) return S_OK;
  *error = "the process answering on " + socketPath + " runs as user " + std::to_string(server.uid) +
           ", which is not root, this user (" + std::to_string(::geteuid()) + ") or the service user (" +
           (serviceUser.empty() ? std::string("none configured") : serviceUser) + "); nothing was sent to it";
  return E_ACCESSDENIED;
}

}  // namespace rpc
