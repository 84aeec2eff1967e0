#include "host/systemd_unit.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/codepage.h"
#include "platform/registry.h"

extern char** environ;

namespace {

constexpr char kDescription[] = "Vandor Industrial robot communication server";
constexpr char kWrittenBy[] = "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n";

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

// systemctl from PATH, or empty.
std::string FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/systemctl";
    if (!dirs.substr(0, colon).empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return {};
}

// Runs systemctl with `args` and waits for it, when the units live in the system
// directory and systemctl is there. Its result is not looked at.
void SystemctlOnSystemUnits(std::vector<std::string> args) {
  if (UnitDirectory() != kSystemUnitDirectory) return;
  const std::string systemctl = FindSystemctl();
  if (systemctl.empty()) return;
  args.insert(args.begin(), systemctl);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, systemctl.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

std::string UnitFileText(std::string_view exePath, std::string_view registryDirectory) {
  return std::string(kWrittenBy) +
         "[Unit]\n"
         "Description=" + kDescription + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "Environment=" + QuoteAssignment("ROBBRENNIC_REGISTRY", registryDirectory) + "\n"
         "ExecStart=" + QuoteExecPath(exePath) + "\n"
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
         "SocketMode=0660\n"
         "SocketGroup=" + EscapeSpecifiers(group) + "\n"
         "RemoveOnStop=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=sockets.target\n";
}

bool IsServiceInstalled(std::u16string_view serviceName) { return IsRegularFile(UnitFilePath(serviceName)); }

bool InstallService(std::u16string_view serviceName, std::string_view exePath, std::string_view socketPath,
                    std::string_view group) {
  if (IsServiceInstalled(serviceName)) return true;
  if (!IsDirectory(UnitDirectory())) {
    MessageBox(serviceName, "Couldn't open service manager");
    return false;
  }
  // The socket first: a service unit is never there without its socket.
  if (!WriteFileAtomically(SocketUnitFilePath(serviceName), SocketUnitText(socketPath, group)) ||
      !WriteFileAtomically(UnitFilePath(serviceName), UnitFileText(exePath, RegistryDirectory()))) {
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
