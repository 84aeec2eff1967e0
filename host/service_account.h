// The service's own system user. The unit runs the server as this user and its group,
// the socket unit makes it the socket's owner, and registration names it in the
// registry (ServiceUser on the application id's key) so that clients know whose
// server should answer on the socket.
//
// The user is created by registration only where the units are the system's
// (InstallService): a unit directory given for tests never adds an account.
#pragma once

#include "rpc/server_trust.h"

inline constexpr char kServiceUser[] = "robbrennic";
// The registry value on the application id's key that names the service's user; the
// clients read it to know whom to trust on the socket.
inline constexpr const char16_t* kServiceUserValueName = rpc::kServiceUserValue;
// The user as systemd-sysusers declares it: a system user whose group has its name
// (an existing group of that name is taken), with no home and no login.
inline constexpr char kServiceUserDeclaration[] = "u robbrennic - \"robbrennic server\" -";

// The user is in the user database.
bool ServiceUserExists();

// Creates the user (systemd-sysusers from PATH) unless it exists. True when it exists
// afterwards.
bool CreateServiceUser();
