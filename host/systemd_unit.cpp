#include "host/systemd_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "host/service_account.h"
#include "host/system_command.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

constexpr char kDescription[] = "Vandor Industrial robot communication server";
constexpr char kWrittenBy[] = "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n";

// What the service may do to the machine: no privilege of any kind, a read-only view
// of the system without the users' homes, its own /tmp and devices, the sockets it
// serves and connects with, and the system calls of an ordinary service.
constexpr char kConfinement[] =
    "UMask=0077\n"
    "LimitNOFILE=65536\n"
    "# The service reads the registry and its configuration and writes no file: the\n"
    "# trace goes to the journal.\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "# No PrivateUsers: in a user namespace of its own the service would read every\n"
    "# client's credentials as nobody's. No PrivateNetwork or IPAddressDeny: the\n"
    "# controllers may be anywhere on the network.\n";

void MessageBox(std::u16string_view caption, std::string_view text) {
  const std::string line = WideToUtf8(caption) + ": " + std::string(text) + "\n";
  // One write, so that concurrent lines stay whole.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string LowerName(std::u16string_view serviceName) {
  std::string name = WideToUtf8(serviceName);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string UnitName(std::u16string_view serviceName) { return LowerName(serviceName) + ".service"; }

std::string SocketUnitName(std::u16string_view serviceName) { return LowerName(serviceName) + ".socket"; }

// A value on a unit line, with systemd's specifier character escaped.
std::string EscapeSpecifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A path as one word of ExecStart: quoted, with the characters that systemd would
// otherwise expand or end the word on escaped.
std::string QuoteExecPath(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// One Environment= assignment: quoted, with the characters that end the quoted word or
// that systemd would expand as a specifier escaped (variables are not expanded there).
std::string QuoteAssignment(std::string_view name, std::string_view value) {
  std::string out = "\"" + std::string(name) + "=";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Runs systemctl with `args` and waits for it, when the units live in the system
// directory and systemctl is there. Its result is not looked at.
void SystemctlOnSystemUnits(std::vector<std::string> args) {
  if (UnitDirectory() != kSystemUnitDirectory) return;
  const std::string systemctl = FindOnPath("systemctl");
  if (systemctl.empty()) return;
  args.insert(args.begin(), systemctl);
  RunAndWait(std::move(args));
}

// Writes the file next to its final name and renames it over, so systemd never
// reads half a unit.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "we");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (written && closed && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::remove(temp.c_str());
  return false;
}

}  // namespace

std::string UnitDirectory() {
  const char* dir = std::getenv("ROBBRENNIC_UNIT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kSystemUnitDirectory;
}

std::string UnitFilePath(std::u16string_view serviceName) { return UnitDirectory() + "/" + UnitName(serviceName); }

std::string SocketUnitFilePath(std::u16string_view serviceName) {
  return UnitDirectory() + "/" + SocketUnitName(serviceName);
}

std::string UnitFileText(std::string_view exePath, std::string_view registryDirectory, int nice) {
  const std::string user = kServiceUser;
  return std::string(kWrittenBy) +
         "[Unit]\n"
         "Description=" + kDescription + "\n"
         "# The socket unit owns the socket; the service never binds it itself.\n"
         "Requires=%N.socket\n"
         "After=%N.socket\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "User=" + user + "\n"
         "Group=" + user + "\n"
         "Environment=" + QuoteAssignment("ROBBRENNIC_REGISTRY", registryDirectory) + "\n"
         "ExecStart=" + QuoteExecPath(exePath) + "\n"
         "# SrvPriority when -Service ran: the service may not raise its own priority.\n"
         "Nice=" + std::to_string(nice) + "\n" +
         kConfinement +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string SocketUnitText(std::string_view socketPath, std::string_view group) {
  return std::string(kWrittenBy) +
         "[Unit]\n"
         "Description=" + kDescription + " (client socket)\n"
         "\n"
         "[Socket]\n"
         "ListenStream=" + EscapeSpecifiers(socketPath) + "\n"
         "SocketUser=" + kServiceUser + "\n"
         "SocketGroup=" + EscapeSpecifiers(group) + "\n"
         "SocketMode=0660\n"
         "DirectoryMode=0755\n"
         "RemoveOnStop=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=sockets.target\n";
}

bool IsServiceInstalled(std::u16string_view serviceName) { return IsRegularFile(UnitFilePath(serviceName)); }

bool InstallService(std::u16string_view serviceName, std::string_view exePath, std::string_view socketPath,
                    std::string_view group, int nice) {
  if (IsServiceInstalled(serviceName)) return true;
  if (!IsDirectory(UnitDirectory())) {
    MessageBox(serviceName, "Couldn't open service manager");
    return false;
  }
  if (UnitDirectory() == kSystemUnitDirectory && !CreateServiceUser()) {
    MessageBox(serviceName, std::string("Couldn't create the service's user ") + kServiceUser);
    return false;
  }
  // The socket first: a service unit is never there without its socket.
  if (!WriteFileAtomically(SocketUnitFilePath(serviceName), SocketUnitText(socketPath, group)) ||
      !WriteFileAtomically(UnitFilePath(serviceName), UnitFileText(exePath, RegistryDirectory(), nice))) {
    std::remove(SocketUnitFilePath(serviceName).c_str());
    MessageBox(serviceName, "Couldn't create service");
    return false;
  }
  SystemctlOnSystemUnits({"daemon-reload"});
  return true;
}

bool UninstallService(std::u16string_view serviceName) {
  if (!IsServiceInstalled(serviceName)) return true;
  if (!IsDirectory(UnitDirectory())) {
    MessageBox(serviceName, "Couldn't open service manager");
    return false;
  }
  // Deleting the unit needs the right to change its directory.
  if (::access(UnitDirectory().c_str(), W_OK) != 0) {
    MessageBox(serviceName, "Couldn't open service");
    return false;
  }
  // The stop is asked for, not waited for.
  SystemctlOnSystemUnits({"--no-block", "stop", SocketUnitName(serviceName), UnitName(serviceName)});
  if (::unlink(UnitFilePath(serviceName).c_str()) != 0) {
    MessageBox(serviceName, "Service could not be deleted");
    return false;
  }
  std::remove(SocketUnitFilePath(serviceName).c_str());
  SystemctlOnSystemUnits({"daemon-reload"});
  return true;
}
