// Everything the simulator's I/O thread owns: the listening socket, the client
// connections, the controller behind them and the FTP server. Only that thread calls
// a SimLoop; ControllerSimulator hands it the work of other threads.
//
// Per connection: HELLO first (anything else, or no HELLO within kHelloWait, ends
// it), then every REQUEST is answered by exactly one REPLY, followed by the events
// the request caused. KEEPALIVE goes out whenever nothing was sent for the client's
// keepalive interval, and a client silent for its own idle timeout is dropped. A
// protocol fault closes the connection without a word, as the protocol says.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tools/sim/ftp_server_process.h"
#include "tools/sim/sim_connection.h"
#include "tools/sim/sim_controller.h"

struct SimStats {
  int accepted = 0;  // connections taken, refused ones included
  int refused = 0;   // of those, closed at once because connections were refused
  int open = 0;      // connections open now
  int greeted = 0;   // of those, past their HELLO
  int requests = 0;  // REQUEST frames received, swallowed ones included
  int subscriptions = 0;  // event ids subscribed now, counted once per client
};

class SimLoop final : private EventSink {
 public:
  // `wakeFd` (an eventfd owned by the caller) ends a wait when written.
  SimLoop(SimConfig config, int wakeFd);
  // Says BYE to every greeted client, closes everything, stops the FTP server.
  ~SimLoop();
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  // Opens the listener, then the FTP server when the configuration has a root.
  HRESULT Open(std::string* error);
  // Waits for the sockets, the wake fd or the next deadline, and handles what is due.
  void RunOnce();

  const std::string& Address() const { return config_.address; }
  USHORT Port() const { return port_; }
  USHORT FtpPort() const { return ftp_.Running() ? ftp_.Port() : 0; }
  const std::string& SystemId() const { return config_.systemId; }
  SimStats Stats() const;

  HRESULT SetValue(const ItemKey& key, std::string value);
  HRESULT PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer);
  std::optional<std::string> Value(const ItemKey& key) { return controller_.Value(key); }
  std::vector<ULONG> OpenSlots() const { return controller_.OpenSlots(); }

  // Faults.
  void DropLinks();                     // every connection ends, no BYE
  void SetAnswering(bool answering) { answering_ = answering; }  // false: requests are swallowed
  void SetRefusing(bool refusing) { refusing_ = refusing; }      // true: new connections are closed at once
  HRESULT Restart(std::string systemId);  // links dropped; later HELLOs meet the new id
  // Links dropped; the listener (and the FTP server) move to `address`, same ports.
  HRESULT MoveTo(std::string address, std::string* error);
  void SendMalformedFrame();            // a frame with a bad magic to every greeted client

 private:
  void PushEvent(ConnectionId to, ULONG service, std::vector<BYTE> buffer) override;

  HRESULT OpenListener(const std::string& address, USHORT port, std::string* error);
  HRESULT StartFtp(std::string* error);
  void AcceptAll(SimClock::time_point now);
  void Serve(SimConnection& connection, SimClock::time_point now);
  bool OnFrame(SimConnection& connection, const link_protocol::Frame& frame, SimClock::time_point now);
  bool Greet(SimConnection& connection, const link_protocol::Frame& hello, SimClock::time_point now);
  bool Answer(SimConnection& connection, const link_protocol::Frame& request, SimClock::time_point now);
  void DeliverPushed(SimClock::time_point now);
  void RunDeadlines(SimClock::time_point now);
  SimClock::time_point NextDeadline() const;
  // Connections end at the end of a pass (or of a fault), never while one is in use.
  void End(ConnectionId id) { ending_.insert(id); }
  void ReapEnded();
  SimConnection* Find(ConnectionId id);

  SimConfig config_;
  const int wakeFd_;
  const SimClock::duration helloWait_;
  SimController controller_;
  FtpServerProcess ftp_;
  int listenFd_ = -1;
  USHORT port_ = 0;
  std::map<ConnectionId, std::unique_ptr<SimConnection>> connections_;
  std::set<ConnectionId> ending_;
  std::vector<std::tuple<ConnectionId, ULONG, std::vector<BYTE>>> pushed_;
  ConnectionId nextId_ = 1;
  bool answering_ = true;
  bool refusing_ = false;
  SimStats counts_;  // accepted, refused, requests
};
