/*
 * Writes and removes the HKEY_CLASSES_ROOT entries for the application id, for each server class
 * and for the type library with its interfaces. Writes go through ScriptWriter, which stops at the
 * first failed write and reports that write's code. Deletions go through DeleteKeyTree, which
 * counts an absent key as removed, so a removal can be run again after a partial one. Every GUID
 * is stored as the text of GuidToString, widened from UTF-8. Registration and removal of the type
 * library pick interfaces by the same filter, InTypeLibrary.
 */
#include "host/registry_scripts.h"

#include "host/system_error.h"
#include "idl/rob_guids.h"
#include "platform/codepage.h"
#include "platform/registry.h"

// {FC4C6264-DB13-4861-9F11-7AB21493994B}
const GUID APPID_RobBrennicServer = {0xFC4C6264, 0xDB13, 0x4861, {0x9F, 0x11, 0x7A, 0xB2, 0x14, 0x93, 0x99, 0x4B}};

namespace {

constexpr char16_t kModuleName[] = u"RobBrennicServer";
constexpr char16_t kExeAppIdKey[] = u"AppID\\RobBrennicServer.EXE";
constexpr char16_t kTypeLibVersion[] = u"1.0";

std::u16string Text(const GUID& g) { return Utf8ToWide(GuidToString(g)); }

// Writes text values under HKEY_CLASSES_ROOT and keeps the first failure; later
// writes after a failure are skipped.
class ScriptWriter {
 public:
  // Once error_ holds a failure every later call does nothing, so Error() always reports the first
  // failed write.
  void Set(const std::u16string& key, const char16_t* name, std::u16string_view value) {
    if (error_ == ERROR_SUCCESS) error_ = RegSetString(HKEY_CLASSES_ROOT, key.c_str(), name, value);
  }
  // A null value name writes the key's default value.
  void SetDefault(const std::u16string& key, std::u16string_view value) { Set(key, nullptr, value); }
  LONG Error() const { return error_; }

 private:
  LONG error_ = ERROR_SUCCESS;
};

// Deletes a whole key; one that is not there counts as deleted.
LONG DeleteKeyTree(const std::u16string& key) {
  const LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, key.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The key of this library version, "TypeLib\{libid}\1.0", shared by registration and
// unregistration.
std::u16string TypeLibVersionKey() { return u"TypeLib\\" + Text(LIBID_ROBBRENNICSERVERLib) + u"\\" + kTypeLibVersion; }

// The directory part of a path, without the final '/'.
std::u16string_view DirectoryOf(std::u16string_view path) {
  // For "/opt/rob/robbrennicserver" this gives "/opt/rob"; a path with no '/' gives an empty view,
  // so HELPDIR is then written empty.
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, slash);
}

// Published entries that are not interfaces, or that have no help string, get no Interface key.
bool InTypeLibrary(const RobGuidEntry& e) { return e.kind == RobGuidKind::Interface && e.helpString != nullptr; }

}  // namespace

std::u16string AppIdKeyPath() { return u"AppID\\" + Text(APPID_RobBrennicServer); }

LONG RegisterModuleScript() {
  ScriptWriter w;
  // If the AppID key can't be written, ScriptWriter skips the .EXE entry too.
  w.SetDefault(AppIdKeyPath(), kModuleName);
  w.Set(kExeAppIdKey, u"AppID", Text(APPID_RobBrennicServer));
  return w.Error();
}

LONG UnregisterModuleScript() {
  const LONG rc = DeleteKeyTree(AppIdKeyPath());
  const LONG exeRc = DeleteKeyTree(kExeAppIdKey);
  // Both deletions always run; the AppID key's error is reported ahead of the .EXE key's.
  return rc != ERROR_SUCCESS ? rc : exeRc;
}

HRESULT RegisterClassScript(const ServerClass& cls, std::u16string_view exePath) {
  const std::u16string clsid = Text(*cls.clsid);
  const std::u16string classKey = u"CLSID\\" + clsid;
  const std::u16string progId = cls.progId;
  const std::u16string viProgId = cls.versionIndependentProgId;
  // The class key is replaced whole, so no value of an older registration survives.
  const LONG removed = DeleteKeyTree(classKey);
  // When the old class key can't be removed nothing at all is written for the class.
  if (removed != ERROR_SUCCESS) return HResultFromWin32(removed);
  ScriptWriter w;
  w.SetDefault(progId, cls.description);
  w.SetDefault(progId + u"\\CLSID", clsid);
  w.SetDefault(viProgId, cls.description);
  w.SetDefault(viProgId + u"\\CLSID", clsid);
  // CurVer points the version-independent ProgID at the versioned one.
  w.SetDefault(viProgId + u"\\CurVer", progId);
  w.SetDefault(classKey, cls.description);
  w.Set(classKey, u"AppID", Text(APPID_RobBrennicServer));
  w.SetDefault(classKey + u"\\ProgID", progId);
  w.SetDefault(classKey + u"\\VersionIndependentProgID", viProgId);
  w.SetDefault(classKey + u"\\LocalServer32", exePath);
  w.Set(classKey + u"\\LocalServer32", u"ThreadingModel", u"Free");
  w.SetDefault(classKey + u"\\TypeLib", Text(LIBID_ROBBRENNICSERVERLib));
  return HResultFromWin32(w.Error());
}

HRESULT UnregisterClassScript(const ServerClass& cls) {
  // Stops at the first deletion that fails; keys already gone are not failures.
  LONG rc = DeleteKeyTree(cls.progId);
  if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(cls.versionIndependentProgId);
  if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(u"CLSID\\" + Text(*cls.clsid));
  return HResultFromWin32(rc);
}

HRESULT RegisterTypeLibrary(std::u16string_view exePath) {
  const std::u16string version = TypeLibVersionKey();
  ScriptWriter w;
  w.SetDefault(version, kRobTypeLibHelpString);
  w.SetDefault(version + u"\\0\\linux", exePath);
  w.SetDefault(version + u"\\FLAGS", u"0");
  w.SetDefault(version + u"\\HELPDIR", DirectoryOf(exePath));
  // Each interface gets its name and a TypeLib subkey naming this library and version.
  for (const RobGuidEntry& e : RobPublishedGuids()) {
    if (!InTypeLibrary(e)) continue;
    const std::u16string key = u"Interface\\" + Text(*e.guid);
    w.SetDefault(key, Utf8ToWide(e.name));
    w.SetDefault(key + u"\\TypeLib", Text(LIBID_ROBBRENNICSERVERLib));
    w.Set(key + u"\\TypeLib", u"Version", kTypeLibVersion);
  }
  return HResultFromWin32(w.Error());
}

HRESULT UnregisterTypeLibrary() {
  LONG rc = ERROR_SUCCESS;
  for (const RobGuidEntry& e : RobPublishedGuids()) {
    // After the first failure the loop deletes nothing more, and the version key below is left as
    // well.
    if (InTypeLibrary(e) && rc == ERROR_SUCCESS) rc = DeleteKeyTree(u"Interface\\" + Text(*e.guid));
  }
  if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(TypeLibVersionKey());
  if (rc != ERROR_SUCCESS) return HResultFromWin32(rc);
  // The library's key goes with its last version; another version keeps it.
  const std::u16string libKey = u"TypeLib\\" + Text(LIBID_ROBBRENNICSERVERLib);
  // A plain key delete, not the tree delete, so the library key goes only when nothing is left
  // below it.
  const LONG libRc = RegDeleteKey(HKEY_CLASSES_ROOT, libKey.c_str());
  // ERROR_ACCESS_DENIED is taken as the key having been kept, as for a key that still holds
  // another version.
  const bool keptOrGone = libRc == ERROR_SUCCESS || libRc == ERROR_FILE_NOT_FOUND || libRc == ERROR_ACCESS_DENIED;
  return keptOrGone ? S_OK : HResultFromWin32(libRc);
}
