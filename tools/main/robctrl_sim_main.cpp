// robctrl-sim: a simulated robot controller for people and scripts. It listens on a
// loopback address, answers the server's link, serves files through FTP, and takes
// fault commands from standard input or a Unix control socket (docs/simulator.md).
//
// The main thread only reads commands and signals; the simulator runs on its own
// I/O thread.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/codepage.h"
#include "tools/sim/controller_simulator.h"
#include "tools/sim/sim_control.h"
#include "tools/sim/sim_data_file.h"

namespace {

// Used unless --port is given; a port of 0 from the command line asks for any free port instead.
constexpr USHORT kDefaultPort = 5515;
// An unfinished command line longer than this ends its stream: ServeCommands returns false and the
// stream is dropped, so 70000 bytes without a newline close that connection.
constexpr size_t kMaxLine = 64 * 1024;

const char kUsage[] =
    "usage: robctrl-sim [options]\n"
    "A simulated robot controller speaking the controller link protocol.\n"
    "\n"
    "  --address A       listen at A, an IPv4 address in 127.0.0.0/8 (default 127.0.0.1)\n"
    "  --port N          the link's TCP port (default 5515; 0: any free port)\n"
    "  --sysid S         the system id the HELLO reply carries (default sim-1)\n"
    "  --version M.N     the controller software version (default 5.2)\n"
    "  --data FILE       the JSON data file: items, environment variables, controller\n"
    "                    numbers (format in docs/simulator.md)\n"
    "  --ftp-root DIR    serve DIR through an FTP server (python3-pyftpdlib) at the same\n"
    "                    address, writable for --user\n"
    "  --ftp-port N      the FTP server's port (default: any free port)\n"
    "  --ftp-rate B      throttle each FTP data transfer to B bytes a second, 1024 to\n"
    "                    1073741824 (default 0: no limit)\n"
    "  --user U          the FTP user, also reported in the credentials reply (default celox)\n"
    "  --password P      the FTP password, likewise (default vindel)\n"
    "  --control SOCKET  take commands from a Unix socket created at SOCKET (only this user\n"
    "                    may connect) instead of standard input\n"
    "  --help            this text\n"
    "\n"
    "Commands come from standard input unless --control is given; the end of standard\n"
    "input does not stop the simulator (quit, SIGINT or SIGTERM do). One command a\n"
    "line; each is answered by a line starting with \"ok\" or \"error\":\n";

// RunCommands polls the read end and OnSignal writes to the write end; pipe2 in main makes both
// non-blocking and close-on-exec.
int wakePipe[2] = {-1, -1};

// Only writes one byte, which a signal handler may do. The non-blocking pipe keeps a full pipe
// from blocking the handler, and a full pipe already wakes poll, so the result is ignored.
void OnSignal(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = write(wakePipe[1], &byte, 1);
}

// Accepts only a whole decimal number up to 65535: "80x" stops at the x, an empty text leaves end
// at text, and a range error from strtoul sets errno.
bool ParsePort(const char* text, USHORT* port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 65535) return false;
  *port = static_cast<USHORT>(value);
  return true;
}

// Uses the same whole-text rule as ParsePort but no range: "1k" or "" fail here, while any number
// that fits a long long passes.
bool ParseRate(const char* text, long long* rate) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *rate = value;  // the configuration check says which values serve
  return true;
}

// The trailing %c makes sscanf return 3 when anything follows the minor number, so "5.2" passes
// and "5.2.1" or "5.2x" fail; "5" gives 1 and fails too.
bool ParseVersion(const char* text, SimConfig* config) {
  unsigned major = 0, minor = 0;
  char tail = 0;
  if (std::sscanf(text, "%u.%u%c", &major, &minor, &tail) != 2 || major > 65535 || minor > 65535) return false;
  config->versionMajor = static_cast<USHORT>(major);
  config->versionMinor = static_cast<USHORT>(minor);
  return true;
}

// What ParseOptions fills for main: the configuration handed to Start and the control socket path.
struct Options {
  SimConfig config;
  std::string control;  // empty: standard input
};

// 0: go on; otherwise the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
  // The values start at 1 and follow the order of longOptions, so longOptions[opt - 1] is the
  // entry for opt; kPort, for example, is 2 and names index 1.
  enum { kAddress = 1, kPort, kSysid, kVersion, kData, kFtpRoot, kFtpPort, kFtpRate, kUser, kPassword, kControl, kHelp };
  static const option longOptions[] = {
      {"address", required_argument, nullptr, kAddress}, {"port", required_argument, nullptr, kPort},
      {"sysid", required_argument, nullptr, kSysid},     {"version", required_argument, nullptr, kVersion},
      {"data", required_argument, nullptr, kData},       {"ftp-root", required_argument, nullptr, kFtpRoot},
      {"ftp-port", required_argument, nullptr, kFtpPort}, {"ftp-rate", required_argument, nullptr, kFtpRate},
      {"user", required_argument, nullptr, kUser},
      {"password", required_argument, nullptr, kPassword}, {"control", required_argument, nullptr, kControl},
      {"help", no_argument, nullptr, kHelp},             {nullptr, 0, nullptr, 0}};
  SimConfig& c = options->config;
  // Set before parsing so that --port can replace it; every other field keeps whatever SimConfig
  // starts with unless its option is given.
  c.port = kDefaultPort;
  std::string data;
  // The empty short-option string accepts long options only. For an unknown option or a missing
  // value, getopt_long prints its own message and returns '?', which lands in default.
  for (int opt; (opt = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
    bool ok = true;
    switch (opt) {
      case kAddress: c.address = optarg; break;
      case kPort: ok = ParsePort(optarg, &c.port); break;
      // Command-line text is taken as UTF-8 and converted through wide text to the ANSI code page;
      // user and password go the same way.
      case kSysid: c.systemId = WideToAnsi(Utf8ToWide(optarg)); break;
      case kVersion: ok = ParseVersion(optarg, &c); break;
      case kData: data = optarg; break;
      case kFtpRoot: c.ftpRoot = optarg; break;
      case kFtpPort: ok = ParsePort(optarg, &c.ftpPort); break;
      case kFtpRate: ok = ParseRate(optarg, &c.ftpBytesPerSecond); break;
      case kUser: c.user = WideToAnsi(Utf8ToWide(optarg)); break;
      case kPassword: c.password = WideToAnsi(Utf8ToWide(optarg)); break;
      case kControl: options->control = optarg; break;
      // Returning -1 tells main to exit with status 0 after the help text.
      case kHelp: std::printf("%s%s", kUsage, kControlHelp); return -1;
      default: return 2;  // getopt has said what is wrong
    }
    if (!ok) {
      std::fprintf(stderr, "robctrl-sim: bad value for --%s (see --help)\n", longOptions[opt - 1].name);
      return 2;
    }
  }
  // After the loop optind points past the options, so anything left is an argument that no option
  // takes.
  if (optind != argc) {
    std::fprintf(stderr, "robctrl-sim: unexpected argument %s (see --help)\n", argv[optind]);
    return 2;
  }
  std::string error;
  // The file is read only after all options, so where --data stands among them does not matter; it
  // works on the configuration the options built.
  if (!data.empty() && !LoadDataFile(data, &c, &error)) {
    std::fprintf(stderr, "robctrl-sim: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

// A Unix stream socket at `path`, for this user only. A socket file left by an
// earlier run is replaced; any other file there is not touched.
int ListenControl(const std::string& path) {
  // sun_path must also hold the terminating zero; sa is zeroed, so the memcpy below leaves one
  // after the path.
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return -1;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at path is not a socket and is refused rather
  // than unlinked.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return -1;
    unlink(path.c_str());
  }
  // If socket fails, fd is -1, and ok and the return below turn that into -1.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // umask 077 gives the socket file owner-only permissions at bind, and the old mask is put back
  // whatever the outcome. main calls this before sim.Start, so no simulator thread runs while the
  // process-wide mask is changed.
  const mode_t old = umask(077);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0;
  umask(old);
  if (!ok && fd >= 0) close(fd);
  return ok ? fd : -1;
}

// Loops because write may take only part of the text. EINTR retries, while 0 or an error gives
// false, which ServeCommands turns into dropping the stream.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads and answers the commands of one command stream (standard input or a control
// connection). false when the stream ended or broke; *quit when "quit" came.
bool ServeCommands(int in, int out, std::string* pending, ControllerSimulator& sim, bool* quit) {
  char chunk[4096];
  // One read per call, made only when poll reported the descriptor ready, so one stream does not
  // hold up the others; a line may arrive over several calls and is gathered in *pending.
  const ssize_t n = read(in, chunk, sizeof chunk);
  // An interrupted read keeps the stream; the signal's byte in the wake pipe is seen by the next
  // poll.
  if (n < 0 && errno == EINTR) return true;
  // A result of 0 is the end of the stream and a negative one a failure; either ends the stream.
  if (n <= 0) return false;
  pending->append(chunk, static_cast<size_t>(n));
  for (size_t eol; (eol = pending->find('\n')) != std::string::npos;) {
    std::string line = pending->substr(0, eol);
    pending->erase(0, eol + 1);
    // Lines ending in CRLF are accepted as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const ControlAnswer answer = ExecuteControl(sim, line);
    if (!WriteAll(out, answer.text + "\n")) return false;
    // On quit, any further lines already in *pending are not executed.
    if (answer.quit) {
      *quit = true;
      return true;
    }
  }
  // A remainder without a newline is kept for the next read up to kMaxLine bytes; past that the
  // stream is dropped.
  return pending->size() <= kMaxLine;
}

void RunCommands(ControllerSimulator& sim, int controlFd) {
  std::map<int, std::string> streams;  // command stream fd -> its unfinished line
  // Standard input is a stream only when there is no control socket; operator[] inserts it with an
  // empty unfinished line.
  if (controlFd < 0) streams[STDIN_FILENO];
  bool quit = false;
  while (!quit) {
    // Rebuilt each round because accepted and dropped streams change the set. Index 0 is the wake
    // pipe, then the listener if there is one, then the streams.
    std::vector<pollfd> fds{{wakePipe[0], POLLIN, 0}};
    if (controlFd >= 0) fds.push_back({controlFd, POLLIN, 0});
    for (const auto& [fd, pending] : streams) fds.push_back({fd, POLLIN, 0});
    // With no timeout, the loop moves only on input, a new connection or a signal.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: the signal's byte is in the pipe
    // A byte in the wake pipe means SIGINT or SIGTERM: the loop ends at once, before any ready
    // stream is read.
    if (fds[0].revents != 0) break;
    for (size_t i = 1; i < fds.size() && !quit; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == controlFd) {
        // A failed accept is ignored and the listener stays in the poll set.
        const int client = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The new connection is polled from the next round on.
        if (client >= 0) streams[client];
        continue;
      }
      const int fd = fds[i].fd;
      // Answers to standard input go to standard output, while a control connection reads and
      // writes the same socket.
      const int out = fd == STDIN_FILENO ? STDOUT_FILENO : fd;
      if (!ServeCommands(fd, out, &streams[fd], sim, &quit)) {
        // Standard input at its end: run on until a signal or a control "quit".
        if (fd != STDIN_FILENO) close(fd);
        // Removing the stream also stops polling standard input once it has ended, since at its
        // end it would be reported ready every round.
        streams.erase(fd);
      }
    }
  }
  // Control connections still open at the end are closed; standard input is left to the process.
  for (const auto& [fd, pending] : streams) {
    if (fd != STDIN_FILENO) close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  // The -1 from --help becomes status 0, and the 2 from a bad option is returned as it is.
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  // Made before the handlers are installed, so OnSignal always has a write end.
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  // With sa_flags 0 there is no SA_RESTART, so a signal can make poll or read fail with EINTR,
  // which RunCommands and ServeCommands handle.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a control client that went away is seen by its write

  int controlFd = -1;
  // The control socket is made before the simulator starts, so a bad path ends the program before
  // anything listens.
  if (!options.control.empty() && (controlFd = ListenControl(options.control)) < 0) {
    std::fprintf(stderr, "robctrl-sim: cannot create the control socket %s\n", options.control.c_str());
    return 1;
  }
  ControllerSimulator sim;
  std::string error;
  if (FAILED(sim.Start(options.config, &error))) {
    std::fprintf(stderr, "robctrl-sim: %s\n", error.c_str());
    // Removes the socket file that ListenControl created before exiting.
    if (controlFd >= 0) unlink(options.control.c_str());
    return 1;
  }
  // The system id is turned back from the ANSI code page into UTF-8 for printing, the reverse of
  // ParseOptions.
  std::printf("robctrl-sim: controller %s listening at %s:%u\n", WideToUtf8(AnsiToWide(sim.SystemId())).c_str(),
              sim.Address().c_str(), sim.Port());
  if (sim.FtpPort() != 0) {
    std::printf("robctrl-sim: FTP at %s:%u serving %s\n", sim.Address().c_str(), sim.FtpPort(),
                options.config.ftpRoot.c_str());
  }
  // stdout is fully buffered when it is not a terminal, so the flush lets a script reading this
  // output learn the address and ports before it sends any command.
  std::fflush(stdout);

  RunCommands(sim, controlFd);
  sim.Stop();
  if (controlFd >= 0) {
    close(controlFd);
    unlink(options.control.c_str());
  }
  return 0;
}
