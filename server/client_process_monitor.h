// CMonitorInterfaceAndProcessId: which client processes connected to which server
// object, and how often. A sweep (every 30 s, from the host's timer on the main
// thread) finds client processes that have gone without disconnecting: a dead process
// that shared its object with others is reported to the object's session (which
// closes the IPC proxies it had opened); an object whose only client process died
// leaves the object table and is cut off from its remote clients, so that it is
// released and its session ends.
//
// One per process. Every operation holds ProcessLock() for its whole duration, except
// the end of a sweep: the objects it cuts off leave the tables under the lock, and are
// cut off (which may run their final release, calling clients and waiting for their
// sessions) after it. The objects are server objects' identities
// (CRobBrennicServer::Identity), not owned: an object leaves the table in its final
// release, under the same lock, before it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/unknown.h"
#include "platform/win_types.h"

class CMonitorInterfaceAndProcessId {
 public:
  struct ProcessCount {
    DWORD processId;
    LONG count;  // Connect calls from the process not yet matched by Disconnect
  };

  static CMonitorInterfaceAndProcessId& Instance();

  // Connect of `processId` on `object` was queued: its count + 1. processCount: where
  // the number of distinct processes of `object` is published, written under the lock
  // after every change of its entry (0 when the entry goes) so that its owner reads it
  // without the lock; it must outlive the entry. Null: not published.
  void Register(IUnknown* object, DWORD processId, std::atomic<ULONG>* processCount = nullptr);
  // Disconnect was queued: its count - 1, dropping emptied entries.
  void Unregister(IUnknown* object, DWORD processId);
  // Final release of `object`: drops what is left for it (with an error trace).
  void RemoveInterface(IUnknown* object);
  // Writes the table to the trace output.
  void PrintTable();
  // Acts on the client processes that no longer exist.
  void Sweep();
  // Acts on processId at once, as the sweep would on a dead process: its transport
  // connection closed, so whatever it still holds is gone (the process itself may
  // live on, or not yet be reaped).
  void ClientGone(DWORD processId);

  // The processes of `object` in table order; empty when it has no entry.
  std::vector<ProcessCount> Processes(IUnknown* object);
  size_t Size();
  // Empties the table (process end).
  void Clear();

 private:
  struct Entry {
    IUnknown* object;
    std::vector<ProcessCount> processes;
    std::atomic<ULONG>* processCount;  // not owned; may be null
  };
  struct DeadClient {
    IUnknown* object;
    DWORD processId;
  };

  Entry* Find(IUnknown* object);
  void RemoveEntry(IUnknown* object);
  // Publishes the entry's number of processes where its registration asked.
  static void Publish(const Entry& entry);
  // The sweep's steps with the lock held: finding the dead, settling them, and taking
  // the objects to cut off out of the tables (with a reference of the sweep's own).
  void FindDeadClients(const std::function<bool(DWORD)>& isGone, std::vector<DeadClient>* dead,
                       std::vector<IUnknown*>* disconnect);
  void SettleDeadClient(const DeadClient& client, std::vector<IUnknown*>* disconnect);
  void TakeOut(IUnknown* object, std::vector<ComPtr<IUnknown>>* cutOff);
  void CollectDeadClients(const std::function<bool(DWORD)>& isGone, std::vector<ComPtr<IUnknown>>* cutOff);
  // Collects under the lock, then cuts off outside it.
  void SettleGoneClients(const std::function<bool(DWORD)>& isGone);

  std::vector<Entry> entries_;
};
