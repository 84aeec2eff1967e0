/*
 * Implements the dispatcher and the process-wide pointer to it. Controller links call PushInbound,
 * which copies each message into a record and hands it to the bounded queue. Run, on the dispatch
 * thread, takes one record at a time, and Deliver passes it to the sink that FindSlot returns for
 * its slot. The slot map and the client map sit behind separate critical sections, each held only
 * inside one method. The published pointer has its own mutex, and RetireIpcInbound withdraws it
 * before stopping the thread.
 */
#include "requests/ipc_inbound.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/timing.h"
#include "common/trace.h"
#include "platform/apartment.h"

namespace {

std::mutex g_publishedLock;  // guards g_processInbound; a leaf lock
std::shared_ptr<CIPCInbound> g_processInbound;
// Turns of the dispatch loop, counted only while worker tracing is on.
std::atomic<unsigned> g_dispatchTurns{0};

unsigned AddressForTrace(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

std::shared_ptr<CIPCInbound> ProcessIpcInbound() {
  std::lock_guard<std::mutex> hold(g_publishedLock);
  return g_processInbound;
}

void PublishIpcInbound(std::shared_ptr<CIPCInbound> inbound) {
  std::lock_guard<std::mutex> hold(g_publishedLock);
  g_processInbound = std::move(inbound);
}

// Only the object passed in is withdrawn; if another has been published since, it stays published.
void RetireIpcInbound(std::shared_ptr<CIPCInbound> inbound) {
  if (!inbound) return;
  {
    std::lock_guard<std::mutex> hold(g_publishedLock);
    if (g_processInbound == inbound) g_processInbound.reset();
  }
  // The thread is waited for outside the publishing lock, so ProcessIpcInbound never blocks on a
  // stopping thread.
  if (!inbound->StopDispatch(Ms(timing::kDispatchStopWait))) {
    TraceError("CIPCMsgDispatchThread did not end, left running");
    new std::shared_ptr<CIPCInbound>(std::move(inbound));  // never freed: its thread still uses it
  }
}

CIPCInbound::CIPCInbound() = default;

// The thread reads the tables and the queue, so it must be gone before they are.
CIPCInbound::~CIPCInbound() { StopDispatch(INFINITE); }

int CIPCInbound::StartDispatch() { return Start(u"CIPCMsgDispatchThread"); }

bool CIPCInbound::StopDispatch(DWORD waitMs) {
  // Stop is asked for before the queue closes, so when the closed queue wakes the loop, the loop
  // already sees StopRequested and ends. A thread that never started has no handle and counts as
  // ended.
  RequestStop();
  queue_.Close();
  return !Handle() || WaitForSingleObject(Handle(), waitMs) == WAIT_OBJECT_0;
}

HRESULT CIPCInbound::PushInbound(const RobIPCHeaderInternal& header, ULONG slot, const BYTE* data, ULONG size) {
  std::unique_ptr<InboundIpcRecord> record;
  try {
    record.reset(new InboundIpcRecord{header, slot, std::vector<BYTE>(data, data + size)});
  } catch (const std::bad_alloc&) {
    TraceError("CIPCInbound::PushInbound can't allocate %u bytes", static_cast<unsigned>(size));
    return E_OUTOFMEMORY;
  }
  // What the sink gets describes the body it gets, whatever the header said.
  record->header.bodySize = static_cast<LONG>(size);
  record->header.uasUid = 0;
  record->header.service = 0;
  // The unique_ptr keeps ownership until Push succeeds, so a refused record is freed here.
  const HRESULT hr = queue_.Push(record.get());
  if (FAILED(hr)) {
    TraceError("CIPCInbound::PushInbound queue refused proxy=%d", static_cast<int>(slot));
    return hr;
  }
  record.release();  // the queue's now
  return S_OK;
}

bool CIPCInbound::AddSlot(ULONG slot, _IRobIPCSink* sink) {
  CriticalSectionLock hold(slotsLock_);
  try {
    // try_emplace leaves an existing entry alone, so a second registration of a slot returns false
    // and keeps the first sink.
    return slots_.try_emplace(slot, sink).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ComPtr<_IRobIPCSink> CIPCInbound::RemoveSlot(ULONG slot) {
  CriticalSectionLock hold(slotsLock_);
  auto it = slots_.find(slot);
  if (it == slots_.end()) return nullptr;
  // The sink is moved out of the map before erasing, so its reference passes to the caller and any
  // final release happens after the lock is gone.
  ComPtr<_IRobIPCSink> sink = std::move(it->second);
  slots_.erase(it);
  return sink;
}

bool CIPCInbound::HasSlot(ULONG slot) const {
  CriticalSectionLock hold(slotsLock_);
  return slots_.contains(slot);
}

ComPtr<_IRobIPCSink> CIPCInbound::FindSlot(ULONG slot) const {
  CriticalSectionLock hold(slotsLock_);
  auto it = slots_.find(slot);
  // Returns a copy, which adds a reference that keeps the sink alive after the lock is released.
  return it == slots_.end() ? nullptr : it->second;
}

bool CIPCInbound::AddSlotProcess(ULONG slot, OwnerId owner, ULONG processId) {
  CriticalSectionLock hold(processesLock_);
  try {
    return processes_.try_emplace(slot, SlotClient{owner, processId}).second;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CIPCInbound::RemoveSlotProcess(ULONG slot) {
  CriticalSectionLock hold(processesLock_);
  return processes_.erase(slot) > 0;
}

std::vector<ULONG> CIPCInbound::SlotsOfOwner(OwnerId owner) const {
  CriticalSectionLock hold(processesLock_);
  std::vector<ULONG> slots;
  for (const auto& [slot, client] : processes_)
    if (client.owner == owner) slots.push_back(slot);
  return slots;
}

bool CIPCInbound::SlotOwner(ULONG slot, OwnerId* owner) const {
  CriticalSectionLock hold(processesLock_);
  auto it = processes_.find(slot);
  if (it == processes_.end()) return false;
  *owner = it->second.owner;
  return true;
}

void CIPCInbound::Run(bool stopWhenIdle) {
  SetRunPhase(kRunning);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);

  bool running = true;
  while (running) {
    if (TraceOn(kTraceWorker) && ++g_dispatchTurns % kHeartbeatTurns == 0)
      Trace("CIPCMsgDispatchThread::Run 0x%x\n", AddressForTrace(this));
    InboundIpcRecord* taken = nullptr;
    // The wait is bounded by kDispatchPass, so a stop request is noticed within one pass even when
    // nothing arrives.
    switch (queue_.Wait(&taken, Ms(timing::kDispatchPass))) {
      case kQueueMessage: {
        // The record that the queue gave up is owned here and freed after delivery.
        std::unique_ptr<InboundIpcRecord> record(taken);
        Deliver(*record);
        break;
      }
      case kQueueTimedOut:
        running = !StopRequested() && !stopWhenIdle;
        break;
      default:  // closed, or the wait failed
        running = !StopRequested();
        break;
    }
  }

  CoUninitialize();
  SetRunPhase(kFinished);
  Unregister();
}

// A slot nobody registered drops its message without a word. A sink that throws
// loses its slot; it is not called again.
void CIPCInbound::Deliver(InboundIpcRecord& record) {
  const ComPtr<_IRobIPCSink> sink = FindSlot(record.slot);
  if (!sink) return;
  if (TraceOn(kTraceIpc))
    Trace("CIPCMsgDispatchThread::OnMessage Call interface at proxy if=0x%x proxy=%d\n", AddressForTrace(sink.Get()),
          static_cast<int>(record.slot));
  BYTE none = 0;  // the sink gets a valid pointer also for an empty body
  BYTE* body = record.body.empty() ? &none : record.body.data();
  try {
    // The header passed is the record's, with bodySize, uasUid and service set in PushInbound; the
    // length is the body's own size.
    sink->OnIPCMessage(&record.header, body, static_cast<LONG>(record.body.size()));
  } catch (...) {
    TraceError("CIPCMsgDispatchThread::OnMessage interface threw, proxy=%d removed", static_cast<int>(record.slot));
    // The removed sink's map reference is dropped here; the local reference lasts until Deliver
    // returns.
    RemoveSlot(record.slot);
  }
}
