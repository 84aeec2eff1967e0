/*
 * Stands in for the file transfer component in tests. Each interface method packs its operation,
 * any copied RobInParams, its text arguments as UTF-16 strings and its numbers into one
 * FerrowCall, then hands it to Record. Record lets calls_ decide the HRESULT and appends the call
 * to history_ inside calls_'s lock. History and CallsOf copy under that same lock, so they see
 * calls in the order they entered. Methods with out parameters write them only after Record
 * succeeded, and GetTraceLevel answers from the recorded SetTraceLevel calls.
 */
#include "fakes/fake_ferrow.h"

#include <utility>

#include "fakes/fake_text.h"

FakeFerrow::~FakeFerrow() = default;

void* FakeFerrow::FindInherited(REFIID riid) {
  // Casting through IFerrow2 reaches the IFerrow base held inside the IFerrow2 part of the object,
  // the only place this class inherits IFerrow; any other IID gets nullptr here.
  return riid == IID_IFerrow ? static_cast<IFerrow*>(static_cast<IFerrow2*>(this)) : nullptr;
}

HRESULT FakeFerrow::Record(FerrowCall call, RobInParams* in) {
  if (in != nullptr) {
    call.hasParams = true;
    // The struct is copied by value, so the caller may free or reuse its RobInParams after the
    // call; pointers inside the copy are kept but never followed.
    call.params = *in;
  }
  // The call is moved into history_ inside the lambda Enter runs, which keeps history_ under
  // calls_'s lock as its declaration requires.
  return calls_.Enter(call.op, [&] { history_.push_back(std::move(call)); });
}

// --- IFerrow ----------------------------------------------------------------------

HRESULT FakeFerrow::Abort() { return Record({FerrowOp::Abort}); }

HRESULT FakeFerrow::IsBusy(LONG* busy) {
  const HRESULT hr = Record({FerrowOp::IsBusy});
  // The scripted result is checked before the null pointer, so a test that scripts IsBusy to fail
  // gets its own code even when busy is null.
  if (FAILED(hr)) return hr;
  if (busy == nullptr) return E_POINTER;
  *busy = 0;
  return hr;
}

HRESULT FakeFerrow::PutFile(RobInParams* in, BSTR src, BSTR dst) {
  return Record({FerrowOp::PutFile, false, {}, {BstrText(src), BstrText(dst)}}, in);
}

HRESULT FakeFerrow::GetFile(RobInParams* in, BSTR src, BSTR dst) {
  return Record({FerrowOp::GetFile, false, {}, {BstrText(src), BstrText(dst)}}, in);
}

HRESULT FakeFerrow::DeleteFile(RobInParams* in, BSTR file) {
  return Record({FerrowOp::DeleteFile, false, {}, {BstrText(file)}}, in);
}

HRESULT FakeFerrow::RenameFile(RobInParams* in, BSTR from, BSTR to) {
  return Record({FerrowOp::RenameFile, false, {}, {BstrText(from), BstrText(to)}}, in);
}

HRESULT FakeFerrow::FileExists(RobInParams* in, BSTR file) {
  return Record({FerrowOp::FileExists, false, {}, {BstrText(file)}}, in);
}

HRESULT FakeFerrow::GetFileSize(RobInParams* in, BSTR file) {
  return Record({FerrowOp::GetFileSize, false, {}, {BstrText(file)}}, in);
}

HRESULT FakeFerrow::ListDirectory(RobInParams* in, BSTR dir) {
  return Record({FerrowOp::ListDirectory, false, {}, {BstrText(dir)}}, in);
}

HRESULT FakeFerrow::CreateDirectory(RobInParams* in, BSTR dir) {
  return Record({FerrowOp::CreateDirectory, false, {}, {BstrText(dir)}}, in);
}

HRESULT FakeFerrow::RemoveDirectory(RobInParams* in, BSTR dir) {
  return Record({FerrowOp::RemoveDirectory, false, {}, {BstrText(dir)}}, in);
}

HRESULT FakeFerrow::Init(LONG mode) { return Record({FerrowOp::Init, false, {}, {}, {mode}}); }

HRESULT FakeFerrow::GetLastErrorText(BSTR* text) {
  const HRESULT hr = Record({FerrowOp::GetLastErrorText});
  if (FAILED(hr)) return hr;
  if (text == nullptr) return E_POINTER;
  *text = nullptr;  // nothing failed: the empty text
  return hr;
}

HRESULT FakeFerrow::SetTransferTimeout(ULONG ms) {
  // The timeout is stored as a LONG so every call shares one numbers vector; a value above
  // 0x7FFFFFFF comes out negative in numbers[0].
  return Record({FerrowOp::SetTransferTimeout, false, {}, {}, {static_cast<LONG>(ms)}});
}

HRESULT FakeFerrow::SetHostAndUser(LONG reserved, BSTR host, BSTR user, BSTR password) {
  // numbers holds reserved alone, and texts keeps the order host, user, password, so the password
  // is texts[2].
  return Record({FerrowOp::SetHostAndUser, false, {}, {BstrText(host), BstrText(user), BstrText(password)}, {reserved}});
}

HRESULT FakeFerrow::RemoveDirectoryRecursive(RobInParams* in, BSTR dir) {
  return Record({FerrowOp::RemoveDirectoryRecursive, false, {}, {BstrText(dir)}}, in);
}

HRESULT FakeFerrow::NoOperation(RobInParams* in) { return Record({FerrowOp::NoOperation}, in); }

// --- IFerrow2 ---------------------------------------------------------------------

HRESULT FakeFerrow::GetFileEx(RobInParams* in, BSTR src, BSTR dst) {
  return Record({FerrowOp::GetFileEx, false, {}, {BstrText(src), BstrText(dst)}}, in);
}

HRESULT FakeFerrow::SetOption(LONG option, LONG value) {
  return Record({FerrowOp::SetOption, false, {}, {}, {option, value}});
}

// --- IFerrowLocalFile -------------------------------------------------------------

HRESULT FakeFerrow::PutFileFromDescriptor(RobInParams* in, LONG fd, BSTR name, BSTR dst) {
  return Record({FerrowOp::PutFileFromDescriptor, false, {}, {BstrText(name), BstrText(dst)}, {fd}}, in);
}

HRESULT FakeFerrow::GetFileToDescriptor(RobInParams* in, BSTR src, LONG fd, BSTR name, LONG extended) {
  // Recorded numbers are {fd, extended} and texts are {src, name}, the signature's order with
  // dst-less descriptor arguments.
  return Record({FerrowOp::GetFileToDescriptor, false, {}, {BstrText(src), BstrText(name)}, {fd, extended}}, in);
}

// --- IComponentTrace --------------------------------------------------------------

HRESULT FakeFerrow::SetTraceLevel(ULONG level, ULONG time) {
  // time is numbers[1]; GetTraceLevel reads only numbers[0].
  return Record({FerrowOp::SetTraceLevel, false, {}, {}, {static_cast<LONG>(level), static_cast<LONG>(time)}});
}

HRESULT FakeFerrow::GetTraceLevel(ULONG* level) {
  const HRESULT hr = Record({FerrowOp::GetTraceLevel});
  if (FAILED(hr)) return hr;
  if (level == nullptr) return E_POINTER;
  // CallsOf takes calls_'s lock itself and runs after Record has returned, outside the section
  // Enter locks. The answer is the level of the latest recorded SetTraceLevel, or 0 before any:
  // SetTraceLevel(3, 0) followed by GetTraceLevel gives 3.
  const std::vector<FerrowCall> sets = CallsOf(FerrowOp::SetTraceLevel);
  *level = sets.empty() ? 0 : static_cast<ULONG>(sets.back().numbers[0]);
  return hr;
}

HRESULT FakeFerrow::DumpMessages(ULONG dump, GUID* riid, void* obj) {
  FerrowCall call{FerrowOp::DumpMessages, false, {}, {}, {static_cast<LONG>(dump)}};
  // riid stays std::nullopt for a null pointer, so a test can tell it apart from a GUID_NULL that
  // was passed.
  if (riid != nullptr) call.riid = *riid;
  // obj is kept only as an address; the fake never calls through it.
  call.obj = obj;
  return Record(std::move(call));
}

// --- Test side --------------------------------------------------------------------

std::vector<FerrowCall> FakeFerrow::History() const {
  // Returns a copy taken under the lock, so a test can read it while other threads still call the
  // fake.
  return calls_.Locked([&] { return history_; });
}

std::vector<FerrowCall> FakeFerrow::CallsOf(FerrowOp op) const {
  return calls_.Locked([&] {
    std::vector<FerrowCall> out;
    for (const FerrowCall& call : history_) {
      // history_'s order is kept, so the last element is the most recent call of op.
      if (call.op == op) out.push_back(call);
    }
    return out;
  });
}
