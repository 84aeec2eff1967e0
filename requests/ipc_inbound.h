// CIPCInbound: the process's one inbound IPC dispatcher. It owns the proxy-slot tables
// that every session shares (slot -> the client's _IRobIPCSink, slot -> the client that
// connected it: its owner, and its process id for display) and the queue of the IPC messages that controllers send to those slots;
// its thread "CIPCMsgDispatchThread" hands each message to its slot's sink, in arrival
// order, one at a time, whichever session the message came through.
//
// Threads: PushInbound runs on the controller links' threads and only queues a copy;
// session workers change the tables; the dispatch thread reads the slot map. Each
// table has its own lock, held for one lookup or change and never while a sink is
// called, so a sink may call back into the server. The dispatch thread takes its own
// reference on a sink for the call, so a worker may remove the slot meanwhile.
//
// Life: the process host makes it, publishes it and starts its thread before clients
// arrive; a session takes a reference to the published object when it is made and
// keeps it while it lives. At the end of its run the host stops the thread and drops
// its own reference: sessions that clients still hold keep reaching the slot tables,
// and the last of them destroys the object. The destructor joins the thread before
// the tables and the queue go.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "common/bounded_queue.h"
#include "common/thread_base.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_types.h"
#include "platform/call_context.h"
#include "platform/critical_section.h"
#include "platform/unknown.h"
#include "requests/inbound_ipc_sink.h"

// One message for a proxy slot, owned by the queue until it is delivered.
struct InboundIpcRecord {
  RobIPCHeaderInternal header;  // bodySize == body.size(); uasUid and service 0
  ULONG slot;
  std::vector<BYTE> body;
};

class CIPCInbound final : public CThread, public IInboundIpcSink {
 public:
  // Records waiting beyond this are refused (the queue admits one more, see BoundedQueue).
  static constexpr size_t kQueueCapacity = 2000;
  // With worker tracing on, every this many turns of the loop write the "Run" line.
  static constexpr unsigned kHeartbeatTurns = 20;

  CIPCInbound();
  // Joins the dispatch thread (without a time limit) before anything goes; the sinks
  // still registered are released.
  ~CIPCInbound() override;

  // Starts the thread "CIPCMsgDispatchThread": 0, or -1 when no thread was made.
  int StartDispatch();
  // Asks the thread to stop, refuses further messages and waits up to waitMs for the
  // thread to end: true when it has ended or never started.
  bool StopDispatch(DWORD waitMs);

  // IInboundIpcSink (the links' threads): queues a copy. S_OK; E_FAIL when the queue
  // is full or closed; E_OUTOFMEMORY.
  HRESULT PushInbound(const RobIPCHeaderInternal& header, ULONG slot, const BYTE* data, ULONG size) override;

  // --- Slot map (session workers) -------------------------------------------------
  // Registers sink (not null) for slot, taking a reference. false when the slot is
  // registered already or the map cannot grow.
  bool AddSlot(ULONG slot, _IRobIPCSink* sink);
  // Takes slot out of the map: its sink, with the map's reference, or null when the
  // slot was not registered.
  ComPtr<_IRobIPCSink> RemoveSlot(ULONG slot);
  bool HasSlot(ULONG slot) const;

  // --- proxyProcMap: slot -> the connecting client: its owner (the connection) and
  // its process id (session workers) ------------------------------------------------
  // false when the slot has a client already or the map cannot grow.
  bool AddSlotProcess(ULONG slot, OwnerId owner, ULONG processId);
  // false when the slot had no client.
  bool RemoveSlotProcess(ULONG slot);
  // The slots of owner, in ascending order.
  std::vector<ULONG> SlotsOfOwner(OwnerId owner) const;
  // Whether the slot has a client, and its owner into *owner.
  bool SlotOwner(ULONG slot, OwnerId* owner) const;

  // The dispatch loop (CThread's thread routine calls Run(false)). stopWhenIdle ends it
  // at the first wait that finds nothing.
  void Run(bool stopWhenIdle) override;

 private:
  ComPtr<_IRobIPCSink> FindSlot(ULONG slot) const;
  void Deliver(InboundIpcRecord& record);

  mutable CriticalSection slotsLock_;  // guards slots_; a leaf lock
  std::map<ULONG, ComPtr<_IRobIPCSink>> slots_;
  struct SlotClient {
    OwnerId owner;
    ULONG processId;
  };
  mutable CriticalSection processesLock_;  // guards processes_; a leaf lock
  std::map<ULONG, SlotClient> processes_;
  BoundedQueue<InboundIpcRecord> queue_{kQueueCapacity};
};

// The process's inbound IPC object as the process host published it; null outside
// the host's run (a session made then has no IPC slots).
std::shared_ptr<CIPCInbound> ProcessIpcInbound();
void PublishIpcInbound(std::shared_ptr<CIPCInbound> inbound);
// The end of the host's run: withdraws the published object, stops its thread and
// drops the host's reference; the sessions still alive keep theirs. A thread that
// does not end in time (a sink that never returns) still uses the object, which is
// then left behind with an error line.
void RetireIpcInbound(std::shared_ptr<CIPCInbound> inbound);
