// The registry: a small file-backed store of keys and values, shaped like the
// calls the design makes (open, create, query, set, delete).
//
// Location. Everything lives under the directory named by $ROBBRENNIC_REGISTRY
// (default /var/lib/robbrennic/registry), read each time a key is opened from a
// predefined root. A key opened from a root keeps the directory it was opened at.
// The roots are the directories HKCR, HKLM and HKCU below it.
//
// Keys. A key is a directory (mode 0755, and its values file 0644, whatever the
// writer's umask: every user reads the registry). Paths in the API separate names
// with '\\'. Key names compare without regard to case (the rule of text_rules.h):
// on disk each name is stored upper-cased (UpperCase) and UTF-8 encoded, so one
// name has exactly one directory and concurrent creators cannot make two
// spellings of it. Names that are empty, "." or "..", that contain '/' or an
// unpaired surrogate, or that exceed 255 code units or 255 bytes of UTF-8 are
// rejected with ERROR_INVALID_PARAMETER; so are empty segments ("a\\\\b", a
// leading or trailing '\\'). A null or empty subkey names the key itself.
//
// Values. The values of a key are kept in the file "values" in its directory
// (the internal files are lower-case, so they never clash with an upper-cased
// key directory). The file is UTF-8 text, one line per value:
//
//   robbrennic-registry-values 1          first line, exactly
//   sz "Name" "text"                      REG_SZ
//   expand_sz "Name" "text"               REG_EXPAND_SZ (stored, never expanded)
//   dword "Name" 4000                     REG_DWORD, decimal 0..4294967295
//
// Fields are separated by exactly one space and every line ends with '\n'. The
// default value has the empty name "". Inside quotes: \\ and \" stand for
// themselves, \n \r \t for the control characters, \uXXXX (four hex digits) for
// any other code unit below U+0020, U+007F, or an unpaired surrogate; every
// other character is plain UTF-8. Value names compare without regard to case and
// keep the spelling they were first written with. The file is parsed strictly: any
// deviation (unknown tag, bad escape, invalid UTF-8, duplicate name, missing
// newline, trailing text, number out of range) makes queries and writes of that
// key fail with ERROR_REGISTRY_CORRUPT; the file is left alone for inspection
// and RegDeleteTree still removes it.
//
// Writes. A change rewrites the whole file: a temporary file in the same
// directory is written, fsynced and renamed over "values", so readers (who take
// no lock) see the old or the new file, never a mix. The read-modify-write runs
// under an exclusive flock on the file "lock" in the key's directory, so writers
// in different processes or threads never lose each other's updates. Deleting a
// key takes the same lock and unlinks the lock file; a writer that finds its lock
// file unlinked after acquiring it fails with ERROR_KEY_DELETED.
//
// Strings. REG_SZ and REG_EXPAND_SZ data are UTF-16 code units: the byte size
// given to RegSetValueEx must be even, and one trailing zero unit, when present,
// is the terminator and not part of the value (embedded zeros are kept).
// RegQueryValueEx always returns the text followed by one zero unit and counts
// that terminator in the size. REG_DWORD data are exactly 4 bytes in host order.
// Other types are refused with ERROR_INVALID_PARAMETER.
//
// Handles. Every HKEY other than a predefined root comes from RegOpenKeyEx or
// RegCreateKeyEx and is closed with RegCloseKey. The calls check handles against
// the set of open ones, so a closed or unknown handle gives ERROR_INVALID_HANDLE.
// All calls are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

struct RegKey;
using HKEY = RegKey*;

extern HKEY const HKEY_CLASSES_ROOT;
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_OUTOFMEMORY = 14;
constexpr LONG ERROR_GEN_FAILURE = 31;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_DWORD = 4;

// Dispositions reported by RegCreateKeyEx.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The directory the store lives in: $ROBBRENNIC_REGISTRY or the default.
std::string RegistryDirectory();

// Opens root\subkey, creating every missing key on the way. *disposition, when
// given, tells whether the last key was created or already there.
LONG RegCreateKeyEx(HKEY root, const char16_t* subkey, HKEY* out, DWORD* disposition = nullptr);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it is absent.
LONG RegOpenKeyEx(HKEY root, const char16_t* subkey, HKEY* out);
// Closes a handle; closing a predefined root does nothing.
LONG RegCloseKey(HKEY key);

// Size protocol: *size holds the room at data in bytes. Null data asks for the
// size only. When the room is too small the call gives ERROR_MORE_DATA and sets
// *size to the size needed; otherwise *size is the size written. A null or empty
// name is the key's default value. type, data and size may each be null, but data
// needs size.
LONG RegQueryValueEx(HKEY key, const char16_t* name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, const char16_t* name, DWORD type, const BYTE* data, DWORD size);
// ERROR_FILE_NOT_FOUND when the value is absent.
LONG RegDeleteValue(HKEY key, const char16_t* name);
// Deletes root\subkey with its values; a key that still has subkeys is refused
// with ERROR_ACCESS_DENIED. subkey must name a key (not null or empty).
LONG RegDeleteKey(HKEY root, const char16_t* subkey);
// Deletes root\subkey with all its subkeys and values. With a null or empty
// subkey, removes every subkey and value of root but keeps root itself.
LONG RegDeleteTree(HKEY root, const char16_t* subkey);

// Conveniences for the server's own code: open (or create) root\subkey, do one
// thing, close. Reading a value of another type gives ERROR_UNSUPPORTED_TYPE;
// REG_EXPAND_SZ reads as a string. *out is untouched on failure.
LONG RegGetString(HKEY root, const char16_t* subkey, const char16_t* name, std::u16string* out);
LONG RegGetDword(HKEY root, const char16_t* subkey, const char16_t* name, DWORD* out);
LONG RegSetString(HKEY root, const char16_t* subkey, const char16_t* name, std::u16string_view value);
LONG RegSetDword(HKEY root, const char16_t* subkey, const char16_t* name, DWORD value);
