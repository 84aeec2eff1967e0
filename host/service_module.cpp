#include "host/service_module.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <utility>
#include <vector>

#include "common/module_lock.h"
#include "common/process_lock.h"
#include "common/refusal_traces.h"
#include "common/server_locks.h"
#include "common/timing.h"
#include "common/trace.h"
#include "host/command_line.h"
#include "host/process_priority.h"
#include "host/registry_scripts.h"
#include "host/server_classes.h"
#include "host/service_account.h"
#include "host/service_notify.h"
#include "host/system_error.h"
#include "host/systemd_unit.h"
#include "platform/apartment.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "requests/ipc_inbound.h"
#include "rpc/connection.h"
#include "rpc/listener.h"
#include "rpc/socket_path.h"
#include "server/client_process_monitor.h"
#include "server/object_table.h"

namespace {

// The string resource of the service name.
constexpr char16_t kServiceName[] = u"RobBrennicServer";
// A registration runs in a single-threaded apartment (the call does nothing here).
constexpr DWORD kApartmentThreaded = 0x2;
// LocalService is read as text of at most this many characters.
constexpr size_t kLocalServiceMaxChars = 260;

void SweepTimerProc(UINT_PTR /*id*/, DWORD /*time*/) { CMonitorInterfaceAndProcessId::Instance().Sweep(); }

void OnSignalThunk(int /*signo*/) { CServiceModule::Instance().OnStopSignal(); }

void OnModuleUnlockedThunk() { CServiceModule::Instance().OnModuleUnlocked(); }

void OnClientGoneThunk(const CallerIdentity& caller, rpc::Connection::Side side) {
  // Its references went with the connection; its LockServer locks go now, and what the
  // monitor keeps for it (IPC slots to close, an object it alone connected) is settled
  // now rather than at the next sweep.
  if (side == rpc::Connection::Side::kServer) {
    ReleaseServerLocksOf(caller.connection);
    ForgetRefusals(caller.connection);
    CMonitorInterfaceAndProcessId::Instance().ClientGone(caller.connection);
  }
  CServiceModule::Instance().OnClientGone();
}

// The sweep's question: whether a client's connection is still open.
bool IsConnectionOpen(OwnerId connection) {
  bool open = false;
  rpc::ForEachConnection([&](rpc::Connection& c) { open = open || (c.Caller().connection == connection && !c.Closed()); });
  return open;
}

// Closes a registry key at the end of a scope.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Opens HKEY_CLASSES_ROOT\AppID and the application id's key below it.
LONG OpenAppIdKey(KeyHolder* appIdRoot, KeyHolder* appKey) {
  const LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, u"AppID", appIdRoot->Out());
  if (rc != ERROR_SUCCESS) return rc;
  const std::u16string appId = Utf8ToWide(GuidToString(APPID_RobBrennicServer));
  return RegOpenKeyEx(appIdRoot->Get(), appId.c_str(), appKey->Out());
}

LONG SetTextValue(HKEY key, const char16_t* name, std::u16string_view text) {
  return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size() * sizeof(char16_t)));
}

}  // namespace

std::string_view ServiceStateReport(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return "STATUS=Starting";
    case SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
    case SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping";
    default: return "STATUS=Stopped";
  }
}

std::u16string ModuleFileName() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  return Utf8ToWide(std::string_view(path.data(), static_cast<size_t>(n)));
}

CServiceModule& CServiceModule::Instance() {
  static CServiceModule* module = new CServiceModule();  // never destroyed: threads may outlive main
  return *module;
}

void CServiceModule::Init() {
  serviceName_ = kServiceName;
  serviceNameUtf8_ = WideToUtf8(serviceName_);
  exePath_ = ModuleFileName();
  {
    CriticalSectionLock hold(statusLock_);
    status_ = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  }
  statusHandle_ = false;
  service_ = true;
  config_ = ServerConfiguration{};
}

HRESULT CServiceModule::LoadConfiguration() {
  config_ = ServerConfiguration{};
  const HRESULT hr = ReadConfiguration(&config_);
  PublishServerSettings(config_);  // sessions made from now on take these
  return hr;
}

int CServiceModule::WinMain(std::u16string_view commandLine) {
  Init();
  switch (ScanCommandLine(commandLine)) {
    case CommandLineSwitch::kUnregServer: return ExitStatusOf(UnregisterServer());
    case CommandLineSwitch::kRegServer: return ExitStatusOf(RegisterServer(true, false));
    case CommandLineSwitch::kService: return ExitStatusOf(RegisterServer(true, true));
    case CommandLineSwitch::kHelp: return PrintHelp();
    case CommandLineSwitch::kNone: break;
  }
  const LONG mode = DecideMode();
  if (mode != ERROR_SUCCESS) return ExitStatusOf(mode);
  LoadConfiguration();
  // The main thread's queue exists before anything may post WM_QUIT to it, and the
  // signal watch starts before any other thread, so every thread inherits the mask.
  EnsureMessageQueue();
  mainThreadId_ = GetCurrentThreadId();
  signalWatch_.Start(&OnSignalThunk);
  Start();
  signalWatch_.Stop();
  {
    CriticalSectionLock hold(ProcessLock());
    ObjectTable::Instance().Clear();
  }
  CMonitorInterfaceAndProcessId::Instance().Clear();
  return static_cast<int>(Status().dwWin32ExitCode);
}

HRESULT CServiceModule::RegisterServer(bool registerTypeLib, bool asService) {
  const HRESULT init = CoInitializeEx(nullptr, kApartmentThreaded);
  if (FAILED(init)) return init;
  if (IsInstalled()) Uninstall();
  RegisterModuleScript();
  HRESULT hr = S_OK;
  KeyHolder appIdRoot;
  KeyHolder appKey;
  const LONG opened = OpenAppIdKey(&appIdRoot, &appKey);
  if (opened != ERROR_SUCCESS) {
    hr = HResultFromWin32(opened);
  } else {
    RegDeleteValue(appKey.Get(), u"LocalService");
    RegDeleteValue(appKey.Get(), kServiceUserValueName);
    if (asService) {
      SetTextValue(appKey.Get(), u"LocalService", serviceName_);
      SetTextValue(appKey.Get(), u"ServiceParameters", u"-Service");
      SetTextValue(appKey.Get(), kServiceUserValueName, Utf8ToWide(kServiceUser));
      Install();
    }
    for (const ServerClass& cls : ServerClasses()) {
      if (SUCCEEDED(hr)) hr = RegisterClassScript(cls, exePath_);
    }
    if (SUCCEEDED(hr) && registerTypeLib) hr = RegisterTypeLibrary(exePath_);
  }
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  const HRESULT init = CoInitializeEx(nullptr, kApartmentThreaded);
  if (FAILED(init)) return init;
  UnregisterModuleScript();
  Uninstall();
  for (const ServerClass& cls : ServerClasses()) UnregisterClassScript(cls);
  UnregisterTypeLibrary();
  CoUninitialize();
  return S_OK;
}

int CServiceModule::PrintHelp() {
  const std::string text = CommandLineHelp();
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

LONG CServiceModule::DecideMode() {
  KeyHolder appIdRoot;
  KeyHolder appKey;
  const LONG rc = OpenAppIdKey(&appIdRoot, &appKey);
  if (rc != ERROR_SUCCESS) return rc;
  char16_t value[kLocalServiceMaxChars + 1];
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  const LONG query = RegQueryValueEx(appKey.Get(), u"LocalService", &type, reinterpret_cast<BYTE*>(value), &size);
  service_ = query == ERROR_SUCCESS && type == REG_SZ;
  return ERROR_SUCCESS;
}

void CServiceModule::Start() {
  if (service_ && StartServiceCtrlDispatcher()) return;
  service_ = false;
  Run();
}

bool CServiceModule::StartServiceCtrlDispatcher() {
  if (!StartedByServiceManager()) return false;
  ServiceMain();
  return true;
}

bool CServiceModule::RegisterServiceCtrlHandler() {
  // Without the signal watch the stop control could never arrive.
  if (!signalWatch_.Running()) return false;
  statusHandle_ = true;
  return true;
}

void CServiceModule::ServiceMain() {
  {
    CriticalSectionLock hold(statusLock_);
    status_.dwCurrentState = SERVICE_START_PENDING;
  }
  if (!RegisterServiceCtrlHandler()) {
    LogEvent("Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  {
    CriticalSectionLock hold(statusLock_);
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
  }
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogEvent("Service stopped");
}

void CServiceModule::Run() {
  // Sessions take a reference to the inbound IPC object when they are made: it is
  // there before the first client, and after the loop it lives on for the sessions
  // that clients still hold.
  auto ipcInbound = std::make_shared<CIPCInbound>();
  PublishIpcInbound(ipcInbound);
  mainThreadId_ = GetCurrentThreadId();
  EnsureMessageQueue();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  CoInitializeSecurity();
  sweepTimer_ = SetTimer(Ms(timing::kMonitorSweep), &SweepTimerProc);
  if (ipcInbound->StartDispatch() != 0) TraceError("CServiceModule::Run couldn't start CIPCMsgDispatchThread");
  SetModuleUnlockedHandler(&OnModuleUnlockedThunk);
  RegisterClassObjects();
  if (!ListenForClients()) {
    RevokeClassObjects();
    KillTimer(sweepTimer_);
    CoUninitialize();
    RetireIpcInbound(std::move(ipcInbound));
    return;
  }
  LogEvent("Service started");
  if (service_) SetServiceStatus(SERVICE_RUNNING);
  ApplyPriorityClass();
  MSG msg;
  while (GetMessage(&msg) == TRUE) DispatchMessage(&msg);
  rpc::StopListening();
  rpc::Connection::SetClosedHandler(nullptr);
  CMonitorInterfaceAndProcessId::SetConnectionCheck(nullptr);
  // A client still connected would find the class objects gone; cut off, it starts anew.
  rpc::CloseAllConnections("the server is ending");
  RevokeClassObjects();
  KillTimer(sweepTimer_);
  CoUninitialize();
  RetireIpcInbound(std::move(ipcInbound));
}

bool CServiceModule::ListenForClients() {
  const std::string path = rpc::ServerSocketPath();
  const HRESULT hr = rpc::StartListening(path, WideToUtf8(config_.clientGroup));
  if (SUCCEEDED(hr)) {
    rpc::Connection::SetClosedHandler(&OnClientGoneThunk);
    CMonitorInterfaceAndProcessId::SetConnectionCheck(&IsConnectionOpen);
    return true;
  }
  TraceError("CServiceModule::Run couldn't listen on %s hr=0x%x", path.c_str(), static_cast<unsigned>(hr));
  LogEvent("Couldn't listen for clients");
  SetExitCode(hr);
  return false;
}

void CServiceModule::OnClientGone() {
  // A client that went without ever holding an object never unlocked the module: the
  // last client gone ends a local server all the same.
  if (!service_ && ModuleLockCount() == 0 && rpc::OpenConnections() == 0) EndLocalServer();
}

void CServiceModule::RegisterClassObjects() { RegisterServerClassObjects(&classCookies_); }

void CServiceModule::RevokeClassObjects() { RevokeServerClassObjects(&classCookies_); }

void CServiceModule::ApplyPriorityClass() {
  const LONG error = SetProcessPriorityClass(config_.priorityClass);
  if (error != 0) TraceError("Error set high priority, LastError=0x%x", static_cast<unsigned>(error));
}

void CServiceModule::Handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      SetServiceStatus(SERVICE_STOP_PENDING);
      PostQuitToMainThread();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      LogEvent("Bad service request");
  }
}

void CServiceModule::SetServiceStatus(DWORD state) {
  {
    CriticalSectionLock hold(statusLock_);
    status_.dwCurrentState = state;
  }
  if (statusHandle_) NotifyServiceManager(ServiceStateReport(state));
}

void CServiceModule::SetExitCode(HRESULT hr) {
  CriticalSectionLock hold(statusLock_);
  status_.dwWin32ExitCode = static_cast<DWORD>(ExitStatusOf(hr));
}

SERVICE_STATUS CServiceModule::Status() {
  CriticalSectionLock hold(statusLock_);
  return status_;
}

void CServiceModule::LogEvent(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatTraceText(format, args);
  va_end(args);
  if (service_) {
    openlog(serviceNameUtf8_.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "%s", message.c_str());
    closelog();
    return;
  }
  const std::string line = message + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
}

bool CServiceModule::IsInstalled() const { return IsServiceInstalled(serviceName_); }

bool CServiceModule::Install() const {
  // Registration runs before the configuration is read: the socket's group comes from it.
  ServerConfiguration config;
  ReadConfiguration(&config);
  return InstallService(serviceName_, WideToUtf8(exePath_), rpc::ServerSocketPath(), WideToUtf8(config.clientGroup),
                        NiceValueOf(config.priorityClass).value_or(0));
}

bool CServiceModule::Uninstall() const { return UninstallService(serviceName_); }

void CServiceModule::OnStopSignal() {
  if (statusHandle_) {
    Handler(SERVICE_CONTROL_STOP);
  } else {
    PostQuitToMainThread();
  }
}

void CServiceModule::OnModuleUnlocked() {
  if (!service_) EndLocalServer();
}

void CServiceModule::EndLocalServer() {
  // From the moment the end is decided no new client may arrive: one that finds the
  // socket gone starts the next server instead of reaching one that is ending.
  rpc::StopListening();
  PostQuitToMainThread();
}

void CServiceModule::PostQuitToMainThread() { PostThreadMessage(mainThreadId_, WM_QUIT, 0, 0); }
