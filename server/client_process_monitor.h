// CMonitorInterfaceAndProcessId: which clients connected to which server object, and
// how often. A client is its connection (OwnerId; every caller in this process is one,
// 0), not its process id, which the kernel may give to another process while the
// server runs: the process id is kept for the table print and the traces only. A
// client that has gone without disconnecting is settled when its connection closes
// (ClientGone, from the transport), and a sweep (every 30 s, from the host's timer on
// the main thread) catches any that closed unnoticed: the gone client is reported to
// the object's session (which gives back its connects and ends its subscriptions and
// IPC slots); an object whose only client has gone leaves the object table and is cut
// off from its remote clients, so that it is released and its session ends.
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

#include "platform/call_context.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

class CMonitorInterfaceAndProcessId {
 public:
  struct Client {
    OwnerId connection;
    DWORD processId;  // for display
    LONG count;       // Connect calls from the client not yet matched by Disconnect
  };

  static CMonitorInterfaceAndProcessId& Instance();

  // Whether a client's connection is still open, for the sweep (the host installs the
  // transport's; null: the sweep finds nobody gone). The in-process owner never goes.
  static void SetConnectionCheck(bool (*isOpen)(OwnerId connection));

  // Connect of `connection` (from processId) on `object` was queued: its count + 1.
  // processCount: where the number of distinct clients of `object` is published,
  // written under the lock after every change of its entry (0 when the entry goes) so
  // that its owner reads it without the lock; it must outlive the entry. Null: not
  // published.
  void Register(IUnknown* object, OwnerId connection, DWORD processId, std::atomic<ULONG>* processCount = nullptr);
  // Disconnect was queued: its count - 1, dropping emptied entries.
  void Unregister(IUnknown* object, OwnerId connection);
  // Final release of `object`: drops what is left for it (with an error trace).
  void RemoveInterface(IUnknown* object);
  // Writes the table to the trace output.
  void PrintTable();
  // Acts on the clients whose connections have closed.
  void Sweep();
  // Acts on connection at once, as the sweep would: it closed, so whatever its client
  // still holds is settled (the process itself may live on, or not yet be reaped).
  void ClientGone(OwnerId connection);

  // The clients of `object` in table order; empty when it has no entry.
  std::vector<Client> Clients(IUnknown* object);
  size_t Size();
  // Empties the table (process end).
  void Clear();

 private:
  struct Entry {
    IUnknown* object;
    std::vector<Client> clients;
    std::atomic<ULONG>* processCount;  // not owned; may be null
  };
  struct DeadClient {
    IUnknown* object;
    Client client;
  };

  Entry* Find(IUnknown* object);
  void RemoveEntry(IUnknown* object);
  // Publishes the entry's number of clients where its registration asked.
  static void Publish(const Entry& entry);
  // The sweep's steps with the lock held: finding the dead, settling them, and taking
  // the objects to cut off out of the tables (with a reference of the sweep's own).
  void FindDeadClients(const std::function<bool(OwnerId)>& isGone, std::vector<DeadClient>* dead,
                       std::vector<IUnknown*>* disconnect);
  void SettleDeadClient(const DeadClient& client, std::vector<IUnknown*>* disconnect);
  void TakeOut(IUnknown* object, std::vector<ComPtr<IUnknown>>* cutOff);
  void CollectDeadClients(const std::function<bool(OwnerId)>& isGone, std::vector<ComPtr<IUnknown>>* cutOff);
  // Collects under the lock, then cuts off outside it.
  void SettleGoneClients(const std::function<bool(OwnerId)>& isGone);

  std::vector<Entry> entries_;
};
