// The server in-process, wired as robbrennicserver wires it: the server's class
// objects and the outside components registered in the class table, the real
// network scanner, and server objects made through the factory and connected the
// way a client connects them. Optionally a link class of the benchmark's own is
// registered first, so that every session made meanwhile gets that link instead
// of the TCP one.
#pragma once

#include <string>
#include <vector>

#include "bench/client_objects.h"
#include "components/network_scanner.h"
#include "components/orrin.h"
#include "idl/rob_server.h"
#include "platform/class_table.h"
#include "platform/unknown.h"
#include "tools/sim/controller_simulator.h"

namespace bench {

// Throws std::runtime_error with `what` when `ok` is false.
void Require(bool ok, const std::string& what);
// "0x8001010e": an HRESULT for a failure's text.
std::string Hex(HRESULT hr);

// Where a controller listens and who it is: a simulator of this process, or one that
// another process serves.
struct Controller {
  Controller(std::string a, USHORT p, std::string s) : address(std::move(a)), port(p), systemId(std::move(s)) {}
  // A running simulator describes itself.
  Controller(const ControllerSimulator& simulator)
      : Controller(simulator.Address(), simulator.Port(), simulator.SystemId()) {}
  std::string address;
  USHORT port;
  std::string systemId;
};

class ServerRig {
 public:
  explicit ServerRig(IClassFactory* linkClass = nullptr);
  ~ServerRig();
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  // Lets the scanner probe a controller and waits until it knows it; its scanner id.
  ULONG Find(const Controller& controller);
  // Probe rounds this far apart from now on (the first probe of an address is at once).
  void SetProbeInterval(ULONG ms);
  IUnknown* Scanner() const { return scanner_.Get(); }

 private:
  std::vector<DWORD> cookies_;
  DWORD linkCookie_ = 0;
  ComPtr<IOrrin> scanner_;
  ComPtr<IOrrinConfig> scanConfig_;
  ComPtr<IOrrinLookup> lookup_;
};

// One client's server object for one controller the scanner has found, connected,
// with the client's connection-state sink subscribed.
class ConnectedServer {
 public:
  ConnectedServer(ServerRig& rig, const Controller& controller);
  // A server object a client in this process has made another way (through the
  // server process's factory): connects it to the controller at `address`.
  ConnectedServer(ComPtr<IRobBrennicServer2> server, const std::string& address);
  ~ConnectedServer();
  ConnectedServer(const ConnectedServer&) = delete;
  ConnectedServer& operator=(const ConnectedServer&) = delete;

  IRobBrennicServer2* operator->() const { return server_.Get(); }
  CountingSink& State() { return *state_.Get(); }
  // The controller's url of an item: "/<address>" + url.
  std::u16string Url(const std::string& url) const;
  // Subscribes `sink` to `property` of every item (urls past the address), with a
  // bounded number under way; throws when one fails.
  void Subscribe(CountingSink& sink, const std::vector<std::string>& urls, const std::string& property,
                 RobContainData shape);

 private:
  void Connect();

  std::u16string address_;
  ComPtr<CountingSink> state_ = CountingSink::Create();
  ComPtr<CountingCallback> done_ = CountingCallback::Create();
  ComPtr<IRobBrennicServer2> server_;
};

// A simulator on 127.0.0.1 with `config`; throws when it does not start.
void StartController(ControllerSimulator* controller, const SimConfig& config);

}  // namespace bench
