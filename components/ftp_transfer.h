// CFtpTransfer: the file transfer component, Ferrow (CLSID_Ferrow), over FTP with
// libcurl.
//
// Every operation that takes RobInParams* is checked and queued, and returns at once:
// S_OK when queued (its callback will be completed exactly once), a failure when
// refused (nothing is queued and the callback is not touched). The component's
// worker thread runs the queue in order and completes in->pCallback with
//   success  S_OK and the operation's text ("True"; FileExists "True"/"False";
//            GetFileSize the size in decimal; ListDirectory the names, each followed
//            by ';');
//   failure  E_FAIL (0x80004005) and a text naming the operation, its paths and
//            curl's error ("GetFile a.txt -> /tmp/a.txt: Login denied (...)").
// The password never appears in a text or a trace line.
//
// The server. SetHostAndUser names the controller (an IPv4 address or host name) and
// its FTP credentials; each operation uses those current when it starts. The FTP
// port is 21, or the value of the environment variable ROBBRENNIC_FTP_PORT
// (1..65535) when the component is created.
//
// Paths. Controller paths go to the FTP server as given, in UTF-8: relative to the
// login directory, or absolute with a leading '/'. Only what the URL syntax needs is
// escaped. A path with a control character (CR, LF: a second FTP command) is refused
// with E_INVALIDARG, as is an empty one. PC paths are local file names; a download
// goes to "<destination>.part" first and is renamed when complete, so a failed one
// leaves an existing destination as it was. The copies of IFerrowLocalFile take the
// PC file as a descriptor instead (its name only for texts): no PC path is opened,
// renamed or removed for them.
//
// Progress. During a copy (PutFile, GetFile, GetFileEx) the client's callback hears
// Progress(&abort, bytes so far, bytes in all) on the worker, once at the start and
// then at most every timing::kFtpProgressEvery (counts beyond 32 bits show as the
// largest ULONG; the whole is 0 until the server has told it). An answer other than 0
// in abort cuts the copy short, as Abort does: it completes with E_FAIL, and a
// download leaves no copy.
//
// Threads. All calls are safe from any thread. Callbacks are completed on the worker
// with no lock held. Releasing the component stops the worker: the transfer under way
// is cut short, and it and every queued operation complete with E_FAIL.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "components/component_trace.h"
#include "components/ferrow.h"
#include "idl/rob_client_callbacks.h"
#include "platform/class_table.h"
#include "platform/unique_fd.h"
#include "platform/unknown.h"

// IComponentTrace level bit: trace every operation as it completes (failures are
// always traced).
constexpr ULONG kFerrowTraceOperations = 0x1;

// The worker's records, shared with its helpers in ftp_transfer.cpp.
namespace ferrow {

enum class OpKind { kPut, kGet, kGetEx, kDelete, kRename, kExists, kSize, kList, kMkdir, kRmdir, kRmdirTree, kNoop };

// One queued operation.
struct Operation {
  OpKind kind;
  ComPtr<_IRobCallback> callback;  // null: nobody to tell
  ULONG userDef = 0;
  std::string first;   // UTF-8: the source, or the one path
  std::string second;  // UTF-8: the destination, or the new name
  UniqueFd local;      // the PC file of a copy, when given as a descriptor (its path then only a name)
};

// The settings an operation runs with, copied when it starts.
struct Server {
  std::string host;
  std::string user;
  std::string password;
  ULONG port = 21;
  DWORD timeoutMs = 0;  // 0: timing::kFtpTransferTimeout
  bool extended = false;
};

struct Outcome {
  HRESULT status;
  std::string text;
};

}  // namespace ferrow

class CFtpTransfer final : public IFerrow2, public IFerrowLocalFile, public IComponentTrace {
 public:
  // A new component with one reference and its worker started; null when memory or
  // the thread cannot be had.
  static ComPtr<CFtpTransfer> Create();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IFerrow
  // S_FALSE when nothing is under way.
  HRESULT Abort() override;
  // Non-zero while an operation runs or waits in the queue.
  HRESULT IsBusy(LONG* busy) override;
  HRESULT PutFile(RobInParams* in, BSTR src, BSTR dst) override;
  HRESULT GetFile(RobInParams* in, BSTR src, BSTR dst) override;
  HRESULT DeleteFile(RobInParams* in, BSTR file) override;
  HRESULT RenameFile(RobInParams* in, BSTR from, BSTR to) override;
  HRESULT FileExists(RobInParams* in, BSTR file) override;
  HRESULT GetFileSize(RobInParams* in, BSTR file) override;
  HRESULT ListDirectory(RobInParams* in, BSTR dir) override;
  HRESULT CreateDirectory(RobInParams* in, BSTR dir) override;
  HRESULT RemoveDirectory(RobInParams* in, BSTR dir) override;
  HRESULT Init(LONG mode) override;
  HRESULT GetLastErrorText(BSTR* text) override;
  HRESULT SetTransferTimeout(ULONG ms) override;
  // E_INVALIDARG for an empty host or one with characters other than letters,
  // digits, '.' and '-'. Null user and password are empty; both go to the FTP server
  // as Windows-1252 bytes, the controller's code page.
  HRESULT SetHostAndUser(LONG reserved, BSTR host, BSTR user, BSTR password) override;
  // Lists with MLSD and removes depth-first: files with DELE, then each directory
  // with RMD.
  HRESULT RemoveDirectoryRecursive(RobInParams* in, BSTR dir) override;
  // An FTP NOOP: completes with S_OK once the server has answered it.
  HRESULT NoOperation(RobInParams* in) override;
  // IFerrow2
  // As GetFile; with the extended transfer switched on, the local copy's size is
  // checked against the server's and it takes the server's modification time.
  HRESULT GetFileEx(RobInParams* in, BSTR src, BSTR dst) override;
  // kFerrowOptionExtendedTransfer with value 0 or 1; anything else E_INVALIDARG.
  HRESULT SetOption(LONG option, LONG value) override;
  // IFerrowLocalFile
  HRESULT PutFileFromDescriptor(RobInParams* in, LONG fd, BSTR name, BSTR dst) override;
  HRESULT GetFileToDescriptor(RobInParams* in, BSTR src, LONG fd, BSTR name, LONG extended) override;
  // IComponentTrace
  // time: how long the level holds, in ms (0: until changed); then it falls to 0.
  HRESULT SetTraceLevel(ULONG level, ULONG time) override;
  HRESULT GetTraceLevel(ULONG* level) override;
  // Writes the component's state and its last operations to the trace output. The
  // log is one for the whole component: dump, riid and obj select nothing.
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) override;

 private:
  CFtpTransfer();
  ~CFtpTransfer();
  template <class T>
  friend void DeleteComponent(T* object, std::thread::id worker);

  HRESULT Queue(ferrow::OpKind kind, RobInParams* in, BSTR first, BSTR second, bool needsSecond,
                UniqueFd local = UniqueFd());
  void Run();
  // Runs the first queued operation with the lock released; lock is held on entry and exit.
  void RunNext(std::unique_lock<std::mutex>& lock, void* curl /* CURL* */);
  void Finish(const ferrow::Operation& op, const ferrow::Outcome& outcome);
  ULONG CurrentTraceLevel() const;

  std::atomic<ULONG> refs_{1};
  std::atomic<bool> abort_{false};  // read by the transfer's progress callback

  mutable std::mutex mu_;  // guards everything below; never held during a transfer or a callback
  std::condition_variable wake_;
  std::deque<ferrow::Operation> queue_;
  bool running_ = false;
  bool stop_ = false;
  ferrow::Server server_;
  LONG mode_ = 0;
  std::string lastError_;
  std::deque<std::string> log_;  // the last operations, oldest first
  ULONG traceLevel_ = 0;
  std::chrono::steady_clock::time_point traceUntil_{};  // epoch: no end

  std::thread thread_;  // last: started once everything above exists
};

// The class object the host registers under CLSID_Ferrow.
ComPtr<IClassFactory> CreateFtpTransferClassObject();
