// The server's configuration: built-in defaults, overridden by the file
// "robbrennic.xml" in the directory that the registry value ConfigDir names.
//
// The file is not parsed as XML. Each key is looked up by name in the whole text
// (first occurrence, exact case); its value is what stands between the next '>'
// and the '<' after it. The file is outside input: every read is bounded and no
// content makes the reader fail; anything odd leaves the setting at its default.
//
// The configuration is read once, on the main thread, before any class object is
// registered; afterwards it is only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

// The settings and their defaults are the server's (common/server_settings.h);
// this reader fills them from the file.
using ServerConfiguration = ServerSettings;

// Where the file is found: HKEY_LOCAL_MACHINE\<kConfigKeyPath>, value ConfigDir,
// read into a buffer of kConfigDirBufferBytes bytes (at most 129 characters and the
// terminator), with kConfigFileName appended as it stands.
inline constexpr const char16_t* kConfigKeyPath = kServerSettingsKeyPath;
inline constexpr char16_t kConfigDirValueName[] = u"ConfigDir";
inline constexpr char16_t kConfigFileName[] = u"/robbrennic.xml";
constexpr DWORD kConfigDirBufferBytes = 260;

// A value longer than this is ignored.
constexpr size_t kMaxConfigValueChars = 259;
// A larger file (or anything that is not a regular file) is not read at all.
constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// The value of `key` in `text`; empty optional when the key is absent.
std::optional<std::u16string_view> LookupConfigKey(std::u16string_view text, std::u16string_view key);

// Applies every key found in `text` to *config, in the fixed order: the intervals,
// the interval rule (send below receive), the priority, the cache switch, the FTP
// defaults.
void ApplyConfigurationText(std::u16string_view text, ServerConfiguration* config);

// The file's bytes, in the ANSI code page, applied as above.
void ApplyConfigurationBytes(std::string_view bytes, ServerConfiguration* config);

// The full path of the configuration file, from the registry. S_FALSE when the key or
// the value is missing or the value does not fit the buffer.
HRESULT ConfigurationFilePath(std::string* path);

// Reads the configuration into *config (which the caller has set to the defaults).
// S_OK when a file was applied; S_FALSE when the registry names none or it could
// not be read (the defaults stay); E_POINTER for a null config. Never reports more:
// a missing or odd configuration is not an error of the server.
HRESULT ReadConfiguration(ServerConfiguration* config);
