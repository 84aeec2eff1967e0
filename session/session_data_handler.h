// What the session asks of its data handler (the event database owner) around
// connection changes. The data handler implements it; tests use a recording fake.
#pragma once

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
};
