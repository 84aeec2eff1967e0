// Fakes of a client's objects: FakeCallback (_IRobCallback, given as
// RobInParams::pCallback) and FakeEventSink (_IRobObjectEvents, given as
// RobEventParams::pSink). Each records what it was handed, on which thread, answers
// with a scripted result, and can run a test's function inside the call (to throw,
// or to block until the test lets it go). ComObject counts their references.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/com_object.h"
#include "fakes/fake_calls.h"
#include "idl/rob_client_callbacks.h"

// What a VARIANT held: its type and, for VT_BSTR, its code units and its bytes
// (a byte string may have an odd length).
struct VariantRecord {
  VARTYPE vt = VT_EMPTY;
  std::u16string text;
  std::string bytes;
};

enum class CallbackOp { Complete, Progress, kCount };

struct CompletionRecord {
  LONG status = 0;
  VariantRecord data;
  ULONG userDef = 0;
  ULONG count = 0;
  std::thread::id thread;
};

class FakeCallback : public ComObject<_IRobCallback> {
 public:
  FakeCallback() = default;

  HRESULT Complete(RobCompleteData* pData) override;
  // Stores the scripted answer in *pAbort (0 until set: go on).
  HRESULT Progress(LONG* pAbort, ULONG done, ULONG total) override;

  // --- Test side ------------------------------------------------------------------
  FakeCalls<CallbackOp>& Calls() { return calls_; }
  std::vector<CompletionRecord> Completions() const;
  // True once Complete has run n times.
  bool WaitCompletions(int n, DWORD timeoutMs = kFakeWaitMs) const { return calls_.WaitFor(CallbackOp::Complete, n, timeoutMs); }
  // Runs inside every later Complete, after the record is taken (null: nothing).
  void SetDuringComplete(std::function<void()> f);
  // What every later Progress answers in *pAbort (not 0: abort).
  void SetAbortAnswer(LONG abort);

 protected:
  ~FakeCallback() override;

 private:
  FakeCalls<CallbackOp> calls_;
  // Guarded by calls_'s lock.
  std::vector<CompletionRecord> completions_;
  std::function<void()> during_;
  LONG abortAnswer_ = 0;
};

enum class SinkOp { OnChange, kCount };

struct SinkEventRecord {
  ULONG userDef = 0;
  VariantRecord data;
  FILETIME time{};
  LONG status = 0;
  ULONG eventId = 0;
  std::thread::id thread;
};

class FakeEventSink : public ComObject<_IRobObjectEvents> {
 public:
  FakeEventSink() = default;

  HRESULT OnChange(RobEventData* pData) override;

  // --- Test side ------------------------------------------------------------------
  FakeCalls<SinkOp>& Calls() { return calls_; }
  std::vector<SinkEventRecord> Events() const;
  // True once OnChange has run n times.
  bool WaitEvents(int n, DWORD timeoutMs = kFakeWaitMs) const { return calls_.WaitFor(SinkOp::OnChange, n, timeoutMs); }
  // Runs inside every later OnChange, after the record is taken (null: nothing).
  void SetDuringOnChange(std::function<void()> f);

 protected:
  ~FakeEventSink() override;

 private:
  FakeCalls<SinkOp> calls_;
  // Guarded by calls_'s lock.
  std::vector<SinkEventRecord> events_;
  std::function<void()> during_;
};
