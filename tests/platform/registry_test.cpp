/*
 * Tests the file-backed registry: each test points ROBBRENNIC_REGISTRY at its own temporary
 * directory, then drives the Reg* calls and checks both their results and the files they leave. A
 * root such as HKEY_LOCAL_MACHINE maps to a directory such as HKLM. Keys map to nested directories
 * named in upper case, and each key holds a "values" text file and a "lock" file. The tests cover
 * string and DWORD round trips, the size protocol of RegQueryValueEx, case-insensitive key and
 * value names, deletion rules, name validation, and stale or bogus handles. They also cover file
 * modes, the exact values file format, and strict rejection of damaged files. QueryBytes and
 * FromBytes do the two-step raw query and turn its bytes back into UTF-16.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Each test gets its own store in a fresh temporary directory.
class RegistryTest : public ::testing::Test {
 protected:
  // The directory is checked before the variable is set, so no test can fall through to the
  // default location that RegistryDirectory uses when the variable is unset or empty.
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    registry_.emplace("ROBBRENNIC_REGISTRY", dir_.string());
  }
  void TearDown() override { registry_.reset(); }

  static std::string ReadFile(const fs::path& p) {
    // Binary mode keeps CR and zero bytes, so file contents are compared byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const fs::path& p, const std::string& content) {
    // Truncation makes each write replace the whole file, so one corrupt case never leaves bytes
    // from the case before it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Every entry below dir_, relative, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> all;
    // Paths are made relative to dir_ and sorted, so comparisons ignore directory iteration order
    // and the temporary directory's name.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) all.push_back(fs::relative(e.path(), dir_).string());
    std::sort(all.begin(), all.end());
    return all;
  }

  ScopedTempDir temp_{"registry_test"};
  const fs::path dir_ = temp_.Path();
  std::optional<ScopedEnv> registry_;
};

// Raw query into a vector, with the two-step size protocol.
LONG QueryBytes(HKEY key, const char16_t* name, DWORD* type, std::vector<BYTE>* out) {
  // The first call passes null data to learn the size. The buffer is then filled with 0xCC so any
  // byte the second call skips shows up, and it is shrunk to the size that call reports.
  DWORD size = 0;
  LONG r = RegQueryValueEx(key, name, type, nullptr, &size);
  if (r != ERROR_SUCCESS) return r;
  out->assign(size, 0xCC);
  r = RegQueryValueEx(key, name, type, out->data(), &size);
  out->resize(size);
  return r;
}

std::u16string FromBytes(const std::vector<BYTE>& b) {
  // An odd trailing byte is dropped by the integer division; 8 bytes give 4 units.
  std::u16string s(b.size() / 2, u'\0');
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

// The strings cover the empty string and quotes, backslashes and control characters that the file
// format must escape. They also cover an embedded zero, given an explicit length of 13 because the
// pointer constructor would stop at the zero, plus non-ASCII text, a surrogate pair, and unpaired
// high and low surrogates.
const std::u16string kAwkwardStrings[] = {
    u"",
    u"plain",
    u" leading and trailing spaces ",
    u"quote \" backslash \\ and \\\" together",
    u"line\nbreak\rreturn\ttab",
    std::u16string(u"embedded\0zero", 13),
    u"\x01\x1F\x7F controls",
    u"Gr\u00FC\u00DFe, \u65E5\u672C\u8A9E, \u043A\u043B\u044E\u0447",
    u"astral \U0001F600 pair",
    u"lone high \xD800 then text",
    u"lone low \xDC00",
    u"\xDBFF",
    u"\\u0041 looks like an escape",
    u"\"",
};

TEST_F(RegistryTest, StringsRoundTripThroughTheConvenienceCalls) {
  for (const std::u16string& s : kAwkwardStrings) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Value", s), ERROR_SUCCESS);
    // back starts as "junk", so the empty string only passes if the call really overwrites the
    // output.
    std::u16string back = u"junk";
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Value", &back), ERROR_SUCCESS);
    EXPECT_EQ(back, s) << "length " << s.size();
  }
}

TEST_F(RegistryTest, StringsRoundTripThroughSetAndQueryWithTerminator) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"K", &key), ERROR_SUCCESS);
  for (const std::u16string& s : kAwkwardStrings) {
    // RegSetValueEx stores the bytes it is given, so the terminator is appended here, and the
    // query must return it as part of the data. For the string with an embedded zero, that inner
    // zero must also survive.
    std::u16string withZero = s + u'\0';
    ASSERT_EQ(RegSetValueEx(key, u"v", REG_SZ, reinterpret_cast<const BYTE*>(withZero.data()),
                            static_cast<DWORD>(withZero.size() * 2)),
              ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> bytes;
    ASSERT_EQ(QueryBytes(key, u"v", &type, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(FromBytes(bytes), withZero);
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, StringWithoutTerminatorIsReturnedTerminated) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"K", &key), ERROR_SUCCESS);
  const char16_t text[] = {u'a', u'b', u'c'};
  // Three units (6 bytes) are stored with no terminator; the raw query must add one and report 8
  // bytes.
  ASSERT_EQ(RegSetValueEx(key, u"v", REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> bytes;
  ASSERT_EQ(QueryBytes(key, u"v", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(FromBytes(bytes), std::u16string(u"abc\0", 4));
  // Expandable strings read as strings, unexpanded.
  std::u16string s;
  // A null subkey reads from the opened key itself.
  EXPECT_EQ(RegGetString(key, nullptr, u"v", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"abc");
  // An empty string may be written with no data at all.
  ASSERT_EQ(RegSetValueEx(key, u"empty", REG_SZ, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(QueryBytes(key, u"empty", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(FromBytes(bytes), std::u16string(u"\0", 1));
  RegCloseKey(key);
}

TEST_F(RegistryTest, DwordsRoundTrip) {
  // The values include both sides of the sign bit and the maximum, so a signed or narrow parse of
  // the stored number would fail.
  for (DWORD v : {0u, 1u, 4000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Number", v), ERROR_SUCCESS);
    DWORD back = 12345;
    ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"Software\\Test", u"Number", &back), ERROR_SUCCESS);
    EXPECT_EQ(back, v);

    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Test", &key), ERROR_SUCCESS);
    DWORD type = 0, raw = 0, size = sizeof raw;
    // Besides the convenience call, the raw query must report type REG_DWORD and exactly 4 bytes.
    ASSERT_EQ(RegQueryValueEx(key, u"Number", &type, reinterpret_cast<BYTE*>(&raw), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(raw, v);
    RegCloseKey(key);
  }
}

TEST_F(RegistryTest, ChangingTheTypeOfAValueReplacesIt) {
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"v", 7), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"seven"), ERROR_SUCCESS);
  DWORD d = 99;
  // Reading a string value as a DWORD, or the reverse, fails with ERROR_UNSUPPORTED_TYPE and
  // leaves the output untouched. Each write replaces both the type and the data.
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"K", u"v", &d), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(d, 99u) << "untouched on failure";
  std::u16string s;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"seven");
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"v", 8), ERROR_SUCCESS);
  s = u"untouched";
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(s, u"untouched");
}

TEST_F(RegistryTest, DefaultValueIsTheEmptyNameAndIndependentOfNamedValues) {
  // A null name and an empty name both address the default value, and it is stored apart from
  // named values such as LocalService.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", nullptr, u"RobBrennicServer"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"LocalService", u"Svc"), ERROR_SUCCESS);
  std::u16string s;
  ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"RobBrennicServer");
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"", u"Other"), ERROR_SUCCESS);
  ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", nullptr, &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"Other");
  ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"LocalService", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"Svc");

  // A key without a default value reports it missing.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"AppID\\Y", u"AppID", u"{X}"), ERROR_SUCCESS);
  // The key exists but has never had a default value, so reading the default is
  // ERROR_FILE_NOT_FOUND rather than an empty string.
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"AppID\\Y", nullptr, &s), ERROR_FILE_NOT_FOUND);

  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"AppID\\{X}", &key), ERROR_SUCCESS);
  // The default is deleted through a null name and checked through u"", while the named value
  // stays.
  ASSERT_EQ(RegDeleteValue(key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(key, u"", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueEx(key, u"LocalService", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, QuerySizeProtocol) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"s", u"abc"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"d", 0x01020304), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);

  // Size only.
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueEx(key, u"s", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);  // three units and the terminator

  // One byte short, and zero room: the size needed comes back, the buffer is not written.
  for (DWORD room : {7u, 6u, 1u, 0u}) {
    BYTE buf[16];
    std::memset(buf, 0xAB, sizeof buf);
    size = room;
    type = 0;
    EXPECT_EQ(RegQueryValueEx(key, u"s", &type, buf, &size), ERROR_MORE_DATA) << room;
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, REG_SZ);
    for (BYTE b : buf) ASSERT_EQ(b, 0xAB);
  }

  // Exact and generous room.
  for (DWORD room : {8u, 16u}) {
    // The buffer is 8 units, 16 bytes, so a room of 16 is honest. Either way size comes back as
    // the 8 bytes actually written.
    char16_t buf[8];
    std::memset(buf, 0xAB, sizeof buf);
    size = room;
    ASSERT_EQ(RegQueryValueEx(key, u"s", nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(buf, 4), std::u16string(u"abc\0", 4));
  }

  // DWORD.
  DWORD d = 0;
  // A DWORD offered 3 bytes of room also gets ERROR_MORE_DATA with size 4, and d keeps its 0.
  size = 3;
  EXPECT_EQ(RegQueryValueEx(key, u"d", &type, reinterpret_cast<BYTE*>(&d), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(d, 0u);
  size = 4;
  EXPECT_EQ(RegQueryValueEx(key, u"d", &type, reinterpret_cast<BYTE*>(&d), &size), ERROR_SUCCESS);
  EXPECT_EQ(d, 0x01020304u);

  // Data without a size is refused; neither pointer is needed to test existence.
  EXPECT_EQ(RegQueryValueEx(key, u"s", nullptr, reinterpret_cast<BYTE*>(&d), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueEx(key, u"s", nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValues) {
  // key starts as a non-null marker, so the test sees that a failed open writes nullptr.
  HKEY key = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Nothing", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  std::u16string s = u"untouched";
  DWORD d = 5;
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"Software\\Nothing", u"ConfigDir", &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"Software\\Nothing", u"x", &d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(s, u"untouched");
  EXPECT_EQ(d, 5u);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Nothing"), ERROR_FILE_NOT_FOUND);

  // An existing key, without or with other values.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Empty", &key), ERROR_SUCCESS);
  DWORD size = 77;
  // A missing value is ERROR_FILE_NOT_FOUND both before the key has any values file and after
  // another value y is written.
  EXPECT_EQ(RegQueryValueEx(key, u"x", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(key, u"x"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegSetDword(key, nullptr, u"y", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(key, u"x", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(key, u"x"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // Opening never creates; the store's directory stays empty.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"A\\B", &key), ERROR_FILE_NOT_FOUND);
  // Opening a missing nested key must not create any directory on the way.
  EXPECT_FALSE(fs::exists(dir_ / "HKCU" / "A"));
}

TEST_F(RegistryTest, CreateReportsDispositionAndOpensExistingKeys) {
  HKEY key;
  DWORD disposition = 0;
  // All intermediate keys A and A\B are created as part of this one call.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"A\\B\\C", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(RegSetDword(key, nullptr, u"v", 1), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"A\\B\\C", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD d = 0;
  EXPECT_EQ(RegGetDword(key, nullptr, u"v", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 1u);
  // Relative to an opened key.
  HKEY sub;
  // A subkey created relative to an open handle is the same key as the full path from the root.
  ASSERT_EQ(RegCreateKeyEx(key, u"D", &sub, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(RegSetDword(sub, nullptr, u"w", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"A\\B\\C\\D", u"w", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 2u);
  RegCloseKey(sub);
  RegCloseKey(key);
  // An empty subkey names the root itself, which is the predefined handle.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"", &key), ERROR_SUCCESS);
  EXPECT_EQ(key, HKEY_LOCAL_MACHINE);
  // Closing a root handle succeeds and leaves the root usable.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteValueKeepsTheOthers) {
  for (const char16_t* n : {u"a", u"b", u"c"}) ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", n, n), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValue(key, u"B"), ERROR_SUCCESS);  // names compare without case
  // The second delete finds nothing, so only one value was removed, and the first delete matched
  // "b" through "B".
  EXPECT_EQ(RegDeleteValue(key, u"b"), ERROR_FILE_NOT_FOUND);
  std::u16string s;
  EXPECT_EQ(RegGetString(key, nullptr, u"b", &s), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegGetString(key, nullptr, u"a", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"a");
  ASSERT_EQ(RegGetString(key, nullptr, u"c", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"c");
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubkeys) {
  // Writing LocalServer32 first creates {C} implicitly; {C} then gets its own default value.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\LocalServer32", nullptr, u"/usr/bin/x"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}", nullptr, u"Class"), ERROR_SUCCESS);
  // A key with subkeys is refused with ERROR_ACCESS_DENIED, and neither the key nor its subkey is
  // touched.
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), ERROR_ACCESS_DENIED);
  std::u16string s;
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}", nullptr, &s), ERROR_SUCCESS) << "left intact";
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\LocalServer32", nullptr, &s), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\LocalServer32"), ERROR_SUCCESS);
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\LocalServer32", nullptr, &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), ERROR_SUCCESS);
  HKEY key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\{C}", &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID", &key), ERROR_SUCCESS) << "the parent stays";
  RegCloseKey(key);

  // An empty or null subkey would name the handle's own key, and RegDeleteKey refuses both.
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheWholeSubtreeOnly) {
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\ProgID", nullptr, u"P.1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\LocalServer32", u"ThreadingModel", u"Free"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}\\A\\B\\C", u"x", u"deep"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{C}", u"AppID", u"{A}"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"CLSID\\{D}", nullptr, u"sibling"), ERROR_SUCCESS);

  // The lower-case path deletes the mixed-case tree. The sibling {D} survives, and a second delete
  // of the gone tree is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"clsid\\{c}"), ERROR_SUCCESS);
  HKEY key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\{C}", &key), ERROR_FILE_NOT_FOUND);
  std::u16string s;
  ASSERT_EQ(RegGetString(HKEY_CLASSES_ROOT, u"CLSID\\{D}", nullptr, &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"sibling");
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteTreeOfTheKeyItselfEmptiesItButKeepsIt) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K\\Sub\\Deeper", u"x", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"y", u"2"), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  // With a null subkey, every value and subkey of the opened key is removed, but the key itself
  // stays and its handle keeps working.
  ASSERT_EQ(RegDeleteTree(key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(key, u"y", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY sub;
  EXPECT_EQ(RegOpenKeyEx(key, u"Sub", &sub), ERROR_FILE_NOT_FOUND);
  // The handle still works.
  ASSERT_EQ(RegSetDword(key, nullptr, u"z", 3), ERROR_SUCCESS);
  DWORD d = 0;
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"K", u"z", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 3u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, HandleOfADeletedKeyReportsItAndDoesNotResurrectIt) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Gone\\Soon", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key, nullptr, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"Gone"), ERROR_SUCCESS);

  // Every call through a handle whose key was deleted returns ERROR_KEY_DELETED. The check on the
  // upper-case directory GONE shows that neither the write nor the create brought the key back.
  EXPECT_EQ(RegQueryValueEx(key, u"v", nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetDword(key, nullptr, u"v", 2), ERROR_KEY_DELETED);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValue(key, u"v"), ERROR_KEY_DELETED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyEx(key, u"Child", &sub), ERROR_KEY_DELETED);
  EXPECT_FALSE(fs::exists(dir_ / "HKLM" / "GONE"));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, KeyNamesIgnoreCase) {
  struct Case {
    const char16_t* created;
    const char16_t* opened;
  };
  // The pairs cover ASCII, Latin-1 letters with umlauts, Cyrillic, and a dotted name, so folding
  // must go beyond ASCII.
  const Case cases[] = {
      {u"Software\\Vandor\\Fellmark\\Celox", u"SOFTWARE\\vandor\\FeLLmArK\\celox"},
      {u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC"},
      {u"\u041A\u043B\u044E\u0447", u"\u043A\u041B\u042E\u0427"},
      {u"RobBrennicServer.EXE", u"robbrennicserver.exe"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, c.created, u"ConfigDir", u"/etc/rob"), ERROR_SUCCESS);
    std::u16string s;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, c.opened, u"CONFIGDIR", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, u"/etc/rob");
    DWORD disposition = 0;
    HKEY key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.opened, &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
  }
  // One directory per key, whatever the spelling.
  size_t entries = 0;
  // The four first components fold to four directories under HKLM, each named in upper case as the
  // CELOX path shows; the other spellings add no directories.
  for (const auto& e : fs::directory_iterator(dir_ / "HKLM")) entries += e.is_directory();
  EXPECT_EQ(entries, 4u);
  EXPECT_TRUE(fs::is_directory(dir_ / "HKLM" / "SOFTWARE" / "VANDOR" / "FELLMARK" / "CELOX"));
}

TEST_F(RegistryTest, ValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"ConfigDir", u"one"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"CONFIGDIR", u"two"), ERROR_SUCCESS);
  std::u16string s;
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"configdir", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"two");
  // The second write under another spelling replaces the data but keeps the name as first written.
  // The file holds the header line and then one line per value.
  EXPECT_EQ(ReadFile(dir_ / "HKLM" / "K" / "values"), "robbrennic-registry-values 1\nsz \"ConfigDir\" \"two\"\n");
}

TEST_F(RegistryTest, ValueNamesMayHoldAnyCharacter) {
  // Backslash separates key path components but is an ordinary character in a value name. Quotes,
  // newline, an astral character and a lone surrogate must survive too.
  const std::u16string names[] = {u"with space", u"back\\slash", u"quo\"te", u"new\nline", u"\U0001F600",
                                  u"\xD800", u"\u00FC"};
  for (const std::u16string& n : names) ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", n.c_str(), n), ERROR_SUCCESS);
  for (const std::u16string& n : names) {
    std::u16string s;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", n.c_str(), &s), ERROR_SUCCESS);
    EXPECT_EQ(s, n);
  }
  std::u16string s;
  // U+00DC and U+00FC fold to the same value name.
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"\u00DC", &s), ERROR_SUCCESS);  // same name, other case
  EXPECT_EQ(s, u"\u00FC");
}

TEST_F(RegistryTest, KeyNamesThatLookLikeInternalFilesAreOrdinaryKeys) {
  // Subkeys named like a key's own files (values, lock, a temporary values file) must get their
  // own directories without clashing with the parent's files. The parent is written afterwards to
  // check this.
  for (const char16_t* name : {u"values", u"lock", u"values.tmp.abcdef"}) {
    std::u16string sub = std::u16string(u"K\\") + name;
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, sub.c_str(), u"v", name), ERROR_SUCCESS) << "key " << sub.size();
  }
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"parent"), ERROR_SUCCESS);
  std::u16string s;
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"parent");
  for (const char16_t* name : {u"values", u"lock", u"values.tmp.abcdef"}) {
    std::u16string sub = std::u16string(u"K\\") + name;
    ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, sub.c_str(), u"v", &s), ERROR_SUCCESS);
    EXPECT_EQ(s, name);
  }
}

TEST_F(RegistryTest, NamesThatCouldEscapeTheRootAreRejected) {
  // Rejected names are dot components, empty components from doubled, leading or trailing
  // backslashes, forward slashes, lone surrogates, and a 256-unit component.
  const std::u16string bad[] = {
      u"..", u".", u"..\\..\\escape", u"a\\..\\..\\..\\escape", u"a\\.\\b", u"a\\\\b", u"\\a", u"a\\",
      u"\\", u"a/b", u"../escape", u"/etc", u"\xD800", u"ok\\\xDFFF", std::u16string(256, u'x'),
  };
  const std::u16string tooManyBytes(86, u'\u65E5');  // 86 units, 258 bytes of UTF-8
  for (const std::u16string& name : bad) {
    // key starts non-null so the test sees that the refused create writes nullptr.
    HKEY key = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), &key), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), &key), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, name.c_str(), u"v", u"x"), ERROR_INVALID_PARAMETER);
    std::u16string s;
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, name.c_str(), u"v", &s), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, name.c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, name.c_str()), ERROR_INVALID_PARAMETER);
  }
  // The length limit also counts UTF-8 bytes: 86 three-byte characters make 258 bytes and are
  // refused, while 85 make 255 and are accepted in the list below.
  EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, tooManyBytes.c_str(), u"v", u"x"), ERROR_INVALID_PARAMETER);
  // Nothing was made inside or beside the store.
  EXPECT_FALSE(fs::exists(dir_ / "HKLM" / "A"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "HKLM" / "escape"));

  // Dots inside a name, a run of three dots, and the longest names are fine.
  const std::u16string good[] = {u"a..b", u"...", u".hidden", u"RobBrennicServer.EXE", std::u16string(255, u'x'),
                                 std::u16string(85, u'\u65E5')};
  for (const std::u16string& name : good) {
    EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, name.c_str(), u"v", u"x"), ERROR_SUCCESS) << name.size();
  }
}

TEST_F(RegistryTest, BadArgumentsAreRefused) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  const char16_t text[] = u"abc";
  const DWORD d = 1;
  const BYTE* p = reinterpret_cast<const BYTE*>(text);
  // Refused writes are: a string of odd byte length, null string data with a nonzero size, a DWORD
  // of any size but 4, null DWORD data, and the types 3 and REG_NONE.
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_SZ, p, 3), ERROR_INVALID_PARAMETER) << "odd size";
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_SZ, nullptr, 2), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_DWORD, reinterpret_cast<const BYTE*>(&d), 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_DWORD, reinterpret_cast<const BYTE*>(&d), 8), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"v", 3 /* binary */, p, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"v", REG_NONE, p, 4), ERROR_INVALID_PARAMETER);
  // None of the refused writes stored anything.
  EXPECT_EQ(RegQueryValueEx(key, u"v", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND) << "nothing was stored";
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"K", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"K", u"v", nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, ClosedAndBogusHandlesAreReported) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A second close of the same handle, and any use of a closed or null handle, reports
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueEx(key, u"v", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetDword(key, nullptr, u"v", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteValue(key, u"v"), ERROR_INVALID_HANDLE);
  HKEY sub;
  EXPECT_EQ(RegOpenKeyEx(key, u"x", &sub), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyEx(nullptr, u"K", &sub), ERROR_INVALID_HANDLE);
  // Roots are never closed.
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  EXPECT_EQ(RegSetDword(HKEY_CLASSES_ROOT, u"K", u"v", 1), ERROR_SUCCESS);
}

TEST_F(RegistryTest, TheStoreDirectoryIsReadAtEachOpenFromARoot) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"first"), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);

  ScopedTempDir otherDir("registry_test");
  const fs::path other = otherDir.Path();
  ASSERT_FALSE(other.empty());
  ::setenv("ROBBRENNIC_REGISTRY", other.c_str(), 1);
  std::u16string s;
  // An open through a root reads the variable again, so the new empty store has no K.
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"second"), ERROR_SUCCESS);
  // An open key stays where it was opened.
  ASSERT_EQ(RegGetString(key, nullptr, u"v", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"first");
  RegCloseKey(key);

  ::setenv("ROBBRENNIC_REGISTRY", dir_.c_str(), 1);
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"first");
  // The write made while the variable pointed elsewhere landed in the other store only.
  EXPECT_EQ(ReadFile(other / "HKLM" / "K" / "values"), "robbrennic-registry-values 1\nsz \"v\" \"second\"\n");
}

TEST_F(RegistryTest, DefaultLocation) {
  ::unsetenv("ROBBRENNIC_REGISTRY");
  // An unset variable and an empty one both fall back to the same default directory.
  EXPECT_EQ(RegistryDirectory(), "/var/lib/robbrennic/registry");
  ::setenv("ROBBRENNIC_REGISTRY", "", 1);
  EXPECT_EQ(RegistryDirectory(), "/var/lib/robbrennic/registry");
  ::setenv("ROBBRENNIC_REGISTRY", dir_.c_str(), 1);
  EXPECT_EQ(RegistryDirectory(), dir_.string());
}

TEST_F(RegistryTest, WritesLeaveOnlyTheValuesAndLockFiles) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"v", i), ERROR_SUCCESS);
  // Five rewrites of one value leave only the key directory, its values file and its lock file; no
  // temporary file survives.
  std::vector<std::string> expected = {"HKLM", "HKLM/K", "HKLM/K/lock", "HKLM/K/values"};
  EXPECT_EQ(Tree(), expected);
}

// What root registers, every user's client and an unprivileged service must read:
// keys are made 0755 and values files 0644 whatever the writer's umask.
TEST_F(RegistryTest, KeysAndValuesAreReadableByEveryoneWhateverTheUmask) {
  const fs::path store = dir_ / "store";
  ::setenv("ROBBRENNIC_REGISTRY", store.c_str(), 1);
  // A umask of 077 would strip group and other bits, so the expected modes prove the store sets
  // them itself. The old umask is restored before any assertion can end the test.
  const mode_t umask = ::umask(077);
  const LONG r = RegSetString(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"v", u"x");
  ::umask(umask);
  ASSERT_EQ(r, ERROR_SUCCESS);
  // The store directory did not exist beforehand, so it too is created, with mode 0755.
  for (const fs::path& key : {store, store / "HKCR", store / "HKCR" / "APPID", store / "HKCR" / "APPID" / "{X}"}) {
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat((store / "HKCR" / "APPID" / "{X}" / "values").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RegistryTest, TheFileFormatIsTheDocumentedOne) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", nullptr, u"default"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"Priority", 128), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"odd \"name\"", u"a\\b\n\x01\xD800\u00FC"), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(dir_ / "HKLM" / "K" / "values"),
            "robbrennic-registry-values 1\n"
            "sz \"\" \"default\"\n"
            "dword \"Priority\" 128\n"
            "sz \"odd \\\"name\\\"\" \"a\\\\b\\n\\u0001\\uD800\xC3\xBC\"\n");
}

TEST_F(RegistryTest, AHandWrittenFileIsRead) {
  fs::create_directories(dir_ / "HKLM" / "K");
  WriteFile(dir_ / "HKLM" / "K" / "values",
            "robbrennic-registry-values 1\n"
            "expand_sz \"Path\" \"%HOME%\\\\x\"\n"
            "dword \"Zero\" 0\n"
            "dword \"Max\" 4294967295\n"
            "sz \"Esc\" \"\\u0041\\u00fc\\t\\r\\\"\"\n"
            "sz \"\" \"\"\n");
  std::u16string s;
  // The expand_sz value reads back unexpanded through RegGetString, and its doubled backslash
  // becomes one.
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"k", u"path", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"%HOME%\\x");
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"k", u"esc", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"A\u00FC\t\r\"");
  ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"k", nullptr, &s), ERROR_SUCCESS);
  EXPECT_EQ(s, u"");
  DWORD d = 1;
  ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"k", u"zero", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0u);
  ASSERT_EQ(RegGetDword(HKEY_LOCAL_MACHINE, u"k", u"max", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 0xFFFFFFFFu);
}

TEST_F(RegistryTest, ACorruptValuesFileIsReportedAndLeftAlone) {
  const std::string h = "robbrennic-registry-values 1\n";
  // The cases cover the header's version, missing newline and CRLF; extra or missing spaces;
  // unknown or upper-case tags; and bad quoting and escapes. They also cover raw controls, invalid
  // UTF-8, and DWORDs out of range, signed, with a leading zero, in hex or quoted. The rest are
  // names that differ only in case, two defaults, blank lines, and a raw zero byte kept by the sv
  // literal.
  const std::string corrupt[] = {
      "",
      "robbrennic-registry-values 2\n",
      "robbrennic-registry-values 1",
      "robbrennic-registry-values 1\r\n",
      h + "sz \"v\" \"x\"",                         // no final newline
      h + "sz \"v\" \"x\" \n",                      // trailing space
      h + "sz \"v\" \"x\"junk\n",
      h + "sz \"v\"  \"x\"\n",                      // two spaces
      h + "sz  \"v\" \"x\"\n",
      h + "binary \"v\" \"x\"\n",                   // unknown tag
      h + "SZ \"v\" \"x\"\n",
      h + "sz\n",
      h + "sz \"v\n",
      h + "sz \"v\" \"unterminated\n",
      h + "sz \"v\" x\n",                           // unquoted string
      h + "sz v \"x\"\n",
      h + "sz \"v\" \"bad \\q escape\"\n",
      h + "sz \"v\" \"short \\u12\"\n",
      h + "sz \"v\" \"not hex \\u12G4\"\n",
      h + "sz \"v\" \"trailing backslash\\",
      h + "sz \"v\" \"raw\ttab\"\n",
      h + "sz \"v\" \"raw\x7F" "del\"\n",
      h + "sz \"v\" \"\xC3\"\n",                    // truncated UTF-8
      h + "sz \"v\" \"\xC0\xAF\"\n",                // overlong
      h + "sz \"v\" \"\xED\xA0\x80\"\n",            // encoded surrogate
      h + "sz \"v\" \"\xF4\x90\x80\x80\"\n",        // above U+10FFFF
      h + "sz \"v\" \"\xFF\"\n",
      h + "dword \"v\" \n",
      h + "dword \"v\" 4294967296\n",
      h + "dword \"v\" 99999999999\n",
      h + "dword \"v\" -1\n",
      h + "dword \"v\" 012\n",
      h + "dword \"v\" 0x10\n",
      h + "dword \"v\" 12 \n",
      h + "dword \"v\" \"12\"\n",
      h + "sz \"v\" \"a\"\nsz \"V\" \"b\"\n",        // duplicate name, other case
      h + "sz \"\" \"a\"\ndword \"\" 1\n",          // two defaults
      h + "\n",
      h + "sz \"v\" \"x\"\n\n",
      h + std::string("sz \"v\" \"a\0b\"\n"sv),  // raw zero byte
  };
  const fs::path file = dir_ / "HKLM" / "K" / "values";
  fs::create_directories(file.parent_path());
  for (const std::string& content : corrupt) {
    SCOPED_TRACE(::testing::PrintToString(content));
    WriteFile(file, content);
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
    DWORD size = 0;
    // A damaged file fails every lookup, including one for a name it never held, so no value is
    // served from a partly parsed file.
    EXPECT_EQ(RegQueryValueEx(key, u"v", nullptr, nullptr, &size), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegQueryValueEx(key, u"other", nullptr, nullptr, &size), ERROR_REGISTRY_CORRUPT);
    std::u16string s;
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_REGISTRY_CORRUPT);
    // Writes and deletes also refuse the file rather than rewrite it, so the damaged content stays
    // for inspection.
    EXPECT_EQ(RegSetString(key, nullptr, u"v", u"new"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegDeleteValue(key, u"v"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(ReadFile(file), content) << "left for inspection";
    RegCloseKey(key);
  }
  // Deleting the key clears it.
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"K"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"fresh"), ERROR_SUCCESS);
}

// Random damage to a valid file: every outcome is a clean answer, and whatever
// still parses can be rewritten and read back.
TEST_F(RegistryTest, RandomlyDamagedFilesNeverCrashTheReader) {
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", nullptr, u"d\"e\\f\n"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"\u00FC\U0001F600\xD800"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"K", u"n", 4294967295u), ERROR_SUCCESS);
  const fs::path file = dir_ / "HKLM" / "K" / "values";
  const std::string good = ReadFile(file);
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"K", &key), ERROR_SUCCESS);
  // A fixed seed makes every round's damage reproducible when a failure is reported.
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string bad = good;
    switch (rng() % 4) {
      case 0:  // flip a byte
        // Each round starts from the good file, so bad.size() is never zero where it is used for a
        // modulo.
        bad[rng() % bad.size()] = static_cast<char>(rng());
        break;
      case 1:  // cut the file short
        bad.resize(rng() % bad.size());
        break;
      case 2:  // drop a byte
        bad.erase(rng() % bad.size(), 1);
        break;
      default:  // duplicate a stretch
        bad.insert(rng() % bad.size(), bad.substr(rng() % bad.size(), 1 + rng() % 8));
        break;
    }
    WriteFile(file, bad);
    for (const char16_t* name : {u"", u"v", u"n"}) {
      DWORD type = 0, size = 0;
      LONG r = RegQueryValueEx(key, name, &type, nullptr, &size);
      // Damage may leave a value present, missing or the file corrupt, and nothing else; a present
      // value must then read back with exactly the size first reported.
      ASSERT_TRUE(r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND || r == ERROR_REGISTRY_CORRUPT)
          << r << " for " << ::testing::PrintToString(bad);
      if (r == ERROR_SUCCESS) {
        std::vector<BYTE> bytes;
        ASSERT_EQ(QueryBytes(key, name, &type, &bytes), ERROR_SUCCESS);
        ASSERT_EQ(bytes.size(), size);
      }
    }
    std::u16string s;
    LONG r = RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s);
    ASSERT_TRUE(r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND || r == ERROR_REGISTRY_CORRUPT ||
                r == ERROR_UNSUPPORTED_TYPE)
        << r;
    // Once the file parses, even with a value of the wrong type, a rewrite of the key must succeed
    // and read back.
    if (r != ERROR_REGISTRY_CORRUPT) {
      ++parsed;
      ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"after", u"x"), ERROR_SUCCESS);
      ASSERT_EQ(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"after", &s), ERROR_SUCCESS);
      EXPECT_EQ(s, u"x");
    }
  }
  EXPECT_GT(parsed, 0) << "some damage (inside a string) leaves a well-formed file";
  RegCloseKey(key);
}

TEST_F(RegistryTest, AValuesFileThatIsNotReadableAsAFileIsAnErrorNotACrash) {
  // Only failure is required here, not a particular code.
  fs::create_directories(dir_ / "HKLM" / "K" / "values" / "inside");  // a directory where the file belongs
  std::u16string s;
  EXPECT_NE(RegGetString(HKEY_LOCAL_MACHINE, u"K", u"v", &s), ERROR_SUCCESS);
  EXPECT_NE(RegSetString(HKEY_LOCAL_MACHINE, u"K", u"v", u"x"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ManyValuesInOneKey) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Many", &key), ERROR_SUCCESS);
  // Three hundred values in one file check that lookups and rewrites keep every earlier value;
  // n299, for instance, must hold 299 * 7 = 2093.
  for (DWORD i = 0; i < 300; ++i) {
    std::u16string name = u"n";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    ASSERT_EQ(RegSetDword(key, nullptr, name.c_str(), i * 7), ERROR_SUCCESS);
  }
  for (DWORD i = 0; i < 300; ++i) {
    // The names are read back with an upper-case N, so case-insensitive lookup is also checked
    // across a large file.
    std::u16string name = u"N";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    DWORD d = 0;
    ASSERT_EQ(RegGetDword(key, nullptr, name.c_str(), &d), ERROR_SUCCESS);
    EXPECT_EQ(d, i * 7);
  }
  RegCloseKey(key);
}

}  // namespace
