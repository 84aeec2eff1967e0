#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text_rules.h"

// A handle: a predefined root (path empty, resolved against the store's directory
// on each use) or an opened key (the absolute directory it was opened at).
struct RegKey {
  int root;          // index into kRootDirs for predefined roots, -1 otherwise
  std::string path;  // directory of an opened key
};

namespace {

const char* const kRootDirs[] = {"HKCR", "HKLM", "HKCU"};
RegKey g_roots[] = {{0, {}}, {1, {}}, {2, {}}};

constexpr const char* kDefaultDirectory = "/var/lib/robbrennic/registry";
constexpr const char* kHeader = "robbrennic-registry-values 1\n";
constexpr const char* kValuesFile = "values";
constexpr const char* kLockFile = "lock";
constexpr size_t kMaxKeyName = 255;         // code units, and bytes of the directory name
constexpr size_t kMaxValueName = 16383;     // code units
constexpr size_t kMaxFileSize = 64u << 20;  // a larger values file is taken as corrupt
constexpr int kDeleteAttempts = 100;        // retries while writers keep adding entries
constexpr mode_t kKeyMode = 0755;           // a key's directory: everyone reads, its owner writes

// Opened handles. Every call checks its handle here and copies what it needs under
// the mutex, so a handle closed by another thread is reported, never used.
std::mutex g_handlesMutex;
std::unordered_set<RegKey*>& OpenHandles() {
  static auto* set = new std::unordered_set<RegKey*>;  // lives until exit
  return *set;
}

LONG FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives a directory just made its mode whatever the umask took away: every user
// reads the registry. The directory itself is changed, never what a link names;
// ERROR_KEY_DELETED when a concurrent delete removed it first.
LONG OpenToReaders(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : FromErrno(errno);
  const int err = ::fchmod(fd, kKeyMode) == 0 ? 0 : errno;
  ::close(fd);
  return err == 0 ? ERROR_SUCCESS : FromErrno(err);
}

// Makes one directory (kKeyMode), or finds it there (*created tells which). A
// directory that a concurrent delete removes between mkdir's EEXIST and the check is
// made afresh. ERROR_KEY_DELETED when the parent is gone, ERROR_ACCESS_DENIED when a
// file is in the way.
LONG MakeDirectory(const std::string& path, bool* created) {
  *created = false;
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (::mkdir(path.c_str(), kKeyMode) == 0) {
      *created = true;
      return OpenToReaders(path);
    }
    if (errno != EEXIST) return errno == ENOENT ? ERROR_KEY_DELETED : FromErrno(errno);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    if (errno != ENOENT) return FromErrno(errno);
  }
  return ERROR_KEY_DELETED;
}

// mkdir -p, for the store's own directory and a root.
LONG MakeDirectories(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    bool created;
    LONG r = MakeDirectory(path.substr(0, pos), &created);
    if (r == ERROR_KEY_DELETED) r = ERROR_FILE_NOT_FOUND;
    if (r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// ---- UTF-8 ----------------------------------------------------------------

void AppendCodePoint(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Walks UTF-16 text as code points; an unpaired surrogate is handed to
// onLoneSurrogate, which decides whether the walk goes on.
template <class OnCodePoint, class OnLone>
bool WalkUtf16(std::u16string_view s, OnCodePoint onCodePoint, OnLone onLoneSurrogate) {
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (IsHigh(c) && i + 1 < s.size() && IsLow(s[i + 1])) {
      onCodePoint(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (IsHigh(c) || IsLow(c)) {
      if (!onLoneSurrogate(c)) return false;
    } else {
      onCodePoint(c);
    }
  }
  return true;
}

// Strict: false when s holds an unpaired surrogate (a key name must map to a file name).
bool ToUtf8Strict(std::u16string_view s, std::string* out) {
  out->clear();
  return WalkUtf16(s, [&](char32_t cp) { AppendCodePoint(cp, out); }, [](char16_t) { return false; });
}

// Decodes one UTF-8 sequence at text[*pos]; false for anything malformed:
// truncation, overlong forms, encoded surrogates, values above U+10FFFF.
bool DecodeUtf8(std::string_view text, size_t* pos, char32_t* cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(*pos);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    *cp = b0;
    ++*pos;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return false;
  }
  if (text.size() - *pos < len) return false;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(*pos + k);
    if ((b & 0xC0) != 0x80) return false;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
  *pos += len;
  return true;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// ---- the values file ------------------------------------------------------

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::u16string text;  // REG_SZ, REG_EXPAND_SZ
  DWORD number = 0;     // REG_DWORD
};
using Values = std::vector<Value>;

struct TypeTag {
  DWORD type;
  std::string_view tag;
};
constexpr TypeTag kTags[] = {{REG_SZ, "sz"}, {REG_EXPAND_SZ, "expand_sz"}, {REG_DWORD, "dword"}};

void AppendEscapeU(char16_t c, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(c >> shift) & 0xF]);
}

void AppendQuoted(std::u16string_view s, std::string* out) {
  out->push_back('"');
  WalkUtf16(
      s,
      [&](char32_t cp) {
        switch (cp) {
          case '\\': out->append("\\\\"); break;
          case '"': out->append("\\\""); break;
          case '\n': out->append("\\n"); break;
          case '\r': out->append("\\r"); break;
          case '\t': out->append("\\t"); break;
          default:
            if (cp < 0x20 || cp == 0x7F) {
              AppendEscapeU(static_cast<char16_t>(cp), out);
            } else {
              AppendCodePoint(cp, out);
            }
        }
      },
      [&](char16_t c) {
        AppendEscapeU(c, out);
        return true;
      });
  out->push_back('"');
}

std::string Serialize(const Values& values) {
  std::string out = kHeader;
  for (const Value& v : values) {
    for (const TypeTag& t : kTags) {
      if (t.type == v.type) out.append(t.tag);
    }
    out.push_back(' ');
    AppendQuoted(v.name, &out);
    out.push_back(' ');
    if (v.type == REG_DWORD) {
      out.append(std::to_string(v.number));
    } else {
      AppendQuoted(v.text, &out);
    }
    out.push_back('\n');
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a quoted string at line[*pos]; on success *pos is just past the closing quote.
bool ParseQuoted(std::string_view line, size_t* pos, std::u16string* out) {
  out->clear();
  size_t p = *pos;
  if (p >= line.size() || line[p] != '"') return false;
  ++p;
  while (p < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[p]);
    if (c == '"') {
      *pos = p + 1;
      return true;
    }
    if (c < 0x20 || c == 0x7F) return false;  // control characters are always escaped
    if (c != '\\') {
      char32_t cp;
      if (!DecodeUtf8(line, &p, &cp)) return false;
      AppendUtf16(cp, out);
      continue;
    }
    if (++p >= line.size()) return false;
    switch (line[p]) {
      case '\\': out->push_back(u'\\'); break;
      case '"': out->push_back(u'"'); break;
      case 'n': out->push_back(u'\n'); break;
      case 'r': out->push_back(u'\r'); break;
      case 't': out->push_back(u'\t'); break;
      case 'u': {
        if (line.size() - p < 5) return false;
        char16_t unit = 0;
        for (size_t k = 1; k <= 4; ++k) {
          int d = HexDigit(line[p + k]);
          if (d < 0) return false;
          unit = static_cast<char16_t>((unit << 4) | d);
        }
        out->push_back(unit);
        p += 4;
        break;
      }
      default:
        return false;
    }
    ++p;
  }
  return false;  // no closing quote
}

bool ParseNumber(std::string_view s, DWORD* out) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  *out = static_cast<DWORD>(n);
  return true;
}

bool ParseValues(std::string_view text, Values* out) {
  out->clear();
  std::string_view header = kHeader;
  if (text.substr(0, header.size()) != header) return false;
  std::unordered_set<std::u16string> seen;  // upper-cased names
  size_t pos = header.size();
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;

    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    Value v;
    for (const TypeTag& t : kTags) {
      if (line.substr(0, sp) == t.tag) v.type = t.type;
    }
    if (v.type == REG_NONE) return false;
    size_t p = sp + 1;
    if (!ParseQuoted(line, &p, &v.name)) return false;
    if (p >= line.size() || line[p] != ' ') return false;
    ++p;
    if (v.type == REG_DWORD) {
      if (!ParseNumber(line.substr(p), &v.number)) return false;
    } else {
      if (!ParseQuoted(line, &p, &v.text) || p != line.size()) return false;
    }
    if (!seen.insert(UpperCase(v.name)).second) return false;
    out->push_back(std::move(v));
  }
  return true;
}

Value* FindValue(Values& values, std::u16string_view name) {
  for (Value& v : values) {
    if (EqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

// ---- keys on disk ---------------------------------------------------------

// Where a handle (plus a subkey) points.
struct Target {
  std::string dir;
  bool isRoot = false;  // a predefined root itself: its directory may not exist yet
};

// The directory of a handle; ERROR_INVALID_HANDLE for anything not open.
LONG HandleTarget(HKEY key, Target* t) {
  for (const RegKey& r : g_roots) {
    if (key == &r) {
      t->dir = RegistryDirectory() + "/" + kRootDirs[r.root];
      t->isRoot = true;
      return ERROR_SUCCESS;
    }
  }
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  if (key == nullptr || OpenHandles().count(key) == 0) return ERROR_INVALID_HANDLE;
  t->dir = key->path;
  t->isRoot = false;
  return ERROR_SUCCESS;
}

// Splits a subkey path into on-disk directory names (upper-cased, UTF-8).
LONG SubkeyParts(const char16_t* subkey, std::vector<std::string>* parts) {
  parts->clear();
  if (subkey == nullptr || *subkey == 0) return ERROR_SUCCESS;
  std::u16string_view rest = subkey;
  while (true) {
    size_t sep = rest.find(u'\\');
    std::u16string_view name = rest.substr(0, sep);
    if (name.empty() || name.size() > kMaxKeyName || name == u"." || name == u".." ||
        name.find(u'/') != std::u16string_view::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    std::string dir;
    if (!ToUtf8Strict(UpperCase(name), &dir) || dir.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(std::move(dir));
    if (sep == std::u16string_view::npos) return ERROR_SUCCESS;
    rest.remove_prefix(sep + 1);
  }
}

// Resolves root\subkey to an existing key's directory.
LONG ResolveExisting(HKEY root, const char16_t* subkey, Target* t) {
  LONG r = HandleTarget(root, t);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::string> parts;
  r = SubkeyParts(subkey, &parts);
  if (r != ERROR_SUCCESS) return r;
  if (parts.empty()) return ERROR_SUCCESS;
  for (const std::string& p : parts) t->dir += "/" + p;
  t->isRoot = false;
  return IsDirectory(t->dir) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Reads the whole file; errno-style result (0, ENOENT, ...), EFBIG when too large.
int ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > kMaxFileSize) {
      err = EFBIG;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

LONG LoadValues(const Target& t, Values* values) {
  values->clear();
  std::string text;
  int err = ReadWholeFile(t.dir + "/" + kValuesFile, &text);
  if (err == ENOENT) {
    // No file: a key without values, unless the key itself is gone.
    if (t.isRoot || IsDirectory(t.dir)) return ERROR_SUCCESS;
    return ERROR_KEY_DELETED;
  }
  if (err == EFBIG) return ERROR_REGISTRY_CORRUPT;
  if (err != 0) return FromErrno(err);
  return ParseValues(text, values) ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Replaces the values file atomically: temporary file, fsync, rename, fsync of the directory.
LONG ReplaceValuesFile(const std::string& dir, const std::string& content) {
  std::string tmp = dir + "/" + kValuesFile + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_KEY_DELETED : FromErrno(errno);
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), (dir + "/" + kValuesFile).c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return err == ENOENT ? ERROR_KEY_DELETED : FromErrno(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // durability of the rename; the change itself is already visible
    ::close(dfd);
  }
  return ERROR_SUCCESS;
}

// Holds the key's write lock for its lifetime.
class KeyLock {
 public:
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  // create: make the lock file when missing (writers); deleters only lock an existing one.
  LONG Acquire(const std::string& dir, bool create) {
    std::string path = dir + "/" + kLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_KEY_DELETED : FromErrno(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return FromErrno(errno);
    }
    // A deleter unlinks the lock file while holding it: the key is gone.
    struct stat held, linked;
    if (::fstat(fd_, &held) != 0 || ::stat(path.c_str(), &linked) != 0 || held.st_ino != linked.st_ino ||
        held.st_dev != linked.st_dev) {
      return ERROR_KEY_DELETED;
    }
    return ERROR_SUCCESS;
  }

 private:
  int fd_ = -1;
};

// Read-modify-write of a key's values under its lock. change returns ERROR_SUCCESS
// to have the file rewritten; any other code is returned without writing.
LONG ModifyValues(const Target& t, const std::function<LONG(Values&)>& change) {
  if (t.isRoot) {
    LONG r = MakeDirectories(t.dir);
    if (r != ERROR_SUCCESS) return r;
  }
  KeyLock lock;
  LONG r = lock.Acquire(t.dir, true);
  if (r != ERROR_SUCCESS) return r;
  Values values;
  r = LoadValues(t, &values);
  if (r != ERROR_SUCCESS) return r;
  r = change(values);
  if (r != ERROR_SUCCESS) return r;
  return ReplaceValuesFile(t.dir, Serialize(values));
}

// Removes the contents of dir (and dir itself when removeSelf). Without recursive,
// a subkey makes it fail with ERROR_ACCESS_DENIED. Entries that writers add while
// this runs are caught by listing again, a bounded number of times.
LONG RemoveKeyDirectory(const std::string& dir, bool removeSelf, bool recursive) {
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    std::vector<std::string> subdirs, files;
    auto list = [&]() -> LONG {
      subdirs.clear();
      files.clear();
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) return FromErrno(errno);
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;  // removed meanwhile
        (S_ISDIR(st.st_mode) ? subdirs : files).push_back(std::move(name));
      }
      ::closedir(d);
      return ERROR_SUCCESS;
    };

    LONG r = list();
    if (r == ERROR_FILE_NOT_FOUND) return removeSelf ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    if (r != ERROR_SUCCESS) return r;
    if (!subdirs.empty() && !recursive) return ERROR_ACCESS_DENIED;
    for (const std::string& s : subdirs) {
      r = RemoveKeyDirectory(dir + "/" + s, true, true);
      if (r != ERROR_SUCCESS) return r;
    }

    KeyLock lock;
    r = lock.Acquire(dir, false);
    if (r != ERROR_SUCCESS && r != ERROR_KEY_DELETED) return r;
    r = list();
    if (r == ERROR_FILE_NOT_FOUND) return removeSelf ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    if (r != ERROR_SUCCESS) return r;
    if (!subdirs.empty()) continue;  // a subkey appeared: start over
    for (const std::string& f : files) {
      if (!removeSelf && f == kLockFile) continue;  // the key stays: keep its lock
      if (::unlink((dir + "/" + f).c_str()) != 0 && errno != ENOENT) return FromErrno(errno);
    }
    if (!removeSelf) return ERROR_SUCCESS;
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return ERROR_SUCCESS;
    if (errno != ENOTEMPTY && errno != EEXIST) return FromErrno(errno);
  }
  return ERROR_ACCESS_DENIED;
}

HKEY NewHandle(std::string dir) {
  auto* key = new (std::nothrow) RegKey{-1, std::move(dir)};
  if (key == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  try {
    OpenHandles().insert(key);
  } catch (...) {
    delete key;
    return nullptr;
  }
  return key;
}

LONG OpenKey(HKEY root, const char16_t* subkey, bool create, HKEY* out, DWORD* disposition) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  Target t;
  LONG r = HandleTarget(root, &t);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::string> parts;
  r = SubkeyParts(subkey, &parts);
  if (r != ERROR_SUCCESS) return r;

  bool created = false;
  if (create) {
    if (t.isRoot) {
      r = MakeDirectories(t.dir);
      if (r != ERROR_SUCCESS) return r;
    } else if (!IsDirectory(t.dir)) {
      return ERROR_KEY_DELETED;
    }
    for (const std::string& p : parts) {
      t.dir += "/" + p;
      r = MakeDirectory(t.dir, &created);
      if (r != ERROR_SUCCESS) return r;
    }
  } else {
    for (const std::string& p : parts) t.dir += "/" + p;
    if (!parts.empty() && !IsDirectory(t.dir)) return ERROR_FILE_NOT_FOUND;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;

  if (parts.empty() && t.isRoot) {
    *out = root;  // a predefined root stands for itself
    return ERROR_SUCCESS;
  }
  *out = NewHandle(std::move(t.dir));
  return *out ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LONG StoreValue(const Target& t, std::u16string_view name, Value v) {
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return ModifyValues(t, [&](Values& values) {
    if (Value* old = FindValue(values, name)) {
      old->type = v.type;
      old->text = std::move(v.text);
      old->number = v.number;
    } else {
      v.name = name;
      values.push_back(std::move(v));
    }
    return ERROR_SUCCESS;
  });
}

// Reads one value of root\subkey without making a handle.
LONG LoadOne(HKEY root, const char16_t* subkey, const char16_t* name, Value* out) {
  Target t;
  LONG r = ResolveExisting(root, subkey, &t);
  if (r != ERROR_SUCCESS) return r;
  Values values;
  r = LoadValues(t, &values);
  if (r != ERROR_SUCCESS) return r;
  Value* v = FindValue(values, name ? name : u"");
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  *out = std::move(*v);
  return ERROR_SUCCESS;
}

}  // namespace

HKEY const HKEY_CLASSES_ROOT = &g_roots[0];
HKEY const HKEY_LOCAL_MACHINE = &g_roots[1];
HKEY const HKEY_CURRENT_USER = &g_roots[2];

std::string RegistryDirectory() {
  const char* env = std::getenv("ROBBRENNIC_REGISTRY");
  return env && *env ? env : kDefaultDirectory;
}

LONG RegCreateKeyEx(HKEY root, const char16_t* subkey, HKEY* out, DWORD* disposition) {
  return OpenKey(root, subkey, true, out, disposition);
}

LONG RegOpenKeyEx(HKEY root, const char16_t* subkey, HKEY* out) {
  return OpenKey(root, subkey, false, out, nullptr);
}

LONG RegCloseKey(HKEY key) {
  for (const RegKey& r : g_roots) {
    if (key == &r) return ERROR_SUCCESS;
  }
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    if (key == nullptr || OpenHandles().erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char16_t* name, DWORD* type, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  Value v;
  LONG r = LoadOne(key, nullptr, name, &v);
  if (r != ERROR_SUCCESS) return r;

  std::u16string text;
  const void* bytes;
  DWORD need;
  if (v.type == REG_DWORD) {
    bytes = &v.number;
    need = sizeof(DWORD);
  } else {
    text = v.text;
    text.push_back(u'\0');
    bytes = text.data();
    need = static_cast<DWORD>(text.size() * sizeof(char16_t));
  }
  if (type) *type = v.type;
  if (data == nullptr) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes, need);
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, const char16_t* name, DWORD type, const BYTE* data, DWORD size) {
  Value v;
  v.type = type;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      if (size % 2 != 0 || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
      v.text.resize(size / 2);
      if (size) std::memcpy(v.text.data(), data, size);
      if (!v.text.empty() && v.text.back() == u'\0') v.text.pop_back();
      break;
    }
    case REG_DWORD:
      if (size != sizeof(DWORD) || data == nullptr) return ERROR_INVALID_PARAMETER;
      std::memcpy(&v.number, data, sizeof(DWORD));
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  Target t;
  LONG r = HandleTarget(key, &t);
  if (r != ERROR_SUCCESS) return r;
  return StoreValue(t, name ? name : u"", std::move(v));
}

LONG RegDeleteValue(HKEY key, const char16_t* name) {
  Target t;
  LONG r = HandleTarget(key, &t);
  if (r != ERROR_SUCCESS) return r;
  std::u16string_view wanted = name ? name : u"";
  return ModifyValues(t, [&](Values& values) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (EqualNoCase(it->name, wanted)) {
        values.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKey(HKEY root, const char16_t* subkey) {
  if (subkey == nullptr || *subkey == 0) return ERROR_INVALID_PARAMETER;
  Target t;
  LONG r = ResolveExisting(root, subkey, &t);
  if (r != ERROR_SUCCESS) return r;
  r = RemoveKeyDirectory(t.dir, true, false);
  return r;
}

LONG RegDeleteTree(HKEY root, const char16_t* subkey) {
  Target t;
  LONG r = ResolveExisting(root, subkey, &t);
  if (r != ERROR_SUCCESS) return r;
  bool self = subkey == nullptr || *subkey == 0;
  if (self && t.isRoot && !IsDirectory(t.dir)) return ERROR_SUCCESS;  // an empty root
  return RemoveKeyDirectory(t.dir, !self, true);
}

LONG RegGetString(HKEY root, const char16_t* subkey, const char16_t* name, std::u16string* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  Value v;
  LONG r = LoadOne(root, subkey, name, &v);
  if (r != ERROR_SUCCESS) return r;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  *out = std::move(v.text);
  return ERROR_SUCCESS;
}

LONG RegGetDword(HKEY root, const char16_t* subkey, const char16_t* name, DWORD* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  Value v;
  LONG r = LoadOne(root, subkey, name, &v);
  if (r != ERROR_SUCCESS) return r;
  if (v.type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  *out = v.number;
  return ERROR_SUCCESS;
}

namespace {

LONG SetOne(HKEY root, const char16_t* subkey, const char16_t* name, Value v) {
  HKEY key;
  LONG r = RegCreateKeyEx(root, subkey, &key);
  if (r != ERROR_SUCCESS) return r;
  Target t;
  r = HandleTarget(key, &t);
  if (r == ERROR_SUCCESS) r = StoreValue(t, name ? name : u"", std::move(v));
  RegCloseKey(key);
  return r;
}

}  // namespace

LONG RegSetString(HKEY root, const char16_t* subkey, const char16_t* name, std::u16string_view value) {
  Value v;
  v.type = REG_SZ;
  v.text = value;
  return SetOne(root, subkey, name, std::move(v));
}

LONG RegSetDword(HKEY root, const char16_t* subkey, const char16_t* name, DWORD value) {
  Value v;
  v.type = REG_DWORD;
  v.number = value;
  return SetOne(root, subkey, name, std::move(v));
}
