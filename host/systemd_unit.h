// The service's definition on systemd: a unit file in the unit directory. Installing
// writes it, removing stops the service and deletes it; "installed" means the file
// is there.
//
// The unit directory is $ROBBRENNIC_UNIT_DIR, or /etc/systemd/system. Only in that
// system directory is systemctl asked to stop the service and to reload its units
// (when systemctl exists); a directory given for tests is left to itself.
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
// once enabled, at boot: its [Install] section), reports readiness itself
// (Type=notify) and runs the executable without arguments:
// the service mode comes from the registration (LocalService), and "-Service" on
// the command line would register instead of serving. It runs with
// ROBBRENNIC_REGISTRY set to the registry the registration wrote to, where it finds
// its AppID.
std::string UnitFileText(std::string_view exePath, std::string_view registryDirectory);
// The socket unit's text: a stream socket at socketPath, readable and writable by its
// owner (root) and group `group`, wanted by sockets.target once enabled.
std::string SocketUnitText(std::string_view socketPath, std::string_view group);

// The unit file exists as a regular file.
bool IsServiceInstalled(std::u16string_view serviceName);

// Writes the unit file and its socket unit (atomically) unless the service is
// installed, for the registry in use. True on success or when it was already
// installed; false after the message box "Couldn't open service manager" (no unit
// directory) or "Couldn't create service".
bool InstallService(std::u16string_view serviceName, std::string_view exePath, std::string_view socketPath,
                    std::string_view group);

// Stops the service and its socket (without waiting) and deletes both unit files. True when it is
// gone or was never installed; false after "Couldn't open service manager",
// "Couldn't open service" or "Service could not be deleted".
bool UninstallService(std::u16string_view serviceName);
