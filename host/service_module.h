// CServiceModule: the process's module. It decides how the process runs (a
// registration run, a local server started on demand, or a service started by
// systemd), registers and unregisters the server, serves the class objects from the
// main thread's message loop, and reports the service's state.
//
// Threads. WinMain, Run and the service main routine run on the main thread. The
// control handler runs on the signal watch thread (SIGTERM is the stop control);
// the module-unlocked handler on whichever thread made the last unlock. Both only
// report a state and post WM_QUIT to the main thread. statusLock_ guards the status
// record; it is a leaf lock.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration.h"
#include "host/signal_watch.h"
#include "platform/critical_section.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

// Service types, states and controls, with the values the design reports.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// The notify-protocol text that reports a service state.
std::string_view ServiceStateReport(DWORD state);

// The executable's full path (/proc/self/exe).
std::u16string ModuleFileName();

class CServiceModule {
 public:
  // The process's module.
  static CServiceModule& Instance();

  CServiceModule() { Init(); }
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  // The process entry after the process-wide lock exists: returns the exit status.
  int WinMain(std::u16string_view commandLine);

  // Service name, executable path, status record and configuration as at start;
  // service flag true.
  void Init();

  // Reads the configuration over the defaults (ReadConfiguration's result).
  HRESULT LoadConfiguration();

  HRESULT RegisterServer(bool registerTypeLib, bool asService);
  HRESULT UnregisterServer();
  // "--help": writes the switches and what they do to the standard output; exit
  // status 0.
  int PrintHelp();

  // Reads LocalService under the application id's key and sets the service flag.
  // The registry's error code when AppID or the application id's key cannot be
  // opened (the process must end with it), else ERROR_SUCCESS.
  LONG DecideMode();

  // Hands the main thread to the service dispatcher in service mode (falling back to
  // a local server when systemd did not start the process), else runs Run.
  void Start();
  // Serves clients until WM_QUIT reaches the main thread's loop.
  void Run();
  // The service's body: reports, Run, reports.
  void ServiceMain();
  // The control handler.
  void Handler(DWORD control);
  // Stores the state and, in service mode, reports it to systemd.
  void SetServiceStatus(DWORD state);
  // A fixed short message to syslog (service flag true) or standard output.
  void LogEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool IsInstalled() const;
  bool Install() const;
  bool Uninstall() const;

  // SIGTERM or SIGINT: the stop control in service mode, else the end of the loop.
  void OnStopSignal();
  // The module's lock count fell to 0: a local server ends; a service does not.
  void OnModuleUnlocked();
  // A client connection closed: ends a local server that nothing holds any more.
  void OnClientGone();

  bool IsService() const { return service_.load(); }
  DWORD MainThreadId() const { return mainThreadId_.load(); }
  SERVICE_STATUS Status();
  const ServerConfiguration& Configuration() const { return config_; }

 private:
  // The service dispatcher: false when systemd did not start this process; else runs
  // the service main routine on this thread and returns true once it has returned.
  bool StartServiceCtrlDispatcher();
  // Makes the control handler reachable: the stop signal then reaches Handler.
  bool RegisterServiceCtrlHandler();
  void RegisterClassObjects();
  // Listens on the transport's socket; false (exit code set) when no client could reach us.
  bool ListenForClients();
  void SetExitCode(HRESULT hr);
  void RevokeClassObjects();
  void ApplyPriorityClass();
  void PostQuitToMainThread();
  // A local server stops listening and its main loop ends.
  void EndLocalServer();

  std::u16string serviceName_;
  std::string serviceNameUtf8_;  // syslog's ident; must live while the log is open
  std::u16string exePath_;
  CriticalSection statusLock_;  // guards status_
  SERVICE_STATUS status_{};
  std::atomic<bool> statusHandle_{false};  // the control handler is registered (service mode)
  std::atomic<DWORD> mainThreadId_{0};
  std::atomic<bool> service_{true};
  ServerConfiguration config_;
  CSignalWatch signalWatch_;
  // Main thread only (Run): the registered class objects and the monitor's timer.
  std::vector<DWORD> classCookies_;
  UINT_PTR sweepTimer_ = 0;
};
