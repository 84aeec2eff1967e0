// The file transfer component, Ferrow: moves files between this PC and a controller
// over FTP with the controller's credentials. Each session creates one (CLSID_Ferrow).
//
// Operations that take RobInParams* start a transfer and return at once; Ferrow
// completes in->pCallback when the transfer ends (the answer text is operation
// specific, "True" when there is nothing else to say). The result of the call itself
// only says whether the operation was accepted.
//
// Interfaces: IFerrow; IFerrow2 (controllers of version 5.6 and later), which derives
// from IFerrow and so continues its slot numbering at 20; IFerrowLocalFile (the copies
// with a PC file a client opened itself); IComponentTrace.
#pragma once

#include "components/component_trace.h"
#include "idl/rob_guids.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

extern const CLSID CLSID_Ferrow;
extern const IID IID_IFerrow;
extern const IID IID_IFerrow2;
extern const IID IID_IFerrowLocalFile;

struct IFerrow : IUnknown {
  // Slot 3. Cancels the transfer under way, which then completes with a failure.
  virtual HRESULT Abort() = 0;
  // Slot 4. Non-zero in *busy while a transfer is under way.
  virtual HRESULT IsBusy(LONG* busy) = 0;
  // Slot 5. PC file src to controller file dst.
  virtual HRESULT PutFile(RobInParams* in, BSTR src, BSTR dst) = 0;
  // Slot 6. Controller file src to PC file dst.
  virtual HRESULT GetFile(RobInParams* in, BSTR src, BSTR dst) = 0;
  // Slot 7.
  virtual HRESULT DeleteFile(RobInParams* in, BSTR file) = 0;
  // Slot 8. Controller file from renamed to to.
  virtual HRESULT RenameFile(RobInParams* in, BSTR from, BSTR to) = 0;
  // Slot 9. Completes with "True" or "False".
  virtual HRESULT FileExists(RobInParams* in, BSTR file) = 0;
  // Slot 10. Completes with the size in bytes as decimal text.
  virtual HRESULT GetFileSize(RobInParams* in, BSTR file) = 0;
  // Slot 11. Completes with the entry names, each followed by ';'.
  virtual HRESULT ListDirectory(RobInParams* in, BSTR dir) = 0;
  // Slot 12.
  virtual HRESULT CreateDirectory(RobInParams* in, BSTR dir) = 0;
  // Slot 13. The directory must be empty.
  virtual HRESULT RemoveDirectory(RobInParams* in, BSTR dir) = 0;
  // Slot 14. Once, right after creation: the connection mode (2: local).
  virtual HRESULT Init(LONG mode) = 0;
  // Slot 15. Text of the last failed transfer; empty when none failed.
  virtual HRESULT GetLastErrorText(BSTR* text) = 0;
  // Slot 16. Time-out of one transfer in ms (0: the component's default).
  virtual HRESULT SetTransferTimeout(ULONG ms) = 0;
  // Slot 17. The controller's address and FTP credentials; reserved is 0.
  virtual HRESULT SetHostAndUser(LONG reserved, BSTR host, BSTR user, BSTR password) = 0;
  // Slot 18. Removes the directory with everything under it.
  virtual HRESULT RemoveDirectoryRecursive(RobInParams* in, BSTR dir) = 0;
  // Slot 19. Completes at once with S_OK; a round trip through the component.
  virtual HRESULT NoOperation(RobInParams* in) = 0;

 protected:
  ~IFerrow() = default;
};

// Settings of IFerrow2::SetOption.
constexpr LONG kFerrowOptionExtendedTransfer = 0;  // value 1: the controller takes the extended transfer

struct IFerrow2 : IFerrow {
  // IFerrow::GetFile (slot 6) is hidden here: a caller holding IFerrow2 means the
  // second interface's GetFile, which is GetFileEx, and must not reach slot 6 by
  // the inherited name.
  template <class... Args>
  HRESULT GetFile(Args&&...) = delete;

  // Slot 20. As GetFile, with the extended transfer of newer controllers (the file's
  // time stamp and size checked after the copy).
  virtual HRESULT GetFileEx(RobInParams* in, BSTR src, BSTR dst) = 0;
  // Slot 21. One setting: option kFerrowOptionExtendedTransfer, value 0 or 1.
  virtual HRESULT SetOption(LONG option, LONG value) = 0;

 protected:
  ~IFerrow2() = default;
};

// The copies of IFerrow with the PC file given as an open descriptor rather than a
// path: the file of a client in another process, which opened it with its own
// rights. The component works on a duplicate of fd (the caller keeps and closes its
// own) and opens, renames or removes no PC path for these; name only names the file
// in texts. A descriptor that cannot be duplicated is refused with E_INVALIDARG. Not
// for other processes: fd is a descriptor of the caller's own process.
struct IFerrowLocalFile : IUnknown {
  // Slot 3. As PutFile, reading the PC file of fd (open for reading) from its start.
  virtual HRESULT PutFileFromDescriptor(RobInParams* in, LONG fd, BSTR name, BSTR dst) = 0;
  // Slot 4. As GetFile (extended 0) or IFerrow2::GetFileEx (extended 1), the copy
  // replacing whatever the file of fd (open for writing) held. A failed copy leaves
  // that file cut short or empty: making the whole copy appear at once is the
  // business of the file's owner.
  virtual HRESULT GetFileToDescriptor(RobInParams* in, BSTR src, LONG fd, BSTR name, LONG extended) = 0;

 protected:
  ~IFerrowLocalFile() = default;
};

template <>
inline const IID& IidOf<IFerrow>() {
  return IID_IFerrow;
}
template <>
inline const IID& IidOf<IFerrow2>() {
  return IID_IFerrow2;
}
template <>
inline const IID& IidOf<IFerrowLocalFile>() {
  return IID_IFerrowLocalFile;
}
