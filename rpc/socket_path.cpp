/*
 * Picks the first non-empty of three sources for the socket path: the environment variable, the
 * registry value converted to UTF-8, then the built-in default.
 */
#include "rpc/socket_path.h"

#include <cstdlib>

#include "common/server_settings.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace rpc {

std::string ServerSocketPath() {
  if (const char* env = std::getenv(kSocketPathVariable); env != nullptr && *env != '\0') return env;
  std::u16string value;
  if (RegGetString(HKEY_LOCAL_MACHINE, kServerSettingsKeyPath, u"SocketPath", &value) == ERROR_SUCCESS &&
      !value.empty())
    return WideToUtf8(value);
  return kDefaultSocketPath;
}

}  // namespace rpc
