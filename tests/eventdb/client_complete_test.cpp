/*
 * Checks the two ways a finished request is handed to a client's callback. CompleteWithCopy builds
 * a string from a counted buffer, and CompleteWithString passes on a string the caller keeps. Each
 * test builds RobInParams through InParamsFor, calls one or both helpers, and then reads what the
 * fake callback recorded, its reference count and any trace output. Together the tests pin down
 * the argument checks, the interface query on the client, the status and userDef handed through,
 * balanced references, and that an exception thrown by the client is caught, traced and turned
 * into E_FAIL.
 */
#include "eventdb/client_complete.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/trace.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"
#include "platform/debug_output.h"

namespace {

// A client object that is not an _IRobCallback.
class NotACallback : public ComObject<_IRobObjectEvents> {
 public:
  // Reports success and does nothing else; what the tests use is that this client object is not a
  // callback.
  HRESULT OnChange(RobEventData*) override { return S_OK; }
};

// Value-initialises the block, so every field other than the callback and userDef is zero.
RobInParams InParamsFor(IUnknown* callback, ULONG userDef) {
  RobInParams in{};
  in.pCallback = callback;
  in.userDef = userDef;
  return in;
}

// Both helpers refuse a block whose callback is null, and a null block itself, with E_INVALIDARG.
TEST(ClientCompleteTest, WithoutCallbackIsAnInvalidArgument) {
  RobInParams in = InParamsFor(nullptr, 1);
  CComBSTR text(u"TRUE");
  EXPECT_EQ(CompleteWithCopy(&in, S_OK, u"TRUE", 4), E_INVALIDARG);
  EXPECT_EQ(CompleteWithString(&in, S_OK, text), E_INVALIDARG);
  EXPECT_EQ(CompleteWithCopy(nullptr, S_OK, u"TRUE", 4), E_INVALIDARG);
  EXPECT_EQ(CompleteWithString(nullptr, S_OK, text), E_INVALIDARG);
}

TEST(ClientCompleteTest, CopyHandsExactlyLengthUnitsWithStatusAndUserDef) {
  auto cb = MakeComObject<FakeCallback>();
  // The callback's own Complete result is scripted to a distinct value, so the check below shows
  // that CompleteWithCopy returns what the client returned, not the status it passed on.
  cb->Calls().SetResult(CallbackOp::Complete, MakeHr(0x00000007));
  RobInParams in = InParamsFor(cb.Get(), 0xABCD);
  // Only the first 3 of 5 units, one of them a zero: the copy is counted, not terminated.
  const OLECHAR source[] = {u'T', 0, u'U', u'E', u'X'};

  // Length 3 takes 'T', the embedded zero and 'U'; the fourth and fifth units must not appear in
  // the recorded text.
  EXPECT_EQ(CompleteWithCopy(&in, MakeHr(0x00048000), source, 3), MakeHr(0x00000007));

  const std::vector<CompletionRecord> all = cb->Completions();
  ASSERT_EQ(all.size(), 1u);
  const CompletionRecord& got = all[0];
  EXPECT_EQ(got.status, MakeHr(0x00048000));
  EXPECT_EQ(got.data.vt, VT_BSTR);
  EXPECT_EQ(got.data.text, std::u16string(source, 3));
  EXPECT_EQ(got.userDef, 0xABCDu);
  // The record's count field is expected to stay zero for this completion.
  EXPECT_EQ(got.count, 0u);
}

TEST(ClientCompleteTest, StringHandsTheCallersStringAndLeavesItToTheCaller) {
  auto cb = MakeComObject<FakeCallback>();
  RobInParams in = InParamsFor(cb.Get(), 9);
  CComBSTR text(u"answer");
  // The raw pointer is kept to show below that the helper neither replaced nor freed the caller's
  // string.
  BSTR before = text.Get();

  // The result is S_OK because this fake has no scripted Complete result; the failure code is only
  // carried along as the status.
  EXPECT_EQ(CompleteWithString(&in, MakeHr(0xC0040401), text), S_OK);

  ASSERT_EQ(cb->Completions().size(), 1u);
  EXPECT_EQ(cb->Completions()[0].status, MakeHr(0xC0040401));
  EXPECT_EQ(cb->Completions()[0].data.text, u"answer");
  EXPECT_EQ(cb->Completions()[0].userDef, 9u);
  // Still the caller's, and still whole (freed here it would fault under ASan).
  EXPECT_EQ(text.Get(), before);
  EXPECT_EQ(BstrText(text), u"answer");
}

TEST(ClientCompleteTest, ReferencesOnTheCallbackAreBalanced) {
  auto cb = MakeComObject<FakeCallback>();
  RobInParams in = InParamsFor(cb.Get(), 0);
  CComBSTR text(u"x");
  ASSERT_EQ(CompleteWithCopy(&in, S_OK, u"x", 1), S_OK);
  ASSERT_EQ(CompleteWithString(&in, S_OK, text), S_OK);
  // After one copy and one string completion the count is back at 1, the reference cb holds, so
  // each helper gives back whatever references it took on the callback.
  EXPECT_EQ(cb->RefCount(), 1u);
}

TEST(ClientCompleteTest, CallbackWithoutTheInterfaceIsNotCalled) {
  auto other = MakeComObject<NotACallback>();
  auto refusing = MakeComObject<FakeCallback>();
  refusing->SetRefused(IID__IRobCallback, true);
  CComBSTR text(u"x");
  // There are two kinds of client: one that never had the callback interface, and one whose fake
  // refuses the query for it. Both helpers must answer E_NOINTERFACE for each.
  for (IUnknown* client : {static_cast<IUnknown*>(other.Get()), static_cast<IUnknown*>(refusing.Get())}) {
    RobInParams in = InParamsFor(client, 0);
    EXPECT_EQ(CompleteWithCopy(&in, S_OK, u"x", 1), E_NOINTERFACE);
    EXPECT_EQ(CompleteWithString(&in, S_OK, text), E_NOINTERFACE);
  }
  // The refusing fake is never asked to complete, and neither object keeps an extra reference from
  // the failed query.
  EXPECT_EQ(refusing->Calls().Count(CallbackOp::Complete), 0);
  EXPECT_EQ(other->RefCount(), 1u);
  EXPECT_EQ(refusing->RefCount(), 1u);
}

TEST(ClientCompleteTest, ThrowingClientIsTracedAndFails) {
  auto cb = MakeComObject<FakeCallback>();
  cb->SetDuringComplete([] { throw std::runtime_error("client fault"); });
  RobInParams in = InParamsFor(cb.Get(), 0);
  CComBSTR text(u"x");
  // The expected trace ends with the callback's address as "=0x" plus hex, so the texts can be
  // matched in full.
  const std::string address = FormatTraceTextF("=0x%x", TraceAddress(static_cast<IUnknown*>(cb.Get())));

  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    std::string trace;
  } cases[] = {
      {"copy", [&] { return CompleteWithCopy(&in, S_OK, u"x", 1); },
       "RobBrennicServer threw exception Client Complete" + address},
      {"string", [&] { return CompleteWithString(&in, S_OK, text); },
       "RobBrennicServer threw exception client Complete" + address},
  };
  // Each case gets its own DebugCapture. The two helpers trace different wording, "Client" versus
  // "client", so each case carries its own text.
  for (const Case& c : cases) {
    DebugCapture capture;
    HRESULT hr = S_OK;
    // The exception must not escape the helper; the helper turns it into E_FAIL.
    EXPECT_NO_THROW(hr = c.call()) << c.name;
    EXPECT_EQ(hr, E_FAIL) << c.name;
    EXPECT_TRUE(capture.Contains(c.trace)) << c.name << ": " << capture.Text();
  }
  // Even after the throw, the caller's string is whole and the callback's reference is given back.
  EXPECT_EQ(BstrText(text), u"x");
  EXPECT_EQ(cb->RefCount(), 1u);
}

}  // namespace
