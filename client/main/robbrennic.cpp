// robbrennic: a robot controller from the shell, through robbrennicserver.
//
//   robbrennic --sysid SIM-1 get /RAPID/T_ROB1/user/reg1 Value
//   robbrennic --sysid SIM-1 --json watch /IO/DO1 Value --count 5
//
// Exit status: 0 success, 1 a failure the server (or the controller) reported, given as
// one line with its HRESULT; 2 a usage error. With --json every result is one JSON
// object on a line of standard output (a failure too: {"error": …}).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/main/controller_client.h"
#include "platform/codepage.h"

namespace {

using robcli::Completion;
using robcli::ControllerClient;
using robcli::HexStatus;
using robcli::Mailbox;
using Json = nlohmann::ordered_json;

constexpr char kVersion[] = "robbrennic 1.0";
// Put in the service field of the header of every message that RunIpc sends.
constexpr SHORT kIpcService = 2;

// Where results go: one line each, JSON or text.
class Output {
 public:
  // Built once in main from --json; with json only the object is printed, otherwise only the text.
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  void Emit(const Json& object, const std::string& text) const {
    // An indent of -1 keeps the object on one line; replace prints bytes that are not valid UTF-8
    // as the replacement character instead of throwing.
    const std::string line = json_ ? object.dump(-1, ' ', false, Json::error_handler_t::replace) : text;
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed each time, so a reader of a pipe sees every watch event or IPC reply as it arrives.
    std::fflush(stdout);
  }
  // One line on standard error (and the JSON error object); the exit status 1.
  int Fail(HRESULT hr, const std::string& what) const {
    // With --json the error is an object on standard output as well as the line on standard error;
    // the text argument is not used.
    if (json_) {
      Emit(Json{{"error", {{"hresult", HexStatus(hr)}, {"message", robcli::StatusText(hr)}, {"while", what}}}}, "");
    }
    std::fprintf(stderr, "robbrennic: %s %s (%s)\n", HexStatus(hr).c_str(), robcli::StatusText(hr).c_str(),
                 what.c_str());
    return 1;
  }
  // A request the server completed: a failure with the controller's answer as detail.
  int FailAnswer(const Completion& c, const std::string& what) const {
    // The server's answer, when there is one, follows what was being done, as in "GET /IO/DO1
    // Value: <answer>".
    const std::string answer = robcli::TextOf(c.text);
    return Fail(c.status, answer.empty() ? what : what + ": " + answer);
  }

 private:
  bool json_;
};

// Draws a transfer's progress on a terminal once it has taken longer than a moment.
class ProgressBar {
 public:
  // Only a standard error that is a terminal gets the bar, so redirected output never holds the
  // control sequences.
  ProgressBar() : start_(Mailbox::Clock::now()), terminal_(::isatty(2) != 0) {}
  ~ProgressBar() {
    // "\r\033[K" goes back to the start of the line and erases it, so the outcome printed next
    // starts clean.
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  void Show(ULONG done, ULONG total) {
    // A transfer that ends within 500 ms draws nothing.
    if (!terminal_ || Mailbox::Clock::now() - start_ < std::chrono::milliseconds(500)) return;
    drawn_ = true;
    // 3000 of 12000 bytes give 25 percent and 25 / 5 = 5 '#' of the 20; a total of 0 shows 0
    // percent.
    const unsigned percent = total ? static_cast<unsigned>(100.0 * done / total) : 0;
    const std::string bar(percent / 5, '#');
    std::fprintf(stderr, "\r[%-20s] %3u%% %lu/%lu bytes (Ctrl-C aborts)", bar.c_str(), percent,
                 static_cast<unsigned long>(done), static_cast<unsigned long>(total));
    std::fflush(stderr);
  }

 private:
  Mailbox::Clock::time_point start_;
  bool terminal_;
  bool drawn_ = false;
};

struct ValueArgs {
  // Shared by get, set and cmd: value is set's new value and cmd's argument, argument is get's
  // argument.
  std::string url, property, value, argument;
  bool hex = false;
};

// A BSTR of a value: its text, or with hex its bytes as they are (byte length = count).
bool ValueBstr(const std::string& value, bool hex, CComBSTR* out) {
  if (!hex) {
    *out = CComBSTR(Utf8ToWide(value));
    return true;
  }
  std::vector<BYTE> bytes;
  if (!robcli::ParseHex(value, &bytes)) return false;
  *out = CComBSTR::Attach(SysAllocStringByteLen(reinterpret_cast<const char*>(bytes.data()), static_cast<UINT>(bytes.size())));
  return true;
}

int RunCommand(ControllerClient& client, const Output& out, const std::string& word, const ValueArgs& a,
               bool valueIsArgument) {
  CComBSTR cmd(Utf8ToWide(word)), url(client.Url(a.url)), prop(Utf8ToWide(a.property)), arg;
  // For GET (valueIsArgument false) the argument is taken as text, so --hex only changes how the
  // answer is printed.
  if (!ValueBstr(valueIsArgument ? a.value : a.argument, a.hex && valueIsArgument, std::addressof(arg))) {
    std::fprintf(stderr, "robbrennic: --hex needs an even number of hex digits\n");
    // 2 is the usage-error exit status, returned before any request is sent.
    return 2;
  }
  const Completion c = client.Request([&](RobInParams* in) { return client.Server()->SendCmd(in, cmd, url, prop, arg); });
  const std::string what = word + " " + a.url + " " + a.property;
  if (FAILED(c.status)) return out.FailAnswer(c, what);
  const std::string text = robcli::TextOf(c.text);
  Json j{{"command", word}, {"url", a.url}, {"property", a.property}, {"status", HexStatus(c.status)}};
  // The hex form is built from the raw answer with HexOf, so it shows bytes that TextOf's UTF-8
  // would not.
  if (word == "GET" && a.hex) {
    j["hex"] = robcli::HexOf(c.text);
    out.Emit(j, j["hex"].get<std::string>());
  } else {
    // GET's result is printed under "value", the answer to SET or any other word under "answer".
    j[word == "GET" ? "value" : "answer"] = text;
    out.Emit(j, text);
  }
  return 0;
}

struct WatchArgs {
  std::vector<std::string> items;  // url, property, url, property, …
  // 0 means no limit on events; an empty duration means no time limit.
  long count = 0;
  std::string duration;
};

int RunWatch(ControllerClient& client, const Output& out, const WatchArgs& w) {
  std::chrono::milliseconds limit{0};
  // Items must come as URL PROPERTY pairs, so an odd count is a usage error, as is a --for that
  // ParseDuration refuses.
  if (w.items.size() % 2 != 0 || (!w.duration.empty() && !robcli::ParseDuration(w.duration, &limit))) {
    std::fprintf(stderr, "robbrennic: watch takes URL PROPERTY pairs and --for like 10s, 500ms, 2m\n");
    return 2;
  }
  ComPtr<_IRobObjectEvents> sink = client.EventSink();
  GUID sinkIid = IID__IRobObjectEvents;
  std::vector<ULONG> cookies;
  // Connection-state events carry userDef 0, and item pair k (from 0) carries k + 1, so an event's
  // userDef leads back to its pair.
  constexpr ULONG kConnectionUserDef = 0;  // items are numbered from 1
  RobEventParams net{&sinkIid, sink.Get(), 0, 0, kConnectionUserDef, RobContainData::Data};
  ULONG netCookie = 0;
  Completion c = client.Request([&](RobInParams* in) {
    return client.Server()->SubscribeOnNetworkEvent(in, &net, &netCookie, static_cast<ULONG>(::getpid()));
  });
  if (FAILED(c.status)) return out.FailAnswer(c, "watching the connection state");
  for (size_t i = 0; i < w.items.size(); i += 2) {
    CComBSTR url(client.Url(w.items[i])), prop(Utf8ToWide(w.items[i + 1])), none(u"");
    // Example: items /IO/DO1 Value /IO/DI2 Value subscribe with userDefs 1 and 2; an event with
    // userDef 2 names items[2] and items[3].
    RobEventParams ev{&sinkIid, sink.Get(), 0, 1000, static_cast<ULONG>(i / 2 + 1), RobContainData::Data};
    ULONG cookie = 0;
    c = client.Request([&](RobInParams* in) {
      return client.Server()->SubscribeOnEventUsingFilter(in, &ev, url, prop, none, 0, &cookie,
                                                          static_cast<ULONG>(::getpid()));
    });
    if (FAILED(c.status)) return out.FailAnswer(c, "subscribing to " + w.items[i] + " " + w.items[i + 1]);
    cookies.push_back(cookie);
    out.Emit(Json{{"kind", "subscribed"}, {"url", w.items[i]}, {"property", w.items[i + 1]}, {"cookie", cookie}},
             "watching " + w.items[i] + " " + w.items[i + 1]);
  }
  const auto deadline =
      limit.count() > 0 ? Mailbox::Clock::now() + limit : Mailbox::Clock::time_point::max();
  long seen = 0;
  Mailbox& box = *client.mailbox();
  while ((w.count == 0 || seen < w.count) && !box.Interrupted() && Mailbox::Clock::now() < deadline) {
    std::vector<robcli::Event> events;
    std::vector<robcli::IpcMessage> unused;
    // Returns at the latest after one ServerCheckRound, so the loop conditions and the server's
    // presence are checked again at least that often.
    const HRESULT lost = client.WaitNews(deadline, &events, &unused);
    for (const robcli::Event& e : events) {
      // Events past --count in the same batch are dropped.
      if (w.count != 0 && seen >= w.count) break;
      const bool connection = e.userDef == kConnectionUserDef;
      if (!connection && e.userDef > w.items.size() / 2) continue;  // not one of this watch's subscriptions
      const std::string item = connection ? "" : w.items[(e.userDef - 1) * 2] + " " + w.items[(e.userDef - 1) * 2 + 1];
      const std::string value = robcli::TextOf(e.text);
      Json j{{"kind", connection ? "connection" : "event"}, {"time", robcli::TimeText(e.time)}, {"eventId", e.eventId},
             {"status", HexStatus(e.status)}, {"value", value}};
      if (!connection) {
        j["url"] = w.items[(e.userDef - 1) * 2];
        j["property"] = w.items[(e.userDef - 1) * 2 + 1];
        // Only item events count towards --count; connection-state changes are printed without
        // counting.
        ++seen;
      }
      out.Emit(j, robcli::TimeText(e.time) + (connection ? "  connection " : "  " + item + " event ") +
                      std::to_string(e.eventId) + " " + HexStatus(e.status) + " " + value);
    }
    // Checked after the batch is printed, so events delivered before the server went are not lost.
    if (FAILED(lost)) return out.Fail(lost, "watching");
  }
  // Request answers any non-transfer request with ERROR_CANCELLED while the interrupt is set, so
  // it is cleared before the unsubscribes.
  box.ClearInterrupt();
  // The unsubscribe results are not checked; a watch that got this far exits with 0.
  for (ULONG cookie : cookies) client.Request([&](RobInParams* in) { return client.Server()->UnsubscribeOnEvent(in, cookie, 0); });
  client.Request([&](RobInParams* in) { return client.Server()->UnsubscribeOnEvent(in, netCookie, 0); });
  return 0;
}

struct IpcArgs {
  // The defaults shown here are the ones --help prints, through capture_default_str.
  std::string url, property = "Task", message;
  int did = 7;
  int cmd = 0;
  long replies = 1;
  bool hex = false;
};

// Prints the IPC messages that reach the slot until `replies` came or the timeout.
int ReceiveReplies(ControllerClient& client, const Output& out, const IpcArgs& a) {
  Mailbox& box = *client.mailbox();
  // One timeout from now covers all the replies together, not each one.
  const auto deadline = Mailbox::Clock::now() + std::chrono::milliseconds(client.target().timeoutMs);
  long received = 0;
  // A --replies of 0 or below returns 0 at once.
  while (received < a.replies) {
    if (box.Interrupted()) return out.Fail(robcli::kCancelled, "waiting for IPC replies");
    if (Mailbox::Clock::now() >= deadline) return out.Fail(robcli::kTimeout, "waiting for IPC replies");
    std::vector<robcli::Event> unused;
    std::vector<robcli::IpcMessage> messages;
    const HRESULT lost = client.WaitNews(deadline, &unused, &messages);
    for (const robcli::IpcMessage& m : messages) {
      // Every message that reaches the mailbox counts as a reply; a batch may bring more than
      // asked for, and all of it is printed.
      ++received;
      const std::string text(m.body.begin(), m.body.end());
      Json j{{"kind", "received"}, {"slot", m.header.ipcParams.did}, {"sid", m.header.ipcParams.sid},
             {"cmd", m.header.ipcParams.cmd}, {"bytes", m.body.size()}};
      j[a.hex ? "hex" : "text"] = a.hex ? robcli::HexOfBytes(m.body.data(), m.body.size()) : text;
      out.Emit(j, "received from task " + std::to_string(m.header.ipcParams.sid) + ": " +
                      (a.hex ? j["hex"].get<std::string>() : text));
    }
    if (FAILED(lost)) return out.Fail(lost, "waiting for IPC replies");
  }
  return 0;
}

// Opens a proxy slot on the task, sends one message from it, prints the replies that
// come back to the slot and closes it again.
int RunIpc(ControllerClient& client, const Output& out, const IpcArgs& a) {
  std::vector<BYTE> body;
  // Without --hex the comma expression copies the text into body and yields false, so only a bad
  // hex text is a usage error.
  if (a.hex ? !robcli::ParseHex(a.message, &body) : (body.assign(a.message.begin(), a.message.end()), false)) {
    std::fprintf(stderr, "robbrennic: --hex needs an even number of hex digits\n");
    return 2;
  }
  ComPtr<IRobBrennicServerIPCCommand> ipc;
  HRESULT hr = ComPtr<IRobBrennicServer2>(client.Server()).As(IID_IRobBrennicServerIPCCommand, &ipc);
  if (FAILED(hr)) return out.Fail(hr, "asking for the IPC interface");
  ComPtr<_IRobIPCSink> sink = client.IpcSink();
  GUID sinkIid = IID__IRobIPCSink;
  CComBSTR cmd(u"QSEND"), url(client.Url(a.url)), arg(u"-q");
  // One helper for opening and closing the slot; the two differ in the service type, the property
  // and whether a sink receives the slot's messages.
  auto command = [&](ULONG type, const std::u16string& property, IUnknown* slotSink, ULONG* slot) {
    CComBSTR prop(property);
    RobEventParams ev{&sinkIid, slotSink, type, 0, 0, RobContainData::NoData};
    return client.Request([&](RobInParams* in) {
      in->reserved = static_cast<ULONG>(::getpid());
      return ipc->SendIPCCmd(in, &ev, cmd, url, prop, arg, slot);
    });
  };
  ULONG slot = 0;
  // On success the server returns the number of the opened slot in slot.
  Completion c = command(RobIPCServiceConnect, Utf8ToWide(a.property), sink.Get(), &slot);
  if (FAILED(c.status)) return out.FailAnswer(c, "opening an IPC slot on " + a.url);
  out.Emit(Json{{"kind", "connected"}, {"slot", slot}}, "slot " + std::to_string(slot) + " open on " + a.url);

  RobIPCHeaderInternal header{};
  header.ipcParams.msgType = RobIPCMessageType;
  header.ipcParams.did = static_cast<SHORT>(a.did);
  // The message goes out from the opened slot to the task numbered by --did.
  header.ipcParams.sid = static_cast<SHORT>(slot);
  header.ipcParams.cmd = static_cast<SHORT>(a.cmd);
  header.bodySize = static_cast<LONG>(body.size());
  header.service = kIpcService;
  c = client.Request([&](RobInParams* in) {
    return ipc->SendIPCMsg(in, &header, body.data(), static_cast<LONG>(body.size()));
  });
  int rc = 0;
  if (FAILED(c.status)) {
    rc = out.FailAnswer(c, "sending to task " + std::to_string(a.did));
  } else {
    out.Emit(Json{{"kind", "sent"}, {"slot", slot}, {"did", a.did}, {"bytes", body.size()}},
             "sent " + std::to_string(body.size()) + " bytes to task " + std::to_string(a.did));
    rc = ReceiveReplies(client, out, a);
  }
  // The slot is closed whatever happened to the send or the wait for replies.
  c = command(RobIPCServiceDisconnect, u"Disconnect", nullptr, &slot);
  // A failure to close is only reported when nothing failed before, so a run prints a single
  // failure line.
  if (FAILED(c.status) && rc == 0) return out.FailAnswer(c, "closing IPC slot " + std::to_string(slot));
  if (rc == 0) out.Emit(Json{{"kind", "disconnected"}, {"slot", slot}}, "slot " + std::to_string(slot) + " closed");
  return rc;
}

// The file operations: every one is a request completed by the server.
struct FileArgs {
  // For download first is the local file and second the controller path, for upload the reverse;
  // rm, mkdir and rmdir use only first.
  std::string first, second;
  bool recursive = false;
};

std::u16string LocalPath(const std::string& path) {
  // The server runs elsewhere: a relative path would be taken from its directory.
  return Utf8ToWide(std::filesystem::absolute(path).string());
}

int RunFile(ControllerClient& client, const Output& out, const std::string& name, const FileArgs& f) {
  IRobBrennicServer2* server = client.Server();
  CComBSTR first, second;
  std::function<HRESULT(RobInParams*)> call;
  bool transfer = false;
  if (name == "download") {  // PC -> controller
    first = CComBSTR(LocalPath(f.first));
    second = CComBSTR(Utf8ToWide(f.second));
    // The lambdas capture first and second by reference; they stay alive until the Request below
    // has returned.
    call = [&](RobInParams* in) { return server->DownloadFile(in, first, second); };
    // A transfer has no deadline, reports progress and can be aborted with Ctrl-C; the other
    // operations are bounded by the timeout.
    transfer = true;
  } else if (name == "upload") {  // controller -> PC
    first = CComBSTR(Utf8ToWide(f.first));
    second = CComBSTR(LocalPath(f.second));
    call = [&](RobInParams* in) { return server->UploadFile(in, first, second); };
    transfer = true;
  } else {
    first = CComBSTR(Utf8ToWide(f.first));
    if (name == "rm") call = [&](RobInParams* in) { return server->DeleteFile(in, first); };
    if (name == "mkdir") call = [&](RobInParams* in) { return server->CreateDirectory(in, first); };
    // Only rmdir uses --recursive, sent as 1 or 0.
    if (name == "rmdir")
      call = [&](RobInParams* in) { return server->RemoveDirectory(in, first, f.recursive ? 1 : 0); };
  }
  Completion c;
  {
    ProgressBar bar;  // its line is cleared before the outcome is told
    // The progress callback runs on the main thread, inside Request, so the bar needs no locking.
    c = client.Request(call, transfer, [&](ULONG done, ULONG total) { bar.Show(done, total); });
  }
  // Example: "download job.mod (HOME$)/job.mod"; rm, mkdir and rmdir show only their path.
  const std::string what = name + " " + f.first + (f.second.empty() ? "" : " " + f.second);
  if (FAILED(c.status)) return out.FailAnswer(c, what);
  Json j{{"command", name}, {"path", f.first}, {"status", HexStatus(c.status)}};
  if (!f.second.empty()) j["to"] = f.second;
  out.Emit(j, "ok: " + what);
  return 0;
}

std::string Take(BSTR* s) {
  // After freeing, the pointer is set to null, so a second Take on it frees nothing again and
  // yields an empty string.
  std::string text = *s ? Utf8(*s) : std::string();
  SysFreeString(*s);
  *s = nullptr;
  return text;
}

int RunPath(ControllerClient& client, const Output& out, const std::string& path) {
  CComBSTR in(Utf8ToWide(path));
  BSTR result = nullptr;
  // A synchronous call: the transformed path comes back in result, with no completion to wait for.
  RobInParams params = client.SyncParams();
  const HRESULT hr = client.Server()->TransformEnvironmentVarInFilePath(&params, in, &result);
  // Taken before hr is checked, so the string is freed on failure too.
  const std::string text = Take(&result);
  if (FAILED(hr)) return out.Fail(hr, "transforming " + path);
  out.Emit(Json{{"path", path}, {"transformed", text}}, text);
  return 0;
}

// Also runs when Open failed but the server object was reached; connected carries that failure as
// connectStatus.
int RunStatus(ControllerClient& client, const Output& out, HRESULT connected) {
  IRobBrennicServer2* server = client.Server();
  LONG running = 0;
  // The result is not checked: running stays 0 when the call fails, and the controller is reported
  // as not connected.
  server->IsServerRunning(&running);
  Json j{{"sysid", client.target().sysid}, {"address", client.target().address}, {"connected", running != 0}};
  if (FAILED(connected)) j["connectStatus"] = HexStatus(connected);
  BSTR value = nullptr;
  if (SUCCEEDED(server->GetProperty(nullptr, 1, &value))) j["maxMessageSize"] = std::stol(Take(&value));
  // Frees what a failed call may have left; after a successful one, value is already null.
  Take(&value);
  if (SUCCEEDED(server->GetProperty(nullptr, 2, &value))) j["secondLimit"] = std::stol(Take(&value));
  Take(&value);
  // The misc data is only asked of a connected session.
  if (running != 0) {
    BSTR path = nullptr, user = nullptr, password = nullptr, ip = nullptr;
    LONG linked = 0;
    RobInParams params = client.SyncParams();
    // An empty path is never answered by the session (the call waits out its timeout).
    CComBSTR root(u"/");
    if (SUCCEEDED(server->GetBrennicServerMiscData(&params, root, &path, &user, &password, &linked, &ip)))
      j["ftpUser"] = Take(&user);
    // The comma expression frees all three strings; user is already null when it was taken above.
    Take(&path), Take(&user), Take(&ip);
    SysFreeString(password);  // never shown
  }
  ComPtr<IRobBrennicServerTrace> trace;
  ULONG level = 0;
  // The trace and status interfaces are optional: a server without one just leaves its keys out.
  if (SUCCEEDED(ComPtr<IRobBrennicServer2>(server).As(IID_IRobBrennicServerTrace, &trace)) &&
      SUCCEEDED(trace->GetTraceLevel(&level)))
    j["traceLevel"] = level;
  ComPtr<IRobBrennicServerStatus> session;
  LONG clients = 0;
  ULONG processes = 0, items = 0, subscriptions = 0, stateSubscribers = 0, ipcSlots = 0;
  if (SUCCEEDED(ComPtr<IRobBrennicServer2>(server).As(IID_IRobBrennicServerStatus, &session)) &&
      SUCCEEDED(session->GetSessionStatus(&clients, &processes, &items, &subscriptions, &stateSubscribers, &ipcSlots))) {
    j["clients"] = clients;
    j["clientProcesses"] = processes;
    j["items"] = items;
    j["subscriptions"] = subscriptions;
    j["stateSubscribers"] = stateSubscribers;
    j["ipcSlots"] = ipcSlots;
  }
  std::string text = client.target().sysid + " at " + client.target().address + ": " +
                     (running ? "connected" : "not connected");
  // ordered_json keeps the insertion order, so the text lists the remaining keys as added, each in
  // its JSON form (strings quoted).
  for (const auto& [key, v] : j.items())
    if (key != "sysid" && key != "address" && key != "connected") text += "\n  " + key + ": " + v.dump();
  out.Emit(j, text);
  return 0;
}

// A trace level as given: decimal or 0x hex digits that fit the server's 32 bits.
bool ParseTraceLevel(const std::string& text, ULONG* level) {
  // stoull would skip blanks and accept a sign, so a first character other than a digit is refused
  // here.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;  // no sign, no blank
  try {
    size_t used = 0;
    // Base 0 takes "0x" as hex and a leading 0 as octal: "0x4000" is 16384, "010" is 8;
    // "4294967296" is too large and "12ab" leaves characters unread, so both are refused.
    const unsigned long long value = std::stoull(text, &used, 0);
    if (used != text.size() || value > 0xFFFFFFFFULL) return false;
    *level = static_cast<ULONG>(value);
    return true;
  } catch (...) {
    return false;
  }
}

// trace [LEVEL]; dump db|threads|monitor: both through the trace interface.
int RunTrace(ControllerClient& client, const Output& out, const std::string& levelText, const std::string& dump) {
  ComPtr<IRobBrennicServerTrace> trace;
  HRESULT hr = ComPtr<IRobBrennicServer2>(client.Server()).As(IID_IRobBrennicServerTrace, &trace);
  if (FAILED(hr)) return out.Fail(hr, "asking for the trace interface");
  ULONG before = 0;
  // Read before any change so that it can be reported as the previous level, or put back after the
  // db dump.
  trace->GetTraceLevel(&before);
  if (!dump.empty()) {
    if (dump == "threads") hr = trace->DumpMessages(0, nullptr, nullptr);
    else hr = trace->SetTraceLevel(dump == "db" ? 1024 : 2048, 0);
    // The server prints its event database when told the level 1024, and keeps that
    // level: the one it had is put back.
    if (SUCCEEDED(hr) && dump == "db") hr = trace->SetTraceLevel(before, 0);
    if (FAILED(hr)) return out.Fail(hr, "dump " + dump);
    const char* log = std::getenv("ROBBRENNIC_SERVER_LOG");
    const std::string where = log ? log : "the server's standard output (the journal for the service)";
    // The dump itself goes to the server's trace; this line only tells where to find it.
    out.Emit(Json{{"dump", dump}, {"writtenTo", where}}, "dump " + dump + " written to " + where);
    return 0;
  }
  if (levelText.empty()) {
    // Printed in the same eight-digit hex form as a status: 0x4000 shows as "0x00004000".
    out.Emit(Json{{"traceLevel", before}}, "trace level " + HexStatus(static_cast<HRESULT>(before)));
    return 0;
  }
  ULONG level = 0;
  // The result is not checked, because the option's check in main accepted this text already.
  ParseTraceLevel(levelText, &level);  // checked with the arguments
  hr = trace->SetTraceLevel(level, 0);
  if (FAILED(hr)) return out.Fail(hr, "setting the trace level");
  out.Emit(Json{{"traceLevel", level}, {"previous", before}},
           "trace level " + HexStatus(static_cast<HRESULT>(level)) + " (was " +
               HexStatus(static_cast<HRESULT>(before)) + ")");
  return 0;
}

// The controllers the scanner knows at the given addresses, once each has answered or
// the timeout passed.
int RunScan(robcli::Target target, Mailbox* box, const Output& out, std::vector<std::string> addresses) {
  // Without addresses only --address is probed.
  if (addresses.empty()) addresses.push_back(target.address);
  ComPtr<IUnknown> scanner;
  HRESULT hr = robcli::CreateScanner(addresses[0], target.port, &scanner);
  if (FAILED(hr)) return out.Fail(hr, robcli::ReachingTheServer(hr));
  ComPtr<IOrrinConfig> config;
  ComPtr<IOrrinLookup> lookup;
  ComPtr<IOrrinSubscribe> reports;
  hr = scanner.As(IID_IOrrinConfig, &config);
  if (SUCCEEDED(hr)) hr = scanner.As(IID_IOrrinLookup, &lookup);
  if (SUCCEEDED(hr)) hr = scanner.As(IID_IOrrinSubscribe, &reports);
  for (size_t i = 1; SUCCEEDED(hr) && i < addresses.size(); ++i) {
    CComBSTR address(Utf8ToWide(addresses[i]));
    // The first address is given to CreateScanner; each further one is added with the --port, or
    // 5515 when it is 0.
    hr = config->AddAddress(address, target.port != 0 ? target.port : 5515);
  }
  if (FAILED(hr)) return out.Fail(hr, "setting up the scanner");
  // Used only to make an event sink that posts into the mailbox; it is never opened, so its
  // destructor sends no Disconnect.
  ControllerClient sinkOwner(target, box);
  ComPtr<_IRobObjectEvents> sink = sinkOwner.EventSink();
  GUID sinkIid = IID__IRobObjectEvents;
  RobEventParams params{&sinkIid, sink.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  // The scanner's reports wake the wait below as controllers answer.
  reports->Subscribe(&params, &cookie);
  // The controllers that answered; a server that has gone fails the count.
  auto valid = [&] {
    std::vector<ULONG> ids;
    ULONG count = 0;
    // hr is captured by reference, so a failed count here also ends the wait loop and the scan.
    hr = lookup->GetCount(&count);
    for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
      ULONG id = 0;
      LONG ok = 0;
      if (SUCCEEDED(lookup->GetIdByIndex(i, &id)) && SUCCEEDED(lookup->IsCtrlValid(id, &ok)) && ok) ids.push_back(id);
    }
    return ids;
  };
  const auto deadline = Mailbox::Clock::now() + std::chrono::milliseconds(target.timeoutMs);
  std::vector<ULONG> ids = valid();
  // Waits until as many valid controllers as addresses were given, the timeout or an interrupt: of
  // two addresses, one answering, the scan waits out the timeout and lists that one.
  while (SUCCEEDED(hr) && ids.size() < addresses.size() && Mailbox::Clock::now() < deadline &&
         !box->Interrupted()) {
    std::vector<robcli::Event> events;
    std::vector<robcli::IpcMessage> unused;
    box->WaitNews(robcli::ServerCheckRound(deadline), &events, &unused);
    ids = valid();
  }
  if (FAILED(hr)) return out.Fail(hr, "scanning");
  reports->Unsubscribe(cookie);
  if (ids.empty()) return out.Fail(robcli::kTimeout, "no controller answered the scanner");
  for (ULONG id : ids) {
    BSTR sysid = nullptr, address = nullptr, name = nullptr, version = nullptr;
    lookup->GetSystemID(id, &sysid);
    lookup->GetCtrlAddress(id, &address);
    lookup->GetCtrlName(id, &name);
    lookup->GetCtrlVersionText(id, &version);
    Json j{{"id", id}, {"sysid", Take(&sysid)}, {"address", Take(&address)}, {"name", Take(&name)},
           {"version", Take(&version)}};
    out.Emit(j, std::to_string(id) + "  " + j["sysid"].get<std::string>() + "  " + j["address"].get<std::string>() +
                    "  " + j["name"].get<std::string>() + "  " + j["version"].get<std::string>());
  }
  return 0;
}

// A usage error: one line naming the tool, and where help is.
std::string UsageLine(const std::string& what, const CLI::App* command) {
  // The parser reports its errors as the top command's; the command named is the one chosen.
  if (command != nullptr && command->get_parent() == nullptr && !command->get_subcommands().empty())
    command = command->get_subcommands().front();
  // Example: an error in get reads "(see robbrennic get --help)"; one of the top command refers to
  // "robbrennic --help".
  std::string help = "robbrennic";
  if (command != nullptr && command->get_parent() != nullptr) help += " " + command->get_name();
  return "robbrennic: " + what + " (see " + help + " --help)\n";
}

// The words no command took: an unknown command, or one argument too many.
int CheckWords(const CLI::App& app) {
  // With allow_extras, words that no option or command took are collected here instead of failing
  // the parse.
  const std::vector<std::string> left = app.remaining();
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  std::string what;
  if (chosen.empty()) {
    // No command and no words is a missing command; a word that is not a command is named as
    // unknown.
    what = left.empty() ? "a command is required" : "unknown command: " + left.front();
  } else if (!left.empty()) {
    what = "unexpected argument: " + left.front();
  } else {
    return 0;
  }
  std::fputs(UsageLine(what, chosen.empty() ? &app : chosen.front()).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"robbrennic: a robot controller from the shell, through robbrennicserver.\n"
               "Item URLs are the item's path on the controller (/IO/DO1); robbrennic names the controller.\n"
               "Exit status: 0 success, 1 a failure reported by the server, 2 a usage error."};
  app.set_version_flag("--version", kVersion);
  // At most one command; none is allowed by the parser so that CheckWords can report it in its own
  // words.
  app.require_subcommand(0, 1);
  // Options of the top command, such as --sysid, are accepted after the command word too.
  app.fallthrough();
  robcli::Target target;
  bool json = false;
  app.add_option("--address", target.address, "the controller's IPv4 address")->capture_default_str();
  app.add_option("--sysid", target.sysid, "the controller's system id");
  app.add_option("--port", target.port, "the controller's link port (0: 5515)")->capture_default_str();
  app.add_option("--timeout", target.timeoutMs, "milliseconds to find the controller and for each request")
      ->capture_default_str()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--json", json, "one JSON object per line");

  ValueArgs value;
  auto* get = app.add_subcommand("get", "read a value");
  get->add_option("url", value.url, "item path, e.g. /RAPID/T_ROB1/user/reg1")->required();
  get->add_option("property", value.property, "property, e.g. Value")->required();
  get->add_option("argument", value.argument, "argument of the item, if it has one");
  get->add_flag("--hex", value.hex, "print the value's bytes in hex");
  auto* set = app.add_subcommand("set", "write a value");
  set->add_option("url", value.url, "item path")->required();
  set->add_option("property", value.property, "property")->required();
  set->add_option("value", value.value, "the new value (text, or bytes in hex with --hex)")->required();
  set->add_flag("--hex", value.hex, "the value is bytes in hex digits");
  std::string word;
  auto* cmd = app.add_subcommand("cmd", "send any other command word");
  cmd->add_option("word", word, "command word, e.g. QSEND")->required();
  cmd->add_option("url", value.url, "item path")->required();
  cmd->add_option("property", value.property, "property");
  cmd->add_option("argument", value.value, "argument");

  WatchArgs watch;
  auto* watchCmd = app.add_subcommand("watch", "print events of items and connection-state changes until Ctrl-C");
  watchCmd->add_option("items", watch.items, "URL PROPERTY [URL PROPERTY ...]")->required();
  watchCmd->add_option("--count", watch.count, "stop after N events")->check([](const std::string& n) {
    // Only digits, and not all zeros: "5" passes, "0", "00", "-1" and "" are refused.
    return n.find_first_not_of("0123456789") == std::string::npos && n.find_first_not_of('0') != std::string::npos
               ? std::string()
               : "takes a whole number of at least 1, not " + n;
  });
  watchCmd->add_option("--for", watch.duration, "stop after this long (10s, 500ms, 2m)");

  IpcArgs ipc;
  auto* ipcCmd = app.add_subcommand("ipc", "open an IPC slot on a task, send a message, print the replies, close");
  ipcCmd->add_option("url", ipc.url, "the task's path, e.g. /RAPID/T_ROB1")->required();
  ipcCmd->add_option("message", ipc.message, "message body (text, or hex with --hex)")->required();
  ipcCmd->add_option("--property", ipc.property, "property of the slot request")->capture_default_str();
  ipcCmd->add_option("--did", ipc.did, "destination id of the task")->capture_default_str();
  ipcCmd->add_option("--cmd", ipc.cmd, "command number in the header")->capture_default_str();
  ipcCmd->add_option("--replies", ipc.replies, "replies to wait for")->capture_default_str();
  ipcCmd->add_flag("--hex", ipc.hex, "body and replies in hex");

  FileArgs file;
  auto* download = app.add_subcommand("download", "put a file of this PC onto the controller");
  download->add_option("local", file.first, "file on this PC")->required();
  download->add_option("remote", file.second, "path on the controller, e.g. (HOME$)/job.mod")->required();
  auto* upload = app.add_subcommand("upload", "bring a file of the controller to this PC");
  upload->add_option("remote", file.first, "path on the controller")->required();
  upload->add_option("local", file.second, "file on this PC")->required();
  auto* rm = app.add_subcommand("rm", "delete a file on the controller");
  rm->add_option("remote", file.first, "path on the controller")->required();
  auto* mkdir = app.add_subcommand("mkdir", "make a directory on the controller");
  mkdir->add_option("remote", file.first, "path on the controller")->required();
  auto* rmdir = app.add_subcommand("rmdir", "remove a directory on the controller");
  rmdir->add_option("remote", file.first, "path on the controller")->required();
  rmdir->add_flag("-r,--recursive", file.recursive, "with everything in it");
  std::string path;
  auto* pathCmd = app.add_subcommand("path", "expand the controller's environment variables in a path");
  pathCmd->add_option("path", path, "e.g. (HOME$)/job.mod")->required()->check(
      [](const std::string& p) { return p.empty() ? std::string("the path is empty") : std::string(); });

  auto* status = app.add_subcommand("status", "connection state and the controller's limits");
  std::string level;
  auto* traceCmd = app.add_subcommand("trace", "show or set the server's trace level (e.g. 0x4000)");
  traceCmd->add_option("level", level, "new level, decimal or 0x hex")->check([](const std::string& t) {
    ULONG parsed = 0;
    return ParseTraceLevel(t, &parsed) ? std::string() : std::string("not a number: ") + t;
  });
  std::string dump;
  auto* dumpCmd = app.add_subcommand("dump", "write a server table to its trace");
  // Any other word for dump is a usage error, so RunTrace sees only these three.
  dumpCmd->add_option("what", dump, "db, threads or monitor")->required()->check(CLI::IsMember({"db", "threads", "monitor"}));
  std::vector<std::string> scanAddresses;
  auto* scan = app.add_subcommand("scan", "the controllers that answer the scanner");
  scan->add_option("addresses", scanAddresses, "addresses to probe (default --address)");

  // Words the parser does not place are collected rather than refused, so that an
  // unknown command can be named as such.
  app.allow_extras();
  // Parser errors print through UsageLine, so they have the same form as this program's own usage
  // errors.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return UsageLine(e.what(), failed);
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, version or error; help and version return 0 and every other parse
    // error becomes exit status 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  if (const int rc = CheckWords(app); rc != 0) return rc;
  // scan probes addresses and needs no system id; every other command names a controller.
  const bool needsController = !scan->parsed();
  if (needsController && target.sysid.empty()) {
    std::fputs(UsageLine("--sysid is required for this command", &app).c_str(), stderr);
    return 2;
  }

  Mailbox mailbox;
  // Before RobClientInitialize, so the library's threads inherit the blocked signals.
  robcli::CatchInterrupts(&mailbox);
  RobClientInitialize();
  const Output out(json);
  // scan does not use a ControllerClient for the controller: it makes its own scanner.
  if (scan->parsed()) return RunScan(target, &mailbox, out, scanAddresses);

  ControllerClient client(target, &mailbox);
  // trace and dump only talk to the server, so they open the server object without connecting the
  // session.
  const bool link = !traceCmd->parsed() && !dumpCmd->parsed();
  std::string step;
  const HRESULT opened = client.Open(link, &step);
  // status still reports when the connection failed but the server object was reached; any other
  // command fails with the step that failed.
  if (FAILED(opened) && !(status->parsed() && client.Server() != nullptr)) return out.Fail(opened, step);

  // GET sends its argument as text and applies --hex only to the answer.
  if (get->parsed()) return RunCommand(client, out, "GET", value, false);
  if (set->parsed()) return RunCommand(client, out, "SET", value, true);
  if (cmd->parsed()) return RunCommand(client, out, word, value, true);
  if (watchCmd->parsed()) return RunWatch(client, out, watch);
  if (ipcCmd->parsed()) return RunIpc(client, out, ipc);
  for (auto* f : {download, upload, rm, mkdir, rmdir})
    if (f->parsed()) return RunFile(client, out, f->get_name(), file);
  if (pathCmd->parsed()) return RunPath(client, out, path);
  if (status->parsed()) return RunStatus(client, out, opened);
  // Only trace and dump are left here; an empty dump text means the trace command.
  return RunTrace(client, out, level, dumpCmd->parsed() ? dump : std::string());
}
