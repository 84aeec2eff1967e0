// Files, FTP credentials and environment variables end to end: the session fetches
// the controller's FTP credentials and limits at link-up and gives them to clients,
// turns "(NAME$)" references into the controller's environment values, and the file
// transfer moves files and directories between the client's side and the simulated
// controller's FTP root with the credentials the controller reported.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "e2e_fixture.h"
#include "platform/codepage.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The FTP server is a Python process: on a busy machine its greeting and its passive
// data connections can take longer than a tenth of the production connect time-out,
// so these tests shorten the durations less than the other end-to-end tests do.
class FilesTest : public EndToEndTest {
 private:
  ScopedTimeScale ftpScale_{2};
};

// Every byte value once, in an order that is not the obvious one.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parameters of a waiting call made Sync: no callback, the answer in the outputs.
RobInParams SyncParams() {
  RobInParams in = InParams(nullptr, kWaitMs);
  in.callType = RobCallType::Sync;
  return in;
}

CComBSTR Text(const fs::path& path) { return CComBSTR(Utf8ToWide(path.string())); }

class FilesOnControllerTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    fs::create_directories(Home());  // the controller's HOME
  }
  fs::path Home() const { return FtpRoot() / "hd0a"; }
};

TEST_F(FilesOnControllerTest, DownloadPutsThePcFileOnTheControllerByteForByte) {
  ServerClient client = ConnectClient();
  const std::string bytes = AllBytes();
  WriteFile(LocalDir() / "job.mod", bytes);

  const Answer answer = Call([&](RobInParams* in) {
    return client.server->DownloadFile(in, Text(LocalDir() / "job.mod"), CComBSTR(u"(HOME$)/job.mod"));
  });
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(ReadFile(Home() / "job.mod"), bytes);
}

TEST_F(FilesOnControllerTest, UploadBringsTheControllerFileToThePcByteForByte) {
  ServerClient client = ConnectClient();
  std::string bytes = AllBytes();
  bytes.append(bytes.rbegin(), bytes.rend());
  WriteFile(Home() / "log" / "trace.bin", bytes);

  const Answer answer = Call([&](RobInParams* in) {
    return client.server->UploadFile(in, CComBSTR(u"(HOME$)/log/trace.bin"), Text(LocalDir() / "trace.bin"));
  });
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(ReadFile(LocalDir() / "trace.bin"), bytes);
}

// A path without a variable reference is used as the client wrote it.
TEST_F(FilesOnControllerTest, APlainControllerPathIsUsedUnchanged) {
  ServerClient client = ConnectClient();
  WriteFile(FtpRoot() / "plain.txt", "plain\r\ntext\n");
  const Answer answer = Call([&](RobInParams* in) {
    return client.server->UploadFile(in, CComBSTR(u"/plain.txt"), Text(LocalDir() / "plain.txt"));
  });
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(ReadFile(LocalDir() / "plain.txt"), "plain\r\ntext\n");
}

TEST_F(FilesOnControllerTest, AMissingControllerFileFailsWithATextAndLeavesNoPcFile) {
  ServerClient client = ConnectClient();
  const fs::path local = LocalDir() / "missing.bin";
  const Answer answer = Call([&](RobInParams* in) {
    return client.server->UploadFile(in, CComBSTR(u"(HOME$)/missing.bin"), Text(local));
  });
  ASSERT_TRUE(answer.came);
  EXPECT_EQ(answer.status, E_FAIL) << Describe(answer);
  EXPECT_NE(WideToAnsi(answer.text).find("/hd0a/missing.bin"), std::string::npos) << Describe(answer);
  EXPECT_FALSE(fs::exists(local));
  EXPECT_TRUE(fs::is_empty(LocalDir())) << "a partial file was left behind";

  const Answer after = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(after.text, u"100") << Describe(after);
}

TEST_F(FilesOnControllerTest, AMissingPcFileFailsAndPutsNothingOnTheController) {
  ServerClient client = ConnectClient();
  const Answer answer = Call([&](RobInParams* in) {
    return client.server->DownloadFile(in, Text(LocalDir() / "nothing.mod"), CComBSTR(u"(HOME$)/nothing.mod"));
  });
  ASSERT_TRUE(answer.came);
  EXPECT_EQ(answer.status, E_FAIL) << Describe(answer);
  EXPECT_NE(WideToAnsi(answer.text).find("nothing.mod"), std::string::npos) << Describe(answer);
  EXPECT_TRUE(fs::is_empty(Home()));
}

// A path the file transfer refuses at once (empty, or with a TAB or a line break in
// it) reaches the client as a failed completion, and nothing happens on the controller.
TEST_F(FilesOnControllerTest, APathTheFileTransferRefusesReachesTheClientAsAFailure) {
  ServerClient client = ConnectClient();
  IRobBrennicServer2* server = client.server.Get();
  const CComBSTR local = Text(LocalDir() / "a.bin");
  const CComBSTR tab(u"(HOME$)/a\tb.bin");
  const CComBSTR newline(u"(HOME$)/a\nb.bin");
  struct Case {
    const char* name;
    std::function<HRESULT(RobInParams*)> call;
  };
  const Case cases[] = {
      {"Upload", [&](RobInParams* in) { return server->UploadFile(in, tab, local); }},
      {"Download", [&](RobInParams* in) { return server->DownloadFile(in, local, newline); }},
      {"Delete", [&](RobInParams* in) { return server->DeleteFile(in, tab); }},
      {"CreateDirectory", [&](RobInParams* in) { return server->CreateDirectory(in, newline); }},
      {"RemoveDirectory", [&](RobInParams* in) { return server->RemoveDirectory(in, tab, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Call(c.call);
    ASSERT_TRUE(answer.came);
    EXPECT_EQ(answer.status, E_INVALIDARG) << Describe(answer);
  }
  EXPECT_TRUE(fs::is_empty(Home()));
  EXPECT_TRUE(fs::is_empty(LocalDir()));
}

TEST_F(FilesOnControllerTest, DirectoriesAreMadeAndFilesDeletedOnTheController) {
  ServerClient client = ConnectClient();
  IRobBrennicServer2* server = client.server.Get();
  const Answer made = Call([&](RobInParams* in) { return server->CreateDirectory(in, CComBSTR(u"(HOME$)/prog")); });
  EXPECT_EQ(made.status, S_OK) << Describe(made);
  ASSERT_TRUE(fs::is_directory(Home() / "prog"));

  WriteFile(LocalDir() / "a.mod", "MODULE a\n");
  const Answer put = Call([&](RobInParams* in) {
    return server->DownloadFile(in, Text(LocalDir() / "a.mod"), CComBSTR(u"(HOME$)/prog/a.mod"));
  });
  EXPECT_EQ(put.status, S_OK) << Describe(put);
  ASSERT_EQ(ReadFile(Home() / "prog" / "a.mod"), "MODULE a\n");

  const Answer deleted = Call([&](RobInParams* in) { return server->DeleteFile(in, CComBSTR(u"(HOME$)/prog/a.mod")); });
  EXPECT_EQ(deleted.status, S_OK) << Describe(deleted);
  EXPECT_FALSE(fs::exists(Home() / "prog" / "a.mod"));

  const Answer removed =
      Call([&](RobInParams* in) { return server->RemoveDirectory(in, CComBSTR(u"(HOME$)/prog"), 0); });
  EXPECT_EQ(removed.status, S_OK) << Describe(removed);
  EXPECT_FALSE(fs::exists(Home() / "prog"));
}

// Without the recursive flag a directory with content stays; with it, the whole tree goes.
TEST_F(FilesOnControllerTest, OnlyARecursiveRemovalTakesADirectoryWithContent) {
  ServerClient client = ConnectClient();
  IRobBrennicServer2* server = client.server.Get();
  WriteFile(Home() / "tree" / "a.txt", "a");
  WriteFile(Home() / "tree" / "sub" / "b.txt", "b");
  WriteFile(Home() / "tree" / "sub" / "deeper" / "c.txt", "c");

  const Answer plain = Call([&](RobInParams* in) { return server->RemoveDirectory(in, CComBSTR(u"(HOME$)/tree"), 0); });
  ASSERT_TRUE(plain.came);
  EXPECT_LT(plain.status, 0) << Describe(plain);
  EXPECT_TRUE(fs::exists(Home() / "tree" / "sub" / "deeper" / "c.txt"));

  const Answer recursive =
      Call([&](RobInParams* in) { return server->RemoveDirectory(in, CComBSTR(u"(HOME$)/tree"), 1); });
  EXPECT_EQ(recursive.status, S_OK) << Describe(recursive);
  EXPECT_FALSE(fs::exists(Home() / "tree"));
  EXPECT_TRUE(fs::is_directory(Home()));
}

TEST_F(FilesOnControllerTest, NoFileOperationReachesTheFtpServer) {
  ServerClient client = ConnectClient();
  const Answer answer = Call([&](RobInParams* in) { return client.server->NoFileOperation(in); });
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
}

// The controller's credentials and limits come with the link-up; the client reads
// them back (Sync and Async), and the file transfer logs in with them.
TEST_F(FilesTest, TheControllersCredentialsAndLimitsReachClientsAndTheFileTransfer) {
  SimConfig config = DefaultController(FtpRoot().string());
  config.user = "welder";
  config.password = "arc-42";
  config.maxMessageSize = 8000;
  config.secondLimit = 4000;
  ASSERT_NO_FATAL_FAILURE(RestartController(config));
  ServerClient client = ConnectClient();
  IRobBrennicServer2* server = client.server.Get();

  RobInParams sync = SyncParams();
  CComBSTR user, password;
  ASSERT_EQ(server->GetFTPUserAndPassword(&sync, &user, &password), S_OK);
  EXPECT_EQ(user.View(), u"welder");
  EXPECT_EQ(password.View(), u"arc-42");

  BSTR asyncUser = nullptr, asyncPassword = nullptr;
  const Answer async = Call([&](RobInParams* in) { return server->GetFTPUserAndPassword(in, &asyncUser, &asyncPassword); });
  EXPECT_EQ(async.status, S_OK) << Describe(async);
  EXPECT_EQ(async.text, u"-user welder -pwd arc-42");
  EXPECT_EQ(asyncUser, nullptr);
  EXPECT_EQ(asyncPassword, nullptr);

  for (const auto& [property, expected] : {std::pair{1u, u"8000"}, std::pair{2u, u"4000"}}) {
    CComBSTR value;
    RobInParams in = SyncParams();
    EXPECT_EQ(server->GetProperty(&in, property, &value), S_OK);
    EXPECT_EQ(value.View(), expected) << "property " << property;
  }

  WriteFile(FtpRoot() / "hd0a" / "cell.cfg", "welder's cell\n");
  const Answer upload = Call([&](RobInParams* in) {
    return server->UploadFile(in, CComBSTR(u"(HOME$)/cell.cfg"), Text(LocalDir() / "cell.cfg"));
  });
  EXPECT_EQ(upload.status, S_OK) << Describe(upload);
  EXPECT_EQ(ReadFile(LocalDir() / "cell.cfg"), "welder's cell\n");
}

// "(NAME$)" stands for the controller's variable NAME: asked once, then served from the
// session's cache. Paths without a reference, and references the controller cannot
// resolve, come back unchanged; an unresolved one is asked again next time.
TEST_F(FilesTest, EnvironmentReferencesBecomeTheControllersValues) {
  struct Case {
    std::u16string path;
    std::u16string expected;
    int requests;  // questions to the controller
  };
  const Case cases[] = {
      {u"(HOME$)/prog/a.mod", u"/hd0a/prog/a.mod", 1},
      {u"(HOME$)/b.mod", u"/hd0a/b.mod", 0},
      {u"(TEMP$)/x.log", u"/hd0a/temp/x.log", 1},
      {u"/hd0a/plain.mod", u"/hd0a/plain.mod", 0},
      {u"(HOME", u"(HOME", 0},
      {u"(NOPE$)/x", u"(NOPE$)/x", 1},
      {u"(NOPE$)/x", u"(NOPE$)/x", 1},
  };
  ServerClient client = ConnectClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.path));
    const int before = Controller().Stats().requests;
    RobInParams sync = SyncParams();
    CComBSTR transformed;
    ASSERT_EQ(client.server->TransformEnvironmentVarInFilePath(&sync, CComBSTR(c.path), &transformed), S_OK);
    EXPECT_EQ(transformed.View(), c.expected);
    EXPECT_EQ(Controller().Stats().requests, before + c.requests);
  }
}

TEST_F(FilesTest, AnAsyncTransformationAnswersThroughTheCallback) {
  ServerClient client = ConnectClient();
  BSTR untouched = nullptr;
  const Answer answer = Call([&](RobInParams* in) {
    return client.server->TransformEnvironmentVarInFilePath(in, CComBSTR(u"(TEMP$)/run/x.log"), &untouched);
  });
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(answer.text, u"/hd0a/temp/run/x.log");
  EXPECT_EQ(untouched, nullptr);
}

// One call gives the transformed path, the credentials, the connection and the address.
TEST_F(FilesTest, TheMiscDataCallGivesPathCredentialsAndAddress) {
  ServerClient client = ConnectClient();
  RobInParams sync = SyncParams();
  CComBSTR path, user, password, address;
  LONG connected = 0;
  ASSERT_EQ(client.server->GetBrennicServerMiscData(&sync, CComBSTR(u"(HOME$)/a.mod"), &path, &user, &password,
                                                    &connected, &address),
            S_OK);
  EXPECT_EQ(path.View(), u"/hd0a/a.mod");
  const SimConfig controller = DefaultController(FtpRoot().string());
  EXPECT_EQ(user.View(), Utf8ToWide(controller.user));
  EXPECT_EQ(password.View(), Utf8ToWide(controller.password));
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(address.View(), Utf8ToWide(Controller().Address()));
}

}  // namespace
}  // namespace e2e
