// The configuration reader: the lookup rule with its odd corners, the values it
// gives, and where the file comes from (registry value, file system).
#include "host/configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "host_test_support.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using hosttest::HostTest;
using hosttest::WriteFile;

// These are the settings a ServerConfiguration holds when no file sets anything, as
// NoRegistryKeyKeepsDefaults checks; each case states only what differs from them.
struct Expected {
  DWORD send = 4000;
  DWORD receive = 16000;
  DWORD priority = HIGH_PRIORITY_CLASS;
  bool cache = true;
  std::u16string user = u"celox";
  std::u16string password = u"vindel";
  std::u16string networks = u"10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 fc00::/7";
  std::u16string adminGroup = u"";
  // inputBytes is 8u << 20 = 8388608 bytes.
  DWORD calls = 16, inputBytes = 8u << 20, frameMs = 10000, perUser = 64, scanners = 8, serverObjects = 64;
};

// One table row: a name that becomes the test's name, the raw file bytes, and the settings they
// must give.
struct Case {
  const char* name;
  std::string file;
  Expected want;
};

// Element("A", "1") gives "<A>1</A>\n".
std::string Element(const std::string& key, const std::string& value) { return "<" + key + ">" + value + "</" + key + ">\n"; }

// Every field is compared, so each case also proves that the settings it does not mention keep
// their defaults.
void ExpectSettings(const ServerConfiguration& c, const Expected& want) {
  EXPECT_EQ(c.sendInterval, want.send);
  EXPECT_EQ(c.receiveInterval, want.receive);
  EXPECT_EQ(c.priorityClass, want.priority);
  EXPECT_EQ(c.eventDbCache, want.cache);
  EXPECT_EQ(c.ftpDefaultUser, want.user);
  EXPECT_EQ(c.ftpDefaultPassword, want.password);
  EXPECT_EQ(c.ftpDefaultNetworks, want.networks);
  EXPECT_EQ(c.adminGroup, want.adminGroup);
  EXPECT_EQ(c.maxClientCalls, want.calls);
  EXPECT_EQ(c.maxClientInputBytes, want.inputBytes);
  EXPECT_EQ(c.frameCompletionMs, want.frameMs);
  EXPECT_EQ(c.maxConnectionsPerUser, want.perUser);
  EXPECT_EQ(c.maxClientScanners, want.scanners);
  EXPECT_EQ(c.maxClientServerObjects, want.serverObjects);
}

// Starts from the defaults and applies one change; the captureless lambdas in Cases() convert to
// this function pointer.
Expected With(void (*change)(Expected&)) {
  Expected e;
  change(e);
  return e;
}

std::vector<Case> Cases() {
  // 254 zeros plus "20000" make a 259-character value that still reads as 20000; v260 has one zero
  // more, 260 characters, and is ignored.
  const std::string v259 = std::string(254, '0') + "20000";
  const std::string v260 = std::string(255, '0') + "20000";
  // The corner cases show that a lookup finds the first place the key's exact text occurs, even
  // inside a comment or a longer word, then takes the text after the next '>' up to the next '<'.
  // With no '<' after it the value is empty, and with no '>' the key is absent; the two differ,
  // since an empty EventDbCache switches the cache off.
  return {
      // The awkward corners first.
      {"KeyFirstFoundInAComment",
       "<!-- SrvPriority is set below -->\n" + Element("SrvPriority", "Low"),  // value is "\n" (up to "<SrvPriority>")
       Expected{}},
      {"KeyInsideAnotherWord", Element("MyAYARcvIntervalX", "3000"), With([](Expected& e) {
         // The key occurs inside "MyAYARcvIntervalX", and "X>" closes it, so the value is 3000;
         // that is below the default send of 4000, so send becomes 3000 / 2 = 1500.
         e.receive = 3000;
         e.send = 1500;
       })},
      {"ValueOf259CharactersIsRead", Element("AYARcvInterval", v259), With([](Expected& e) { e.receive = 20000; })},
      {"ValueOf260CharactersIsIgnored", Element("AYARcvInterval", v260), Expected{}},
      {"LongPriorityKeepsDefault", Element("SrvPriority", std::string(260, 'L')), Expected{}},
      {"MissingCloseGivesEmptyPriority", "<SrvPriority>Low", Expected{}},
      {"MissingCloseGivesCacheOff", "<EventDbCache>TRUE", With([](Expected& e) { e.cache = false; })},
      {"MissingCloseGivesIntervalZero", "<AYARcvInterval>3000", With([](Expected& e) {
         // The empty value reads as 0, and send 4000 is not below it, so send becomes 0 / 2 = 0.
         e.receive = 0;
         e.send = 0;
       })},
      {"MissingOpenMeansAbsent", "AYARcvInterval 3000", Expected{}},
      {"KeyAtTheVeryEnd", "AYARcvInterval", Expected{}},
      {"KeyNamesAreCaseExact", Element("srvpriority", "Low") + Element("eventdbcache", "off"), Expected{}},
      {"ValueIsNotTrimmed", Element("SrvPriority", "Low "), Expected{}},
      {"FirstOccurrenceWins", Element("SrvPriority", "Low") + Element("SrvPriority", "Normal"),
       With([](Expected& e) { e.priority = IDLE_PRIORITY_CLASS; })},
      {"ZeroByteDoesNotEndTheText", std::string("\0", 1) + Element("SrvPriority", "Low"),
       With([](Expected& e) { e.priority = IDLE_PRIORITY_CLASS; })},
      // Intervals and their rule.
      {"NoFileContent", "", Expected{}},
      {"ReceiveAboveSendKeepsSend", Element("AYARcvInterval", "5000"), With([](Expected& e) { e.receive = 5000; })},
      {"ReceiveBelowSendHalvesIt", Element("AYARcvInterval", "3000"), With([](Expected& e) {
         // The interval rule these rows show: when send is not below receive, send becomes receive
         // / 2, here 3000 / 2 = 1500. Numbers are held to the 32-bit signed range and then kept
         // unsigned, so "-1" becomes 0xFFFFFFFF, which is not below 16000, and send becomes 8000.
         e.receive = 3000;
         e.send = 1500;
       })},
      {"SendBelowDefaultReceiveStays", Element("AYASendInterval", "8000"), With([](Expected& e) { e.send = 8000; })},
      {"SendEqualToReceiveIsHalved", Element("AYASendInterval", "16000") + Element("AYARcvInterval", "16000"),
       With([](Expected& e) { e.send = 8000; })},
      {"OddReceiveHalvesDown", Element("AYASendInterval", "9999") + Element("AYARcvInterval", "3001"),
       With([](Expected& e) {
         // Integer halving rounds down: 3001 / 2 = 1500.
         e.receive = 3001;
         e.send = 1500;
       })},
      {"SpacesSignAndTrailingText", Element("AYASendInterval", " \t\n+5000ms"), With([](Expected& e) { e.send = 5000; })},
      {"NoDigitsGivesZero", Element("AYASendInterval", "fast"), With([](Expected& e) { e.send = 0; })},
      {"NegativeSendIsHugeUnsignedAndHalved", Element("AYASendInterval", "-1"), With([](Expected& e) { e.send = 8000; })},
      {"NegativeReceiveIsTwosComplement", Element("AYARcvInterval", "-2"), With([](Expected& e) { e.receive = 0xFFFFFFFE; })},
      {"HugeNumberHeldAtLimit", Element("AYARcvInterval", "99999999999999999999"),
       With([](Expected& e) { e.receive = 0x7FFFFFFF; })},
      {"HugeNegativeHeldAtLimit", Element("AYARcvInterval", "-99999999999999999999"),
       With([](Expected& e) { e.receive = 0x80000000; })},
      // Priority words.
      {"PriorityLowerCaseAboveNormal", Element("SrvPriority", "abovenormal"),
       With([](Expected& e) { e.priority = ABOVE_NORMAL_PRIORITY_CLASS; })},
      {"PriorityLow", Element("SrvPriority", "LOW"), With([](Expected& e) { e.priority = IDLE_PRIORITY_CLASS; })},
      {"PriorityBelowNormal", Element("SrvPriority", "belowNormal"),
       With([](Expected& e) { e.priority = BELOW_NORMAL_PRIORITY_CLASS; })},
      {"PriorityNormal", Element("SrvPriority", "Normal"), With([](Expected& e) { e.priority = NORMAL_PRIORITY_CLASS; })},
      {"PriorityRealtime", Element("SrvPriority", "realtime"),
       With([](Expected& e) { e.priority = REALTIME_PRIORITY_CLASS; })},
      {"PriorityIdleWordIsNotLow", Element("SrvPriority", "Idle"), Expected{}},
      {"PriorityEmpty", Element("SrvPriority", ""), Expected{}},
      // The cache switch.
      {"CacheOnLowerCase", Element("EventDbCache", "on"), Expected{}},
      {"CacheTrueMixedCase", Element("EventDbCache", "True"), Expected{}},
      {"CacheDigitOne", Element("EventDbCache", "1"), With([](Expected& e) { e.cache = false; })},
      {"CacheYes", Element("EventDbCache", "yes"), With([](Expected& e) { e.cache = false; })},
      {"CacheOff", Element("EventDbCache", "OFF"), With([](Expected& e) { e.cache = false; })},
      {"CacheEmpty", Element("EventDbCache", ""), With([](Expected& e) { e.cache = false; })},
      // The FTP defaults.
      {"FtpUserAndPassword", Element("FtpDefaultUser", "robot") + Element("FtpDefaultPassword", "s3cr:t"),
       With([](Expected& e) {
         // The text is taken as written, colon included.
         e.user = u"robot";
         e.password = u"s3cr:t";
       })},
      {"FtpEmptyValuesAreTaken", Element("FtpDefaultUser", "") + Element("FtpDefaultPassword", ""),
       With([](Expected& e) {
         // An empty value replaces the default, unlike the per-client bounds further down, where a
         // value that is not positive keeps the default.
         e.user = u"";
         e.password = u"";
       })},
      {"FtpUserInAnsiCodePage", Element("FtpDefaultUser", "J\xF6rg\x80"), With([](Expected& e) { e.user = u"J\u00F6rg\u20AC"; })},
      {"FtpDefaultNetworksNarrowed", Element("FtpDefaultNetworks", "192.168.125.0/24"),
       With([](Expected& e) { e.networks = u"192.168.125.0/24"; })},
      // Who may use the process-wide controls.
      {"AdminGroup", Element("AdminGroup", "cell-admins"), With([](Expected& e) { e.adminGroup = u"cell-admins"; })},
      // The bounds per client: a positive number, or the default.
      {"EveryBound",
       Element("MaxClientCalls", "4") + Element("MaxClientInputBytes", "3000000") +
           Element("FrameCompletionTime", "2500") + Element("MaxConnectionsPerUser", "10") +
           Element("MaxClientScanners", "2") + Element("MaxClientServerObjects", "5"),
       With([](Expected& e) {
         // Every bound given is positive, so each is taken as written.
         e.calls = 4;
         e.inputBytes = 3000000;
         e.frameMs = 2500;
         e.perUser = 10;
         e.scanners = 2;
         e.serverObjects = 5;
       })},
      {"BoundZeroKeepsDefault", Element("MaxClientCalls", "0"), Expected{}},
      {"BoundNegativeKeepsDefault", Element("MaxConnectionsPerUser", "-1"), Expected{}},
      {"BoundNotANumberKeepsDefault", Element("FrameCompletionTime", "soon"), Expected{}},
      {"BoundHugeHeldAtLimit", Element("MaxClientInputBytes", "99999999999999999999"),
       With([](Expected& e) { e.inputBytes = 0x7FFFFFFF; })},
      {"EverySettingAtOnce",
       Element("AYASendInterval", "1000") + Element("AYARcvInterval", "7000") + Element("SrvPriority", "Normal") +
           Element("EventDbCache", "FALSE") + Element("FtpDefaultUser", "u") + Element("FtpDefaultPassword", "p"),
       Expected{1000, 7000, NORMAL_PRIORITY_CLASS, false, u"u", u"p"}},
  };
}

// Each row goes to ApplyConfigurationBytes as raw bytes, so no registry value or file is involved.
class ConfigurationText : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigurationText, GivesTheSettings) {
  ServerConfiguration c;
  ApplyConfigurationBytes(GetParam().file, &c);
  ExpectSettings(c, GetParam().want);
}

// The name generator turns each row's name into its test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConfigurationText, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(ConfigurationLookup, ValueIsBetweenTheBrackets) {
  const std::u16string text = u"<a>x</a><SrvPriority>High</SrvPriority>";
  // A key that is present yields its value, while the absent EventDbCache below yields an empty
  // optional rather than an empty string.
  ASSERT_TRUE(LookupConfigKey(text, u"SrvPriority").has_value());
  EXPECT_EQ(*LookupConfigKey(text, u"SrvPriority"), u"High");
  EXPECT_FALSE(LookupConfigKey(text, u"EventDbCache").has_value());
}

// The file's location: registry value ConfigDir plus "/robbrennic.xml".
class ConfigurationFile : public HostTest {
 protected:
  void SetConfigDir(const std::string& dir) {
    // Stores the directory as a string value, converted from UTF-8 to UTF-16.
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(dir)), ERROR_SUCCESS);
  }
  // A configuration directory whose path has exactly `length` characters.
  std::string DirOfLength(size_t length) {
    // The directory is base padded with 'd' up to length, so length must be at least base's size.
    const std::string base = (root_ / "c").string();
    std::string dir = base + std::string(length - base.size(), 'd');
    std::filesystem::create_directories(dir);
    return dir;
  }
  static std::string PriorityLow() { return Element("SrvPriority", "Low"); }
};

// S_FALSE marks that the defaults were kept; the tests that read a file get S_OK.
TEST_F(ConfigurationFile, NoRegistryKeyKeepsDefaults) {
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, KeyWithoutValueKeepsDefaults) {
  // The key exists but holds only an unrelated value.
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, u"Other", u"x"), ERROR_SUCCESS);
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, MissingFileKeepsDefaults) {
  // The directory is named but holds no robbrennic.xml.
  SetConfigDir(root_.string());
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, DirectoryOf129CharactersIsRead) {
  // 129 characters plus "/robbrennic.xml" (15 characters) make a 144-character path, which is
  // still read.
  const std::string dir = DirOfLength(129);
  WriteFile(dir + "/robbrennic.xml", PriorityLow());
  SetConfigDir(dir);
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_OK);
  EXPECT_EQ(c.priorityClass, IDLE_PRIORITY_CLASS);
}

TEST_F(ConfigurationFile, DirectoryOf130CharactersDoesNotFitTheBuffer) {
  // One character more, 145 in all, and the file is not read: S_FALSE and the default priority.
  const std::string dir = DirOfLength(130);
  WriteFile(dir + "/robbrennic.xml", PriorityLow());
  SetConfigDir(dir);
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  EXPECT_EQ(c.priorityClass, HIGH_PRIORITY_CLASS);
}

TEST_F(ConfigurationFile, FileNameIsAppendedWithoutChangingTheSeparator) {
  WriteFile(root_ / "robbrennic.xml", PriorityLow());
  // ConfigDir already ends with '/', and a second one is added anyway.
  SetConfigDir(root_.string() + "/");  // "dir//robbrennic.xml" names the same file
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_OK);
  EXPECT_EQ(c.priorityClass, IDLE_PRIORITY_CLASS);
}

TEST_F(ConfigurationFile, ValueTypeIsNotChecked) {
  WriteFile(root_ / "robbrennic.xml", PriorityLow());
  const std::u16string dir = Utf8ToWide(root_.string());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kConfigKeyPath, &key), ERROR_SUCCESS);
  // The value is REG_EXPAND_SZ, written as two bytes per UTF-16 unit with no terminating zero, and
  // it is still used as the directory as it stands.
  ASSERT_EQ(RegSetValueEx(key, kConfigDirValueName, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(dir.data()),
                          static_cast<DWORD>(dir.size() * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_OK);
  EXPECT_EQ(c.priorityClass, IDLE_PRIORITY_CLASS);
}

TEST_F(ConfigurationFile, NumberValueNamesNoFile) {
  // A DWORD in place of the string names no directory, so the defaults stay.
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, 4000), ERROR_SUCCESS);
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, DirectoryInPlaceOfTheFileIsNotRead) {
  // A directory named robbrennic.xml takes the file's place.
  std::filesystem::create_directories(root_ / "robbrennic.xml");
  SetConfigDir(root_.string());
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, PipeInPlaceOfTheFileIsNotWaitedOn) {
  // A FIFO takes the file's place; opening one for reading normally blocks until a writer appears.
  ASSERT_EQ(::mkfifo((root_ / "robbrennic.xml").c_str(), 0600), 0);
  SetConfigDir(root_.string());
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);  // returns at once: no writer is waited for
  ExpectSettings(c, Expected{});
}

TEST_F(ConfigurationFile, OversizedFileIsNotRead) {
  // PriorityLow() is 31 bytes, so the file is kMaxConfigFileBytes + 31 bytes, over the limit, and
  // none of it is applied.
  WriteFile(root_ / "robbrennic.xml", PriorityLow() + std::string(kMaxConfigFileBytes, ' '));
  SetConfigDir(root_.string());
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_FALSE);
  EXPECT_EQ(c.priorityClass, HIGH_PRIORITY_CLASS);
}

TEST_F(ConfigurationFile, FileAtTheSizeLimitIsRead) {
  const std::string content = PriorityLow();
  // Padding to exactly kMaxConfigFileBytes bytes shows that the limit itself is allowed.
  WriteFile(root_ / "robbrennic.xml", content + std::string(kMaxConfigFileBytes - content.size(), ' '));
  SetConfigDir(root_.string());
  ServerConfiguration c;
  EXPECT_EQ(ReadConfiguration(&c), S_OK);
  EXPECT_EQ(c.priorityClass, IDLE_PRIORITY_CLASS);
}

// A null configuration is refused before anything is read.
TEST_F(ConfigurationFile, NullConfigurationIsRefused) { EXPECT_EQ(ReadConfiguration(nullptr), E_POINTER); }

}  // namespace
