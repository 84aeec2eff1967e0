// The module's lock count: one lock for every live server object, every object a
// client process holds and every LockServer(TRUE) still outstanding. The host installs
// the handler that ends a process started on demand when the count falls to 0 (it
// posts the quit message to the main thread); the handler runs on whichever thread
// made the last unlock.
#pragma once

#include <utility>

#include "platform/win_types.h"

void LockModule();
void UnlockModule();
LONG ModuleLockCount();
// Null removes the handler. Set it before the first object is made.
void SetModuleUnlockedHandler(void (*handler)());

// One module lock for as long as the hold lives. An empty hold (made by default, or
// moved from) holds none.
class ModuleLockHold {
 public:
  ModuleLockHold() = default;
  static ModuleLockHold Take() {
    LockModule();
    return ModuleLockHold(true);
  }
  ModuleLockHold(ModuleLockHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ModuleLockHold& operator=(ModuleLockHold&& other) noexcept {
    if (this != &other) {
      Give();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~ModuleLockHold() { Give(); }

 private:
  explicit ModuleLockHold(bool held) : held_(held) {}
  void Give() {
    if (std::exchange(held_, false)) UnlockModule();
  }

  bool held_ = false;
};
