/*
 * Implements the mailbox that the client library's threads post into and the main thread waits on,
 * the signal thread that turns Ctrl-C into an interrupt, and the conversions between results,
 * texts, hex digits, durations and times. Every Mailbox method takes the one mutex, and each post,
 * progress report or interrupt wakes all waiters through the one condition variable; the waiting
 * methods re-check their own condition under the lock. A wait also ends on fresh progress, so
 * callers take the progress, draw it and wait again. CatchInterrupts must run before other threads
 * start, so that they inherit the blocked signal mask.
 */
#include "client/main/cli_support.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/codepage.h"

namespace robcli {

// Completions queue in arrival order and are taken out by userDef, so several outstanding requests
// may complete in any order.
void Mailbox::Post(Completion c) {
  std::lock_guard<std::mutex> hold(mutex_);
  completions_.push_back(std::move(c));
  changed_.notify_all();
}

void Mailbox::Post(Event e) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(std::move(e));
  changed_.notify_all();
}

void Mailbox::Post(IpcMessage m) {
  std::lock_guard<std::mutex> hold(mutex_);
  messages_.push_back(std::move(m));
  changed_.notify_all();
}

// Only the latest report is kept: one that arrives before the main thread took the last overwrites
// it. The returned flag lets the library's progress callback answer abort as soon as Interrupt was
// called.
bool Mailbox::Progress(ULONG done, ULONG total) {
  std::lock_guard<std::mutex> hold(mutex_);
  done_ = done;
  total_ = total;
  progressNew_ = true;
  changed_.notify_all();
  return interrupted_;
}

void Mailbox::Interrupt() {
  std::lock_guard<std::mutex> hold(mutex_);
  interrupted_ = true;
  changed_.notify_all();
}

// Nothing waits for the flag to fall, so no waiter is notified.
void Mailbox::ClearInterrupt() {
  std::lock_guard<std::mutex> hold(mutex_);
  interrupted_ = false;
}

bool Mailbox::Interrupted() {
  std::lock_guard<std::mutex> hold(mutex_);
  return interrupted_;
}

bool Mailbox::TakeCompletion(ULONG userDef, Clock::time_point deadline, bool stopOnInterrupt, Completion* out) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Runs under the lock on every wake-up; a match is moved out and erased in the same step, so a
  // completion is handed out at most once.
  auto find = [&] {
    for (auto it = completions_.begin(); it != completions_.end(); ++it) {
      if (it->userDef != userDef) continue;
      *out = std::move(*it);
      completions_.erase(it);
      return true;
    }
    return false;
  };
  bool found = false;
  // Also returns false on new progress or, unless aborting, an interrupt. progressNew_ stays set
  // until TakeProgress, so a caller that does not take it returns here at once again; for example
  // a report of 4096 of 8192 bytes wakes this wait with found false.
  changed_.wait_until(hold, deadline, [&] { return (found = find()) || (stopOnInterrupt && interrupted_) || progressNew_; });
  return found;
}

void Mailbox::WaitNews(Clock::time_point deadline, std::vector<Event>* events, std::vector<IpcMessage>* messages) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_until(hold, deadline,
                      [&] { return !events_.empty() || !messages_.empty() || interrupted_ || progressNew_; });
  // The swaps hand over the queued lists whole, in posting order; whatever the caller's vectors
  // held comes back into the mailbox and is cleared below.
  events->swap(events_);
  messages->swap(messages_);
  events_.clear();
  messages_.clear();
}

bool Mailbox::TakeProgress(ULONG* done, ULONG* total) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!progressNew_) return false;
  progressNew_ = false;
  *done = done_;
  *total = total_;
  return true;
}

void CatchInterrupts(Mailbox* mailbox) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is inherited by threads created afterwards, so SIGINT and SIGTERM stay pending until
  // sigwait below takes them instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([mailbox, set] {
    int signal = 0;
    bool first = true;
    while (sigwait(&set, &signal) == 0) {
      // The first signal only sets the interrupt, so the main thread can cancel or abort and clean
      // up; a second one ends the process at once, without destructors or exit handlers.
      if (!first) _exit(130);
      first = false;
      mailbox->Interrupt();
    }
  }).detach();
}

std::string HexStatus(HRESULT hr) {
  char text[16];
  // The cast prints the HRESULT's 32 bits; %08x pads S_OK to "0x00000000", ten characters plus the
  // NUL within the 16 bytes.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

std::string StatusText(HRESULT hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x00000000: return "success";
    case 0x00048000: return "answered from the server's event database";
    case 0x00048004: return "subscribed; events carry no data";
    case 0x80004001: return "not implemented (unknown command word or service)";
    case 0x80004003: return "null pointer";
    case 0x80004005: return "unspecified failure";
    case 0x80070005: return "access denied (socket permission: the user must own the server or be in its group)";
    case 0x8007000E: return "out of memory";
    case 0x80070057: return "invalid argument";
    case 0x80070490: return "not found (no such item, event id or slot on the controller)";
    case 0x800705B4: return "timed out";
    case 0x800704C7: return "cancelled by the user";
    case 0x8000FFFF: return "unexpected failure";
    case 0x80010108: return "the server went away (disconnected)";
    case 0x80040154: return "class not registered: run robbrennicserver -RegServer";
    case 0x80080005: return "the server could not be started (see its log, ROBBRENNIC_SERVER_LOG)";
    case 0xC0040401: return "not connected to the controller, or the request was refused";
    case 0xC0040402: return "connection error on the controller link";
    case 0xC0040404: return "the controller link reported a failure";
    case 0xC0040406: return "message too large for the controller";
    case 0xC0040407: return "the server serves this system id for a controller at another address or port";
    case 0xC0040408: return "this client holds nothing to give back (no Connect or lock of its own)";
    case 0xC0040409: return "this client has too many requests waiting for the controller";
    case 0xC004040A:
      return "this client already holds as many scanners or server objects as the server allows "
             "(MaxClientScanners, MaxClientServerObjects)";
    // Any value not listed above reads as "failure".
    default: return "failure";
  }
}

std::string TextOf(const std::u16string& text) {
  std::u16string_view view(text);
  while (!view.empty() && view.back() == u'\0') view.remove_suffix(1);
  return WideToUtf8(view);
}

std::string HexOfBytes(const BYTE* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, lower case: the bytes 0x01 0xff give "01ff"; a size of 0 gives an empty
    // string.
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 15];
  }
  return hex;
}

std::string HexOf(const std::u16string& text) {
  std::u16string_view view(text);
  while (!view.empty() && view.back() == u'\0') view.remove_suffix(1);
  const std::string bytes = WideToAnsi(view);
  return HexOfBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}

bool ParseHex(const std::string& hex, std::vector<BYTE>* bytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first, so hex[i + 1] below always exists; an empty text is even and gives no bytes.
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

bool ParseDuration(const std::string& text, std::chrono::milliseconds* out) {
  size_t used = 0;
  double value = 0;
  try {
    // stod skips leading blanks, accepts a sign, and reports in used how many characters it read;
    // everything after them must be exactly one unit.
    value = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  const std::string unit = text.substr(used);
  double ms = 0;
  if (unit.empty() || unit == "s") {
    // Examples: "1.5m" is 1.5 * 60000 = 90000 ms, "500ms" is 500 ms, and "10" without a unit is 10
    // seconds.
    ms = value * 1000;
  } else if (unit == "ms") {
    ms = value;
  } else if (unit == "m") {
    ms = value * 60000;
  } else if (unit == "h") {
    ms = value * 3600000;
  } else {
    return false;
  }
  // Rejects a negative number such as "-1s", which stod accepted; the cast below drops fractions
  // of a millisecond.
  if (ms < 0) return false;
  *out = std::chrono::milliseconds(static_cast<long long>(ms));
  return true;
}

std::string TimeText(const FILETIME& time) {
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  const std::uint64_t ticks = FileTimeToU64(time);
  // FILETIME counts 100 ns ticks since 1601; times before 1970 print as "-".
  if (ticks < kUnixEpoch) return "-";
  const std::uint64_t since = ticks - kUnixEpoch;
  // 10000000 ticks are a second and 10000 a millisecond: ticks = epoch + 12345678 give second 1
  // and 2345678 / 10000 = 234, so "1970-01-01T00:00:01.234Z".
  const std::time_t seconds = static_cast<std::time_t>(since / 10000000);
  const unsigned ms = static_cast<unsigned>(since % 10000000 / 10000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return text;
}

}  // namespace robcli
