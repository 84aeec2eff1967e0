// The benchmarks of docs/performance.md, one factory each, and what they share.
#pragma once

#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/server_rig.h"

namespace bench {

// 1a: SendCmd to Complete against a link that answers at once; 1 and 8 calling threads.
Benchmark CommandThroughput();
// 1b: SendCmd to Complete over the TCP link to the simulator, next to a loopback echo.
Benchmark CommandRoundTrip();
// 2: events from the simulator to subscribers, by buffer shape and data shape.
Benchmark EventDelivery();
// 3: 10,000 subscriptions made again after the link comes back.
Benchmark Reestablishing();
// 4: heap bytes per subscribed item.
Benchmark MemoryPerItem();
// 5: CPU of a server with idle sessions; the controllers run in a child process
// started from `self` (this executable) with ServeIdleControllers's switch.
Benchmark IdleCost(const std::string& self);

// The child's side of IdleCost: runs `count` simulators, prints "<port> <sysid>" for
// each on standard output, and serves until standard input ends.
int ServeIdleControllers(int count);
constexpr char kServeControllersSwitch[] = "--serve-idle-controllers";

// 6a: calls from a client process: IsServerRunning next to a Unix-socket echo, and
// SendCmd GET to Complete next to a Unix-socket echo plus a TCP echo.
Benchmark TransportCalls(const std::string& self);
// 6b: events to one and to ten subscriber processes, and with one of ten stopped.
Benchmark TransportEvents(const std::string& self);
// 6c: CPU and memory of the server with 100 idle client processes and their sessions.
Benchmark TransportIdle(const std::string& self);

// 6d: a victim client process's GET, alone and while a hostile client process floods.
Benchmark TransportFlood(const std::string& self);

// The client processes of 6a..6d: this executable started with this switch, then the
// mode ("calls", "subscribe", "idle", "victim", "hostile"), the controller's address,
// port and system id, the server's process id and, for "calls", the number of runs.
int RunTransportClient(int argc, char** argv);
constexpr char kTransportClientSwitch[] = "--transport-client";
// 6d's victim: answers each "measure N" with the median and 99th percentile of N GETs
// (microseconds) and how many were lost. 6d's hostile: floods (prints "flooding" once
// its share is full) until its input ends.
void ServeVictim(ConnectedServer& server);
void ServeHostile(ConnectedServer& server);

// The command every round-trip figure is made of: a GET of an item's value.
constexpr char kItemUrl[] = "/RAPID/T_ROB1/user/reg1";
constexpr char kItemProperty[] = "Value";
// A simulator item answering GET kItemUrl kItemProperty.
SimItem CommandItem();
// Sends the GET `count` times, one at a time, through `server`; each round trip from
// the call to the client's completion in microseconds.
std::vector<double> CommandRoundTrips(ConnectedServer& server, int count);
// The bytes of the GET's REQUEST frame on the controller link.
size_t RequestFrameSize(const ConnectedServer& server);

}  // namespace bench
