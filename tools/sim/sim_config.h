// What a simulated controller is: its identity on the link, the data items it
// serves, the values it reports with the FTP credentials, and its FTP server.
//
// Every text here is bytes of the Windows-1252 code page, as on the wire.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"
#include "platform/win_types.h"

// One data item, addressed by the server's url, property and argument. The url is
// the part after the controller's address: the server sends "/<address>/DHROOT",
// the item's url is "/DHROOT". Url, property and argument are compared ignoring case.
struct SimItem {
  std::string url;
  std::string property;
  std::string argument;  // what a GET carries as its data; empty for most items
  std::string value;     // text or binary bytes
  ULONG eventId = 0;     // 0: a unique id is given at start; several items may share one
  HRESULT status = S_OK; // the status its events carry
  bool noData = false;   // subscriptions answer 0x00048004: its events carry no data
  DWORD timerMs = 0;     // not 0: the value, a decimal counter, goes up by one this often
};

// The environment variable `name` as the item the server's request addresses.
SimItem EnvironmentItem(std::string name, std::string value);

struct SimConfig {
  std::string address = "127.0.0.1";  // IPv4, inside 127.0.0.0/8
  USHORT port = 0;                    // 0: an ephemeral port
  std::string systemId = "sim-1";
  std::string controllerName = "robctrl-sim";
  USHORT versionMajor = 5;
  USHORT versionMinor = 2;
  std::vector<SimItem> items;

  // Reported in the credentials reply; the FTP server logs in with user and password.
  std::string user = "celox";
  std::string password = "vindel";
  ULONG maxMessageSize = 16000;
  ULONG optionWord = 1;  // bit 0: the server may re-subscribe with multi-subscription requests
  ULONG secondLimit = 3800;

  std::string ftpRoot;  // empty: no FTP server
  USHORT ftpPort = 0;   // 0: a free port is chosen
  // The FTP server's data connections move at most this many bytes a second each
  // way, so that a transfer lasts long enough to be watched or interrupted. 0: no
  // limit; otherwise kMinFtpBytesPerSecond to kMaxFtpBytesPerSecond.
  long long ftpBytesPerSecond = 0;
};

inline constexpr long long kMinFtpBytesPerSecond = 1024;
inline constexpr long long kMaxFtpBytesPerSecond = 1LL << 30;

// Empty when the configuration can be served, else what is wrong with it.
std::string CheckConfig(const SimConfig& config);

// Whether `address` is a dotted IPv4 address inside 127.0.0.0/8. The simulator
// accepts anyone who connects and serves files writable with a known password, so it
// never listens beyond this machine.
bool IsLoopbackAddress(std::string_view address);
