/*
 * Runs the server as a separate process for the transport benchmarks and provides helpers for
 * their client processes. ServerProcess makes a temporary directory and points the registry,
 * socket, log and unit-directory variables into it. It registers the server with -RegServer, then
 * spawns it; its destructor stops the server and deletes the directory. MakeSession builds a
 * client-side session through the client library's scanner, find and get-server calls. Report and
 * ReadFigures form the text protocol between a client's stdout and the benchmark: lines of "value
 * unit name", each run ended by "end".
 */
#include "bench/transport_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "bench/benchmarks.h"
#include "client/rob_client.h"
#include "platform/codepage.h"

extern char** environ;

namespace bench {

namespace {

// This is one probe round a day, 86,400,000 ms, which fits in a ULONG. Within a run, only the
// first probe of the address happens.
constexpr ULONG kNoProbeRounds = 24 * 3600 * 1000;

// Starts exe with its output going to the server's log.
pid_t Spawn(const std::string& exe, const char* arg = nullptr) {
  // When arg is null, the null that ends argv comes right after exe.
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(arg), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log path comes from the environment, so the ServerProcess constructor must set
  // ROBBRENNIC_SERVER_LOG before the first Spawn. Stderr is then duplicated onto the same file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, std::getenv("ROBBRENNIC_SERVER_LOG"),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  Require(spawned == 0, "cannot start " + exe);
  return pid;
}

int Run(const std::string& exe, const char* arg) {
  int status = 0;
  waitpid(Spawn(exe, arg), &status, 0);
  // If the child did not exit normally (for example, it was killed by a signal), the result is -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& self) {
  char dirTemplate[] = "/tmp/robbrennic-bench-XXXXXX";
  Require(mkdtemp(dirTemplate) != nullptr, "mkdtemp");
  dir_ = dirTemplate;
  // setenv changes this process's environment, which Spawn passes on through environ, so the
  // server sees these paths.
  setenv("ROBBRENNIC_REGISTRY", (dir_ + "/reg").c_str(), 1);
  setenv("ROBBRENNIC_SOCKET", (dir_ + "/s.sock").c_str(), 1);
  setenv("ROBBRENNIC_SERVER_LOG", (dir_ + "/server.log").c_str(), 1);
  setenv("ROBBRENNIC_UNIT_DIR", (dir_ + "/units").c_str(), 1);
  // For self "/x/build/bench/bench_all", this gives "/x/build/host/robbrennicserver".
  const std::string exe = self.substr(0, self.rfind("/bench/")) + "/host/robbrennicserver";
  // Run waits for the registration to finish, so the class is registered before the server starts.
  Require(Run(exe, "-RegServer") == 0, "robbrennicserver -RegServer failed");
  pid_ = Spawn(exe);
}

ServerProcess::~ServerProcess() {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the server still runs; only then is it sent SIGTERM and
  // waited for. If it has already exited, this call reaps it.
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> TransportRig::ClientArgs(const std::string& mode) const {
  // The order must match RunTransportClient's parsing: argv[2] is the mode, 3 the address, 4 the
  // port, 5 the system id and 6 the server pid.
  return {kTransportClientSwitch, mode, controller.Address(), std::to_string(controller.Port()),
          controller.SystemId(), std::to_string(server.Pid())};
}

std::unique_ptr<ConnectedServer> MakeSession(const ClientArgs& args) {
  ComPtr<IUnknown> scanner;
  HRESULT hr = RobCreateScanner(Utf8ToWide(args.address), args.port, &scanner);
  Require(SUCCEEDED(hr), "RobCreateScanner " + Hex(hr));
  ComPtr<IOrrinConfig> config;
  // If the scanner lacks IOrrinConfig, probing keeps its own interval, and that is not treated as
  // an error.
  if (SUCCEEDED(scanner->QueryInterface(IID_IOrrinConfig, reinterpret_cast<void**>(config.ReleaseAndGetAddressOf()))))
    config->SetProbeInterval(kNoProbeRounds);
  ULONG id = 0;
  hr = RobFindController(scanner.Get(), Utf8ToWide(args.sysid), 20000, &id);
  Require(SUCCEEDED(hr), "RobFindController " + Hex(hr));
  ComPtr<IRobBrennicServer2> server;
  hr = RobGetServer(Utf8ToWide(args.address), Utf8ToWide(args.sysid), scanner.Get(), id, &server);
  Require(SUCCEEDED(hr), "RobGetServer " + Hex(hr));
  return std::make_unique<ConnectedServer>(std::move(server), args.address);
}

std::vector<double> RoundTripsCountingLost(ConnectedServer& server, int count, int* lost) {
  ComPtr<CountingCallback> callback = CountingCallback::Create();
  RobInParams in = callback->Params();
  const CComBSTR word(u"GET");
  const CComBSTR url(server.Url(kItemUrl));
  const CComBSTR property(Utf8ToWide(kItemProperty));
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  *lost = 0;
  for (int i = 0; i < count; ++i) {
    // Each wait targets the next completion past the current count. A GET that times out is
    // counted in lost and is not timed, so micros can hold fewer than count entries.
    const long wanted = callback->Completed() + 1;
    const Clock::time_point start = Clock::now();
    Require(SUCCEEDED(server->SendCmd(&in, word, url, property, nullptr)), "SendCmd refused");
    if (callback->WaitCompletedWhileHeld(wanted)) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    } else {
      ++*lost;
    }
  }
  Require(callback->Failed() == 0, "a command failed");
  return micros;
}

void Report(double value, const char* unit, const std::string& name) {
  // An empty unit is written as "-" so every line has three fields, and ReadFigures turns "-" back
  // into empty. For example, Report(12.5, "us", "X") prints "12.5 us X".
  std::printf("%.6g %s %s\n", value, *unit ? unit : "-", name.c_str());
}

Figures ReadFigures(ChildProcess& client) {
  Figures figures;
  // MeasureCalls prints "end" after each run, so each call reads one run's figures.
  for (std::string line = client.ReadLine(); line != "end"; line = client.ReadLine()) {
    std::istringstream in(line);
    Figure f;
    in >> f.value >> f.unit;
    if (f.unit == "-") f.unit.clear();
    in.get();  // the space before the name
    std::getline(in, f.name);
    figures.push_back(f);
  }
  return figures;
}

}  // namespace bench
