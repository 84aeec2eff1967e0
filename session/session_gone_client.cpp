// A client that has gone (its connection closed, or a sweep found it closed): the
// worker settles everything it still held, in its name, at once. Its IPC slots are
// disconnected and its subscriptions ended while the link is still there for their
// requests; then its connect counts are given back, and the link closes if they were
// the last of all, as at the last client's Disconnect.
//
// Threads: the worker, for CAS_UNKNOWN_COMMAND from the client process monitor.
#include "common/trace.h"
#include "session/RobAsyncServer.h"

HRESULT CAsyncServer::SettleGoneClient(OwnerId owner, DWORD processId) {
  Trace("CAsyncServer: client connection=%llu (process %d) has gone, settling what it held\n",
        static_cast<unsigned long long>(owner), static_cast<int>(processId));
  DiscByProxy(owner, processId);
  EndSubscriptionsOf(owner);
  GiveBackConnectsOf(owner);
  return S_OK;
}

// Nobody is completed: the client is gone.
void CAsyncServer::EndSubscriptionsOf(OwnerId owner) {
  const bool inSession = State() == sSession;
  for (const CookieTable::Taken& taken : cookies_.TakeAllOf(owner)) {
    if (taken.kind == CookieTable::kConnectionState) {
      ctrlSubscribers_.Remove(taken.cookie);
    } else if (taken.kind == CookieTable::kEventSubscription && dataHandler_) {
      GUID iid = IID_IUnknown;
      RobInParams in{};
      in.riid = &iid;
      dataHandler_->Unsubscribe(&in, taken.cookie, inSession);
    }
  }
}

void CAsyncServer::GiveBackConnectsOf(OwnerId owner) {
  const LONG held = connects_.ReleaseAll(owner);
  if (held > 0 && (connectCount_ -= held) == 0) CloseLinkForLastClient();
}
