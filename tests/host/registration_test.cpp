// Registration and unregistration against a private registry and unit directory,
// and the mode decision that reads what registration wrote.
#include <gtest/gtest.h>

#include <string>

#include "host/configuration.h"
#include "host/registry_scripts.h"
#include "host/server_classes.h"
#include "host/service_module.h"
#include "host/system_error.h"
#include "host/systemd_unit.h"
#include "host_test_support.h"
#include "idl/rob_guids.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using hosttest::HostTest;

// Converts a GUID to the UTF-16 text form used in the registry, so expected values compare like
// for like with what RegisterServer writes.
std::u16string G(const GUID& g) { return Utf8ToWide(GuidToString(g)); }

// The text value, or "<absent>" when it cannot be read.
std::u16string Value(const std::u16string& key, const char16_t* name = nullptr) {
  // Every status other than ERROR_SUCCESS gives the marker, so an expectation of "<absent>" does
  // not tell a missing key from a missing or unreadable value.
  std::u16string out;
  return RegGetString(HKEY_CLASSES_ROOT, key.c_str(), name, &out) == ERROR_SUCCESS ? out : u"<absent>";
}

// The handle is closed only when the open succeeded; a failed open leaves nothing to release and
// counts as absence.
bool KeyExists(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key.c_str(), &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// Each test starts on HostTest's fresh registry, unit directory and socket path; Init runs only
// after HostTest::SetUp has pointed the environment variables at that private root.
class Registration : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    module_.Init();
  }
  // The AppID key of the application itself, distinct from the AppID\RobBrennicServer.EXE entry
  // that maps the executable back to the AppID.
  std::u16string AppKey() const { return AppIdKeyPath(); }

  CServiceModule module_;
};

// A plain local-server registration writes the AppID entries but none of the three service values
// and no unit files.
TEST_F(Registration, RegServerWritesTheModuleEntries) {
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  EXPECT_EQ(Value(AppKey()), u"RobBrennicServer");
  EXPECT_EQ(Value(u"AppID\\RobBrennicServer.EXE", u"AppID"), G(APPID_RobBrennicServer));
  EXPECT_EQ(Value(AppKey(), u"LocalService"), u"<absent>");
  EXPECT_EQ(Value(AppKey(), u"ServiceParameters"), u"<absent>");
  EXPECT_EQ(Value(AppKey(), u"ServiceUser"), u"<absent>");
  EXPECT_TRUE(UnitFiles().empty());
}

TEST_F(Registration, RegServerWritesEveryClass) {
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  // Checking the table size first makes the loop cover exactly two classes; the two named ProgIDs
  // after the loop pin which classes they are.
  ASSERT_EQ(ServerClasses().size(), 2u);
  for (const ServerClass& cls : ServerClasses()) {
    SCOPED_TRACE(WideToUtf8(cls.progId));
    const std::u16string classKey = u"CLSID\\" + G(*cls.clsid);
    EXPECT_EQ(Value(cls.progId), cls.description);
    EXPECT_EQ(Value(std::u16string(cls.progId) + u"\\CLSID"), G(*cls.clsid));
    EXPECT_EQ(Value(cls.versionIndependentProgId), cls.description);
    EXPECT_EQ(Value(std::u16string(cls.versionIndependentProgId) + u"\\CLSID"), G(*cls.clsid));
    EXPECT_EQ(Value(std::u16string(cls.versionIndependentProgId) + u"\\CurVer"), cls.progId);
    EXPECT_EQ(Value(classKey), cls.description);
    EXPECT_EQ(Value(classKey, u"AppID"), G(APPID_RobBrennicServer));
    EXPECT_EQ(Value(classKey + u"\\ProgID"), cls.progId);
    EXPECT_EQ(Value(classKey + u"\\VersionIndependentProgID"), cls.versionIndependentProgId);
    // LocalServer32 holds the module path exactly as ModuleFileName returns it, with the Free
    // threading model beside it.
    EXPECT_EQ(Value(classKey + u"\\LocalServer32"), ModuleFileName());
    EXPECT_EQ(Value(classKey + u"\\LocalServer32", u"ThreadingModel"), u"Free");
    EXPECT_EQ(Value(classKey + u"\\TypeLib"), G(LIBID_ROBBRENNICSERVERLib));
  }
  EXPECT_EQ(Value(u"RobBrennicServer.RobBrennicServer"), u"RobBrennicServer Class");
  EXPECT_EQ(Value(u"RobBrennicServer.ReconnectObject.1"), u"ReconnectObject Class");
}

TEST_F(Registration, RegServerWritesTheTypeLibrary) {
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  // The library is registered under version 1.0, locale 0 and the platform subkey "linux", each
  // pointing at the module file.
  const std::u16string version = u"TypeLib\\" + G(LIBID_ROBBRENNICSERVERLib) + u"\\1.0";
  EXPECT_EQ(Value(version), u"RobBrennicServer 1.0 Type Library");
  EXPECT_EQ(Value(version + u"\\0\\linux"), ModuleFileName());
  EXPECT_EQ(Value(version + u"\\FLAGS"), u"0");
  const std::u16string iface = u"Interface\\" + G(IID_IRobBrennicServer2);
  EXPECT_EQ(Value(iface), u"IRobBrennicServer2");
  EXPECT_EQ(Value(iface + u"\\TypeLib"), G(LIBID_ROBBRENNICSERVERLib));
  EXPECT_EQ(Value(iface + u"\\TypeLib", u"Version"), u"1.0");
  // Interfaces outside the type library are not registered with it.
  EXPECT_FALSE(KeyExists(u"Interface\\" + G(IID__IRobCallback)));
  EXPECT_FALSE(KeyExists(u"Interface\\" + G(IID_IRobBrennicServerFactory)));
}

// Passing false as the first argument skips every TypeLib key while the class keys are still
// written.
TEST_F(Registration, WithoutTypeLibraryNoTypeLibraryEntries) {
  ASSERT_EQ(module_.RegisterServer(false, false), S_OK);
  EXPECT_FALSE(KeyExists(u"TypeLib\\" + G(LIBID_ROBBRENNICSERVERLib)));
  EXPECT_TRUE(KeyExists(u"CLSID\\" + G(CLSID_RobBrennicServer)));
}

// A stale value and a stale InprocServer32 subkey are planted first; after registration both are
// gone, so the class key is rewritten whole rather than merged.
TEST_F(Registration, ClassKeyIsReplacedWhole) {
  const std::u16string classKey = u"CLSID\\" + G(CLSID_RobBrennicServer);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, classKey.c_str(), u"Stale", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, (classKey + u"\\InprocServer32").c_str(), nullptr, u"old.so"), ERROR_SUCCESS);
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  EXPECT_EQ(Value(classKey, u"Stale"), u"<absent>");
  EXPECT_FALSE(KeyExists(classKey + u"\\InprocServer32"));
  EXPECT_EQ(Value(classKey + u"\\LocalServer32"), ModuleFileName());
}

TEST_F(Registration, ServiceAddsLocalServiceAndInstallsTheUnit) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  EXPECT_EQ(Value(AppKey(), u"LocalService"), u"RobBrennicServer");
  EXPECT_EQ(Value(AppKey(), u"ServiceParameters"), u"-Service");
  // Clients learn from it whose server answers on the socket.
  EXPECT_EQ(Value(AppKey(), u"ServiceUser"), u"robbrennic");
  // Two files: the service unit and the socket unit.
  ASSERT_EQ(UnitFiles().size(), 2u);
  // The service unit is built from the module path in UTF-8, this test's registry path and nice
  // value -10, the same value the Default priority row expects.
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.service"),
            UnitFileText(WideToUtf8(ModuleFileName()), Registry().string(), -10));
  // The socket where this registration's clients look for the server, for the default group.
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.socket"), SocketUnitText(Socket().string(), "robbrennic"));
}

// The service finds the AppID where the registration wrote it.
TEST_F(Registration, TheUnitCarriesTheRegistryTheServiceWasRegisteredIn) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  const std::string unit = hosttest::ReadFile(Units() / "robbrennicserver.service");
  // The newlines and quotes around the expected line keep a mere prefix or substring of the
  // registry path from matching.
  EXPECT_NE(unit.find("\nEnvironment=\"ROBBRENNIC_REGISTRY=" + Registry().string() + "\"\n"), std::string::npos)
      << unit;
}

// The service cannot raise its own priority: its unit starts it at the nice value of
// the priority configured when -Service ran.
struct PriorityCase {
  // Also the suffix of the generated test name, through the naming lambda of the instantiation.
  const char* name;
  const char* setting;  // SrvPriority in the configuration file; nullptr: no file
  // The value expected on the unit's Nice= line.
  int nice;
};

// Lets gtest print a failing case by its name instead of raw bytes.
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class ServicePriority : public Registration, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(ServicePriority, TheUnitStartsTheServiceAtTheConfiguredNiceValue) {
  const PriorityCase& c = GetParam();
  // The configuration file is found through the HKEY_LOCAL_MACHINE configuration key naming its
  // directory; with no setting neither exists and the Default row applies.
  if (c.setting != nullptr) {
    hosttest::WriteFile(root_ / "robbrennic.xml", std::string("<SrvPriority>") + c.setting + "</SrvPriority>");
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(root_.string())),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  const std::string unit = hosttest::ReadFile(Units() / "robbrennicserver.service");
  // Table traced: no file gives -10, Low gives 19, lower-case "normal" gives 0 and Realtime gives
  // -20.
  EXPECT_NE(unit.find("\nNice=" + std::to_string(c.nice) + "\n"), std::string::npos) << unit;
}

INSTANTIATE_TEST_SUITE_P(Table, ServicePriority,
                         ::testing::Values(PriorityCase{"Default", nullptr, -10}, PriorityCase{"Low", "Low", 19},
                                           PriorityCase{"Normal", "normal", 0},
                                           PriorityCase{"Realtime", "Realtime", -20}),
                         [](const ::testing::TestParamInfo<PriorityCase>& run) { return std::string(run.param.name); });

// A second service registration overwrites rather than adds: still two unit files and one
// LocalService value.
TEST_F(Registration, ServiceTwiceLeavesOneUnit) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  EXPECT_EQ(UnitFiles().size(), 2u);
  EXPECT_EQ(Value(AppKey(), u"LocalService"), u"RobBrennicServer");
}

// A local-server registration following a service one removes the unit files and the LocalService
// and ServiceUser values.
TEST_F(Registration, RegServerAfterServiceRemovesTheService) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  EXPECT_TRUE(UnitFiles().empty());
  EXPECT_EQ(Value(AppKey(), u"LocalService"), u"<absent>");
  EXPECT_EQ(Value(AppKey(), u"ServiceUser"), u"<absent>");
}

// Unregistration removes every key the registration wrote and both unit files, while the AppID,
// CLSID, TypeLib and Interface roots stay.
TEST_F(Registration, UnregServerRemovesAllButTheRoots) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  ASSERT_EQ(module_.UnregisterServer(), S_OK);
  for (const ServerClass& cls : ServerClasses()) {
    EXPECT_FALSE(KeyExists(cls.progId));
    EXPECT_FALSE(KeyExists(cls.versionIndependentProgId));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + G(*cls.clsid)));
  }
  EXPECT_FALSE(KeyExists(AppKey()));
  EXPECT_FALSE(KeyExists(u"AppID\\RobBrennicServer.EXE"));
  EXPECT_FALSE(KeyExists(u"TypeLib\\" + G(LIBID_ROBBRENNICSERVERLib)));
  EXPECT_FALSE(KeyExists(u"Interface\\" + G(IID_IRobBrennicServer)));
  for (const char16_t* root : {u"AppID", u"CLSID", u"TypeLib", u"Interface"}) EXPECT_TRUE(KeyExists(root)) << WideToUtf8(root);
  EXPECT_TRUE(UnitFiles().empty());
}

// Only the 1.0 subkey is deleted; the planted 2.0 sibling keeps its value, so the library's LIBID
// key is not removed whole.
TEST_F(Registration, UnregServerKeepsAnotherTypeLibraryVersion) {
  const std::u16string other = u"TypeLib\\" + G(LIBID_ROBBRENNICSERVERLib) + u"\\2.0";
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, other.c_str(), nullptr, u"newer"), ERROR_SUCCESS);
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  ASSERT_EQ(module_.UnregisterServer(), S_OK);
  EXPECT_EQ(Value(other), u"newer");
  EXPECT_FALSE(KeyExists(u"TypeLib\\" + G(LIBID_ROBBRENNICSERVERLib) + u"\\1.0"));
}

// Stderr capture must begin before the call so any message printed during unregistration is
// caught.
TEST_F(Registration, UnregServerWithNothingInstalledShowsNoMessage) {
  ::testing::internal::CaptureStderr();
  const HRESULT hr = module_.UnregisterServer();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(err, "");
}

TEST_F(Registration, UnusableRegistryFailsRegistration) {
  // The registry path runs beneath a regular file, so no directory can be created there and
  // registration must fail.
  hosttest::WriteFile(root_ / "plain-file", "x");
  hosttest::ScopedEnv env("ROBBRENNIC_REGISTRY", (root_ / "plain-file" / "registry").string());
  const HRESULT hr = module_.RegisterServer(true, false);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  // ExitStatusOf maps the failure to a non-zero status, which a process would end with.
  EXPECT_NE(ExitStatusOf(hr), 0);
  // Unregistration reports success whatever its steps gave.
  EXPECT_EQ(module_.UnregisterServer(), S_OK);
}

// The mode decision.
class ModeDecision : public Registration {};

TEST_F(ModeDecision, WithoutAppIdTheProcessMustEnd) {
  // The raw Win32 code is returned rather than an HRESULT, and it maps to exit status 2; a second
  // call gives the same result.
  EXPECT_EQ(module_.DecideMode(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ExitStatusOf(module_.DecideMode()), 2);
}

TEST_F(ModeDecision, WithoutTheApplicationsKeyTheProcessMustEnd) {
  // An unrelated AppID creates the AppID root but not this application's key, which is still not
  // found.
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, u"AppID\\{00000000-0000-0000-0000-000000000001}", nullptr, u"other"),
            ERROR_SUCCESS);
  EXPECT_EQ(module_.DecideMode(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ModeDecision, LocalServerRegistrationRunsAsLocalServer) {
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  EXPECT_EQ(module_.DecideMode(), ERROR_SUCCESS);
  EXPECT_FALSE(module_.IsService());
}

// LocalService written by a service registration makes the same module decide on service mode.
TEST_F(ModeDecision, ServiceRegistrationRunsAsService) {
  ASSERT_EQ(module_.RegisterServer(true, true), S_OK);
  EXPECT_EQ(module_.DecideMode(), ERROR_SUCCESS);
  EXPECT_TRUE(module_.IsService());
}

struct LocalServiceCase {
  const char* name;
  // True writes LocalService as the number 1 instead of text.
  bool asNumber;
  // Length of the text value, made of that many 'S' characters.
  size_t length;
  // The IsService result expected for this row.
  bool service;
};

class LocalServiceValue : public Registration, public ::testing::WithParamInterface<LocalServiceCase> {};

// DecideMode succeeds in every row; only IsService changes with the form and length of
// LocalService.
TEST_P(LocalServiceValue, DecidesTheMode) {
  ASSERT_EQ(module_.RegisterServer(true, false), S_OK);
  const LocalServiceCase& c = GetParam();
  if (c.asNumber) {
    ASSERT_EQ(RegSetDword(HKEY_CLASSES_ROOT, AppKey().c_str(), u"LocalService", 1), ERROR_SUCCESS);
  } else {
    ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, AppKey().c_str(), u"LocalService", std::u16string(c.length, u'S')),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(module_.DecideMode(), ERROR_SUCCESS);
  EXPECT_EQ(module_.IsService(), c.service);
}

// Traced: a number is not taken as text, an empty string still means service, and 260 characters
// is the longest value that does.
INSTANTIATE_TEST_SUITE_P(Table, LocalServiceValue,
                         ::testing::Values(LocalServiceCase{"NumberIsNotText", true, 0, false},
                                           LocalServiceCase{"Empty", false, 0, true},
                                           LocalServiceCase{"Of260Characters", false, 260, true},
                                           LocalServiceCase{"Of261CharactersIsTooLong", false, 261, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Traced: S_OK gives 0; ERROR_FILE_NOT_FOUND gives 2 both raw and wrapped by HResultFromWin32;
// E_FAIL gives 5; 0x80040100 and S_FALSE both give 1.
TEST(ExitStatus, NoFailureEndsWithTheStatusOfSuccess) {
  EXPECT_EQ(ExitStatusOf(S_OK), 0);
  EXPECT_EQ(ExitStatusOf(ERROR_FILE_NOT_FOUND), 2);
  EXPECT_EQ(ExitStatusOf(E_FAIL), 5);
  EXPECT_EQ(ExitStatusOf(HResultFromWin32(ERROR_FILE_NOT_FOUND)), 2);
  EXPECT_EQ(ExitStatusOf(MakeHr(0x80040100)), 1);
  EXPECT_EQ(ExitStatusOf(S_FALSE), 1);
}

}  // namespace
