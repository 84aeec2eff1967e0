// Who may reach the server's socket through its file: the server's user and, when
// there is a client group the server may give its files (the group exists, and the
// server runs as root or belongs to it), that group. The socket is then 0660 and a
// directory the server makes for it 0750, both of that group; without such a group
// they are 0600 and 0700 and keep the server's own group. (Which peers are served is
// decided again per connection, peer_check.h.)
#pragma once

#include <sys/types.h>

#include <string>

namespace rpc {

struct SocketAccess {
  mode_t socketMode = 0600;
  mode_t directoryMode = 0700;
  gid_t group = static_cast<gid_t>(-1);  // -1: left as the system makes it
};

SocketAccess AccessFor(const std::string& clientGroup);

}  // namespace rpc
