#include "rpc/call_admission.h"

namespace rpc {

CallAdmission::CallAdmission(std::size_t maxCalls, std::size_t maxBytes) : maxCalls_(maxCalls), maxBytes_(maxBytes) {}

bool CallAdmission::Fits(std::size_t bytes) const {
  return calls_.load() < maxCalls_ && bytes_.load() + bytes <= maxBytes_;
}

bool CallAdmission::Admit(std::size_t bytes) {
  if (!Fits(bytes)) return false;
  calls_ += 1;
  bytes_ += bytes;
  return true;
}

// The flag is set before the bounds are looked at again, and End clears it after it
// has counted down: either this look sees End's room, or End sees the flag.
bool CallAdmission::Hold(std::size_t bytes) {
  waiting_.store(true);
  if (!Fits(bytes)) return true;
  return !waiting_.exchange(false);
}

bool CallAdmission::End(std::size_t bytes) {
  bytes_ -= bytes;
  calls_ -= 1;
  return waiting_.exchange(false);
}

}  // namespace rpc
