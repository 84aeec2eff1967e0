/*
 * Tests the two paths that deliver one event to a single subscriber. CallSubscriberWithValue
 * shapes a stored run of UTF-16 units into a VARIANT itself, while CallSubscriberWithRecord takes
 * a record prepared by InsertClientEventData. The fixture drives both paths through the kForms
 * table, so the behaviour they share (user data, the dirty flag, the in-call count, exception
 * handling, the disabled switch and the trace line) is checked once per path. ShapeEventData is
 * tested directly for how contain-data selects UTF-16 text, one byte per unit, or no data.
 */
#include "eventdb/subscriber_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"

namespace {

// A contain-data value outside the named ones; the cases below expect it to be handled like
// NoData, giving VT_EMPTY and a nodta trace.
constexpr RobContainData kOtherContainData = static_cast<RobContainData>(7);
constexpr ULONG kEventId = 0x2A;
constexpr HRESULT kEventStatus = MakeHr(0x00048001);
constexpr ULONG kUserDef = 0x5150;
const FILETIME kTime{0x11223344, 0x55667788};

// The code-page conversion that the binary form is expected to match, one byte per UTF-16 unit:
// five units give five bytes in ShapesDataByContainData.
std::string Bytes(const std::u16string& units) { return WideToAnsi(units); }

class SubscriberCallsTest : public ::testing::Test {
 protected:
  // Trace tests change the global trace level; restoring it here keeps one test's level from
  // leaking into the next, even when an assertion ends a test early.
  void TearDown() override { SetTraceLevelValue(kInitialTraceLevel); }

  // Sets only sink, userDef and contain-data and leaves the rest zeroed; the filter is passed
  // through, so kFilterStartDirty makes the subscriber start dirty, as the dirty-flag tests
  // assert.
  CDbSubscriber SubscriberFor(RobContainData containData, IUnknown* pSink, DWORD filter = 0) {
    RobEventParams ev{};
    ev.pSink = pSink;
    ev.userDef = kUserDef;
    ev.containData = containData;
    return CDbSubscriber(ev, filter, 9);
  }
  // Overload for the fixture's shared sink_, whose calls and reference count later assertions
  // read.
  CDbSubscriber SubscriberFor(RobContainData containData, DWORD filter = 0) {
    return SubscriberFor(containData, sink_.Get(), filter);
  }

  // The two ways of calling a subscriber with the same event, so that what they share
  // is tested once for both.
  HRESULT CallWithValue(CDbSubscriber& s, const std::u16string& data) {
    // The length passed is data.size(), so embedded zero units count; disabled_ is a std::atomic
    // and so can only be passed by reference, which means it is read at call time.
    return CallSubscriberWithValue(s, kEventId, data.data(), static_cast<UINT>(data.size()), kTime, kEventStatus,
                                   disabled_);
  }
  HRESULT CallWithRecord(CDbSubscriber& s, const std::u16string& data) {
    // The BSTR is built from the whole view, embedded zero units included, and d owns it for the
    // rest of this helper.
    CComBSTR d(std::u16string_view{data});
    RobEventData record{};
    // The filled record's data points at d's own string rather than at a copy, which the checks
    // after the call rely on.
    EXPECT_EQ(InsertClientEventData(s, kEventId, d, kEventStatus, kTime, &record), S_OK);
    const HRESULT hr = CallSubscriberWithRecord(s, &record, disabled_);
    // The caller's string is back in the record, untouched.
    if (s.ContainData() == RobContainData::Data || s.ContainData() == RobContainData::BinaryData) {
      EXPECT_EQ(record.data.vt, VT_BSTR);
      EXPECT_EQ(record.data.bstrVal, d.Get());
    } else {
      // For NoData and unknown values the record carries no string at all.
      EXPECT_EQ(record.data.vt, VT_EMPTY);
    }
    // Checks that the call neither freed nor changed the caller's string, including in the binary
    // form, which converts it.
    EXPECT_EQ(BstrText(d), data);
    return hr;
  }
  // One way of calling a subscriber: a label for failure messages, the member helper that makes
  // the call, and the format that path traces when the client throws.
  struct Form {
    const char* name;
    HRESULT (SubscriberCallsTest::*call)(CDbSubscriber&, const std::u16string&);
    const char* throwTrace;
  };
  // The two paths capitalize "client" differently in their throw trace, so each entry carries its
  // own expected format.
  static constexpr Form kForms[] = {
      {"stored value", &SubscriberCallsTest::CallWithValue, "RobBrennicServer threw exception Client OnChange=0x%x"},
      {"filled record", &SubscriberCallsTest::CallWithRecord, "RobBrennicServer threw exception client OnChange=0x%x"},
  };
  // Dispatches through the pointer to member, so a single loop body exercises both paths.
  HRESULT Call(const Form& form, CDbSubscriber& s, const std::u16string& data) { return (this->*form.call)(s, data); }

  // Rebuilds the expected trace line in pieces: event id and status in hex, the contain-data
  // specific middle, then userDef, the sink's address and the subscriber's own address, ending
  // with a newline.
  std::string TraceLine(const CDbSubscriber& s, const std::string& middle) {
    return FormatTraceTextF("OnChange() evid=0x%x evstat=0x%x ", static_cast<unsigned>(kEventId),
                            static_cast<unsigned>(kEventStatus)) +
           middle +
           FormatTraceTextF(" udef=0x%x cb=0x%x this=0x%x\n", static_cast<unsigned>(kUserDef),
                            TraceAddress(s.Sink()), TraceAddress(&s));
  }

  // Each test gets a fresh sink holding one reference of its own, which the reference-count checks
  // compare against.
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
  // Passed to every call; while it is set, no client is called.
  std::atomic<bool> disabled_{false};
};

// For the text kind the BSTR holds the units' own bytes, so five units give ten bytes. The binary
// kind goes through the code page, and the other kinds give an empty variant.
TEST_F(SubscriberCallsTest, ShapesDataByContainData) {
  // The units include a zero, a byte-range value, one the code page maps to a single byte and one
  // it cannot map, so every conversion rule is hit.
  const std::u16string units = {0x41, 0x00, 0xFF, 0x20AC, 0x4E00};
  struct Case {
    const char* name;
    RobContainData containData;
    VARTYPE vt;
    std::string bytes;  // the byte contents of a VT_BSTR
  } cases[] = {
      {"text", RobContainData::Data, VT_BSTR,
       std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t))},
      {"bytes", RobContainData::BinaryData, VT_BSTR, Bytes(units)},
      {"none", RobContainData::NoData, VT_EMPTY, ""},
      {"unknown value", kOtherContainData, VT_EMPTY, ""},
  };
  for (const Case& c : cases) {
    VARIANT v{};
    ASSERT_EQ(ShapeEventData(c.containData, units.data(), static_cast<UINT>(units.size()), &v), S_OK) << c.name;
    EXPECT_EQ(v.vt, c.vt) << c.name;
    if (v.vt == VT_BSTR) {
      // The byte length is read with SysStringByteLen rather than up to a terminator, because the
      // data holds a zero unit.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal)), c.bytes) << c.name;
    } else {
      // An empty variant must not carry a leftover string pointer.
      EXPECT_EQ(v.bstrVal, nullptr) << c.name;
    }
    // The variant owns the BSTR the shaper allocated, so it is freed here.
    VariantClear(&v);
  }
  // One byte per unit: the euro sign is 0x80 in the code page, a CJK unit has no byte.
  EXPECT_EQ(Bytes(units), std::string("\x41\x00\xFF\x80?", 5));
}

// Only the given length is taken. Two text units give four bytes and three binary units give
// three. A null pointer with a nonzero length gives that many zero bytes instead of failing.
TEST_F(SubscriberCallsTest, ShapesExactlyTheGivenLength) {
  const std::u16string units = u"abcdef";
  struct Case {
    RobContainData containData;
    const OLECHAR* data;
    UINT length;
    std::string bytes;
  } cases[] = {
      {RobContainData::Data, units.data(), 2, std::string("a\0b\0", 4)},
      {RobContainData::Data, units.data(), 0, ""},
      {RobContainData::Data, nullptr, 2, std::string(4, '\0')},
      {RobContainData::BinaryData, units.data(), 3, "abc"},
      {RobContainData::BinaryData, units.data(), 0, ""},
      {RobContainData::BinaryData, nullptr, 3, std::string(3, '\0')},
  };
  for (const Case& c : cases) {
    VARIANT v{};
    ASSERT_EQ(ShapeEventData(c.containData, c.data, c.length, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    // Even a zero length gives a non-null, empty BSTR, never null.
    ASSERT_NE(v.bstrVal, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal)), c.bytes)
        << static_cast<int>(c.containData) << " " << c.length;
    VariantClear(&v);
  }
}

// Both paths must give a binary subscriber the same bytes: here three units become the three bytes
// 41 00 FF, matching Bytes().
TEST_F(SubscriberCallsTest, BinarySubscriberGetsOneBytePerUnitBothWays) {
  const std::u16string event = {0x41, 0x00, 0xFF};
  for (const Form& form : kForms) {
    auto sink = MakeComObject<FakeEventSink>();
    CDbSubscriber s = SubscriberFor(RobContainData::BinaryData, sink.Get());
    ASSERT_EQ(Call(form, s, event), S_OK) << form.name;
    std::vector<SinkEventRecord> got = sink->Events();
    ASSERT_EQ(got.size(), 1u) << form.name;
    EXPECT_EQ(got[0].data.vt, VT_BSTR) << form.name;
    EXPECT_EQ(got[0].data.bytes, std::string("\x41\x00\xFF", 3)) << form.name;
    EXPECT_EQ(got[0].data.bytes, Bytes(event)) << form.name;
  }
}

TEST_F(SubscriberCallsTest, HandsTheEventWithTheSubscribersUserDefBothWays) {
  // Six units with a zero in the middle, so the text kind is shown to deliver data past a zero
  // unit.
  const std::u16string event = std::u16string(u"12.5\0x", 6);
  struct Case {
    RobContainData containData;
    VARTYPE vt;
    std::u16string text;
  } cases[] = {
      {RobContainData::Data, VT_BSTR, event},
      {RobContainData::NoData, VT_EMPTY, u""},
      {kOtherContainData, VT_EMPTY, u""},
  };
  // Checks every field of the delivered event, and that OnChange runs on the calling thread.
  for (const Form& form : kForms) {
    for (const Case& c : cases) {
      auto sink = MakeComObject<FakeEventSink>();
      CDbSubscriber s = SubscriberFor(c.containData, sink.Get());
      ASSERT_EQ(Call(form, s, event), S_OK) << form.name;
      std::vector<SinkEventRecord> got = sink->Events();
      ASSERT_EQ(got.size(), 1u) << form.name;
      EXPECT_EQ(got[0].userDef, kUserDef) << form.name;
      EXPECT_EQ(got[0].data.vt, c.vt) << form.name << " " << static_cast<int>(c.containData);
      EXPECT_EQ(got[0].data.text, c.text) << form.name << " " << static_cast<int>(c.containData);
      EXPECT_EQ(got[0].time.dwLowDateTime, kTime.dwLowDateTime) << form.name;
      EXPECT_EQ(got[0].time.dwHighDateTime, kTime.dwHighDateTime) << form.name;
      EXPECT_EQ(got[0].status, kEventStatus) << form.name;
      EXPECT_EQ(got[0].eventId, kEventId) << form.name;
      EXPECT_EQ(got[0].thread, std::this_thread::get_id()) << form.name;
    }
  }
}

// For each path and each client result, the client's own HRESULT comes back unchanged, and the
// dirty flag is cleared whether the client succeeded or failed.
TEST_F(SubscriberCallsTest, ReturnsTheClientsResultAndClearsTheDirtyFlag) {
  for (const Form& form : kForms) {
    for (HRESULT result : {S_OK, S_FALSE, RPC_E_DISCONNECTED, E_FAIL}) {
      auto sink = MakeComObject<FakeEventSink>();
      sink->Calls().SetResult(SinkOp::OnChange, result);
      CDbSubscriber s = SubscriberFor(RobContainData::Data, sink.Get(), kFilterStartDirty);
      ASSERT_TRUE(s.Dirty());
      EXPECT_EQ(Call(form, s, u"v"), result) << form.name;
      EXPECT_FALSE(s.Dirty()) << form.name;
    }
  }
}

// InCallCount is read from inside the client's OnChange: it is 1 while the call runs and back to 0
// after it.
TEST_F(SubscriberCallsTest, CountsTheCallWhileItRuns) {
  for (const Form& form : kForms) {
    CDbSubscriber s = SubscriberFor(RobContainData::Data);
    // A value of -1 shows that OnChange never ran.
    SHORT during = -1;
    sink_->SetDuringOnChange([&] { during = s.InCallCount(); });
    ASSERT_EQ(Call(form, s, u"v"), S_OK);
    EXPECT_EQ(during, 1) << form.name;
    EXPECT_EQ(s.InCallCount(), 0) << form.name;
  }
}

// For every contain-data kind, a client exception is caught, traced with the sink's address and
// reported as S_OK, and the in-call count is still lowered and the dirty flag cleared.
TEST_F(SubscriberCallsTest, ThrowingClientIsTracedCountsAsSuccessAndLowersTheCount) {
  sink_->SetDuringOnChange([] { throw std::runtime_error("client fault"); });
  for (const Form& form : kForms) {
    for (RobContainData containData : {RobContainData::Data, RobContainData::BinaryData, RobContainData::NoData}) {
      CDbSubscriber s = SubscriberFor(containData, kFilterStartDirty);
      DebugCapture capture;
      HRESULT hr = E_FAIL;
      EXPECT_NO_THROW(hr = Call(form, s, u"abc")) << form.name;
      EXPECT_EQ(hr, S_OK) << form.name;
      std::vector<std::string> expected = {FormatTraceTextF(form.throwTrace, TraceAddress(s.Sink()))};
      EXPECT_EQ(capture.Pieces(), expected) << form.name;
      EXPECT_EQ(s.InCallCount(), 0) << form.name;
      EXPECT_FALSE(s.Dirty()) << form.name;
    }
  }
  // The caught exceptions leave no extra reference on the sink.
  EXPECT_EQ(sink_->RefCount(), 1u);
}

// While disabled_ is set, neither path calls the client, traces anything or changes the dirty
// flag, even with the subscriber trace bit raised; once it is cleared, the next call goes through.
TEST_F(SubscriberCallsTest, DisabledCallbacksCallNobodyAndKeepTheDirtyFlag) {
  SetTraceLevelValue(kTraceSubscriber);
  disabled_ = true;
  for (const Form& form : kForms) {
    for (bool dirty : {true, false}) {
      CDbSubscriber s = SubscriberFor(RobContainData::Data);
      s.SetDirty(dirty);
      DebugCapture capture;
      EXPECT_EQ(Call(form, s, u"v"), S_OK) << form.name;
      EXPECT_EQ(s.Dirty(), dirty) << form.name;
      EXPECT_EQ(capture.Text(), "") << form.name;
    }
    // Disabled wins over a missing sink: nothing is tried at all.
    CDbSubscriber noSink = SubscriberFor(RobContainData::Data, nullptr);
    EXPECT_EQ(Call(form, noSink, u"v"), S_OK) << form.name;
  }
  EXPECT_EQ(sink_->Calls().Count(SinkOp::OnChange), 0);
  disabled_ = false;
  CDbSubscriber s = SubscriberFor(RobContainData::Data);
  EXPECT_EQ(CallWithValue(s, u"v"), S_OK);
  EXPECT_EQ(sink_->Calls().Count(SinkOp::OnChange), 1);
}

// A null sink, or an object without the event interface, gives E_UNEXPECTED and leaves the
// subscriber dirty; the rejected object must not keep an extra reference.
TEST_F(SubscriberCallsTest, SubscriberWithoutSinkIsUnexpectedAndStaysDirty) {
  auto callbackOnly = MakeComObject<FakeCallback>();
  for (const Form& form : kForms) {
    for (IUnknown* pSink : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(callbackOnly.Get())}) {
      CDbSubscriber s = SubscriberFor(RobContainData::Data, pSink, kFilterStartDirty);
      EXPECT_EQ(Call(form, s, u"v"), E_UNEXPECTED) << form.name;
      EXPECT_TRUE(s.Dirty()) << form.name;
    }
  }
  EXPECT_EQ(callbackOnly->RefCount(), 1u);
}

// Without kTraceSubscriber nothing is traced. With it, each call traces one line whose middle
// depends on contain-data. For binary data the stored-value path traces the unit count given,
// while the record path traces the record string's length, so four bytes show as 2 and three bytes
// as 1.
TEST_F(SubscriberCallsTest, TracesOneLineByContainDataUnderBit0x200) {
  const std::u16string event = u"1.25";
  const std::u16string odd = u"abc";  // a byte string of 3 bytes is 1 unit long
  struct Case {
    RobContainData containData;
    std::u16string data;
    std::string valueMiddle;   // stored value: the length given
    std::string recordMiddle;  // filled record: the length of the string in the record
  } cases[] = {
      {RobContainData::Data, event, "dta=1.25 dtalen=4", "dta=1.25 dtalen=4"},
      {RobContainData::BinaryData, event, "bindata dtalen=4", "bindata dtalen=2"},
      {RobContainData::BinaryData, odd, "bindata dtalen=3", "bindata dtalen=1"},
      {RobContainData::NoData, event, "nodta dtalen=0", "nodta dtalen=0"},
      {kOtherContainData, event, "nodta dtalen=0", "nodta dtalen=0"},
  };
  for (const Case& c : cases) {
    CDbSubscriber s = SubscriberFor(c.containData);
    {
      DebugCapture capture;
      ASSERT_EQ(CallWithValue(s, c.data), S_OK);
      ASSERT_EQ(CallWithRecord(s, c.data), S_OK);
      EXPECT_EQ(capture.Text(), "") << "no trace without the bit";
    }
    SetTraceLevelValue(kTraceSubscriber);
    DebugCapture capture;
    ASSERT_EQ(CallWithValue(s, c.data), S_OK);
    ASSERT_EQ(CallWithRecord(s, c.data), S_OK);
    // Restored before the next iteration, whose first block expects no trace at all.
    SetTraceLevelValue(kInitialTraceLevel);
    std::vector<std::string> expected = {TraceLine(s, c.valueMiddle), TraceLine(s, c.recordMiddle)};
    EXPECT_EQ(capture.Pieces(), expected);
  }
}

// The dta= text is the data in UTF-8, cut at 48 bytes without splitting a character, or earlier at
// a zero unit; dtalen still shows the full unit count, for example 60 for the long text.
TEST_F(SubscriberCallsTest, TraceShowsAtMost48CharactersUpToAZeroUnit) {
  struct Case {
    const char* name;
    std::u16string data;
    std::string shown;
  } cases[] = {
      {"long text", std::u16string(60, u'a'), std::string(48, 'a')},
      {"zero unit ends it", std::u16string(u"ab\0cd", 5), "ab"},
      // Two UTF-8 bytes each: whole characters that fit the 48 bytes.
      {"non-ASCII", std::u16string(30, u'\u00e9'), WideToUtf8(std::u16string(24, u'\u00e9'))},
  };
  SetTraceLevelValue(kTraceSubscriber);
  for (const Case& c : cases) {
    CDbSubscriber s = SubscriberFor(RobContainData::Data);
    DebugCapture capture;
    ASSERT_EQ(CallWithValue(s, c.data), S_OK);
    const std::string middle = "dta=" + c.shown + FormatTraceTextF(" dtalen=%d", static_cast<int>(c.data.size()));
    std::vector<std::string> expected = {TraceLine(s, middle)};
    EXPECT_EQ(capture.Pieces(), expected) << c.name;
  }
}

TEST_F(SubscriberCallsTest, StoredValueOfUnitsWithoutTerminatorIsReadOnlyToItsLength) {
  // The stored value is an array of exactly DataLen units with nothing after it.
  std::vector<OLECHAR> stored = {u'4', u'2'};
  SetTraceLevelValue(kTraceSubscriber);
  CDbSubscriber s = SubscriberFor(RobContainData::Data);
  DebugCapture capture;
  ASSERT_EQ(CallSubscriberWithValue(s, kEventId, stored.data(), 2, kTime, kEventStatus, disabled_), S_OK);
  ASSERT_EQ(sink_->Events().size(), 1u);
  // Exactly the two units are delivered, and nothing is read past the array.
  EXPECT_EQ(sink_->Events()[0].data.text, u"42");
  EXPECT_TRUE(capture.Contains("dta=42 dtalen=2"));
}

// The caller's BSTR goes into the record as it is for text and binary, and no string goes in for
// other kinds; every field is overwritten, including a preset eventId, and the string's contents
// are left unchanged.
TEST_F(SubscriberCallsTest, InsertClientEventDataHandsTheStringItself) {
  CComBSTR d(u"value");
  struct Case {
    RobContainData containData;
    VARTYPE vt;
    BSTR string;
  } cases[] = {
      {RobContainData::Data, VT_BSTR, d.Get()},
      {RobContainData::BinaryData, VT_BSTR, d.Get()},
      {RobContainData::NoData, VT_EMPTY, nullptr},
      {kOtherContainData, VT_EMPTY, nullptr},
  };
  for (const Case& c : cases) {
    CDbSubscriber s = SubscriberFor(c.containData);
    RobEventData record{};
    record.eventId = 1234;
    EXPECT_EQ(InsertClientEventData(s, kEventId, d, kEventStatus, kTime, &record), S_OK);
    EXPECT_EQ(record.userDef, kUserDef);
    EXPECT_EQ(record.data.vt, c.vt);
    EXPECT_EQ(record.data.bstrVal, c.string);
    EXPECT_EQ(record.time.dwLowDateTime, kTime.dwLowDateTime);
    EXPECT_EQ(record.time.dwHighDateTime, kTime.dwHighDateTime);
    EXPECT_EQ(record.status, kEventStatus);
    EXPECT_EQ(record.eventId, kEventId);
  }
  EXPECT_EQ(BstrText(d), u"value");
}

// Both the filler and the caller refuse a null record with E_POINTER, and no client is called.
TEST_F(SubscriberCallsTest, NullRecordIsRefused) {
  CDbSubscriber s = SubscriberFor(RobContainData::Data);
  EXPECT_EQ(InsertClientEventData(s, kEventId, nullptr, S_OK, kTime, nullptr), E_POINTER);
  EXPECT_EQ(CallSubscriberWithRecord(s, nullptr, disabled_), E_POINTER);
  EXPECT_EQ(sink_->Calls().Count(SinkOp::OnChange), 0);
}

// A binary record filled from a null string still yields VT_BSTR: the client gets an empty byte
// string, and the record keeps its null pointer afterwards.
TEST_F(SubscriberCallsTest, BinaryRecordWithoutStringGetsAnEmptyByteString) {
  CDbSubscriber s = SubscriberFor(RobContainData::BinaryData);
  RobEventData record{};
  ASSERT_EQ(InsertClientEventData(s, kEventId, nullptr, kEventStatus, kTime, &record), S_OK);
  EXPECT_EQ(CallSubscriberWithRecord(s, &record, disabled_), S_OK);
  ASSERT_EQ(sink_->Events().size(), 1u);
  EXPECT_EQ(sink_->Events()[0].data.vt, VT_BSTR);
  EXPECT_EQ(sink_->Events()[0].data.bytes, "");
  EXPECT_EQ(record.data.vt, VT_BSTR);
  EXPECT_EQ(record.data.bstrVal, nullptr);
}

// After both paths run, the subscriber holds exactly one reference on the sink and gives it back
// when destroyed.
TEST_F(SubscriberCallsTest, ReferencesOnTheSinkAreBalanced) {
  {
    CDbSubscriber s = SubscriberFor(RobContainData::BinaryData);
    for (const Form& form : kForms) ASSERT_EQ(Call(form, s, u"x"), S_OK);
    EXPECT_EQ(sink_->RefCount(), 2u);  // the test's and the subscriber's
  }
  EXPECT_EQ(sink_->RefCount(), 1u);
}

}  // namespace
