#include "server/client_process_monitor.h"

#include <algorithm>
#include <cerrno>

#include "common/process_lock.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/class_table.h"
#include "platform/process.h"
#include "server/RobBrennicServer.h"

namespace {

using ProcessList = std::vector<CMonitorInterfaceAndProcessId::ProcessCount>;

ProcessList::iterator FindProcess(ProcessList& list, DWORD processId) {
  return std::find_if(list.begin(), list.end(), [processId](const auto& p) { return p.processId == processId; });
}

}  // namespace

CMonitorInterfaceAndProcessId& CMonitorInterfaceAndProcessId::Instance() {
  static CMonitorInterfaceAndProcessId* monitor = new CMonitorInterfaceAndProcessId();  // lives as long as the process
  return *monitor;
}

CMonitorInterfaceAndProcessId::Entry* CMonitorInterfaceAndProcessId::Find(IUnknown* object) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [object](const Entry& e) { return e.object == object; });
  return found == entries_.end() ? nullptr : &*found;
}

void CMonitorInterfaceAndProcessId::RemoveEntry(IUnknown* object) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [object](const Entry& e) { return e.object == object; });
  if (found == entries_.end()) return;
  if (found->processCount) found->processCount->store(0);
  entries_.erase(found);
}

void CMonitorInterfaceAndProcessId::Publish(const Entry& entry) {
  if (entry.processCount) entry.processCount->store(static_cast<ULONG>(entry.processes.size()));
}

void CMonitorInterfaceAndProcessId::Register(IUnknown* object, DWORD processId, std::atomic<ULONG>* processCount) {
  CriticalSectionLock hold(ProcessLock());
  Entry* entry = Find(object);
  if (!entry) {
    entries_.push_back(Entry{object, {}, processCount});
    entry = &entries_.back();
  }
  auto process = FindProcess(entry->processes, processId);
  if (process != entry->processes.end())
    ++process->count;
  else
    entry->processes.push_back(ProcessCount{processId, 1});
  Publish(*entry);
}

void CMonitorInterfaceAndProcessId::Unregister(IUnknown* object, DWORD processId) {
  CriticalSectionLock hold(ProcessLock());
  Entry* entry = Find(object);
  if (!entry) {
    TraceError("CMonitorInterfaceAndProcessId::Unregister couldn't find interface 0x%x\n", TraceAddress(object));
    return;
  }
  auto process = FindProcess(entry->processes, processId);
  if (process == entry->processes.end()) {
    TraceError("CMonitorInterfaceAndProcessId::Unregister couldn't find process id %d\n", static_cast<int>(processId));
  } else if (--process->count == 0) {
    entry->processes.erase(process);
    Publish(*entry);
  }
  if (entry->processes.empty()) RemoveEntry(object);
}

void CMonitorInterfaceAndProcessId::RemoveInterface(IUnknown* object) {
  CriticalSectionLock hold(ProcessLock());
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
          static_cast<int>(entry.processes.size()));
    for (const ProcessCount& process : entry.processes)
      Trace("  Process id %d interface count %d\n", static_cast<int>(process.processId), static_cast<int>(process.count));
    Trace("\n");
  }
}

// The objects to cut off leave the tables under the lock and are cut off after it:
// cutting one off may drop its last reference, and its final release calls clients
// and waits for its session, which must not hold up every creation, Disconnect and
// the main thread's loop. An exception ends the sweep where it is; what was not done
// waits for the next one.
void CMonitorInterfaceAndProcessId::Sweep() {
  SettleGoneClients([](DWORD processId) { return !IsProcessAlive(processId); });
}

void CMonitorInterfaceAndProcessId::ClientGone(DWORD processId) {
  SettleGoneClients([processId](DWORD p) { return p == processId; });
}

void CMonitorInterfaceAndProcessId::SettleGoneClients(const std::function<bool(DWORD)>& isGone) {
  std::vector<ComPtr<IUnknown>> cutOff;
  CollectDeadClients(isGone, &cutOff);
  try {
    for (const ComPtr<IUnknown>& object : cutOff) CoDisconnectObject(object.Get(), 0);
  } catch (...) {
    TraceError("CMonitorInterfaceAndProcessId: Server threw exception\n");
  }
  // The sweep's own references go here, still outside the lock.
}

void CMonitorInterfaceAndProcessId::CollectDeadClients(const std::function<bool(DWORD)>& isGone,
                                                       std::vector<ComPtr<IUnknown>>* cutOff) {
  std::vector<DeadClient> dead;
  std::vector<IUnknown*> disconnect;
  CriticalSectionLock hold(ProcessLock());
  try {
    FindDeadClients(isGone, &dead, &disconnect);
    for (const DeadClient& client : dead) SettleDeadClient(client, &disconnect);
    for (IUnknown* object : disconnect) TakeOut(object, cutOff);
  } catch (...) {
    TraceError("CMonitorInterfaceAndProcessId: Server threw exception\n");
  }
}

void CMonitorInterfaceAndProcessId::FindDeadClients(const std::function<bool(DWORD)>& isGone,
                                                    std::vector<DeadClient>* dead, std::vector<IUnknown*>* disconnect) {
  for (const Entry& entry : entries_) {
    for (const ProcessCount& process : entry.processes) {
      if (!isGone(process.processId)) continue;
      const int lastError = errno;
      TraceError("CMonitorInterfaceAndProcessId: Process %d is dead last err=%d\n", static_cast<int>(process.processId),
                 lastError);
      dead->push_back(DeadClient{entry.object, process.processId});
    }
    if (entry.processes.empty()) disconnect->push_back(entry.object);
  }
}

// A dead process that shared its object is the session's to clean up after; the
// object's only client process takes the object with it.
void CMonitorInterfaceAndProcessId::SettleDeadClient(const DeadClient& client, std::vector<IUnknown*>* disconnect) {
  Entry* entry = Find(client.object);
  if (!entry) {
    TraceError("CMonitorInterfaceAndProcessId No procid list\n");
    return;
  }
  if (entry->processes.size() >= 2) {
    CRobBrennicServer::FromUnknown(client.object)->ReportDeadClient(client.processId);
    auto process = FindProcess(entry->processes, client.processId);
    if (process != entry->processes.end()) entry->processes.erase(process);
    Publish(*entry);
    return;
  }
  if (std::find(disconnect->begin(), disconnect->end(), client.object) == disconnect->end())
    disconnect->push_back(client.object);
  entry->processes.clear();
  Publish(*entry);
}

// An object whose last reference has already gone is in its final release, which
// waits for this lock and then ends it anyway: it is not cut off.
void CMonitorInterfaceAndProcessId::TakeOut(IUnknown* object, std::vector<ComPtr<IUnknown>>* cutOff) {
  CRobBrennicServer* server = CRobBrennicServer::FromUnknown(object);
  server->RemoveObjectFromROT();
  RemoveEntry(object);
  if (server->TryAddRef()) cutOff->push_back(ComPtr<IUnknown>::Attach(object));
}

std::vector<CMonitorInterfaceAndProcessId::ProcessCount> CMonitorInterfaceAndProcessId::Processes(IUnknown* object) {
  CriticalSectionLock hold(ProcessLock());
  const Entry* entry = Find(object);
  return entry ? entry->processes : ProcessList{};
}

size_t CMonitorInterfaceAndProcessId::Size() {
  CriticalSectionLock hold(ProcessLock());
  return entries_.size();
}

void CMonitorInterfaceAndProcessId::Clear() {
  CriticalSectionLock hold(ProcessLock());
  for (Entry& entry : entries_) {
    entry.processes.clear();
    Publish(entry);
  }
  entries_.clear();
}
