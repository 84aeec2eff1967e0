// A minimal client of robbrennicserver: reads one value of a controller and prints
// the next few events of another. Build it against the client library (client/).
//
//   minimal_client ADDRESS SYSTEM-ID URL PROPERTY [EVENTS]
//
// The server is started on demand when it is registered and not running.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "client/rob_client.h"
#include "platform/codepage.h"

namespace {

// Answers and events arrive on a thread of the client library: hand them over.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  int answers = 0;
  int events = 0;
};

std::string Text(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? Utf8(v.bstrVal) : std::string(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ADDRESS SYSTEM-ID URL PROPERTY [EVENTS]\n", argv[0]);
    return 2;
  }
  const int wanted = argc > 5 ? std::atoi(argv[5]) : 3;
  RobClientInitialize();

  ComPtr<IUnknown> scanner;
  ULONG scannerId = 0;
  ComPtr<IRobBrennicServer2> server;
  HRESULT hr = RobCreateScanner(Utf8ToWide(argv[1]), 0, &scanner);
  if (SUCCEEDED(hr)) hr = RobFindController(scanner.Get(), Utf8ToWide(argv[2]), 20000, &scannerId);
  if (SUCCEEDED(hr)) hr = RobGetServer(Utf8ToWide(argv[1]), Utf8ToWide(argv[2]), scanner.Get(), scannerId, &server);
  if (FAILED(hr)) {
    std::fprintf(stderr, "no server object for %s: 0x%08x\n", argv[2], static_cast<unsigned>(hr));
    return 1;
  }

  Mailbox box;
  auto callback = RobMakeCallback([&](HRESULT status, const VARIANT& data, ULONG userDef) {
    std::printf("answer %u: 0x%08x %s\n", static_cast<unsigned>(userDef), static_cast<unsigned>(status),
                Text(data).c_str());
    std::lock_guard<std::mutex> hold(box.mutex);
    ++box.answers;
    box.changed.notify_all();
  });
  auto events = RobMakeEventSink([&](const RobEventData& e) {
    std::printf("event %u: 0x%08x %s\n", static_cast<unsigned>(e.eventId), static_cast<unsigned>(e.status),
                Text(e.data).c_str());
    std::lock_guard<std::mutex> hold(box.mutex);
    ++box.events;
    box.changed.notify_all();
  });

  GUID callbackIid = IID__IRobCallback;
  GUID sinkIid = IID__IRobObjectEvents;
  RobInParams in{&callbackIid, callback.Get(), RobCallType::Async, 20000, 1, 0, 0};
  CComBSTR address(Utf8ToWide(argv[1]));
  CComBSTR url(Utf8ToWide(argv[3]));
  CComBSTR property(Utf8ToWide(argv[4]));
  CComBSTR get(u"GET");
  CComBSTR none(u"");
  // Connect completes once the link is up (or has failed); requests wait for it.
  server->Connect(&in, address, none, 0);
  {
    std::unique_lock<std::mutex> hold(box.mutex);
    box.changed.wait_for(hold, std::chrono::seconds(30), [&] { return box.answers >= 1; });
  }
  in.userDef = 2;
  server->SendCmd(&in, get, url, property, none);
  RobEventParams ev{&sinkIid, events.Get(), 0, 1000, 7, RobContainData::Data};
  ULONG cookie = 0;
  in.userDef = 3;
  server->SubscribeOnEventUsingFilter(&in, &ev, url, property, none, 0, &cookie, 0);

  std::unique_lock<std::mutex> hold(box.mutex);
  const bool done = box.changed.wait_for(hold, std::chrono::seconds(30),
                                         [&] { return box.answers >= 3 && box.events >= wanted; });
  hold.unlock();
  in.userDef = 4;
  server->UnsubscribeOnEvent(&in, cookie, 0);
  in.userDef = 5;
  server->Disconnect(&in, 0);
  // The callbacks above use this function's locals: leave only once the last answer
  // came (the server answers a client's requests in order).
  hold.lock();
  box.changed.wait_for(hold, std::chrono::seconds(30), [&] { return box.answers >= 5; });
  return done ? 0 : 1;
}
