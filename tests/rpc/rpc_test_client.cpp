// A client application for the transport tests, run as a process of its own: it
// reaches the server through the client library exactly as an application does and
// prints one line to stdout for each answer and event, so that a test can wait on
// lines.
//
//   rpc_test_client subscribe ADDRESS PORT SYSTEM-ID URL...
//
// Connects the controller's server object, subscribes URL number i (property
// "Value", data as text, userDef i) and prints "subscribed i 0xSTATUS" for each; an
// argument "slot:TASK-URL" opens an IPC slot on that task instead and prints
// "slot i 0xSTATUS SLOT". Then it prints "ready". Every event prints
// "event USERDEF 0xSTATUS TEXT" (TEXT cut after 32 characters), every IPC message
// "message SLOT SIZE". Each line "ping" on stdin prints "ping 0xHRESULT RUN" from
// IsServerRunning. At the end of stdin it closes its slots, unsubscribes,
// disconnects, prints "bye" and exits 0. A step that fails prints
// "error STEP 0xHRESULT" and exits 1.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rob_client.h"
#include "platform/codepage.h"

namespace {

constexpr DWORD kWaitMs = 20000;
constexpr size_t kTextShown = 32;
constexpr HRESULT kNoAnswer = MakeHr(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)

// Lines come from the library's callback thread and the main thread alike.
std::mutex g_outMutex;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

std::string Text(const VARIANT& v) {
  const std::string all = v.vt == VT_BSTR && v.bstrVal ? Utf8(v.bstrVal) : std::string();
  return all.substr(0, kTextShown);
}

int Fail(const char* step, HRESULT hr) {
  Print(std::string("error ") + step + " " + Hex(hr));
  return 1;
}

// The completions of the calls made so far, by userDef, handed over from the
// library's thread.
class Completions {
 public:
  void Add(ULONG userDef, HRESULT status) {
    std::lock_guard<std::mutex> hold(mutex_);
    done_.emplace_back(userDef, status);
    changed_.notify_all();
  }
  // The status of userDef's completion; kNoAnswer when it did not come in time.
  HRESULT Wait(ULONG userDef) {
    std::unique_lock<std::mutex> hold(mutex_);
    HRESULT status = kNoAnswer;
    changed_.wait_for(hold, std::chrono::milliseconds(kWaitMs), [&] {
      for (const auto& [id, hr] : done_) {
        if (id == userDef) status = hr;
      }
      return status != kNoAnswer;
    });
    return status;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<ULONG, HRESULT>> done_;
};

constexpr ULONG kConnectId = 1000;
constexpr ULONG kSubscribeIds = 2000;
constexpr ULONG kEndIds = 3000;
// A URL argument "slot:TASK-URL" opens an IPC slot on that task instead.
constexpr char kSlotPrefix[] = "slot:";

int Subscribe(const std::string& address, ULONG port, const std::string& sysid, const std::vector<std::string>& urls) {
  RobClientInitialize();
  ComPtr<IUnknown> scanner;
  ULONG scannerId = 0;
  ComPtr<IRobBrennicServer2> server;
  HRESULT hr = RobCreateScanner(Utf8ToWide(address), port, &scanner);
  if (FAILED(hr)) return Fail("scanner", hr);
  hr = RobFindController(scanner.Get(), Utf8ToWide(sysid), kWaitMs, &scannerId);
  if (FAILED(hr)) return Fail("find", hr);
  hr = RobGetServer(Utf8ToWide(address), Utf8ToWide(sysid), scanner.Get(), scannerId, &server);
  if (FAILED(hr)) return Fail("server", hr);

  // Shared with the callback: a completion may still come in while this returns.
  auto shared = std::make_shared<Completions>();
  Completions& completions = *shared;
  auto callback = RobMakeCallback(
      [shared](HRESULT status, const VARIANT&, ULONG userDef) { shared->Add(userDef, status); });
  auto sink = RobMakeEventSink([](const RobEventData& e) {
    Print("event " + std::to_string(e.userDef) + " " + Hex(e.status) + " " + Text(e.data));
  });
  GUID callbackIid = IID__IRobCallback;
  GUID sinkIid = IID__IRobObjectEvents;
  GUID ipcSinkIid = IID__IRobIPCSink;
  RobInParams in{&callbackIid, callback.Get(), RobCallType::Async, kWaitMs, kConnectId, 0, 0};
  CComBSTR none(u"");
  hr = server->Connect(&in, CComBSTR(Utf8ToWide(address)), none, 0);
  if (SUCCEEDED(hr)) hr = completions.Wait(kConnectId);
  if (FAILED(hr)) return Fail("connect", hr);

  ComPtr<IRobBrennicServerIPCCommand> ipc;
  hr = server.As(IID_IRobBrennicServerIPCCommand, &ipc);
  if (FAILED(hr)) return Fail("ipc", hr);
  auto ipcSink = RobMakeIpcSink([](const RobIPCHeaderInternal& header, const BYTE*, LONG size) {
    Print("message " + std::to_string(header.ipcParams.did) + " " + std::to_string(size));
  });
  // QSEND on a task: opens (service connect, the server picks the slot) or closes one.
  auto qsend = [&](ULONG service, const std::string& url, const char16_t* property, ULONG userDef, ULONG* slot) {
    RobEventParams ev{&ipcSinkIid, service == RobIPCServiceConnect ? ipcSink.Get() : nullptr, service, 0, 0,
                      RobContainData::NoData};
    in.userDef = userDef;
    HRESULT result = ipc->SendIPCCmd(&in, &ev, CComBSTR(u"QSEND"), CComBSTR(Utf8ToWide(url)), CComBSTR(property),
                                     CComBSTR(u"-q"), slot);
    return SUCCEEDED(result) ? completions.Wait(userDef) : result;
  };

  std::vector<ULONG> cookies;
  std::vector<std::pair<std::string, ULONG>> slots;
  for (ULONG i = 0; i < urls.size(); ++i) {
    if (urls[i].rfind(kSlotPrefix, 0) == 0) {
      const std::string task = urls[i].substr(sizeof kSlotPrefix - 1);
      ULONG slot = 0;
      hr = qsend(RobIPCServiceConnect, task, u"Task", kSubscribeIds + i, &slot);
      Print("slot " + std::to_string(i) + " " + Hex(hr) + " " + std::to_string(slot));
      if (FAILED(hr)) return Fail("slot", hr);
      slots.emplace_back(task, slot);
      continue;
    }
    RobEventParams ev{&sinkIid, sink.Get(), 0, 1000, i, RobContainData::Data};
    in.userDef = kSubscribeIds + i;
    ULONG cookie = 0;
    hr = server->SubscribeOnEventUsingFilter(&in, &ev, CComBSTR(Utf8ToWide(urls[i])), CComBSTR(u"Value"), none, 0,
                                             &cookie, 0);
    if (SUCCEEDED(hr)) hr = completions.Wait(in.userDef);
    Print("subscribed " + std::to_string(i) + " " + Hex(hr));
    if (FAILED(hr)) return Fail("subscribe", hr);
    cookies.push_back(cookie);
  }
  Print("ready");

  for (std::string line; std::getline(std::cin, line);) {
    if (line != "ping") continue;
    LONG run = -1;
    hr = server->IsServerRunning(&run);
    Print("ping " + Hex(hr) + " " + std::to_string(run));
  }
  for (auto& [task, slot] : slots) qsend(RobIPCServiceDisconnect, task, u"Disconnect", kEndIds, &slot);
  in.userDef = kEndIds;
  for (ULONG cookie : cookies) server->UnsubscribeOnEvent(&in, cookie, 0);
  // The session completes its commands in order: once the Disconnect is answered,
  // nothing more is owed to this process.
  in.userDef = kEndIds + 1;
  if (SUCCEEDED(server->Disconnect(&in, 0))) completions.Wait(kEndIds + 1);
  Print("bye");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "subscribe") {
    return Subscribe(args[1], static_cast<ULONG>(std::strtoul(args[2].c_str(), nullptr, 10)), args[3],
                     {args.begin() + 4, args.end()});
  }
  std::fprintf(stderr, "usage: %s subscribe ADDRESS PORT SYSTEM-ID URL...\n", argv[0]);
  return 2;
}
