// What the session asks of its data handler (the event database owner): around
// connection changes, for the commands it may answer from its database, and for the
// controller events the link delivers. The data handler implements it; tests use a
// recording fake.
#pragma once

#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/filetime.h"
#include "platform/hresult.h"

class ISessionDataHandler {
 public:
  virtual ~ISessionDataHandler() = default;
  // Marks every subscribed object invalid (the link is gone).
  virtual HRESULT InvalidateAllSubscriptions() = 0;
  // true: disable event callbacks (events are recorded); false: enable and replay.
  virtual HRESULT PushCommandOntoEventMsgQ(bool disable) = 0;
  // Makes every subscription again on the controller after a reconnect.
  virtual HRESULT ReEstablishAllMadeSubscriptions() = 0;

  // The session's SendCmd asks this first (worker thread). With the event-database
  // cache switched on, a "GET" of a value the database holds is answered from it: the
  // handler completes the client itself and returns S_OK. S_FALSE: not answered, the
  // session sends the command to the controller. A handler without a cache keeps
  // this default.
  virtual HRESULT AnswerCmdFromCache(RobInParams* /*in*/, BSTR /*cmd*/, BSTR /*url*/, BSTR /*property*/,
                                     BSTR /*propertyArg*/) {
    return S_FALSE;
  }
  // One controller event for the dispatch thread; the handler copies `length` code
  // units of `data`. Runs on the link's thread and takes no handler lock. false when
  // the event could not be queued (the handler has traced why). A handler that takes
  // no controller events keeps this default.
  virtual bool PushEventOntoEventMsgQ(ULONG /*eventId*/, const OLECHAR* /*data*/, ULONG /*length*/,
                                      LONG /*status*/, FILETIME* /*time*/) {
    return false;
  }
};
