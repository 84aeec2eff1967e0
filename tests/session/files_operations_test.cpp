// File commands: each reaches its Ferrow operation (FakeFerrow records which, by the
// position it has in Ferrow's interface) with the controller-side path transformed
// and the request marked 2747; a PC file a client passed as a descriptor goes to the
// operation that takes one; missing paths are refused before Ferrow; failures are
// traced (a failed download fills the error text, which is an error line too). The
// test thread plays the worker.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller_query_harness.h"
#include "platform/unique_fd.h"

using namespace query_test;

namespace {

// Distinct values, so every routed call can be checked to carry the client's userDef and cid.
constexpr ULONG kUserDef = 0x1234;
constexpr ULONG kCid = 0xC1D;

// One client command: its code, two paths (either may be null) and valueB, which is the recursion
// flag for removing a directory.
struct FileCommand {
  DWORD code;
  const char16_t* text1;
  const char16_t* text2;
  DWORD valueB;
};

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : FilesTest(false) {}
  // The flag selects a harness whose Ferrow offers the second interface. HOME answers "/hd0a", so
  // "(HOME$)" paths have something to expand to.
  explicit FilesTest(bool secondFerrow) : h_(std::make_unique<QueryHarness>(secondFerrow)) {
    h_->SetState(sSession);
    h_->AnswerEnvironment({{"HOME", u"/hd0a"}});
  }

  // Runs the command as the client operation queues it, with the PC file a client in
  // another process passed (none: the path names it); returns its callback.
  ComPtr<FakeCallback> Run(const FileCommand& c, UniqueFd localFile = UniqueFd()) {
    auto callback = MakeComObject<FakeCallback>();
    auto msg = ClientMessage(c.code, callback.Get());
    // An empty descriptor means the PC file is named by path alone.
    msg->localFile = std::move(localFile);
    msg->inParams.userDef = kUserDef;
    msg->inParams.cid = kCid;
    // A null text stays a null string, which lets the missing-path cases send no path at all.
    msg->text1 = c.text1 ? SysAllocString(c.text1) : nullptr;
    msg->text2 = c.text2 ? SysAllocString(c.text2) : nullptr;
    msg->valueB = c.valueB;
    // The harness takes the message; the test keeps its own reference to the callback.
    h_->Handle(std::move(msg));
    return callback;
  }

  // Ferrow's calls apart from the construction-time ones (there are none here).
  std::vector<FerrowCall> FerrowCalls() const { return h_->Ferrow().History(); }

  ScopedTimeScale scale_{1000};
  ScopedWaitObjectClass waitClass_;
  // Held by pointer so each fixture can choose the constructor flag. Declared last, so it is
  // destroyed before the wait-object class it may still use.
  std::unique_ptr<QueryHarness> h_;
};

class FilesWithSecondInterfaceTest : public FilesTest {
 protected:
  FilesWithSecondInterfaceTest() : FilesTest(true) {}
};

struct RouteCase {
  const char* name;
  FileCommand command;
  FerrowOp op;
  std::vector<std::u16string> texts;
};

// Runs each case in turn and checks the newest Ferrow call.
void ExpectRoutes(const std::vector<RouteCase>& cases,
                  const std::function<ComPtr<FakeCallback>(const FileCommand&)>& run,
                  const std::function<std::vector<FerrowCall>()>& calls) {
  // seen is the history length so far, so each command must add exactly one call.
  size_t seen = 0;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<FakeCallback> callback = run(c.command);
    const std::vector<FerrowCall> all = calls();
    ASSERT_EQ(all.size(), seen + 1);
    const FerrowCall& call = all.back();
    seen = all.size();
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.texts, c.texts);
    ASSERT_TRUE(call.hasParams);
    // Every routed file operation is marked 2747.
    EXPECT_EQ(call.params.reserved, 2747u);
    EXPECT_EQ(call.params.userDef, kUserDef);
    EXPECT_EQ(call.params.cid, kCid);
    // Ferrow receives the client's callback itself and completes it later.
    EXPECT_EQ(call.params.pCallback, static_cast<_IRobCallback*>(callback.Get()));
    EXPECT_TRUE(callback->Completions().empty()) << "completing is Ferrow's affair";
    // Once handled, only the test's reference remains.
    EXPECT_EQ(callback->RefCount(), 1u) << "the worker released the message's reference";
  }
}

TEST_F(FilesTest, EveryCommandReachesItsFerrowOperationMarkedWithTheControllerPathTransformed) {
  // Upload transforms its first path (the controller side) and download its second; the PC path is
  // passed untouched even when it looks like a reference. valueB 0 removes one directory; 1 or any
  // other value removes recursively.
  const std::vector<RouteCase> cases = {
      {"upload", {CAS_UPLOADFILE, u"(HOME$)/prog/a.mod", u"/tmp/a.mod", 0}, FerrowOp::GetFile,
       {u"/hd0a/prog/a.mod", u"/tmp/a.mod"}},
      {"download", {CAS_DOWLOADFILE, u"/tmp/b.mod", u"(HOME$)/prog/b.mod", 0}, FerrowOp::PutFile,
       {u"/tmp/b.mod", u"/hd0a/prog/b.mod"}},
      {"download: the PC side is never transformed", {CAS_DOWLOADFILE, u"(HOME$)/pc", u"/c", 0}, FerrowOp::PutFile,
       {u"(HOME$)/pc", u"/c"}},
      {"delete", {CAS_DELETEFILE, u"(HOME$)/x.txt", nullptr, 0}, FerrowOp::DeleteFile, {u"/hd0a/x.txt"}},
      {"create directory", {CAS_CREATEDIR, u"/hd0a/new", nullptr, 0}, FerrowOp::CreateDirectory, {u"/hd0a/new"}},
      {"remove directory", {CAS_REMOVEDIR, u"(HOME$)/old", nullptr, 0}, FerrowOp::RemoveDirectory, {u"/hd0a/old"}},
      {"remove directory, recursive", {CAS_REMOVEDIR, u"(HOME$)/old", nullptr, 1}, FerrowOp::RemoveDirectoryRecursive,
       {u"/hd0a/old"}},
      {"remove directory, any other flag", {CAS_REMOVEDIR, u"d", nullptr, 0xFFFFFFFF},
       FerrowOp::RemoveDirectoryRecursive, {u"d"}},
      {"no file operation", {CAS_NOFILEOP, nullptr, nullptr, 0}, FerrowOp::NoOperation, {}},
  };
  ExpectRoutes(cases, [this](const FileCommand& c) { return Run(c); }, [this] { return FerrowCalls(); });
  // Every "(HOME$)" after the first is served from the session's cache.
  EXPECT_EQ(h_->Queries(kEnvironmentQuery).size(), 1u) << "HOME was asked once";
}

// Only the upload changes route with the second interface: it goes to GetFileEx, never GetFile.
TEST_F(FilesWithSecondInterfaceTest, AnUploadGoesToTheSecondInterfacesGetFileTheRestStays) {
  const std::vector<RouteCase> cases = {
      {"upload", {CAS_UPLOADFILE, u"(HOME$)/prog/a.mod", u"/tmp/a.mod", 0}, FerrowOp::GetFileEx,
       {u"/hd0a/prog/a.mod", u"/tmp/a.mod"}},
      {"download", {CAS_DOWLOADFILE, u"/tmp/b.mod", u"/hd0a/b.mod", 0}, FerrowOp::PutFile, {u"/tmp/b.mod", u"/hd0a/b.mod"}},
      {"remove directory", {CAS_REMOVEDIR, u"/hd0a/old", nullptr, 0}, FerrowOp::RemoveDirectory, {u"/hd0a/old"}},
  };
  ExpectRoutes(cases, [this](const FileCommand& c) { return Run(c); }, [this] { return FerrowCalls(); });
  EXPECT_EQ(h_->Ferrow().Calls().Count(FerrowOp::GetFile), 0);
}

struct PassedFileCase {
  const char* name;
  FileCommand command;
  FerrowOp op;
  std::vector<std::u16string> texts;
  // The trailing number the descriptor operation takes, if it has one.
  LONG extended;  // -1: the operation has no such argument
};

// The descriptor goes to Ferrow as the record holds it (Ferrow keeps a copy); the
// PC path only names the file; the upload is the extended one where the controller
// takes the second interface.
void ExpectPassedFilesRoute(const std::vector<PassedFileCase>& cases,
                            const std::function<ComPtr<FakeCallback>(const FileCommand&, UniqueFd)>& run,
                            const std::function<std::vector<FerrowCall>()>& calls) {
  for (const PassedFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A real descriptor, so the value Ferrow records can be compared with it. It is read before
    // the move empties file.
    UniqueFd file(::memfd_create("files_operations_test", MFD_CLOEXEC));
    const LONG fd = file.Get();
    run(c.command, std::move(file));
    const std::vector<FerrowCall> all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().op, c.op);
    EXPECT_EQ(all.back().texts, c.texts);
    // The expected numbers are the descriptor, then the extended flag when the operation takes
    // one.
    std::vector<LONG> numbers{fd};
    if (c.extended >= 0) numbers.push_back(c.extended);
    EXPECT_EQ(all.back().numbers, numbers);
    EXPECT_EQ(all.back().params.reserved, 2747u);
  }
}

TEST_F(FilesTest, APcFilePassedAsADescriptorGoesToTheCopyThatTakesOne) {
  ExpectPassedFilesRoute(
      {{"upload", {CAS_UPLOADFILE, u"(HOME$)/prog/a.mod", u"/tmp/a.mod", 0}, FerrowOp::GetFileToDescriptor,
        {u"/hd0a/prog/a.mod", u"/tmp/a.mod"}, 0},
       {"download", {CAS_DOWLOADFILE, u"/tmp/b.mod", u"(HOME$)/prog/b.mod", 0}, FerrowOp::PutFileFromDescriptor,
        {u"/tmp/b.mod", u"/hd0a/prog/b.mod"}, -1}},
      [this](const FileCommand& c, UniqueFd file) { return Run(c, std::move(file)); },
      [this] { return FerrowCalls(); });
  EXPECT_EQ(h_->Ferrow().Calls().Count(FerrowOp::GetFile), 0);
  EXPECT_EQ(h_->Ferrow().Calls().Count(FerrowOp::PutFile), 0);
}

TEST_F(FilesWithSecondInterfaceTest, APcFilePassedAsADescriptorIsUploadedTheExtendedWay) {
  // With the second interface the descriptor upload passes 1 and stays on GetFileToDescriptor.
  ExpectPassedFilesRoute({{"upload", {CAS_UPLOADFILE, u"/hd0a/a.mod", u"/tmp/a.mod", 0},
                           FerrowOp::GetFileToDescriptor, {u"/hd0a/a.mod", u"/tmp/a.mod"}, 1}},
                         [this](const FileCommand& c, UniqueFd file) { return Run(c, std::move(file)); },
                         [this] { return FerrowCalls(); });
  EXPECT_EQ(h_->Ferrow().Calls().Count(FerrowOp::GetFileEx), 0);
}

TEST_F(FilesTest, AMissingPathIsRefusedBeforeFerrow) {
  // A null or empty path in any slot the command needs is refused.
  const FileCommand cases[] = {
      {CAS_UPLOADFILE, nullptr, u"/tmp/a", 0}, {CAS_UPLOADFILE, u"/hd0a/a", nullptr, 0},
      {CAS_UPLOADFILE, u"/hd0a/a", u"", 0},    {CAS_DOWLOADFILE, u"", u"/hd0a/a", 0},
      {CAS_DOWLOADFILE, u"/tmp/a", nullptr, 0}, {CAS_DELETEFILE, nullptr, nullptr, 0},
      {CAS_CREATEDIR, u"", nullptr, 0},         {CAS_REMOVEDIR, nullptr, nullptr, 1},
  };
  for (const FileCommand& c : cases) {
    SCOPED_TRACE(c.code);
    ComPtr<FakeCallback> callback = Run(c);
    // Even a refused command releases the message's reference.
    EXPECT_EQ(callback->RefCount(), 1u);
  }
  EXPECT_TRUE(FerrowCalls().empty());
  // No send at all: the refusal comes before any environment question.
  EXPECT_EQ(h_->Link().Calls().Count(AshlinkOp::Send), 0);
}

TEST_F(FilesTest, APathThatCannotBeTransformedGoesToFerrowAsItIs) {
  // Only HOME has an answer, so "NOPE" cannot be expanded.
  Run({CAS_DELETEFILE, u"(NOPE$)/x", nullptr, 0});  // the controller answers a failure
  ASSERT_EQ(FerrowCalls().size(), 1u);
  EXPECT_EQ(FerrowCalls()[0].texts, std::vector<std::u16string>{u"(NOPE$)/x"});
}

// The text of the one error line that contains `head`, without the line number.
std::string ErrorLine(const DebugCapture& capture, const std::string& head) {
  // Keeps the last piece that starts with head.
  std::string found;
  for (const std::string& piece : capture.Pieces())
    if (piece.rfind(head, 0) == 0) found = piece;
  // Drops the digits after ", l=" so the source line number does not enter the comparison, e.g.
  // "..., l=123" becomes "..., l=". A piece with anything other than digits there is returned
  // whole, so it will not match.
  const size_t l = found.rfind(", l=");
  if (l == std::string::npos) return found;
  for (size_t i = l + 4; i < found.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(found[i]))) return found;
  return found.substr(0, l + 4);
}

TEST_F(FilesTest, AFerrowFailureIsTracedWithItsPaths) {
  struct Case {
    FileCommand command;
    FerrowOp op;
    std::string line;
  };
  // The expected lines end at the line-number label; ErrorLine cuts the number off to match.
  const std::string source = " f=.\\session_files.cpp, l=";
  const Case cases[] = {
      {{CAS_UPLOADFILE, u"(HOME$)/a.mod", u"/tmp/a.mod", 0}, FerrowOp::GetFile,
       "Error GetFile s=(HOME$)/a.mod d=/tmp/a.mod hr=0x80004005" + source},
      {{CAS_DOWLOADFILE, u"/tmp/b.mod", u"(HOME$)/b.mod", 0}, FerrowOp::PutFile,
       "Error PutFile s=/tmp/b.mod d=(HOME$)/b.mod hr=0x80004005" + source},
      {{CAS_DELETEFILE, u"(HOME$)/x", nullptr, 0}, FerrowOp::DeleteFile,
       "Error DeleteFile (HOME$)/x hr=0x80004005" + source},
      {{CAS_CREATEDIR, u"(HOME$)/new", nullptr, 0}, FerrowOp::CreateDirectory,
       "Error CreateDirectory (HOME$)/new hr=0x80004005" + source},
      {{CAS_REMOVEDIR, u"(HOME$)/old", nullptr, 1}, FerrowOp::RemoveDirectoryRecursive,
       "Error RemoveDirectory /hd0a/old hr=0x80004005" + source},
      {{CAS_NOFILEOP, nullptr, nullptr, 0}, FerrowOp::NoOperation, "Error NoOperation hr=0x80004005" + source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case fails a different operation, so an earlier setting does not affect later cases.
    h_->Ferrow().Calls().SetResult(c.op, E_FAIL);
    DebugCapture capture;
    Run(c.command);
    // The head is the text up to the blank after the operation name: "Error GetFile" for the first
    // case.
    const std::string head = c.line.substr(0, c.line.find(' ', 6));
    EXPECT_EQ(ErrorLine(capture, head), c.line) << capture.Text();
    // The failure also appears as a general error line.
    EXPECT_TRUE(capture.Contains("Error: ")) << "an error line";
  }
}

TEST_F(FilesTest, OutsideTheSessionFileCommandsAreRefusedButNoFileOperationRuns) {
  // Any state other than the session; here the error state.
  h_->SetState(sError);
  const FileCommand refused[] = {{CAS_UPLOADFILE, u"/a", u"/b", 0}, {CAS_DOWLOADFILE, u"/a", u"/b", 0},
                                 {CAS_DELETEFILE, u"/a", nullptr, 0}, {CAS_CREATEDIR, u"/a", nullptr, 0},
                                 {CAS_REMOVEDIR, u"/a", nullptr, 0}};
  // Each refused command is completed exactly once, by the worker itself.
  for (const FileCommand& c : refused) EXPECT_EQ(Run(c)->Completions().size(), 1u);
  EXPECT_TRUE(FerrowCalls().empty());
  // The no-operation command still reaches Ferrow outside the session.
  Run({CAS_NOFILEOP, nullptr, nullptr, 0});
  ASSERT_EQ(FerrowCalls().size(), 1u);
  EXPECT_EQ(FerrowCalls()[0].op, FerrowOp::NoOperation);
}

}  // namespace
