// The service's definition on systemd: a unit file in the unit directory. Installing
// writes it, removing stops the service and deletes it; "installed" means the file
// is there.
//
// The unit directory is $ROBBRENNIC_UNIT_DIR, or /etc/systemd/system. Only in that
// system directory is the service's user created and systemctl asked to stop the
// service and to reload its units (when systemctl exists); a directory given for
// tests is left to itself.
//
// Failures are shown as message boxes: one line "<service name>: <text>" on
// standard error.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kSystemUnitDirectory[] = "/etc/systemd/system";

// $ROBBRENNIC_UNIT_DIR when set and not empty, else kSystemUnitDirectory.
std::string UnitDirectory();

// "<service name, lower-cased>.service" in the unit directory.
std::string UnitFilePath(std::u16string_view serviceName);
// "<service name, lower-cased>.socket" in the unit directory: the socket systemd
// listens on for the service and passes to it (socket activation).
std::string SocketUnitFilePath(std::u16string_view serviceName);

// The unit file's text. The service is started by its socket's first client (and,
// once enabled, at boot: its [Install] section), which it needs (it never binds the
// socket itself), reports readiness itself (Type=notify) and runs the executable
// without arguments: the service mode comes from the registration (LocalService), and
// "-Service" on the command line would register instead of serving. It runs as the
// service's own user (host/service_account.h) with no capability, confined by systemd
// to reading the system and serving its socket, at the nice value `nice` (it could not
// raise its priority itself), with ROBBRENNIC_REGISTRY set to the registry the
// registration wrote to, where it finds its AppID.
std::string UnitFileText(std::string_view exePath, std::string_view registryDirectory, int nice);
// The socket unit's text: a stream socket at socketPath, owned by the service's user,
// readable and writable by it and group `group`, in a directory systemd makes (0755)
// when missing; wanted by sockets.target once enabled.
std::string SocketUnitText(std::string_view socketPath, std::string_view group);

// The unit file exists as a regular file.
bool IsServiceInstalled(std::u16string_view serviceName);

// Writes the unit file and its socket unit (atomically) unless the service is
// installed, for the registry in use; in the system unit directory it first creates
// the service's user when missing. True on success or when it was already installed;
// false after the message box "Couldn't open service manager" (no unit directory),
// "Couldn't create the service's user robbrennic" or "Couldn't create service".
bool InstallService(std::u16string_view serviceName, std::string_view exePath, std::string_view socketPath,
                    std::string_view group, int nice);

// Stops the service and its socket (without waiting) and deletes both unit files. True when it is
// gone or was never installed; false after "Couldn't open service manager",
// "Couldn't open service" or "Service could not be deleted".
bool UninstallService(std::u16string_view serviceName);
