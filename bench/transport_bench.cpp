// 6a, 6b, 6c: the transport to client processes. The server is robbrennicserver in a
// process of its own (started here, with a private socket and registry); every client
// is this executable started again with kTransportClientSwitch, linked to the client
// library; the controller is a simulator in this process, so three processes take
// part in every round trip. The floors are measured by the client process in the
// same run.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/benchmarks.h"
#include "bench/child_process.h"
#include "bench/loopback_echo.h"
#include "bench/transport_rig.h"
#include "client/rob_client.h"
#include "platform/codepage.h"

namespace bench {

namespace {

// The bytes of the call frames on the client's socket (header and arguments), as the
// marshaling writes them: IsServerRunning has no in-arguments; SendCmd's GET of
// kItemUrl carries the in-parameters record with the callback's reference and four
// strings (the controller at 127.0.0.1). Read off strace of the client process
// (the sizes it sends).
constexpr size_t kEmptyCallFrameBytes = 32;
constexpr size_t kSendCmdFrameBytes = 176;

constexpr int kWarmupCalls = 1000;
constexpr int kMeasuredCalls = 5000;

constexpr int kEventItems = 1000;
constexpr long kEventsPerRun = 200000;
constexpr long kEventsPerRunEach = 50000;  // per subscriber, with ten of them
constexpr long kInFlight = 3000;           // below the data handler's queue limit, as in 2
constexpr int kSubscribers = 10;

constexpr int kIdleClients = 100;
constexpr std::chrono::seconds kIdleSettle{2};
constexpr std::chrono::seconds kIdleWindow{20};

std::string EventUrl(int i) { return "/BENCH/Data/" + std::to_string(i); }

// ---- the server process ----------------------------------------------------------

// Sums a counter line ("voluntary_ctxt_switches:") over every thread of a process.
long ThreadsCounter(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  long total = 0;
  if (DIR* tasks = opendir(dir.c_str())) {
    while (dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream status(dir + "/" + task->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) total += std::atol(line.c_str() + name.size());
      }
    }
    closedir(tasks);
  }
  return total;
}

// Sleeps (voluntary context switches) of every thread of the process: one per
// wake-up of a thread that waited.
long Sleeps(pid_t pid) { return ThreadsCounter(pid, "voluntary_ctxt_switches:"); }

// CPU seconds (user and system) of a process, from /proc/<pid>/stat.
double ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident bytes of a process.
double ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  }
  return 0;
}


SimConfig TransportConfig() {
  SimConfig config;
  config.systemId = "bench-transport";
  config.items = {CommandItem()};
  for (int i = 0; i < kEventItems; ++i) {
    SimItem item;
    item.url = EventUrl(i);
    item.property = "Value";
    item.value = "0";
    config.items.push_back(item);
  }
  return config;
}


// ---- the client process's side ---------------------------------------------------



std::vector<double> EmptyCalls(IRobBrennicServer2* server, int count) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    LONG running = 0;
    const Clock::time_point start = Clock::now();
    Require(SUCCEEDED(server->IsServerRunning(&running)), "IsServerRunning failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

// "calls": per run, the empty call and the GET next to their floors, and the sleeps
// of the three processes per call.
void MeasureCalls(const ClientArgs& args, ConnectedServer& server, int runs) {
  LoopbackEcho unixEcho(LoopbackEcho::Transport::kUnix);
  LoopbackEcho tcpEcho(LoopbackEcho::Transport::kTcp);
  const size_t linkBytes = RequestFrameSize(server);
  EmptyCalls(server.operator->(), kWarmupCalls);
  int lost = 0;
  RoundTripsCountingLost(server, kWarmupCalls, &lost);
  const pid_t self = getpid();
  const pid_t simulator = getppid();
  for (int run = 0; run < runs; ++run) {
    long sleeps = Sleeps(self) + Sleeps(args.serverPid);
    const std::vector<double> empty = EmptyCalls(server.operator->(), kMeasuredCalls);
    const double emptySleeps = static_cast<double>(Sleeps(self) + Sleeps(args.serverPid) - sleeps) / kMeasuredCalls;
    const std::vector<double> emptyFloor = unixEcho.RoundTrips(kEmptyCallFrameBytes, kMeasuredCalls);
    sleeps = Sleeps(self) + Sleeps(args.serverPid) + Sleeps(simulator);
    const std::vector<double> get = RoundTripsCountingLost(server, kMeasuredCalls, &lost);
    const double getSleeps =
        static_cast<double>(Sleeps(self) + Sleeps(args.serverPid) + Sleeps(simulator) - sleeps) / kMeasuredCalls;
    const std::vector<double> getUnix = unixEcho.RoundTrips(kSendCmdFrameBytes, kMeasuredCalls);
    const std::vector<double> getTcp = tcpEcho.RoundTrips(linkBytes, kMeasuredCalls);
    const double getFloor = Median(getUnix) + Median(getTcp);
    Report(Median(empty), "us", "IsServerRunning, median");
    Report(Percentile(empty, 99), "us", "IsServerRunning, 99th percentile");
    Report(Median(emptyFloor), "us", "Unix echo of " + std::to_string(kEmptyCallFrameBytes) + " bytes, median");
    Report(Median(empty) / Median(emptyFloor), "x", "IsServerRunning / Unix echo");
    Report(emptySleeps, "", "  sleeps per IsServerRunning (client + server)");
    Report(Median(get), "us", "SendCmd GET to Complete, median");
    Report(Percentile(get, 99), "us", "SendCmd GET, 99th percentile");
    Report(Median(getUnix), "us", "Unix echo of " + std::to_string(kSendCmdFrameBytes) + " bytes, median");
    Report(Median(getTcp), "us", "TCP echo of " + std::to_string(linkBytes) + " bytes, median");
    Report(Median(get) / getFloor, "x", "SendCmd GET / (Unix echo + TCP echo)");
    Report(getSleeps, "", "  sleeps per GET (client + server + simulator)");
    Report(lost, "", "  GETs whose Complete was lost, of " + std::to_string(kMeasuredCalls));
    std::printf("end\n");
    std::fflush(stdout);
  }
}

// "subscribe": subscribes to every event item, then answers "wait N" with the count
// of events once it reaches N (or after the step limit).
void ServeSubscriber(ConnectedServer& server) {
  ComPtr<CountingSink> sink = CountingSink::Create();
  std::vector<std::string> urls;
  for (int i = 0; i < kEventItems; ++i) urls.push_back(EventUrl(i));
  server.Subscribe(*sink.Get(), urls, "Value", RobContainData::Data);
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const long wanted = std::atol(line + 5);
    sink->WaitEvents(wanted);
    std::printf("%ld\n", sink->Events());
    std::fflush(stdout);
  }
}

// "idle": connects (a class object of the server), reports "connected", makes its
// session on "session", reports "ready", and then does nothing until its input ends.
void ServeIdle(const ClientArgs& args) {
  ComPtr<IClassFactory> factory;
  const HRESULT hr = CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  Require(SUCCEEDED(hr), "no class object " + Hex(hr));
  std::printf("connected\n");
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return;
  std::unique_ptr<ConnectedServer> session = MakeSession(args);
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

// ---- the benchmarks' side ----------------------------------------------------------


// Subscriber processes and what each has received.
struct Subscriber {
  Subscriber(const TransportRig& rig, const std::string& self) : process(self, rig.ClientArgs("subscribe")) {
    Require(process.ReadLine() == "ready", "a subscriber did not subscribe");
  }
  long WaitFor(long count) {
    process.WriteLine("wait " + std::to_string(count));
    return std::atol(process.ReadLine().c_str());
  }
  ChildProcess process;
};

std::vector<ItemKey> EventKeys() {
  std::vector<ItemKey> keys;
  for (int i = 0; i < kEventItems; ++i) keys.push_back({EventUrl(i), "Value", ""});
  return keys;
}

// Pushes `events` changes in bursts of one round over the items, each once every
// subscriber in `watched` has room for it; deliveries per second to `watched`.
double PushTo(ControllerSimulator& controller, const std::vector<Subscriber*>& watched, long events) {
  const std::vector<ItemKey> keys = EventKeys();
  const long perRound = kEventItems;
  std::vector<long> base;
  for (Subscriber* s : watched) base.push_back(s->WaitFor(0));
  const Clock::time_point begin = Clock::now();
  long pushed = 0;
  while (pushed < events) {
    for (size_t i = 0; i < watched.size(); ++i) {
      const long wanted = base[i] + pushed + perRound - kInFlight;
      Require(watched[i]->WaitFor(wanted) >= wanted, "events stopped coming");
    }
    Require(SUCCEEDED(controller.PushEvents(keys, 1, 1)), "PushEvents failed");
    pushed += perRound;
  }
  for (size_t i = 0; i < watched.size(); ++i)
    Require(watched[i]->WaitFor(base[i] + pushed) >= base[i] + pushed, "events were lost");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return static_cast<double>(pushed) * static_cast<double>(watched.size()) / seconds;
}

std::vector<Subscriber*> Pointers(std::vector<std::unique_ptr<Subscriber>>& all, size_t from) {
  std::vector<Subscriber*> some;
  for (size_t i = from; i < all.size(); ++i) some.push_back(all[i].get());
  return some;
}

}  // namespace

int RunTransportClient(int argc, char** argv) {
  if (argc < 7) return 2;
  ClientArgs args{argv[2], argv[3], static_cast<USHORT>(std::atoi(argv[4])), argv[5],
                  static_cast<pid_t>(std::atoi(argv[6]))};
  RobClientInitialize();
  try {
    if (args.mode == "idle") {
      ServeIdle(args);
      return 0;
    }
    std::unique_ptr<ConnectedServer> server = MakeSession(args);
    if (args.mode == "calls") MeasureCalls(args, *server, argc > 7 ? std::atoi(argv[7]) : 1);
    if (args.mode == "subscribe") ServeSubscriber(*server);
    if (args.mode == "victim") ServeVictim(*server);
    if (args.mode == "hostile") ServeHostile(*server);
  } catch (const std::runtime_error& failure) {
    std::fprintf(stderr, "transport client: %s\n", failure.what());
    return 1;
  }
  return 0;
}

Benchmark TransportCalls(const std::string& self) {
  Benchmark b;
  b.id = "6a";
  b.title = "transport: calls from a client process (server and simulator in processes of their own)";
  b.targets["IsServerRunning / Unix echo"] = {Target::Kind::kAtMost, 2.0};
  b.targets["SendCmd GET / (Unix echo + TCP echo)"] = {Target::Kind::kAtMost, 3.0};
  b.measure = [self](int runs) {
    TransportRig rig(self, TransportConfig());
    std::vector<std::string> args = rig.ClientArgs("calls");
    args.push_back(std::to_string(runs));
    ChildProcess client(self, args);
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) all.push_back(ReadFigures(client));
    return all;
  };
  return b;
}

Benchmark TransportEvents(const std::string& self) {
  Benchmark b;
  b.id = "6b";
  b.title = "transport: events from the simulator to subscriber processes (1000 items each)";
  b.targets["events/s, one subscriber process"] = {Target::Kind::kAtLeast, 500000};
  b.targets["deliveries/s in all, ten subscriber processes"] = {Target::Kind::kAtLeast, 1000000};
  b.targets["rate of the other nine, one stopped / none stopped"] = {Target::Kind::kAtLeast, 0.9};
  b.measure = [self](int runs) {
    TransportRig rig(self, TransportConfig());
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    subscribers.push_back(std::make_unique<Subscriber>(rig, self));
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) all.push_back({});
    const pid_t subscriber = subscribers[0]->process.Pid();
    for (int run = 0; run < runs; ++run) {
      const long sleeps = Sleeps(rig.server.Pid()) + Sleeps(subscriber);
      all[run].push_back({"events/s, one subscriber process", "1/s",
                          PushTo(rig.controller, Pointers(subscribers, 0), kEventsPerRun)});
      all[run].push_back({"  sleeps per event (server + subscriber)", "",
                          static_cast<double>(Sleeps(rig.server.Pid()) + Sleeps(subscriber) - sleeps) / kEventsPerRun});
    }
    while (subscribers.size() < kSubscribers) subscribers.push_back(std::make_unique<Subscriber>(rig, self));
    for (int run = 0; run < runs; ++run) {
      if (!subscribers[0]) subscribers[0] = std::make_unique<Subscriber>(rig, self);
      all[run].push_back({"deliveries/s in all, ten subscriber processes", "1/s",
                          PushTo(rig.controller, Pointers(subscribers, 0), kEventsPerRunEach)});
      const double nineOfTen = PushTo(rig.controller, Pointers(subscribers, 1), kEventsPerRunEach);
      kill(subscribers[0]->process.Pid(), SIGSTOP);
      const double nineStopped = PushTo(rig.controller, Pointers(subscribers, 1), kEventsPerRunEach);
      kill(subscribers[0]->process.Pid(), SIGKILL);
      subscribers[0].reset();
      all[run].push_back({"deliveries/s to nine, the tenth running", "1/s", nineOfTen});
      all[run].push_back({"deliveries/s to nine, the tenth stopped (SIGSTOP)", "1/s", nineStopped});
      all[run].push_back({"rate of the other nine, one stopped / none stopped", "x", nineStopped / nineOfTen});
    }
    return all;
  };
  return b;
}

Benchmark TransportIdle(const std::string& self) {
  Benchmark b;
  b.id = "6c";
  b.title = "transport: 100 idle client processes, each with a session, real durations";
  b.targets["server CPU, % of one core"] = {Target::Kind::kAtMost, 1.0};
  b.targets["server memory per idle connection"] = {Target::Kind::kAtMost, 64};
  b.runs = 1;
  b.measure = [self](int runs) {
    ControllerProcess controllers(self, kIdleClients);
    TransportRig rig(self, TransportConfig());
    // One client holds the server while the others come and go.
    ChildProcess keeper(self, rig.ClientArgs("idle"));
    Require(keeper.ReadLine() == "connected", "the first client did not connect");
    std::this_thread::sleep_for(kIdleSettle);
    const double before = ResidentBytes(rig.server.Pid());
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < kIdleClients; ++i) {
      const auto [port, sysid] = controllers.Next();
      clients.push_back(std::make_unique<ChildProcess>(
          self, std::vector<std::string>{kTransportClientSwitch, "idle", "127.0.0.1", std::to_string(port), sysid,
                                         std::to_string(rig.server.Pid())}));
      Require(clients.back()->ReadLine() == "connected", "an idle client did not connect");
    }
    const double connected = ResidentBytes(rig.server.Pid());
    for (auto& client : clients) {
      client->WriteLine("session");
      Require(client->ReadLine() == "ready", "an idle client made no session");
    }
    const double withSessions = ResidentBytes(rig.server.Pid());
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      std::this_thread::sleep_for(kIdleSettle);
      const double cpuStart = ProcessCpu(rig.server.Pid());
      const long sleepsStart = Sleeps(rig.server.Pid());
      const Clock::time_point begin = Clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      all.push_back({{"server CPU, % of one core", "%", (ProcessCpu(rig.server.Pid()) - cpuStart) / seconds * 100},
                     {"server wake-ups per second", "1/s",
                      static_cast<double>(Sleeps(rig.server.Pid()) - sleepsStart) / seconds},
                     {"server memory per idle connection", "KiB", (connected - before) / kIdleClients / 1024},
                     {"server memory per idle connection with its session", "KiB",
                      (withSessions - before) / kIdleClients / 1024}});
    }
    return all;
  };
  return b;
}

}  // namespace bench
