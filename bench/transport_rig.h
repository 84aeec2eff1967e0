// What the transport benchmarks (6a..6d) share: robbrennicserver in a process of its
// own with a simulator in this one, the client processes' arguments and their
// connected sessions, and the figure lines a client process reports.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/harness.h"
#include "bench/server_rig.h"

namespace bench {

// robbrennicserver in a process of its own, registered in a private registry and
// listening on a private socket; the environment of this process names them, so its
// children find this server. The server ends once its last client has gone.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& self);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// What every transport benchmark starts with: the controller here, with `config`'s
// items, the server in its own process.
struct TransportRig {
  TransportRig(const std::string& self, const SimConfig& config) : server(self) {
    StartController(&controller, config);
  }
  // The arguments of a client process in `mode` (RunTransportClient).
  std::vector<std::string> ClientArgs(const std::string& mode) const;
  ServerProcess server;
  ControllerSimulator controller;
};

// A client process's arguments, as TransportRig::ClientArgs gave them.
struct ClientArgs {
  std::string mode, address;
  USHORT port = 0;
  std::string sysid;
  pid_t serverPid = 0;
};

// The client's server object for the controller, connected; its scanner probes once.
std::unique_ptr<ConnectedServer> MakeSession(const ClientArgs& args);

// The GET round trips from a client process that completed, and how many did not:
// a completion that arrives together with the server's release of its last proxy of
// the callback can be lost (docs/performance.md, section 6); the callback then comes
// back to its single reference and is not waited for longer.
std::vector<double> RoundTripsCountingLost(ConnectedServer& server, int count, int* lost);

// One figure as a line "<value> <unit or -> <name>".
void Report(double value, const char* unit, const std::string& name);
// The figures a client reports for one run, up to its "end".
Figures ReadFigures(ChildProcess& client);

}  // namespace bench
