// The wait object: Init, the callback it hands to the link, Wait, and what happens
// when the answer comes early, late, twice or never.
#include "components/rob_wait_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "common/timing.h"
#include "components/orrin.h"
#include "fakes/com_object.h"
#include "fakes/fake_class_factory.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"

namespace {

// Two different userDef values make the origin of a completion visible: the tests expect the
// caller's value both in the requester's record and in the caller's completion, never the link's.
constexpr ULONG kCallerUserDef = 0x5150;
constexpr ULONG kLinkUserDef = 0x777;

// Builds a Sync request for the given caller callback and time-out; a time-out of 0 picks the
// default, as the ZeroTimeOut test shows.
RobInParams Params(IUnknown* callback, ULONG timeOut) {
  return RobInParams{nullptr, callback, RobCallType::Sync, timeOut, kCallerUserDef, 0, 0};
}

// The status sentinel and the VT_EMPTY variant from VariantInit let a test prove that a timed-out
// wait left the record untouched.
RobCompleteData EmptyRecord() {
  RobCompleteData record{};
  record.status = 0x1234;  // a value no answer below carries
  VariantInit(&record.data);
  return record;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void.
ComPtr<_IRobCallback> CallbackOf(const ComPtr<CRobWait>& wait) {
  ComPtr<_IRobCallback> callback;
  EXPECT_EQ(wait.As(IID__IRobCallback, &callback), S_OK);
  return callback;
}

// Completes cb as the link does: the answer's string belongs to the link and is
// freed as soon as Complete returns.
HRESULT CompleteAsLink(_IRobCallback* cb, LONG status, const std::u16string& text, ULONG count) {
  // The BstrVariant frees its string when this helper returns, so a record that still holds the
  // text afterwards must hold its own copy.
  BstrVariant data(text);
  RobCompleteData answer{status, data.Get(), kLinkUserDef, count};
  return cb->Complete(&answer);
}

// A caller's callback that rewrites the record's text in place, as the server's
// subscription responder does.
class RewritingCallback : public ComObject<_IRobCallback> {
 public:
  // Frees the string it was handed and puts a new one in its place; the rewrite test expects the
  // waiter's record to show "word", so what the caller writes here is what Wait hands back.
  HRESULT Complete(RobCompleteData* pData) override {
    ++completions;
    SysFreeString(pData->data.bstrVal);
    pData->data.bstrVal = SysAllocString(u"word");
    return S_OK;
  }
  HRESULT Progress(LONG* pAbort, ULONG, ULONG) override { return S_OK; }
  // Counts calls so a test can check that the caller was completed exactly once.
  int completions = 0;
};

class ThrowingCallback : public ComObject<_IRobCallback> {
 public:
  // The exception must not escape to the link: the test below expects Complete to report E_FAIL
  // while the wait still succeeds.
  HRESULT Complete(RobCompleteData*) override { throw std::runtime_error("client fault"); }
  HRESULT Progress(LONG*, ULONG, ULONG) override { return S_OK; }
};

// The answer arrives before Wait is called; Wait must then return at once with the stored answer
// instead of waiting out the 5000 ms.
TEST(RobWait, AnswerBeforeWaitFillsRecordAndCompletesCallerWithIt) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 5000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  ComPtr<_IRobCallback> cb = CallbackOf(wait);

  // The link's status and count are copied as given, while its userDef is replaced by the
  // caller's.
  EXPECT_EQ(CompleteAsLink(cb.Get(), 0x00048004, u"OK 1 17", 3), S_OK);
  ASSERT_EQ(wait->Wait(&in, &record), S_OK);

  EXPECT_EQ(record.status, 0x00048004);
  ASSERT_EQ(record.data.vt, VT_BSTR);
  EXPECT_EQ(BstrText(record.data.bstrVal), u"OK 1 17") << "a deep copy, alive after the link freed its own";
  EXPECT_EQ(record.count, 3u);
  EXPECT_EQ(record.userDef, kCallerUserDef) << "the caller's userDef, not the link's";
  ASSERT_EQ(caller->Completions().size(), 1u);
  const CompletionRecord seen = caller->Completions().at(0);
  EXPECT_EQ(seen.status, 0x00048004);
  EXPECT_EQ(seen.data.text, u"OK 1 17");
  EXPECT_EQ(seen.count, 3u);
  EXPECT_EQ(seen.userDef, kCallerUserDef);
  VariantClear(&record.data);
}

TEST(RobWait, AnswerOnTheLinksThreadReachesAWaiterOnAnother) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), kFakeWaitMs);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  ComPtr<_IRobCallback> cb = CallbackOf(wait);

  // The link completes from its own thread while Wait blocks on this one; the check below shows
  // the caller's callback runs on the link's thread, not the waiter's.
  std::thread link([&] { EXPECT_EQ(CompleteAsLink(cb.Get(), S_OK, u"late", 1), S_OK); });
  EXPECT_EQ(wait->Wait(&in, &record), S_OK);
  link.join();
  EXPECT_EQ(BstrText(record.data.bstrVal), u"late");
  EXPECT_NE(caller->Completions().at(0).thread, std::this_thread::get_id()) << "completed on the link's thread";
  VariantClear(&record.data);
}

TEST(RobWait, NoAnswerTimesOutAndLeavesTheRecordAlone) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  // With no answer at all, 20 ms keeps the test short while still exercising a real time-out.
  RobInParams in = Params(caller.Get(), 20);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);

  EXPECT_EQ(wait->Wait(&in, &record), ROB_E_WAIT_TIMEOUT);
  EXPECT_EQ(record.status, 0x1234);
  EXPECT_EQ(record.data.vt, VT_EMPTY);
  // A second Wait after a time-out does not wait again for a late answer; it reports the time-out
  // once more.
  EXPECT_EQ(wait->Wait(&in, &record), ROB_E_WAIT_TIMEOUT) << "a wait that gave up stays given up";
  EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), 0);
}

TEST(RobWait, ZeroTimeOutMeansTheNamedDefault) {
  ScopedTimeScale fast(1000);  // the default becomes 20 ms
  ComPtr<CRobWait> wait = CRobWait::Create();
  // A null caller callback is accepted: the wait then has no one to complete and only fills the
  // record.
  RobInParams in = Params(nullptr, 0);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  EXPECT_EQ(wait->Wait(&in, &record), ROB_E_WAIT_TIMEOUT);
}

TEST(RobWait, LateAnswerAfterTimeOutTouchesNeitherRecordNorCaller) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 10);
  auto record = std::make_unique<RobCompleteData>(EmptyRecord());
  ASSERT_EQ(wait->Init(&in, record.get()), S_OK);
  ComPtr<_IRobCallback> cb = CallbackOf(wait);
  ASSERT_EQ(wait->Wait(&in, record.get()), ROB_E_WAIT_TIMEOUT);
  // The requester has given up: its record and the wait object are gone.
  record.reset();
  wait.Reset();

  // After a time-out the callback refuses the answer with E_UNEXPECTED and does not forward it to
  // the caller.
  EXPECT_EQ(CompleteAsLink(cb.Get(), S_OK, u"too late", 1), E_UNEXPECTED);
  EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), 0);
}

TEST(RobWait, AnswerAfterTheWaitObjectWasReleasedStillReachesTheCaller) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  auto record = std::make_unique<RobCompleteData>(EmptyRecord());
  ASSERT_EQ(wait->Init(&in, record.get()), S_OK);
  ComPtr<_IRobCallback> cb = CallbackOf(wait);
  // Unlike the time-out case, the wait here never gave up: it was released without calling Wait,
  // so the answer still goes to the caller even though the record is gone.
  wait.Reset();
  record.reset();

  EXPECT_EQ(CompleteAsLink(cb.Get(), 0x7, u"async", 2), S_OK);
  ASSERT_EQ(caller->Completions().size(), 1u);
  EXPECT_EQ(caller->Completions()[0].data.text, u"async");
  EXPECT_EQ(caller->Completions()[0].userDef, kCallerUserDef);
}

TEST(RobWait, OnlyTheFirstAnswerCounts) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  ComPtr<_IRobCallback> cb = CallbackOf(wait);

  EXPECT_EQ(CompleteAsLink(cb.Get(), 1, u"first", 1), S_OK);
  // The first answer wins; a second Complete is refused and changes neither the record nor the
  // number of caller completions.
  EXPECT_EQ(CompleteAsLink(cb.Get(), 2, u"second", 1), E_UNEXPECTED);
  ASSERT_EQ(wait->Wait(&in, &record), S_OK);
  EXPECT_EQ(record.status, 1);
  EXPECT_EQ(BstrText(record.data.bstrVal), u"first");
  EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), 1);
  VariantClear(&record.data);
}

// A requester whose send failed completes the wait object's callback itself, with
// the very record it gave to Init.
TEST(RobWait, TheRequesterMayCompleteWithItsOwnRecord) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  // The record is filled only after Init, and the same record is then passed to Complete, so
  // source and destination are one object; the text must survive the copy.
  record.status = E_FAIL;
  record.data.vt = VT_BSTR;
  record.data.bstrVal = SysAllocString(u"Error SendToAshlink");
  EXPECT_EQ(CallbackOf(wait)->Complete(&record), S_OK);
  ASSERT_EQ(wait->Wait(&in, &record), S_OK);
  EXPECT_EQ(record.status, E_FAIL);
  EXPECT_EQ(BstrText(record.data.bstrVal), u"Error SendToAshlink");
  ASSERT_EQ(caller->Completions().size(), 1u);
  EXPECT_EQ(caller->Completions()[0].data.text, u"Error SendToAshlink");
  VariantClear(&record.data);
}

TEST(RobWait, TheCallersChangeToTheRecordIsWhatTheWaiterSees) {
  auto caller = MakeComObject<RewritingCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  EXPECT_EQ(CompleteAsLink(CallbackOf(wait).Get(), S_OK, u"word 0 17", 1), S_OK);
  ASSERT_EQ(wait->Wait(&in, &record), S_OK);
  EXPECT_EQ(caller->completions, 1);
  EXPECT_EQ(BstrText(record.data.bstrVal), u"word");
  VariantClear(&record.data);
}

TEST(RobWait, ACallerThatThrowsFailsTheCompletionButNotTheWait) {
  auto caller = MakeComObject<ThrowingCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  // E_FAIL is what the link sees from Complete when the caller's callback throws; the waiter still
  // gets S_OK.
  EXPECT_EQ(CompleteAsLink(CallbackOf(wait).Get(), S_OK, u"x", 1), E_FAIL);
  EXPECT_EQ(wait->Wait(&in, &record), S_OK);
  VariantClear(&record.data);
}

TEST(RobWait, AnEmptyAnswerStaysEmptyAndABadOneBecomesItsFailure) {
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(nullptr, 1000);
  RobCompleteData record = EmptyRecord();
  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  // An empty answer is accepted as is and the record stays VT_EMPTY.
  RobCompleteData empty{S_OK, VARIANT{VT_EMPTY, nullptr}, 0, 0};
  EXPECT_EQ(CallbackOf(wait)->Complete(&empty), S_OK);
  ASSERT_EQ(wait->Wait(&in, &record), S_OK);
  EXPECT_EQ(record.status, S_OK);
  EXPECT_EQ(record.data.vt, VT_EMPTY);

  ComPtr<CRobWait> wait2 = CRobWait::Create();
  RobCompleteData record2 = EmptyRecord();
  ASSERT_EQ(wait2->Init(&in, &record2), S_OK);
  // A variant type other than empty or string is not copied: Complete still returns S_OK, but the
  // record gets E_INVALIDARG as its status and an empty variant.
  RobCompleteData odd{S_OK, VARIANT{3 /* VT_I4 */, nullptr}, 0, 0};
  EXPECT_EQ(CallbackOf(wait2)->Complete(&odd), S_OK);
  ASSERT_EQ(wait2->Wait(&in, &record2), S_OK);
  EXPECT_EQ(record2.status, E_INVALIDARG);
  EXPECT_EQ(record2.data.vt, VT_EMPTY);
}

TEST(RobWait, MisuseGetsClearErrors) {
  auto caller = MakeComObject<FakeCallback>();
  ComPtr<CRobWait> wait = CRobWait::Create();
  RobInParams in = Params(caller.Get(), 1000);
  RobCompleteData record = EmptyRecord();
  RobCompleteData other = EmptyRecord();
  ComPtr<_IRobCallback> cb = CallbackOf(wait);

  EXPECT_EQ(wait->Init(nullptr, &record), E_POINTER);
  EXPECT_EQ(wait->Init(&in, nullptr), E_POINTER);
  // These checks run before any Init, so they show how a wait object that was never initialised
  // responds.
  EXPECT_EQ(wait->Wait(&in, &record), E_UNEXPECTED) << "Wait before Init";
  EXPECT_EQ(CompleteAsLink(cb.Get(), S_OK, u"x", 1), E_UNEXPECTED) << "answer before Init";
  EXPECT_EQ(cb->Complete(nullptr), E_POINTER);

  RobInParams self = Params(cb.Get(), 1000);
  // The wait object's own callback as the caller is refused, and the object stays uninitialised;
  // otherwise the valid Init below would get E_UNEXPECTED.
  EXPECT_EQ(wait->Init(&self, &record), E_INVALIDARG) << "completing itself";

  ASSERT_EQ(wait->Init(&in, &record), S_OK);
  EXPECT_EQ(wait->Init(&in, &record), E_UNEXPECTED) << "a second Init";
  // Wait only accepts the exact record pointer given to Init, not another record with equal
  // contents.
  EXPECT_EQ(wait->Wait(&in, &other), E_INVALIDARG) << "a record other than Init's";
  EXPECT_EQ(wait->Wait(nullptr, &record), E_POINTER);

  // Progress answers by clearing the abort flag (5 becomes 0) and, as the count below shows, does
  // not complete the caller.
  LONG abort = 5;
  EXPECT_EQ(cb->Progress(&abort, 1, 2), S_OK);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(caller->Calls().Count(CallbackOp::Complete), 0);
}

TEST(RobWait, CallbackAnswersOnlyItsOwnInterfaces) {
  ComPtr<CRobWait> wait = CRobWait::Create();
  ComPtr<_IRobCallback> cb = CallbackOf(wait);
  ComPtr<_IRobCallback> again = CallbackOf(wait);
  // Repeated queries return the same callback pointer, so the link and the requester always talk
  // to one callback per wait object.
  EXPECT_EQ(cb.Get(), again.Get()) << "one callback per wait object";
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(cb.As(IID_IUnknown, &unknown), S_OK);
  ComPtr<IRobWait> none;
  // The callback exposes IUnknown but not IRobWait, and the wait object does not expose the events
  // interface.
  EXPECT_EQ(cb.As(IID_IRobWait, &none), E_NOINTERFACE);
  EXPECT_EQ(wait.As(IID__IRobObjectEvents, &unknown), E_NOINTERFACE);
}

TEST(RobWait, CreatedThroughItsRegisteredClassObject) {
  ComPtr<IClassFactory> factory = CreateRobWaitClassObject();
  ASSERT_TRUE(factory);
  // The class object is registered under CLSID_RobWait only for this scope, so CoCreateInstance
  // can find it.
  ScopedClassObject registered(CLSID_RobWait, factory.Get());
  ComPtr<IRobWait> wait;
  ASSERT_EQ(CoCreateInstance(CLSID_RobWait, nullptr, 0x17, IID_IRobWait,
                             reinterpret_cast<void**>(wait.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<_IRobCallback> cb;
  EXPECT_EQ(wait.As(IID__IRobCallback, &cb), S_OK);

  IUnknown* outer = factory.Get();
  void* object = nullptr;
  // A non-null outer unknown is refused with CLASS_E_NOAGGREGATION and the out pointer is cleared;
  // an interface the object lacks gives E_NOINTERFACE.
  EXPECT_EQ(factory->CreateInstance(outer, IID_IRobWait, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOrrin, &object), E_NOINTERFACE);
}

}  // namespace
