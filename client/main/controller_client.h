// One controller as robbrennic reaches it: found through the network scanner,
// its server object from the server process, and requests whose completions the main
// thread waits for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/main/cli_support.h"

namespace robcli {

struct Target {
  std::string address = "127.0.0.1";
  std::string sysid;
  unsigned port = 0;            // the controller's link port; 0: 5515
  unsigned timeoutMs = 20000;   // for finding the controller and for each request
};

class ControllerClient {
 public:
  ControllerClient(Target target, Mailbox* mailbox);
  ~ControllerClient();
  ControllerClient(const ControllerClient&) = delete;
  ControllerClient& operator=(const ControllerClient&) = delete;

  // Finds the controller and gets its server object; with connect, also connects the
  // session and waits for the link. *step names what failed.
  HRESULT Open(bool connect, std::string* step);

  // Runs fn with fresh parameters (a callback that posts to the mailbox) and waits for
  // the completion. A transfer may be aborted by the user (Progress answers abort) and
  // is waited for until it completes: a failure then is ERROR_CANCELLED with the
  // server's text. Any other request ends on an interrupt with ERROR_CANCELLED.
  // onProgress is called on the main thread.
  Completion Request(const std::function<HRESULT(RobInParams*)>& fn, bool transfer = false,
                     const std::function<void(ULONG, ULONG)>& onProgress = {});

  // Waits for events and IPC messages as Mailbox::WaitNews does, at most a second at
  // a time: S_OK, or the transport's failure once the server has gone (it sends
  // nothing any more).
  HRESULT WaitNews(Mailbox::Clock::time_point deadline, std::vector<Event>* events,
                   std::vector<IpcMessage>* messages);

  // Parameters for a call whose answer comes back synchronously (Sync, the timeout).
  RobInParams SyncParams();

  // The url of an item of this controller: the first segment names the controller.
  std::u16string Url(const std::string& path) const;

  IRobBrennicServer2* Server() const { return server_.Get(); }
  // The server's network scanner that found the controller.
  IUnknown* Scanner() const { return scanner_.Get(); }
  const Target& target() const { return target_; }
  Mailbox* mailbox() const { return mailbox_; }
  ComPtr<_IRobObjectEvents> EventSink();
  ComPtr<_IRobIPCSink> IpcSink();

 private:
  HRESULT Reach(std::string* step);
  HRESULT ServerLost() const;
  // Waits for the session to report the link up; S_OK, or why it did not come.
  HRESULT AwaitSession();

  Target target_;
  Mailbox* mailbox_;
  ComPtr<IUnknown> scanner_;
  ComPtr<IRobBrennicServer2> server_;
  ComPtr<_IRobCallback> callback_;
  GUID callbackIid_;
  ULONG nextUserDef_ = 1;
  bool connected_ = false;
};

// The end of one round of a wait for the server: the deadline, or sooner, when the
// wait asks whether the server is still there (timing::kClientRecheck). A server that
// ended (or was killed) sends no completion, event or report any more, and a transfer
// has no deadline.
Mailbox::Clock::time_point ServerCheckRound(Mailbox::Clock::time_point deadline);

constexpr HRESULT kCancelled = MakeHr(0x800704C7);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
constexpr HRESULT kTimeout = MakeHr(0x800705B4);    // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

// The network scanner of the server process, watching address:port; tried a second
// time when a server that was ending cut the first try off.
HRESULT CreateScanner(const std::string& address, unsigned port, ComPtr<IUnknown>* scanner);
// What was being done when CreateScanner failed with hr, and why the activation
// failed when it says, for its failure line.
std::string ReachingTheServer(HRESULT hr);

}  // namespace robcli
