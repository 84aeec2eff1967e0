/*
 * Checks the PC file that a caller in another process passed with its call, before anything is
 * queued for it. TakeClientFile takes the descriptor from the current call context and requires it
 * to be a regular file whose open mode suits the use. It moves the descriptor to the caller only
 * after every check has passed. Refuse returns the given result and traces a refusal only the
 * first time that owner meets it for that operation. A thread with no call context is treated as
 * serving an in-process caller.
 */
#include "server/client_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "common/refusal_traces.h"
#include "common/trace.h"
#include "platform/call_context.h"

namespace {

// Traced once per operation for a connection, however often it is refused.
HRESULT Refuse(HRESULT hr, const char* operation, const char* reason) {
  if (FirstRefusalOf(CurrentCallOwner(), operation)) TraceError("CRobBrennicServer::%s refused: %s", operation, reason);
  return hr;
}

bool OpenFor(ClientFileUse use, int flags) {
  if ((flags & O_PATH) != 0) return false;  // names a file, reads and writes none
  const int mode = flags & O_ACCMODE;
  // O_RDWR suits both uses. Otherwise the access mode must match the use exactly: O_WRONLY for
  // kRead is refused, and so is O_RDONLY for kWrite.
  return mode == O_RDWR || mode == (use == ClientFileUse::kRead ? O_RDONLY : O_WRONLY);
}

}  // namespace

HRESULT TakeClientFile(ClientFileUse use, const char* operation, UniqueFd* file) {
  CallContext* call = CoGetCallContext();
  // No call context means a caller in this process, so *file is left untouched and the path is
  // used.
  if (call == nullptr) return S_FALSE;
  // From here the descriptor is held in passed, and *file is written only once every check below
  // has succeeded.
  UniqueFd passed(call->TakeDescriptor());
  if (!passed)
    return Refuse(E_ACCESSDENIED, operation, "a client in another process must pass its PC file as a descriptor");
  struct stat info {};
  if (::fstat(passed.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    return Refuse(E_INVALIDARG, operation, "the descriptor passed is not a regular file");
  // A negative result means fcntl itself failed, and that is refused like a descriptor with the
  // wrong mode.
  const int flags = ::fcntl(passed.Get(), F_GETFL);
  if (flags < 0 || !OpenFor(use, flags))
    return Refuse(E_ACCESSDENIED, operation,
                  use == ClientFileUse::kRead ? "the descriptor passed is not open for reading"
                                              : "the descriptor passed is not open for writing");
  *file = std::move(passed);
  return S_OK;
}
