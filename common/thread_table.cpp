/*
 * Keeps the process-wide list of worker-thread records. Add appends a record, Remove drops one by
 * handle, Snapshot copies the list and DumpText prints it, each under the table's own lock. The
 * thread base holds Lock() while it calls Add, so the same thread enters cs_ twice and the lock
 * must allow that.
 */
#include "common/thread_table.h"

#include <cstdint>
#include <cstdio>

#include "platform/codepage.h"
#include "platform/process.h"

ThreadTable& ThreadTable::Instance() {
  static ThreadTable* table = new ThreadTable();  // lives until the process ends
  return *table;
}

void ThreadTable::Add(HANDLE handle, DWORD threadId, const OLECHAR* name) {
  CriticalSectionLock lock(cs_);
  records_.push_back(Record{handle, threadId, 1, CComBSTR(name), GetCurrentProcessId()});
}

// Linear search by handle. Returning right after the erase keeps the iterator from being used once
// it is invalid, and if a handle were listed twice only the first record goes.
bool ThreadTable::Remove(HANDLE handle) {
  CriticalSectionLock lock(cs_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->handle == handle) {
      records_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<ThreadTable::Record> ThreadTable::Snapshot() {
  CriticalSectionLock lock(cs_);
  return records_;
}

// Each record is formatted into a 160-byte line; snprintf cuts a longer line, such as one with a
// very long name, so that line also loses its final newline.
std::string ThreadTable::DumpText() {
  CriticalSectionLock lock(cs_);
  std::string text;
  for (const Record& r : records_) {
    std::string name = WideToAnsi(r.name.View());
    char line[160];
    std::snprintf(line, sizeof line, "Name=%-26s, pid=%d, threadid=%d, hndl=%d, state=%d\n", name.c_str(),
                  static_cast<int>(r.processId), static_cast<int>(r.threadId),
                  static_cast<int>(reinterpret_cast<std::intptr_t>(r.handle)), static_cast<int>(r.kind));
    text += line;
  }
  return text;
}
