// How the session's worker handles one message: refusal outside the session,
// dispatch, completion on failure, the release of the client's interfaces, the URL
// rewrite and the path transformation. The worker thread is not started: the test's
// thread runs each message the way the worker loop does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/status_codes.h"
#include "common/timing.h"
#include "eventdb/client_complete.h"
#include "platform/debug_output.h"
#include "worker_test_harness.h"

using namespace worker_test;

namespace {

// The controller requests, as the command table lists them: served only in sSession.
constexpr DWORD kNeedsSession[] = {CAS_SENDCMD,        CAS_SUBSCRIBE,           CAS_UPLOADFILE,
                                   CAS_DOWLOADFILE,    CAS_DELETEFILE,          CAS_CREATEDIR,
                                   CAS_REMOVEDIR,      CAS_TRANSFORM_FILEPATH,  CAS_FTP_USERANDPWD,
                                   CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD,       CAS_SENDIPCCMD,
                                   CAS_SENDIPCMSG,     CAS_UNKNOWN_COMMAND};

constexpr LONG kStatesWithoutSession[] = {sInv, sInit, sConnect, sExit, sShutdown, sSessionWait, sError, sNetscanWait};

// Lowercase hex without padding, as the traces print addresses and HRESULTs. Sixteen bytes hold
// the eight digits of any 32-bit value and the terminator.
std::string Hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

// The text of the error line that contains `needle` ("" when there is none).
std::string ErrorLineWith(const DebugCapture& capture, const std::string& needle) {
  // Each debug write is one piece, and "Error: " and the newline are separate pieces (see
  // EmptyAndOverlongUrlsAreTracedAndGiveNoUrl). This returns the first piece containing the
  // needle, which is the message text alone.
  for (const std::string& piece : capture.Pieces())
    if (piece.find(needle) != std::string::npos) return piece;
  return "";
}

// Thirteen request codes in eight states make 104 cases. Each must be refused before its handler
// runs, with exactly one completion, the waiter woken and the state left alone.
TEST(WorkerRefusal, EveryControllerRequestOutsideTheSessionIsRefusedWithoutReachingItsHandler) {
  for (DWORD code : kNeedsSession) {
    for (LONG state : kStatesWithoutSession) {
      SCOPED_TRACE(std::string(CommandName(code)) + " in " + StateName(state));
      SessionHarness h;
      h.SetState(state);
      auto callback = MakeComObject<FakeCallback>();
      auto sink = MakeComObject<FakeEventSink>();
      HANDLE event = CreateEvent(false, false);
      auto msg = ClientMessage(code, callback.Get(), sink.Get());
      msg->text1 = NewBstr(u"$HOME/file");
      msg->text2 = NewBstr(u"/ctrl/RAPID");
      msg->inParams.userDef = 77;
      msg->SetEvent(event);
      auto answer = std::make_shared<WaitingAnswer>();
      msg->answer = answer;

      DebugCapture capture;
      h.Handle(std::move(msg));

      const auto completions = callback->Completions();
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].status, ROB_E_NOT_CONNECTED);
      EXPECT_EQ(completions[0].data.vt, VT_BSTR);
      // A refusal completes with the BSTR text "False". A failing handler's text would start with
      // the controller address, which the next check rules out.
      EXPECT_EQ(completions[0].data.text, u"False");
      EXPECT_EQ(completions[0].userDef, 77u);
      EXPECT_FALSE(capture.Contains("10.1.2.3:")) << "no handler's error text: " << capture.Text();
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a refused request wakes its waiter";
      EXPECT_EQ(answer->hr, ROB_E_NOT_CONNECTED);
      EXPECT_EQ(sink->Calls().Count(SinkOp::OnChange), 0);
      // A count of 1 means only the test's ComPtr still holds the object: every reference the
      // message carried was given back.
      EXPECT_EQ(callback->RefCount(), 1u);
      EXPECT_EQ(sink->RefCount(), 1u);
      EXPECT_EQ(h.State(), state);
      CloseHandle(event);
    }
  }
}

// The message is released from its owner so its fields can be read after HandleMessage. The
// harness starts in sInit, where CAS_SUBSCRIBE is refused.
TEST(WorkerRefusal, RefusalReleasesTheClientsInterfacesAtOnceAndMarksTheMessage) {
  SessionHarness h;
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  CommandMessage* msg = ClientMessage(CAS_SUBSCRIBE, callback.Get(), sink.Get()).release();

  h.Session().HandleMessage(msg);

  // A refused message is marked with CAS_REFUSED, and its interface pointers are nulled once they
  // are released.
  EXPECT_EQ(msg->code, static_cast<DWORD>(CAS_REFUSED));
  EXPECT_EQ(msg->inParams.pCallback, nullptr);
  EXPECT_EQ(msg->eventParams.pSink, nullptr);
  EXPECT_EQ(callback->RefCount(), 1u);
  EXPECT_EQ(sink->RefCount(), 1u);
  DiscardMessage(msg);
  // The one Release that is not counted belongs to the test's ComPtr, so nothing was released
  // twice.
  EXPECT_EQ(callback->ReleaseCalls(), callback->AddRefCalls() - 1) << "released exactly once";
}

TEST(WorkerRefusal, ARefusedRequestWithoutCallbackOnlyDropsTheSink) {
  SessionHarness h;
  auto sink = MakeComObject<FakeEventSink>();
  // Without a callback there is no completion, and only the sink's reference has to be given back.
  h.Handle(ClientMessage(CAS_SENDIPCCMD, nullptr, sink.Get()));
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(sink->Calls().Count(SinkOp::OnChange), 0);
}

struct FailingRequest {
  DWORD code;
  const char* errorPart;  // what the handler's error text says after the address
  HRESULT status;
};

// Each handler's error text is traced and also handed to the client as the completion text. The
// text is compared after converting it to UTF-8.
TEST(WorkerCompletion, FailedControllerRequestsCompleteTheClientWithTheFailureAndTheErrorText) {
  // A SendCmd without a command word fails its own argument check.
  // The others fail because no client has connected the link (the IPC command
  // because its sink names no IPC service).
  const FailingRequest requests[] = {
      {CAS_SENDCMD, ":SendCmd invalid url or cmd", E_INVALIDARG},
      {CAS_SUBSCRIBE, ":SubscribeOnEvent() not connected url", ROB_E_NOT_CONNECTED},
      {CAS_UNSUBSCRIBE, ":Unsubscribe not connected", ROB_E_NOT_CONNECTED},
      {CAS_SENDIPCCMD, ":SendIPCCommand() unknown type", E_UNEXPECTED},
      {CAS_SENDIPCMSG, ":SendIPCMessage() not connected", ROB_E_NOT_CONNECTED}};
  for (const FailingRequest& request : requests) {
    SCOPED_TRACE(CommandName(request.code));
    SessionHarness h;
    h.SetState(sSession);
    auto callback = MakeComObject<FakeCallback>();
    auto sink = MakeComObject<FakeEventSink>();
    auto msg = ClientMessage(request.code, callback.Get(), sink.Get());
    msg->text2 = NewBstr(u"/ctrl/RAPID");
    msg->inParams.userDef = 5;

    DebugCapture capture;
    h.Handle(std::move(msg));

    const std::string errorText = ErrorLineWith(capture, request.errorPart);
    ASSERT_NE(errorText, "") << capture.Text();
    // rfind with position 0 matches only at the start, so this is a prefix test for the controller
    // address.
    EXPECT_EQ(errorText.rfind("10.1.2.3:", 0), 0u) << errorText;
    const auto completions = callback->Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, request.status);
    EXPECT_EQ(WideToUtf8(completions[0].data.text), errorText);
    EXPECT_EQ(completions[0].userDef, 5u);
    EXPECT_EQ(callback->RefCount(), 1u);
    EXPECT_EQ(sink->RefCount(), 1u);
  }
}

// The session has no Ferrow, so every file operation fails at the call into it. Ferrow
// completes nothing it refused: the worker completes the client with the failure (the
// text is the download's error text, empty for the others). The process monitor's
// command has no client to complete.
struct FailedHandler {
  DWORD code;
  const char* tracePart;  // what the handler traces on its way; "" when it traces nothing
  bool completed;
};

TEST(WorkerCompletion, FailedFileCommandsCompleteTheClientAndTheMonitorsCommandNobody) {
  // Every file handler traces its failure with this text: E_POINTER, written as unsigned lowercase
  // hex after "hr=0x".
  const std::string noFerrow = "hr=0x" + Hex(static_cast<unsigned>(E_POINTER));
  const FailedHandler requests[] = {
      {CAS_UPLOADFILE, "Error GetFile", true},          {CAS_DOWLOADFILE, "Error PutFile", true},
      {CAS_DELETEFILE, "Error DeleteFile", true},       {CAS_CREATEDIR, "Error CreateDirectory", true},
      {CAS_REMOVEDIR, "Error RemoveDirectory", true},   {CAS_NOFILEOP, "Error NoOperation", true},
      {CAS_UNKNOWN_COMMAND, "", false}};
  for (const FailedHandler& request : requests) {
    SCOPED_TRACE(CommandName(request.code));
    SessionHarness h;
    h.SetState(sSession);
    auto callback = MakeComObject<FakeCallback>();
    auto msg = ClientMessage(request.code, callback.Get());
    msg->text1 = NewBstr(u"/hd0a/file");
    msg->text2 = NewBstr(u"/tmp/file");
    DebugCapture capture;
    h.Handle(std::move(msg));
    // An empty tracePart is a C string whose first character is the terminator, so the trace check
    // is skipped for the monitor's command.
    if (*request.tracePart) {
      const std::string line = ErrorLineWith(capture, request.tracePart);
      EXPECT_NE(line.find(noFerrow), std::string::npos) << "the handler ran: " << capture.Text();
    }
    const auto completions = callback->Completions();
    // Only the monitor's command finishes with no completion. Every file command completes exactly
    // once, with E_POINTER.
    ASSERT_EQ(completions.size(), request.completed ? 1u : 0u);
    if (request.completed) {
      EXPECT_EQ(completions[0].status, E_POINTER);
    }
    EXPECT_EQ(callback->RefCount(), 1u);
  }
}

// The credentials request completes itself, with E_FAIL before any link-up. The worker must not
// add a second completion.
TEST(WorkerCompletion, TheCredentialsRequestIsCompletedByItsHandlerAlone) {
  SessionHarness h;
  h.SetState(sSession);
  auto callback = MakeComObject<FakeCallback>();
  h.Handle(ClientMessage(CAS_FTP_USERANDPWD, callback.Get()));
  const auto completions = callback->Completions();
  ASSERT_EQ(completions.size(), 1u) << "no second completion from the worker";
  EXPECT_EQ(completions[0].status, E_FAIL) << "no credentials before the first link-up";
  EXPECT_EQ(callback->RefCount(), 1u);
}

TEST(WorkerCompletion, AFailedRequestWithoutCallbackCompletesNobody) {
  SessionHarness h;
  h.SetState(sSession);
  DebugCapture capture;
  // Without a callback the handler still runs: its argument-check text is traced, and nothing is
  // completed.
  h.Handle(ClientMessage(CAS_SENDCMD, nullptr));
  EXPECT_TRUE(capture.Contains(":SendCmd invalid url or cmd"));
}

// CAS_UNSUBSCRIBE is not among the requests that need sSession, so it reaches its handler in
// sError. The handler's own error text proves it was not refused.
TEST(WorkerCompletion, AnUnsubscribeOutsideTheSessionStillRuns) {
  SessionHarness h;
  h.SetState(sError);
  auto callback = MakeComObject<FakeCallback>();
  h.Handle(ClientMessage(CAS_UNSUBSCRIBE, callback.Get()));
  const auto completions = callback->Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status, ROB_E_NOT_CONNECTED);
  EXPECT_NE(WideToUtf8(completions[0].data.text).find(":Unsubscribe not connected"), std::string::npos)
      << "handled, not refused";
}

// After its handler, the worker lets go of the callback for codes 0-10, 13 and 23-27
// and of the sink for 3, 13 and 26; whatever else a message still holds goes with
// the message. Either way every reference the message carried is given back once.
TEST(WorkerRelease, TheWorkerReleasesTheClientsInterfacesByCommandCode) {
  // Scale 300 shortens each teardown wait, so code CAS_FINALRELEASE does not hold the loop through
  // its whole wait for a disconnect report.
  ScopedTimeScale fast(300);  // CAS_FINALRELEASE waits for a disconnect report that never comes
  // Worked cases: code 3 clears both pointers, 11 neither, 26 both, and 28 neither, leaving its
  // references to go with the message.
  auto releasesCallback = [](DWORD c) { return c <= 10 || c == 13 || (c >= 23 && c <= 27); };
  auto releasesSink = [](DWORD c) { return c == 3 || c == 13 || c == 26; };
  for (DWORD code = 0; code <= 30; ++code) {
    SCOPED_TRACE(code);
    auto callback = MakeComObject<FakeCallback>();
    auto sink = MakeComObject<FakeEventSink>();
    {
      // The harness sits in an inner scope, so the session is gone before the counts are checked.
      // Only then must every reference be back to the test's one.
      SessionHarness h;
      h.SetState(sSession);
      CommandMessage* msg = ClientMessage(code, callback.Get(), sink.Get()).release();
      msg->text1 = NewBstr(kIp);
      msg->text2 = NewBstr(u"/ctrl/RAPID");
      msg->valueB = 42;

      h.Session().HandleMessage(msg);
      // Compares two booleans, so each pointer must be null exactly when the predicate says the
      // worker releases it.
      EXPECT_EQ(msg->inParams.pCallback == nullptr, releasesCallback(code));
      EXPECT_EQ(msg->eventParams.pSink == nullptr, releasesSink(code));
      DiscardMessage(msg);
    }
    EXPECT_EQ(callback->RefCount(), 1u);
    EXPECT_EQ(sink->RefCount(), 1u);
  }
}

TEST(WorkerDispatch, UnknownCodesAreTracedAndTheWorkerGoesOn) {
  // CAS_FINALCONSTRUCT, 30 and 1000 have no dispatch entry. Each is traced as an error, and the
  // state stays sSession.
  for (DWORD code : {static_cast<DWORD>(CAS_FINALCONSTRUCT), 30u, 1000u}) {
    SCOPED_TRACE(code);
    SessionHarness h;
    h.SetState(sSession);
    DebugCapture capture;
    h.Run(code);
    EXPECT_TRUE(capture.Contains("Error: ")) << capture.Text();
    EXPECT_TRUE(capture.Contains("CAsynchServerThread::Run No such type (1)")) << capture.Text();
    EXPECT_EQ(h.State(), sSession);
  }
  SessionHarness h;
  DebugCapture capture;
  // Code 29 (CAS_REFUSED) is handled silently, unlike the unknown codes above.
  h.Run(CAS_REFUSED);
  EXPECT_FALSE(capture.Contains("No such type")) << "29 marks a refused request: nothing to do";
}

TEST(WorkerDispatch, TheSynchronisingCommandSignalsItsEvent) {
  SessionHarness h;
  HANDLE event = CreateEvent(false, false);
  auto msg = NewSessionMessage(CAS_SYNCH_COMMAND);
  msg->SetEvent(event);
  h.Handle(std::move(msg));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(WorkerTrace, CommandLinesAreWrittenUnderTheWorkerBitWithTheWorkersAddress) {
  ScopedTraceLevel level(kTraceWorker);
  SessionHarness h;
  // The address is the one the worker prints. Hex formats it the same way, so the expected lines
  // can be built exactly.
  const std::string address = Hex(TraceAddress(&h.Worker()));
  DebugCapture capture;
  h.Run(CAS_SYNCH_COMMAND);
  h.Handle(ClientMessage(CAS_SENDCMD, nullptr));  // refused in sInit: done as code 29, which has no name

  // The start line is one piece without a newline, and the Done line ends with one. The refused
  // CAS_SENDCMD finishes under code 29, so its Done line has an empty name.
  const std::vector<std::string> expected = {
      "CAsynchServerThread::Run() cmd=CAS_SYNCH_COMMAND 0x" + address,
      "CAsynchServerThread::Run() Done! cmd=CAS_SYNCH_COMMAND 0x" + address + "\n",
      "CAsynchServerThread::Run() cmd=CAS_SENDCMD 0x" + address,
      "CAsynchServerThread::Run() Done! cmd= 0x" + address + "\n",
  };
  EXPECT_EQ(capture.Pieces(), expected);
}

TEST(WorkerTrace, NoCommandLinesWithoutTheWorkerBit) {
  ScopedTraceLevel level(kInitialTraceLevel);
  SessionHarness h;
  DebugCapture capture;
  h.Run(CAS_SYNCH_COMMAND);
  EXPECT_FALSE(capture.Contains("CAsynchServerThread::Run()")) << capture.Text();
}

struct UrlCase {
  std::u16string url;
  const char16_t* rewritten;  // null: no URL
};

TEST(WorkerUrlRewrite, TheFirstSegmentBecomesTheControllersAddress) {
  // 1 + 250 + 1 + 8 = 260 characters, the longest URL in these cases that is still rewritten. Its
  // 250-character first segment is replaced, and the rest is kept.
  const std::u16string longest = u"/" + std::u16string(250, u'c') + u"/" + std::u16string(8, u'x');
  ASSERT_EQ(longest.size(), 260u);
  // The first segment is swapped for the address whether or not a leading slash is there. A bare
  // segment gets a trailing slash, and "/" with no segment gives no URL at all.
  const UrlCase cases[] = {
      {u"/ctrl", u"/10.1.2.3/"},
      {u"/ctrl/a/b", u"/10.1.2.3/a/b"},
      {u"/ctrl/", u"/10.1.2.3/"},
      {u"ctrl/a", u"/10.1.2.3/a"},
      {u"/", nullptr},
      {longest, u"/10.1.2.3/xxxxxxxx"},
  };
  SessionHarness h;
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.url));
    CComBSTR url(c.url);
    // Attach takes ownership of the returned BSTR, so it is freed when the wrapper goes out of
    // scope.
    CComBSTR rewritten = CComBSTR::Attach(h.Session().ReplaceControllerIdInURLWithIp(url));
    if (c.rewritten == nullptr) {
      EXPECT_EQ(rewritten.Get(), nullptr);
    } else {
      EXPECT_EQ(BstrText(rewritten), c.rewritten);
    }
  }
}

TEST(WorkerUrlRewrite, EmptyAndOverlongUrlsAreTracedAndGiveNoUrl) {
  SessionHarness h;
  // One character longer than the longest accepted URL: 1 + 259 + 1 = 261.
  const std::u16string overlong = u"/" + std::u16string(259, u'c') + u"/";
  ASSERT_EQ(overlong.size(), 261u);
  struct Case {
    BSTR url;
    std::string trace;
  };
  CComBSTR empty(u"");
  CComBSTR tooLong(overlong);
  // A null BSTR and an empty one give the same trace, with empty quotes and size=0.
  const Case cases[] = {
      {nullptr, "ReplaceControllerIdInURLWithIp url \"\" to large size=0"},
      {empty, "ReplaceControllerIdInURLWithIp url \"\" to large size=0"},
      {tooLong, "ReplaceControllerIdInURLWithIp url \"" + WideToUtf8(overlong) + "\" to large size=261"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    DebugCapture capture;
    EXPECT_EQ(h.Session().ReplaceControllerIdInURLWithIp(c.url), nullptr);
    // Exactly three pieces: the error prefix, the message and the newline, with nothing else
    // written.
    EXPECT_EQ(capture.Pieces(), (std::vector<std::string>{"Error: ", c.trace, "\n"}));
  }
}

TEST(WorkerUrlRewrite, LocalModeUsesTheLoopbackAddress) {
  SessionHarness h(kLocalConnectionMode);
  CComBSTR url(u"/ctrl/RAPID/T_ROB1");
  CComBSTR rewritten = CComBSTR::Attach(h.Session().ReplaceControllerIdInURLWithIp(url));
  EXPECT_EQ(BstrText(rewritten), u"/127.0.0.1/RAPID/T_ROB1");
}

// The transformation itself is not available in this build, so the untransformed
// path stands in for its result.
TEST(WorkerTransformPath, TheCallbackGetsThePathAndTheWaiterItsEvent) {
  SessionHarness h;
  h.SetState(sSession);
  auto callback = MakeComObject<FakeCallback>();
  HANDLE event = CreateEvent(false, false);
  auto msg = ClientMessage(CAS_TRANSFORM_FILEPATH, callback.Get());
  msg->text1 = NewBstr(u"$HOME/prog.mod");
  msg->inParams.userDef = 9;
  msg->SetEvent(event);

  h.Handle(std::move(msg));

  const auto completions = callback->Completions();
  ASSERT_EQ(completions.size(), 1u);
  // The completion and the event both carry the result. The callback also gets back its userDef 9,
  // and its reference is given back.
  EXPECT_EQ(completions[0].status, S_OK);
  EXPECT_EQ(completions[0].data.vt, VT_BSTR);
  EXPECT_EQ(completions[0].data.text, u"$HOME/prog.mod");
  EXPECT_EQ(completions[0].userDef, 9u);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(callback->RefCount(), 1u);
  CloseHandle(event);
}

TEST(WorkerTransformPath, TheCombinedRequestCompletesWithAnEmptyText) {
  SessionHarness h;
  h.SetState(sSession);
  auto callback = MakeComObject<FakeCallback>();
  HANDLE event = CreateEvent(false, false);
  auto msg = ClientMessage(CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD, callback.Get());
  msg->text1 = NewBstr(u"$HOME/prog.mod");
  msg->SetEvent(event);

  h.Handle(std::move(msg));

  const auto completions = callback->Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status, S_OK);
  EXPECT_EQ(completions[0].data.vt, VT_BSTR);
  // The combined request completes with S_OK but an empty BSTR, even though a path was given.
  EXPECT_EQ(completions[0].data.text, u"");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

// A record without a path is refused, and the refusal reaches the client both ways:
// its callback is completed with it and its waiting caller wakes with it.
TEST(WorkerTransformPath, WithoutAPathTheRefusalIsCompletedAndItsWaiterWakes) {
  // Two codes, each with a null and an empty path: four cases, all refused with E_INVALIDARG.
  for (DWORD code : {CAS_TRANSFORM_FILEPATH, CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD}) {
    for (bool emptyText : {false, true}) {
      SCOPED_TRACE(std::string(CommandName(code)) + (emptyText ? " empty path" : " null path"));
      SessionHarness h;
      h.SetState(sSession);
      auto callback = MakeComObject<FakeCallback>();
      HANDLE event = CreateEvent(false, false);
      auto msg = ClientMessage(code, callback.Get());
      if (emptyText) msg->text1 = NewBstr(u"");
      msg->SetEvent(event);
      const auto answer = std::make_shared<WaitingAnswer>();
      msg->answer = answer;
      h.Handle(std::move(msg));
      const auto completions = callback->Completions();
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0].status, E_INVALIDARG);
      EXPECT_NE(completions[0].data.text.find(u"TransformFilePath empty path"), std::u16string::npos);
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
      // The waiting caller's answer carries the same failure and an empty path.
      EXPECT_EQ(answer->hr, E_INVALIDARG);
      EXPECT_EQ(answer->path.Length(), 0u);
      EXPECT_EQ(callback->RefCount(), 1u);
      CloseHandle(event);
    }
  }
}

TEST(WorkerTransformPath, WithoutACallbackTheWaiterIsStillSignalled) {
  SessionHarness h;
  h.SetState(sSession);
  HANDLE event = CreateEvent(false, false);
  // The message has no callback, but the waiter must still be woken.
  auto msg = NewSessionMessage(CAS_TRANSFORM_FILEPATH);
  msg->text1 = NewBstr(u"/hd0a/prog.mod");
  msg->SetEvent(event);
  h.Handle(std::move(msg));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

}  // namespace
