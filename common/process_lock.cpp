#include "common/process_lock.h"

CriticalSection& ProcessLock() {
  static CriticalSection* lock = new CriticalSection();  // never destroyed: threads may outlive main
  return *lock;
}
