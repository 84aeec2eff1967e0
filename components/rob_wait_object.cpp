#include "components/rob_wait_object.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/timing.h"
#include "common/trace.h"
#include "components/component_class_factory.h"
#include "platform/variant.h"

// The state one wait object and its callback share. mu_ is a leaf lock: no client
// code runs while it is held.
class RobWaitState {
 public:
  HRESULT Attach(const RobInParams& in, RobCompleteData* record, const _IRobCallback* own);
  HRESULT Complete(const RobCompleteData& answer);
  HRESULT Wait(RobCompleteData* record, DWORD ms);
  // The wait object is gone: its caller's record is no longer to be written.
  void Detach();

 private:
  enum class Phase { kIdle, kPending, kCompleting, kDone, kGaveUp };

  void Fill(RobCompleteData* target, const RobCompleteData& answer) const;
  static void HandOver(RobCompleteData* own, RobCompleteData* record);
  static HRESULT CompleteCaller(_IRobCallback* caller, RobCompleteData* record);

  std::mutex mu_;
  std::condition_variable cv_;
  Phase phase_ = Phase::kIdle;
  RobCompleteData* record_ = nullptr;  // the requester's; null once Detach'ed or given up
  ComPtr<_IRobCallback> caller_;
  ULONG userDef_ = 0;
};

HRESULT RobWaitState::Attach(const RobInParams& in, RobCompleteData* record, const _IRobCallback* own) {
  ComPtr<_IRobCallback> caller;
  if (in.pCallback != nullptr) {
    HRESULT hr = E_NOINTERFACE;
    try {
      hr = in.pCallback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(caller.ReleaseAndGetAddressOf()));
    } catch (...) {
      TraceError("robWait::Init QueryInterface of the caller's callback threw");
      hr = E_FAIL;
    }
    if (FAILED(hr)) return hr;
    // Completing ourselves would only keep the state alive for ever.
    if (caller.Get() == own) return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (phase_ != Phase::kIdle) return E_UNEXPECTED;
  record_ = record;
  caller_ = std::move(caller);
  userDef_ = in.userDef;
  phase_ = Phase::kPending;
  return S_OK;
}

// The answer is filled into a record of the state's own, and the caller's callback
// completed with that, without the lock: the callback is the caller's code and may
// take its time. Only then, under the lock, does the record go to the requester, if
// the requester still waits for it; a requester whose time ran out meanwhile, or that
// let go of the wait object, has not waited for the callback.
HRESULT RobWaitState::Complete(const RobCompleteData& answer) {
  ComPtr<_IRobCallback> caller;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ != Phase::kPending) {
      if (phase_ == Phase::kGaveUp)
        Trace("robWait: answer after the wait timed out dropped, status=0x%x\n", answer.status);
      return E_UNEXPECTED;
    }
    phase_ = Phase::kCompleting;  // the answer is taken: later ones are refused
    caller = caller_;
  }
  RobCompleteData own{};
  VariantInit(&own.data);
  Fill(&own, answer);
  const HRESULT hr = caller ? CompleteCaller(caller.Get(), &own) : S_OK;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (phase_ == Phase::kCompleting && record_ != nullptr) {
      HandOver(&own, record_);
    } else {
      VariantClear(&own.data);
    }
    if (phase_ == Phase::kCompleting) phase_ = Phase::kDone;
  }
  cv_.notify_all();
  return hr;
}

// mu_ held. Moves the answer into the requester's record, whose data it replaces.
void RobWaitState::HandOver(RobCompleteData* own, RobCompleteData* record) {
  VariantClear(&record->data);
  *record = *own;
  VariantInit(&own->data);
}

void RobWaitState::Fill(RobCompleteData* target, const RobCompleteData& answer) const {
  target->status = answer.status;
  target->count = answer.count;
  target->userDef = userDef_;
  const HRESULT copied = VariantCopy(&target->data, &answer.data);
  if (FAILED(copied)) {
    // An answer whose data cannot be copied reaches the caller as that failure.
    VariantClear(&target->data);
    target->status = copied;
  }
}

HRESULT RobWaitState::CompleteCaller(_IRobCallback* caller, RobCompleteData* record) {
  try {
    return caller->Complete(record);
  } catch (...) {
    TraceError("robWait: the caller's callback threw in Complete");
    return E_FAIL;
  }
}

HRESULT RobWaitState::Wait(RobCompleteData* record, DWORD ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (phase_ == Phase::kIdle) return E_UNEXPECTED;
  if (phase_ == Phase::kGaveUp) return ROB_E_WAIT_TIMEOUT;
  if (record != record_) return E_INVALIDARG;
  // A completion under way when the time runs out is not waited for: its caller's
  // callback may never return. Its answer then goes nowhere.
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return phase_ == Phase::kDone; });
  if (phase_ == Phase::kDone) return S_OK;
  phase_ = Phase::kGaveUp;
  record_ = nullptr;
  return ROB_E_WAIT_TIMEOUT;
}

void RobWaitState::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  record_ = nullptr;
}

namespace {

// The callback handed to the link: a tear-off of the wait object that keeps only the
// shared state alive.
class RobWaitCallback final : public _IRobCallback {
 public:
  explicit RobWaitCallback(std::shared_ptr<RobWaitState> state) : state_(std::move(state)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID__IRobCallback) return E_NOINTERFACE;
    *ppv = static_cast<_IRobCallback*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Complete(RobCompleteData* pData) override {
    if (pData == nullptr) return E_POINTER;
    return state_->Complete(*pData);
  }
  HRESULT Progress(LONG* pAbort, ULONG /*done*/, ULONG /*total*/) override {
    if (pAbort != nullptr) *pAbort = 0;
    return S_OK;
  }

 private:
  ~RobWaitCallback() = default;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<RobWaitState> state_;
};

}  // namespace

ComPtr<CRobWait> CRobWait::Create() {
  std::shared_ptr<RobWaitState> state(new (std::nothrow) RobWaitState());
  if (!state) return nullptr;
  ComPtr<_IRobCallback> callback = ComPtr<_IRobCallback>::Attach(new (std::nothrow) RobWaitCallback(state));
  if (!callback) return nullptr;
  return ComPtr<CRobWait>::Attach(new (std::nothrow) CRobWait(std::move(state), std::move(callback)));
}

CRobWait::CRobWait(std::shared_ptr<RobWaitState> state, ComPtr<_IRobCallback> callback)
    : state_(std::move(state)), callback_(std::move(callback)) {}

CRobWait::~CRobWait() { state_->Detach(); }

HRESULT CRobWait::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID__IRobCallback) {
    callback_->AddRef();
    *ppv = callback_.Get();
    return S_OK;
  }
  if (riid != IID_IUnknown && riid != IID_IRobWait) return E_NOINTERFACE;
  *ppv = static_cast<IRobWait*>(this);
  AddRef();
  return S_OK;
}

ULONG CRobWait::AddRef() { return ++refs_; }

ULONG CRobWait::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CRobWait::Init(RobInParams* in, RobCompleteData* out) {
  if (in == nullptr || out == nullptr) return E_POINTER;
  return state_->Attach(*in, out, callback_.Get());
}

HRESULT CRobWait::Wait(RobInParams* in, RobCompleteData* out) {
  if (in == nullptr || out == nullptr) return E_POINTER;
  const DWORD ms = in->timeOut != 0 ? in->timeOut : Ms(timing::kRobWaitDefault);
  return state_->Wait(out, ms);
}

ComPtr<IClassFactory> CreateRobWaitClassObject() { return ComponentClassFactory<CRobWait>::Create(); }
