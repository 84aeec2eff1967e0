#include "host/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/text_rules.h"

namespace {

// The white space a decimal reading skips before the number.
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Reads a decimal integer the way the C runtime does: leading white space, an
// optional sign, then digits up to the first other character; no digits gives 0.
// A number beyond the signed 32-bit range is held at its limit. The result is kept
// as its 32-bit two's complement, so "-1" gives 0xFFFFFFFF.
DWORD ReadInterval(std::u16string_view value) {
  size_t i = 0;
  while (i < value.size() && IsSpace(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  std::int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - u'0');
    if (magnitude > limit) magnitude = limit;  // stays bounded however many digits follow
  }
  const std::int64_t number = negative ? -magnitude : magnitude;
  return static_cast<DWORD>(static_cast<std::int32_t>(number));
}

// A bound: a positive number as ReadInterval reads it; anything else keeps fallback.
DWORD ReadBound(std::u16string_view value, DWORD fallback) {
  const auto number = static_cast<std::int32_t>(ReadInterval(value));
  return number > 0 ? static_cast<DWORD>(number) : fallback;
}

void ApplyBounds(std::u16string_view text, ServerConfiguration* config) {
  struct Bound {
    std::u16string_view key;
    DWORD ServerConfiguration::*value;
  };
  static constexpr Bound kBounds[] = {
      {u"MaxClientCalls", &ServerConfiguration::maxClientCalls},
      {u"MaxClientInputBytes", &ServerConfiguration::maxClientInputBytes},
      {u"FrameCompletionTime", &ServerConfiguration::frameCompletionMs},
      {u"MaxConnectionsPerUser", &ServerConfiguration::maxConnectionsPerUser},
      {u"MaxClientScanners", &ServerConfiguration::maxClientScanners},
      {u"MaxClientServerObjects", &ServerConfiguration::maxClientServerObjects},
  };
  for (const Bound& b : kBounds) {
    if (auto v = LookupConfigKey(text, b.key)) config->*b.value = ReadBound(*v, config->*b.value);
  }
}

struct PriorityWord {
  std::u16string_view word;
  DWORD priorityClass;
};

// In the order they are compared.
constexpr PriorityWord kPriorityWords[] = {
    {u"Low", IDLE_PRIORITY_CLASS},       {u"BelowNormal", BELOW_NORMAL_PRIORITY_CLASS},
    {u"Normal", NORMAL_PRIORITY_CLASS},  {u"AboveNormal", ABOVE_NORMAL_PRIORITY_CLASS},
    {u"High", HIGH_PRIORITY_CLASS},      {u"Realtime", REALTIME_PRIORITY_CLASS},
};

DWORD ReadPriorityClass(std::u16string_view value) {
  for (const PriorityWord& p : kPriorityWords) {
    if (EqualNoCase(value, p.word)) return p.priorityClass;
  }
  return HIGH_PRIORITY_CLASS;
}

bool ReadSwitch(std::u16string_view value) { return EqualNoCase(value, u"TRUE") || EqualNoCase(value, u"ON"); }

// The whole of a regular file of at most kMaxConfigFileBytes bytes; false for
// anything else (missing, a directory, a pipe or device, too large, a read error).
bool ReadSmallFile(const std::string& path, std::string* bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxConfigFileBytes;
  if (ok) {
    // One byte of room beyond the limit tells a file that grew past it since fstat.
    bytes->resize(kMaxConfigFileBytes + 1);
    size_t have = 0;
    while (have < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + have, bytes->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    ok = ok && have <= kMaxConfigFileBytes;
    bytes->resize(ok ? have : 0);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::u16string_view> LookupConfigKey(std::u16string_view text, std::u16string_view key) {
  const size_t at = text.find(key);
  if (at == std::u16string_view::npos) return std::nullopt;
  // The search for '>' starts two characters into the key name, as it always has;
  // for every key name in use that is inside the name itself.
  const size_t open = text.find(u'>', at + 2);
  if (open == std::u16string_view::npos) return std::nullopt;
  const size_t close = text.find(u'<', open);
  if (close == std::u16string_view::npos) return std::u16string_view{};
  const size_t length = close - open - 1;
  if (length > kMaxConfigValueChars) return std::nullopt;
  return text.substr(open + 1, length);
}

void ApplyConfigurationText(std::u16string_view text, ServerConfiguration* config) {
  if (auto v = LookupConfigKey(text, u"AYASendInterval")) config->sendInterval = ReadInterval(*v);
  if (auto v = LookupConfigKey(text, u"AYARcvInterval")) config->receiveInterval = ReadInterval(*v);
  // The link must send more often than it expects to receive.
  if (config->sendInterval >= config->receiveInterval) config->sendInterval = config->receiveInterval / 2;
  if (auto v = LookupConfigKey(text, u"SrvPriority")) config->priorityClass = ReadPriorityClass(*v);
  if (auto v = LookupConfigKey(text, u"EventDbCache")) config->eventDbCache = ReadSwitch(*v);
  if (auto v = LookupConfigKey(text, u"FtpDefaultUser")) config->ftpDefaultUser = *v;
  if (auto v = LookupConfigKey(text, u"FtpDefaultPassword")) config->ftpDefaultPassword = *v;
  if (auto v = LookupConfigKey(text, u"FtpDefaultNetworks")) config->ftpDefaultNetworks = *v;
  if (auto v = LookupConfigKey(text, u"ClientGroup")) config->clientGroup = *v;
  if (auto v = LookupConfigKey(text, u"AdminGroup")) config->adminGroup = *v;
  ApplyBounds(text, config);
}

void ApplyConfigurationBytes(std::string_view bytes, ServerConfiguration* config) {
  // The code page maps every byte to exactly one character, so the text always has
  // as many characters as the file has bytes.
  ApplyConfigurationText(AnsiToWide(bytes), config);
}

HRESULT ConfigurationFilePath(std::string* path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigKeyPath, &key) != ERROR_SUCCESS) return S_FALSE;
  char16_t buffer[kConfigDirBufferBytes / sizeof(char16_t)] = {};
  DWORD size = kConfigDirBufferBytes;
  // The value's type is not looked at: whatever it holds is taken as text.
  const LONG rc = RegQueryValueEx(key, kConfigDirValueName, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return S_FALSE;
  std::u16string_view dir(buffer, size / sizeof(char16_t));
  dir = dir.substr(0, dir.find(u'\0'));
  *path = WideToUtf8(std::u16string(dir) + kConfigFileName);
  return S_OK;
}

HRESULT ReadConfiguration(ServerConfiguration* config) {
  if (config == nullptr) return E_POINTER;
  std::string path;
  if (ConfigurationFilePath(&path) != S_OK) return S_FALSE;
  std::string bytes;
  if (!ReadSmallFile(path, &bytes)) return S_FALSE;
  ApplyConfigurationBytes(bytes, config);
  return S_OK;
}
