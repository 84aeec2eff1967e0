/*
 * Keeps the process-wide table of server objects and, for each one, the connections with unmatched
 * Connect calls. All of it is changed under ProcessLock(). Register and Unregister adjust the
 * counts, and Publish writes the number of distinct clients to the atomic that the entry's
 * registration supplied. Sweep and ClientGone share SettleGoneClients: under the lock,
 * CollectDeadClients finds the gone clients, reports each one to its object's session and drops
 * it. Objects left without clients leave the table with a reference of the sweep's own, and after
 * the lock is released they are disconnected and those references dropped.
 */
#include "server/client_process_monitor.h"

#include <algorithm>

#include "common/process_lock.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/class_table.h"
#include "server/RobBrennicServer.h"

namespace {

using ClientList = std::vector<CMonitorInterfaceAndProcessId::Client>;

// Each entry has at most one Client per connection, because Register raises the count of an
// existing one instead of adding another.
ClientList::iterator FindClient(ClientList& list, OwnerId connection) {
  return std::find_if(list.begin(), list.end(), [connection](const auto& c) { return c.connection == connection; });
}

// Atomic, so SetConnectionCheck may store while a sweep loads, without taking ProcessLock().
std::atomic<bool (*)(OwnerId)> g_connectionCheck{nullptr};

bool ConnectionClosed(OwnerId connection) {
  if (connection == kInProcessOwner) return false;
  bool (*isOpen)(OwnerId) = g_connectionCheck.load();
  // With no check installed, nothing counts as closed.
  return isOpen && !isOpen(connection);
}

// Widened so that it always matches the %llu in the traces.
unsigned long long Shown(OwnerId connection) { return static_cast<unsigned long long>(connection); }

}  // namespace

void CMonitorInterfaceAndProcessId::SetConnectionCheck(bool (*isOpen)(OwnerId)) { g_connectionCheck.store(isOpen); }

CMonitorInterfaceAndProcessId& CMonitorInterfaceAndProcessId::Instance() {
  static CMonitorInterfaceAndProcessId* monitor = new CMonitorInterfaceAndProcessId();  // lives as long as the process
  return *monitor;
}

CMonitorInterfaceAndProcessId::Entry* CMonitorInterfaceAndProcessId::Find(IUnknown* object) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [object](const Entry& e) { return e.object == object; });
  // The pointer points into entries_ and stays valid only until entries_ changes, so callers use
  // it under the lock.
  return found == entries_.end() ? nullptr : &*found;
}

void CMonitorInterfaceAndProcessId::RemoveEntry(IUnknown* object) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [object](const Entry& e) { return e.object == object; });
  if (found == entries_.end()) return;
  // The owner's counter reads 0 before the entry goes, because after the erase nothing writes it
  // any more.
  if (found->processCount) found->processCount->store(0);
  entries_.erase(found);
}

void CMonitorInterfaceAndProcessId::Publish(const Entry& entry) {
  if (entry.processCount) entry.processCount->store(static_cast<ULONG>(entry.clients.size()));
}

void CMonitorInterfaceAndProcessId::Register(IUnknown* object, OwnerId connection, DWORD processId,
                                             std::atomic<ULONG>* processCount) {
  CriticalSectionLock hold(ProcessLock());
  Entry* entry = Find(object);
  if (!entry) {
    // Only the first registration's processCount is kept; a later Register for an existing entry
    // ignores its own.
    entries_.push_back(Entry{object, {}, processCount});
    entry = &entries_.back();
  }
  // Example: connection A registers twice and B once, giving A count 2 and B count 1, and 2 is
  // published.
  auto client = FindClient(entry->clients, connection);
  if (client != entry->clients.end())
    ++client->count;
  else
    entry->clients.push_back(Client{connection, processId, 1});
  Publish(*entry);
}

void CMonitorInterfaceAndProcessId::Unregister(IUnknown* object, OwnerId connection) {
  CriticalSectionLock hold(ProcessLock());
  Entry* entry = Find(object);
  if (!entry) {
    TraceError("CMonitorInterfaceAndProcessId::Unregister couldn't find interface 0x%x\n", TraceAddress(object));
    return;
  }
  auto client = FindClient(entry->clients, connection);
  if (client == entry->clients.end()) {
    TraceError("CMonitorInterfaceAndProcessId::Unregister couldn't find connection %llu\n", Shown(connection));
  } else if (--client->count == 0) {
    entry->clients.erase(client);
    Publish(*entry);
  }
  // This also runs when the connection was not found, so an entry that has no clients left never
  // stays in the table.
  if (entry->clients.empty()) RemoveEntry(object);
}

void CMonitorInterfaceAndProcessId::RemoveInterface(IUnknown* object) {
  CriticalSectionLock hold(ProcessLock());
  // Having no entry is the normal case; only a leftover entry is traced before it is dropped.
  if (!Find(object)) return;
  TraceError("CMonitorInterfaceAndProcessId::RemoveInterface interface=0x%x, should have been done before\n",
             TraceAddress(object));
  RemoveEntry(object);
}

void CMonitorInterfaceAndProcessId::PrintTable() {
  CriticalSectionLock hold(ProcessLock());
  Trace("Number of interfaces in table %d\n", static_cast<int>(entries_.size()));
  for (const Entry& entry : entries_) {
    Trace("  Number of processes using interface 0x%x %d\n", TraceAddress(entry.object),
          static_cast<int>(entry.clients.size()));
    for (const Client& client : entry.clients)
      Trace("  Process id %d interface count %d connection %llu\n", static_cast<int>(client.processId),
            static_cast<int>(client.count), Shown(client.connection));
    Trace("\n");
  }
}

// The objects to cut off leave the tables under the lock and are cut off after it:
// cutting one off may drop its last reference, and its final release calls clients
// and waits for its session, which must not hold up every creation, Disconnect and
// the main thread's loop. An exception ends the sweep where it is; what was not done
// waits for the next one.
void CMonitorInterfaceAndProcessId::Sweep() { SettleGoneClients(ConnectionClosed); }

void CMonitorInterfaceAndProcessId::ClientGone(OwnerId connection) {
  SettleGoneClients([connection](OwnerId c) { return c == connection; });
}

void CMonitorInterfaceAndProcessId::SettleGoneClients(const std::function<bool(OwnerId)>& isGone) {
  std::vector<ComPtr<IUnknown>> cutOff;
  CollectDeadClients(isGone, &cutOff);
  try {
    // An exception stops the remaining disconnects. The references in cutOff are still released
    // when the vector goes, at the end of this function.
    for (const ComPtr<IUnknown>& object : cutOff) CoDisconnectObject(object.Get(), 0);
  } catch (...) {
    TraceError("CMonitorInterfaceAndProcessId: Server threw exception\n");
  }
  // The sweep's own references go here, still outside the lock.
}

void CMonitorInterfaceAndProcessId::CollectDeadClients(const std::function<bool(OwnerId)>& isGone,
                                                       std::vector<ComPtr<IUnknown>>* cutOff) {
  std::vector<DeadClient> dead;
  std::vector<IUnknown*> disconnect;
  // The lock is taken outside the try, so it is still held while an exception is traced and is
  // released only on return, before anything is cut off.
  CriticalSectionLock hold(ProcessLock());
  try {
    // Finding first and settling afterwards matters because settling erases from the clients
    // vectors; FindDeadClients only copies what it finds, so its loops never see an erased
    // element.
    FindDeadClients(isGone, &dead, &disconnect);
    for (const DeadClient& client : dead) SettleDeadClient(client, &disconnect);
    for (IUnknown* object : disconnect) TakeOut(object, cutOff);
  } catch (...) {
    TraceError("CMonitorInterfaceAndProcessId: Server threw exception\n");
  }
}

void CMonitorInterfaceAndProcessId::FindDeadClients(const std::function<bool(OwnerId)>& isGone,
                                                    std::vector<DeadClient>* dead, std::vector<IUnknown*>* disconnect) {
  for (const Entry& entry : entries_) {
    for (const Client& client : entry.clients) {
      if (!isGone(client.connection)) continue;
      TraceError("CMonitorInterfaceAndProcessId: connection %llu of process %d has closed\n", Shown(client.connection),
                 static_cast<int>(client.processId));
      dead->push_back(DeadClient{entry.object, client});
    }
    // An entry that already had no clients is collected to be cut off along with those emptied by
    // the sweep.
    if (entry.clients.empty()) disconnect->push_back(entry.object);
  }
}

// What a gone client held is the session's to settle; the object's only client takes
// the object with it as well.
void CMonitorInterfaceAndProcessId::SettleDeadClient(const DeadClient& dead, std::vector<IUnknown*>* disconnect) {
  Entry* entry = Find(dead.object);
  if (!entry) {
    TraceError("CMonitorInterfaceAndProcessId No procid list\n");
    return;
  }
  // The session hears of the gone client while the client is still in the table, with the
  // connection and process id taken from the copy.
  CRobBrennicServer::FromUnknown(dead.object)->ReportDeadClient(dead.client.connection, dead.client.processId);
  auto client = FindClient(entry->clients, dead.client.connection);
  // The whole client goes, whatever its count, because its connection is closed.
  if (client != entry->clients.end()) entry->clients.erase(client);
  Publish(*entry);
  // The duplicate check keeps each object in disconnect once. Example: an object whose clients A
  // and B are both gone is left with B after A is settled, and is added once when B is settled.
  if (entry->clients.empty() && std::find(disconnect->begin(), disconnect->end(), dead.object) == disconnect->end())
    disconnect->push_back(dead.object);
}

// An object whose last reference has already gone is in its final release, which
// waits for this lock and then ends it anyway: it is not cut off.
void CMonitorInterfaceAndProcessId::TakeOut(IUnknown* object, std::vector<ComPtr<IUnknown>>* cutOff) {
  CRobBrennicServer* server = CRobBrennicServer::FromUnknown(object);
  // The object leaves the running object table and this table under the lock, before any reference
  // is taken.
  server->RemoveObjectFromROT();
  RemoveEntry(object);
  // TryAddRef fails only for an object already in its final release. Attach adopts the reference
  // that TryAddRef just added, so the ComPtr owns exactly that reference.
  if (server->TryAddRef()) cutOff->push_back(ComPtr<IUnknown>::Attach(object));
}

std::vector<CMonitorInterfaceAndProcessId::Client> CMonitorInterfaceAndProcessId::Clients(IUnknown* object) {
  CriticalSectionLock hold(ProcessLock());
  const Entry* entry = Find(object);
  // A copy is returned, so the caller can read it after the lock is released.
  return entry ? entry->clients : ClientList{};
}

size_t CMonitorInterfaceAndProcessId::Size() {
  CriticalSectionLock hold(ProcessLock());
  return entries_.size();
}

void CMonitorInterfaceAndProcessId::Clear() {
  CriticalSectionLock hold(ProcessLock());
  for (Entry& entry : entries_) {
    entry.clients.clear();
    // With the clients cleared, Publish writes 0 to every owner's counter before the entries go.
    Publish(entry);
  }
  entries_.clear();
}
