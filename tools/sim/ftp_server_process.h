// The simulator's FTP server: Debian's pyftpdlib run by Debian's own interpreter
// (/usr/bin/python3, which need not be the python3 first on PATH) as a child process,
// serving one directory with write access to one user, its data connections
// throttled when a rate is given.
//
// The child is started and stopped by whichever thread owns the simulator's state
// (the I/O thread); it is told to end with SIGTERM if that thread ends first, so a
// crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/hresult.h"
#include "platform/win_types.h"

struct FtpServerSettings {
  std::string address;
  USHORT port = 0;  // 0: a free port is chosen
  std::string root;
  std::string user;
  std::string password;
  long long bytesPerSecond = 0;  // each data connection, each way; 0: no limit
};

class FtpServerProcess {
 public:
  FtpServerProcess() = default;
  ~FtpServerProcess() { Stop(); }
  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;

  // Starts the server and returns once it greets a connection. E_FAIL when it cannot
  // be started, ends early, or does not answer within kFtpStartWait; *error says
  // why. A running server is stopped first.
  HRESULT Start(const FtpServerSettings& settings, std::string* error);
  // Ends the server (SIGTERM, then SIGKILL after kFtpStopWait) and reaps it.
  void Stop();
  bool Running() const { return pid_ > 0; }
  USHORT Port() const { return port_; }

 private:
  HRESULT WaitListening(const std::string& address, std::string* error);

  pid_t pid_ = -1;
  USHORT port_ = 0;
};
