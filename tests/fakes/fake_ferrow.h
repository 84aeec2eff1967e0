// FakeFerrow: a file transfer component for tests (IFerrow, IFerrow2 and, through
// IFerrow2's base, IFerrow; IFerrowLocalFile; IComponentTrace). It records every call with its
// arguments and answers with scripted results; it completes no callback, since the
// session relies on the HRESULT alone. Refuse IID_IFerrow2 to play a component
// without the second interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "components/component_trace.h"
#include "components/ferrow.h"
#include "fakes/com_object.h"
#include "fakes/fake_calls.h"

enum class FerrowOp {
  Abort,
  IsBusy,
  PutFile,
  GetFile,
  DeleteFile,
  RenameFile,
  FileExists,
  GetFileSize,
  ListDirectory,
  CreateDirectory,
  RemoveDirectory,
  Init,
  GetLastErrorText,
  SetTransferTimeout,
  SetHostAndUser,
  RemoveDirectoryRecursive,
  NoOperation,
  GetFileEx,
  SetOption,
  SetTraceLevel,
  GetTraceLevel,
  DumpMessages,
  PutFileFromDescriptor,
  GetFileToDescriptor,
  kCount
};

// One call, its arguments in the order of the signature: the RobInParams (copied;
// riid and pCallback not to be followed), the text arguments, then the numbers.
struct FerrowCall {
  FerrowOp op;
  bool hasParams = false;
  RobInParams params{};
  std::vector<std::u16string> texts = {};
  std::vector<LONG> numbers = {};
  std::optional<IID> riid = std::nullopt;  // DumpMessages, when riid was not null
  void* obj = nullptr;      // DumpMessages
};

class FakeFerrow : public ComObject<IFerrow2, IFerrowLocalFile, IComponentTrace> {
 public:
  FakeFerrow() = default;

  // IFerrow
  HRESULT Abort() override;
  HRESULT IsBusy(LONG* busy) override;
  HRESULT PutFile(RobInParams* in, BSTR src, BSTR dst) override;
  HRESULT GetFile(RobInParams* in, BSTR src, BSTR dst) override;
  HRESULT DeleteFile(RobInParams* in, BSTR file) override;
  HRESULT RenameFile(RobInParams* in, BSTR from, BSTR to) override;
  HRESULT FileExists(RobInParams* in, BSTR file) override;
  HRESULT GetFileSize(RobInParams* in, BSTR file) override;
  HRESULT ListDirectory(RobInParams* in, BSTR dir) override;
  HRESULT CreateDirectory(RobInParams* in, BSTR dir) override;
  HRESULT RemoveDirectory(RobInParams* in, BSTR dir) override;
  HRESULT Init(LONG mode) override;
  HRESULT GetLastErrorText(BSTR* text) override;
  HRESULT SetTransferTimeout(ULONG ms) override;
  HRESULT SetHostAndUser(LONG reserved, BSTR host, BSTR user, BSTR password) override;
  HRESULT RemoveDirectoryRecursive(RobInParams* in, BSTR dir) override;
  HRESULT NoOperation(RobInParams* in) override;
  // IFerrow2
  HRESULT GetFileEx(RobInParams* in, BSTR src, BSTR dst) override;
  HRESULT SetOption(LONG option, LONG value) override;
  // IFerrowLocalFile: the descriptor is recorded as a number, then the extended flag.
  HRESULT PutFileFromDescriptor(RobInParams* in, LONG fd, BSTR name, BSTR dst) override;
  HRESULT GetFileToDescriptor(RobInParams* in, BSTR src, LONG fd, BSTR name, LONG extended) override;
  // IComponentTrace
  HRESULT SetTraceLevel(ULONG level, ULONG time) override;
  HRESULT GetTraceLevel(ULONG* level) override;
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) override;

  // --- Test side ------------------------------------------------------------------
  FakeCalls<FerrowOp>& Calls() { return calls_; }
  // Every call so far, in order.
  std::vector<FerrowCall> History() const;
  // The calls of one operation, in order.
  std::vector<FerrowCall> CallsOf(FerrowOp op) const;

 protected:
  ~FakeFerrow() override;
  void* FindInherited(REFIID riid) override;

 private:
  HRESULT Record(FerrowCall call, RobInParams* in = nullptr);

  FakeCalls<FerrowOp> calls_;
  std::vector<FerrowCall> history_;  // guarded by calls_'s lock
};
