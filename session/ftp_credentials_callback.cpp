/*
 * Carries the controller's credentials answer from the link's thread to the worker. Complete
 * stores the reading, and whether it is usable, under lock_ and then signals the auto-reset
 * event_. WaitForReply waits on that event and then reads under the same lock.
 */
#include "session/ftp_credentials_callback.h"

#include <utility>

#include "common/trace.h"
#include "platform/event.h"
#include "platform/hresult.h"
#include "platform/variant.h"

CGetFtpUserNameAndPwdCb::CGetFtpUserNameAndPwdCb(std::u16string defaultUser, std::u16string defaultPassword)
    : defaultUser_(std::move(defaultUser)), defaultPassword_(std::move(defaultPassword)),
      event_(CreateEvent(false, false)) {
  if (!event_) Trace("AsynchServer::CGetFtpUserNameAndPwdCb couldn't create event object");
}

CGetFtpUserNameAndPwdCb::~CGetFtpUserNameAndPwdCb() {
  if (event_) CloseHandle(event_);
}

HRESULT CGetFtpUserNameAndPwdCb::Complete(RobCompleteData* pData) {
  const bool readable = pData && SUCCEEDED(pData->status) && pData->data.vt == VT_BSTR;
  {
    CriticalSectionLock hold(lock_);
    valid_ = readable;
    // An unreadable answer leaves reply_ as it was but clears valid_, so a waiter never gets the
    // values of an earlier Complete.
    if (readable) {
      const BSTR text = pData->data.bstrVal;
      reply_ = ReadReply({text ? text : u"", SysStringLen(text)});
    }
  }
  // The event is signalled after the lock is released, so a woken waiter does not block on it.
  if (event_) SetEvent(event_);
  return pData ? S_OK : E_POINTER;
}

FtpCredentialsReply CGetFtpUserNameAndPwdCb::ReadReply(std::u16string_view text) const {
  CredentialsReplyScan scan = ScanCredentialsReply(text);
  if (!scan.overlong && scan.count == kCredentialsReplyFields) return std::move(scan.values);
  if (!scan.overlong && scan.count == kCredentialsReplyFieldsWithoutSecondLimit) {
    scan.values.secondLimit = kFallbackSecondLimit;
    return std::move(scan.values);
  }
  Trace("RobBrennicServer::CGetFtpUserNameAndPwdCb invalid response ret=%d", scan.count);
  FtpCredentialsReply fallback;
  fallback.user = defaultUser_;
  fallback.password = defaultPassword_;
  fallback.maxMessageSize = kFallbackMaxMessageSize;
  fallback.optionWord = scan.values.optionWord;
  fallback.secondLimit = kFallbackSecondLimit;
  return fallback;
}

HRESULT CGetFtpUserNameAndPwdCb::Progress(LONG* pAbort, ULONG, ULONG) {
  if (pAbort) *pAbort = 0;
  return S_OK;
}

std::optional<FtpCredentialsReply> CGetFtpUserNameAndPwdCb::WaitForReply(DWORD ms) const {
  // The wait happens outside the lock, so Complete can take the lock meanwhile; the auto-reset
  // event lets one wait through per signal.
  if (!event_ || WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) return std::nullopt;
  CriticalSectionLock hold(lock_);
  if (!valid_) return std::nullopt;
  return reply_;
}
