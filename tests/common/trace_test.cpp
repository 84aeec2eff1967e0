/*
 * Checks trace output as a DebugCapture records it, piece by piece. A trace line is one piece and
 * an error line three, and text past 511 characters is cut without splitting a character. Also
 * covers the trace level bits, the ReleaseErrorTrace form, SetErrorText writing into a BSTR, and
 * SourcePath shortening. TraceTest restores the initial level after each test, so a level set in
 * one test does not reach the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/error_text.h"
#include "common/trace.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTraceLevelValue(kInitialTraceLevel); }
  DebugCapture capture_;
};

TEST_F(TraceTest, LineIsWrittenInOnePiece) {
  Trace("CAsynchServerThread::Run() cmd=%s 0x%x", "CAS_CONNECT", 0x1234u);
  ASSERT_EQ(capture_.Pieces().size(), 1u);
  EXPECT_EQ(capture_.Pieces()[0], "CAsynchServerThread::Run() cmd=CAS_CONNECT 0x1234");
}

TEST_F(TraceTest, LongLinesAreCutAt511Characters) {
  struct Case {
    size_t length;
    size_t written;
  } cases[] = {{510, 510}, {511, 511}, {512, 511}, {5000, 511}};
  for (const Case& c : cases) {
    capture_.Clear();
    std::string arg(c.length, 'x');
    Trace("%s", arg.c_str());
    ASSERT_EQ(capture_.Pieces().size(), 1u);
    EXPECT_EQ(capture_.Pieces()[0].size(), c.written) << c.length;
  }
}

TEST_F(TraceTest, CutNeverSplitsACharacter) {
  // 510 ASCII characters and then a two-byte character: 511 characters fit.
  std::string text = std::string(510, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(FormatTraceTextF("%s", text.c_str()), std::string(510, 'a') + "\xC3\xA9");
  // A character outside the basic plane counts two units and does not fit at 510.
  std::string astral = std::string(510, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(FormatTraceTextF("%s", astral.c_str()), std::string(510, 'a'));
}

TEST_F(TraceTest, ErrorLineIsThreePieces) {
  TraceError("CAsyncServer::Status InsertMsg hr=0x%x", 0x80004005u);
  std::vector<std::string> expected = {"Error: ", "CAsyncServer::Status InsertMsg hr=0x80004005", "\n"};
  EXPECT_EQ(capture_.Pieces(), expected);
}

TEST_F(TraceTest, ErrorLineCutsItsTextLikeATraceLine) {
  std::string arg(600, 'e');
  TraceError("%s", arg.c_str());
  ASSERT_EQ(capture_.Pieces().size(), 3u);
  // The middle piece holds the text, cut from 600 to kTraceMaxChars.
  EXPECT_EQ(capture_.Pieces()[1].size(), kTraceMaxChars);
}

TEST_F(TraceTest, ReleaseErrorTraceForm) {
  ReleaseErrorTrace(".\\ReconnectObject.cpp", "BrennicServer.CReconnectObject::OnChange Invalid argument.");
  EXPECT_EQ(capture_.Text(),
            "ReleaseErrorTrace: \nFile: .\\ReconnectObject.cpp\nError: "
            "BrennicServer.CReconnectObject::OnChange Invalid argument.\n");
}

TEST_F(TraceTest, TraceLevelBits) {
  // The initial level is 1, which does not include the kTraceWorker bit.
  EXPECT_EQ(GetTraceLevelValue(), 1u);
  EXPECT_FALSE(TraceOn(kTraceWorker));
  SetTraceLevelValue(kTraceWorker | kTraceEntry);
  EXPECT_TRUE(TraceOn(kTraceWorker));
  EXPECT_TRUE(TraceOn(kTraceEntry));
  EXPECT_FALSE(TraceOn(kTraceIpc));
}

TEST_F(TraceTest, ErrorTextReplacesTheArgumentAndIsTraced) {
  BSTR err = SysAllocString(u"previous text");
  // The old text in err is replaced. The %x field prints lower case, so 0xC0040401u appears as
  // c0040401.
  HRESULT hr = SetErrorText(&err, "%s:SendCmd url=%s hr=0x%x f=%s, l=%d", "10.0.0.7", "/ctrl/x", 0xC0040401u,
                            ".\\RobAsyncServer.cpp", 42);
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(err, nullptr);
  const std::string expected = "10.0.0.7:SendCmd url=/ctrl/x hr=0xc0040401 f=.\\RobAsyncServer.cpp, l=42";
  EXPECT_EQ(Utf8(err), expected);
  std::vector<std::string> pieces = {"Error: ", expected, "\n"};
  EXPECT_EQ(capture_.Pieces(), pieces);
  SysFreeString(err);
}

TEST_F(TraceTest, ErrorTextWithoutArgumentOnlyTraces) {
  // With a null argument, SetErrorText still traces the error line and returns S_OK.
  EXPECT_EQ(SetErrorText(nullptr, "x=%d", 1), S_OK);
  EXPECT_EQ(capture_.Text(), "Error: x=1\n");
}

TEST(SourcePathTest, IsTheFileNameBehindDotBackslash) {
  EXPECT_EQ(SourcePath("/work/main/session/RobAsyncServer.cpp"), ".\\RobAsyncServer.cpp");
  EXPECT_EQ(SourcePath("meventdb.cpp"), ".\\meventdb.cpp");
  // The macro gives this file's own name behind the dot and backslash.
  EXPECT_EQ(std::string(ROB_SOURCE_PATH), ".\\trace_test.cpp");
}

}  // namespace
