// The client's side of a file transfer between its own files and the controller
// (IRobBrennicServer::DownloadFile and UploadFile from another process). The server
// never opens a path a client in another process names: the client opens its file
// itself, with its own rights, and the file travels with the call as a descriptor
// (docs/transport-protocol.md, "Local files").
//
// Download (PC to controller): the source, opened for reading.
// Upload (controller to PC): a temporary file the client creates beside the target
// ("<target>.<12 hex digits>.part", never a name that exists, never through a link);
// the server writes the copy into it. The callback that travels with the call in
// place of the caller's settles it when the server completes the transfer, before
// the caller's callback hears of it: renamed over the target on success, removed
// otherwise, and removed too when no completion ever comes (the call was refused,
// the server went). An existing target is replaced whole or not at all.
#pragma once

#include "idl/rob_client_callbacks.h"
#include "platform/bstr.h"
#include "platform/unique_fd.h"
#include "platform/unknown.h"

namespace rpc {

// Opens the file a download sends, for reading. E_INVALIDARG for an empty path or
// anything but a regular file (a FIFO or a device is never read); an errno's HRESULT
// when it cannot be opened (0x80070002 not found, E_ACCESSDENIED).
HRESULT OpenDownloadSource(BSTR path, UniqueFd* file);

class SettlingCallback;

// The temporary file of one upload and the parameters that carry its settling
// callback. Not copyable; one per call.
class UploadTarget {
 public:
  UploadTarget();
  ~UploadTarget();
  UploadTarget(const UploadTarget&) = delete;
  UploadTarget& operator=(const UploadTarget&) = delete;

  // Creates the temporary file beside target and the callback that settles it, which
  // passes everything on to in->pCallback (when there is one). E_INVALIDARG for an
  // empty target; an errno's HRESULT when the file cannot be created (E_ACCESSDENIED
  // for a directory the caller may not write).
  HRESULT Begin(BSTR target, const RobInParams* in);
  int File() const { return file_.Get(); }
  // The caller's parameters with the settling callback in place of theirs.
  RobInParams* Params() { return &params_; }
  // The call failed, so no completion will come: the temporary file goes now.
  void Abandon();

 private:
  UniqueFd file_;
  ComPtr<SettlingCallback> settle_;
  RobInParams params_{};
};

}  // namespace rpc
