// The event message queue of a data handler and the thread that works it off.
//
// The controller link's threads and the session worker only push CEventMsg entries
// (events, and the commands that switch event callbacks off and on around a
// reconnect); CEventMsgDispatchThread, one per data handler, takes them one at a time
// in the order they were pushed. It applies each event to the event database and
// calls the subscribers (CBrennicDataHndl::EventUpdate), and unsubscribes clients
// whose callbacks show that they are gone. While callbacks are switched off it records
// events in its own queue and replays them, in arrival order, when they are switched
// on again; then the subscribers of every object that the controller does not hold
// get an "ERROR" callback.
//
// The thread is the only one that calls EventUpdate, empties the failed-client list
// and switches callbacks; it holds no lock between entries (each delivery takes the
// data handler's lock inside the handler's calls).
#pragma once

#include <memory>

#include "common/bounded_queue.h"
#include "common/thread_base.h"
#include "platform/bstr.h"
#include "platform/filetime.h"

class CBrennicDataHndl;

// One entry of the event message queue: made by the pusher, freed by the dispatch
// thread once it is handled.
struct CEventMsg {
  enum Type : DWORD {
    kEvent = 0,
    kDisableCallbacks = 1,
    kEnableCallbacks = 2,
  };

  // A new entry with its own copy of `length` units of `data` (an empty string for 0);
  // null when memory runs out.
  static std::unique_ptr<CEventMsg> Create(DWORD type, ULONG eventId, const OLECHAR* data, ULONG length,
                                           const FILETIME& time, LONG status);

  DWORD type = kEvent;
  CComBSTR data;
  ULONG eventId = 0;  // 0 for commands
  ULONG length = 0;   // code units of data
  FILETIME time{};
  LONG status = 0;
  ULONG linkGeneration = 0;  // of the data handler when the event was pushed
};

using EventMsgQueue = BoundedQueue<CEventMsg>;

class CEventMsgDispatchThread : public CThread {
 public:
  // Entries recorded while callbacks are off; later ones are lost (traced).
  static constexpr size_t kRecorderLimit = 20000;

  // Starts the thread at once ("CEventMsgDispatchThread"). The handler owns the
  // thread object and the queue, and stops and waits for the thread before either
  // goes.
  CEventMsgDispatchThread(CBrennicDataHndl* handler, EventMsgQueue* queue);

  void Run(bool stopWhenIdle) override;

 private:
  // How long one take from the queue may wait.
  static DWORD PassWait(bool stopWhenIdle);
  void TraceHeartbeat() const;
  void HandleEntry(std::unique_ptr<CEventMsg> msg, EventMsgQueue& recorder);
  void Record(std::unique_ptr<CEventMsg> msg, EventMsgQueue& recorder) const;
  void EnableCallbacks(EventMsgQueue& recorder);
  void Deliver(const CEventMsg& msg);
  void UnsubscribeFailedClients(bool unsubscribe);

  EventMsgQueue* const queue_;
  CBrennicDataHndl* const handler_;
};
