// Fuzzes the registry's reading of a key's "values" file (platform/registry.h), through
// the calls that read it, on a store of its own in a temporary directory.
//
// Input: the file's bytes, written as the values file of HKLM\FUZZ. Every run queries
// the default value: a file that is not refused as corrupt must then take a write and
// a delete of a probe value, the probe must read back between them, and the file the
// registry writes must be stable: a second write and delete of the probe leave exactly
// the same file as the first (what the writer writes, the reader reads as it was).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_checks.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kProbe[] = u"fuzz-probe";
constexpr DWORD kProbeValue = 0x12345678;

HKEY g_key = nullptr;
std::string g_directory;
std::string g_valuesPath;

void WriteFile(const std::uint8_t* data, size_t size) {
  const int fd = ::open(g_valuesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FuzzCheck(fd >= 0, "cannot write the values file");
  FuzzCheck(::write(fd, data, size) == static_cast<ssize_t>(size), "short write of the values file");
  ::close(fd);
}

std::string ReadFile() {
  std::string text;
  const int fd = ::open(g_valuesPath.c_str(), O_RDONLY | O_CLOEXEC);
  FuzzCheck(fd >= 0, "cannot read the values file");
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Writes the probe, reads it back, deletes it; the file that is left.
std::string ProbeRoundTrip() {
  FuzzCheck(RegSetValueEx(g_key, kProbe, REG_DWORD, reinterpret_cast<const BYTE*>(&kProbeValue), sizeof kProbeValue) ==
            ERROR_SUCCESS,
        "a readable file refuses a write");
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  FuzzCheck(RegQueryValueEx(g_key, kProbe, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS,
        "the written probe does not read back");
  FuzzCheck(type == REG_DWORD && size == sizeof value && value == kProbeValue, "the probe reads back changed");
  FuzzCheck(RegDeleteValue(g_key, kProbe) == ERROR_SUCCESS, "the probe cannot be deleted");
  return ReadFile();
}

void RemoveStore() {
  std::error_code ignored;
  std::filesystem::remove_all(g_directory, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every write fsyncs: in memory when the machine has /dev/shm, that costs nothing.
  std::string directory = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  directory += "/registry_values_fuzz.XXXXXX";
  FuzzCheck(::mkdtemp(directory.data()) != nullptr, "cannot make the store's directory");
  g_directory = directory;
  std::atexit(RemoveStore);
  ::setenv("ROBBRENNIC_REGISTRY", directory.c_str(), 1);
  FuzzCheck(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"FUZZ", &g_key) == ERROR_SUCCESS, "cannot create the key");
  g_valuesPath = directory + "/HKLM/FUZZ/values";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  WriteFile(data, size);
  DWORD needed = 0;
  const LONG read = RegQueryValueEx(g_key, nullptr, nullptr, nullptr, &needed);
  if (read == ERROR_REGISTRY_CORRUPT) return 0;
  FuzzCheck(read == ERROR_SUCCESS || read == ERROR_FILE_NOT_FOUND, "an unexpected answer to a query");
  const std::string first = ProbeRoundTrip();
  FuzzCheck(ProbeRoundTrip() == first, "the written file changes when it is written again");
  return 0;
}
