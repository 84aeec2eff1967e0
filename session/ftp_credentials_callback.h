// CGetFtpUserNameAndPwdCb: receives the controller's answer to the session's FTP
// credentials request (requests/credentials_request.h). The session makes one per
// link-up, hands it to the link as the request's callback and waits for it on the
// worker; the link completes it on a thread of its own, possibly after the worker
// has given up waiting. The answer is kept under the object's own lock, so a late or
// repeated Complete never races with the worker reading it.
#pragma once

#include <optional>
#include <string>

#include "eventdb/rob_callback.h"
#include "platform/critical_section.h"
#include "platform/handle.h"
#include "requests/credentials_request.h"

class CGetFtpUserNameAndPwdCb final : public CRobCallback {
 public:
  // The user and password that an unusable reply falls back to (the configured
  // defaults).
  CGetFtpUserNameAndPwdCb(std::u16string defaultUser, std::u16string defaultPassword);

  // The controller's answer. A failed status, or data that is not a string: no
  // credentials. Otherwise the text is read (ScanCredentialsReply): ten fields are
  // kept; eight are kept with the fallback second limit; anything else, or a field
  // over its bound, gives the default user and password and the fallback limits
  // (the option word keeps what was read) and the "invalid response" trace. Then the
  // waiter is woken. E_POINTER for a null record (the waiter is still woken).
  HRESULT Complete(RobCompleteData* pData) override;
  // Stores 0 in *pAbort (go on); the request is still under way, so the waiter is
  // left waiting. S_OK.
  HRESULT Progress(LONG* pAbort, ULONG done, ULONG total) override;

  // Waits at most `ms` for Complete. The values when an answer came in time and
  // gave credentials; nullopt otherwise (and always when the event could not be made).
  std::optional<FtpCredentialsReply> WaitForReply(DWORD ms) const;

 private:
  ~CGetFtpUserNameAndPwdCb() override;

  // What a readable reply text comes to.
  FtpCredentialsReply ReadReply(std::u16string_view text) const;

  const std::u16string defaultUser_;
  const std::u16string defaultPassword_;
  HANDLE event_;  // auto-reset; null when it could not be made
  mutable CriticalSection lock_;
  bool valid_ = false;
  FtpCredentialsReply reply_;
};
