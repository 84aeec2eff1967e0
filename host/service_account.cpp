/*
 * Checks for the service user and creates it with systemd-sysusers, judging success only by a
 * fresh lookup in the user database.
 */
#include "host/service_account.h"

#include <pwd.h>

#include <string>

#include "host/system_command.h"

bool ServiceUserExists() { return ::getpwnam(kServiceUser) != nullptr; }

bool CreateServiceUser() {
  if (ServiceUserExists()) return true;
  const std::string sysusers = FindOnPath("systemd-sysusers");
  if (sysusers.empty()) return false;
  RunAndWait({sysusers, "--inline", kServiceUserDeclaration});
  return ServiceUserExists();
}
