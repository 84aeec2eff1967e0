// Pieces of the robbrennic command-line client that are not commands: the mailbox
// through which the client library's threads hand completions, events and IPC
// messages to the main thread, the interrupt (Ctrl-C) thread, and the texts of
// results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "client/rob_client.h"

namespace robcli {

struct Completion {
  HRESULT status = S_OK;
  std::u16string text;  // the answer as the server gave it
  ULONG userDef = 0;
};

struct Event {
  ULONG userDef = 0;
  FILETIME time{};
  HRESULT status = S_OK;
  ULONG eventId = 0;
  std::u16string text;
};

struct IpcMessage {
  RobIPCHeaderInternal header{};
  std::vector<BYTE> body;
};

// What the library's threads deliver, waited for by the main thread. One mutex guards
// everything here; nothing is called while it is held.
class Mailbox {
 public:
  using Clock = std::chrono::steady_clock;

  void Post(Completion c);
  void Post(Event e);
  void Post(IpcMessage m);
  // A transfer's progress; returns whether the user asked to stop (the abort answer).
  bool Progress(ULONG done, ULONG total);
  void Interrupt();
  // After a stream ended on an interrupt: the requests that clean up are waited for again.
  void ClearInterrupt();

  // Waits until the completion with this userDef is there, the deadline passes,
  // progress is reported or (with stopOnInterrupt) the user interrupts; true with
  // *out filled when it came.
  bool TakeCompletion(ULONG userDef, Clock::time_point deadline, bool stopOnInterrupt, Completion* out);
  // Waits for anything new (an event, an IPC message, progress, an interrupt) until the
  // deadline; returns what arrived in order.
  void WaitNews(Clock::time_point deadline, std::vector<Event>* events, std::vector<IpcMessage>* messages);
  bool Interrupted();
  // The last progress report not yet drawn; false when none came since the last call.
  bool TakeProgress(ULONG* done, ULONG* total);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Completion> completions_;
  std::vector<Event> events_;
  std::vector<IpcMessage> messages_;
  bool interrupted_ = false;
  bool progressNew_ = false;
  ULONG done_ = 0;
  ULONG total_ = 0;
};

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started later) and
// starts a thread that turns them into mailbox->Interrupt(); a second signal ends the
// process at once (status 130). Call before the client library starts its threads.
void CatchInterrupts(Mailbox* mailbox);

// "0x80070490" and the meaning of a result.
std::string HexStatus(HRESULT hr);
std::string StatusText(HRESULT hr);

// An answer or event text: the server's code units without a counted trailing NUL.
std::string TextOf(const std::u16string& text);
// The same text as the controller's bytes (one byte per code unit), in hex digits.
std::string HexOf(const std::u16string& text);
std::string HexOfBytes(const BYTE* data, size_t size);
// "0001ff" -> bytes; false when the text is not an even number of hex digits.
bool ParseHex(const std::string& hex, std::vector<BYTE>* bytes);
// "10s", "500ms", "2m", "1h" or plain seconds; false when it is none of them.
bool ParseDuration(const std::string& text, std::chrono::milliseconds* out);
// The event time in UTC, ISO 8601 with milliseconds.
std::string TimeText(const FILETIME& time);

}  // namespace robcli
