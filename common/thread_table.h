// The process-wide table of running worker threads, printed by the diagnostics.
// Guarded by its own lock; nothing else is done under it.
#pragma once

#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/critical_section.h"
#include "platform/handle.h"

class ThreadTable {
 public:
  struct Record {
    HANDLE handle;  // key for removal
    DWORD threadId;
    LONG kind;      // always 1
    CComBSTR name;
    DWORD processId;
  };

  static ThreadTable& Instance();

  // Appends {handle, id, kind 1, copy of name, current process id}.
  void Add(HANDLE handle, DWORD threadId, const OLECHAR* name);
  // Removes the first record with this handle; false when there is none.
  bool Remove(HANDLE handle);

  std::vector<Record> Snapshot();
  // One line per record: "Name=%-26s, pid=%d, threadid=%d, hndl=%d, state=%d\n",
  // the name in the ANSI code page.
  std::string DumpText();

  // The table's lock; held by the thread base while it starts a thread so that the
  // new thread cannot remove its record before the record exists.
  CriticalSection& Lock() { return cs_; }

 private:
  CriticalSection cs_;
  std::vector<Record> records_;
};
