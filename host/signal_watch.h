// Turns SIGTERM and SIGINT into a plain function call on a thread of its own, so
// that what the signal asks for (post the quit message, report a stop) runs outside
// signal context.
//
// Start blocks the two signals for the calling thread; every thread started by it
// afterwards inherits the mask, so the signals stay pending until the watch thread
// reads them from its signalfd. Start it on the main thread before any other thread
// is made. A signal that came before Start is read as soon as the watch runs.
#pragma once

#include <signal.h>

#include <thread>

#include "platform/hresult.h"

class CSignalWatch {
 public:
  using Handler = void (*)(int signo);

  CSignalWatch() = default;
  ~CSignalWatch() { Stop(); }
  CSignalWatch(const CSignalWatch&) = delete;
  CSignalWatch& operator=(const CSignalWatch&) = delete;

  // S_OK once the watch runs; the system error as an HRESULT otherwise (the signals
  // then keep their default action). E_UNEXPECTED when it already runs.
  HRESULT Start(Handler handler);
  // Ends the watch thread and waits for it. The signals stay blocked: one that comes
  // during the process's last steps no longer interrupts them.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  void Watch();

  Handler handler_ = nullptr;
  int signalFd_ = -1;
  int stopFd_ = -1;  // eventfd: written by Stop
  std::thread thread_;
};
