/*
 * Turns one line typed at the simulator's console into a call on ControllerSimulator and an answer
 * text. ExecuteControl reads the command word, splits the line again into the number of words that
 * command takes, checks the count and dispatches. Texts typed in UTF-8 are converted to the
 * Windows-1252 bytes the simulator holds, and texts read back are converted to UTF-8. Answers are
 * "ok ..." or "error 0x........ reason".
 */
#include "tools/sim/sim_control.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/codepage.h"

// Each line ends in a newline, so the "ok" help appends stands on a line of its own.
const char kControlHelp[] =
    "  status                      address, ports, system id, connections, requests\n"
    "  get URL PROPERTY            an item's value (URL without the controller address)\n"
    "  set URL PROPERTY VALUE      change an item (VALUE: the rest of the line); subscribers get an event\n"
    "  drop                        end every link without BYE\n"
    "  answer on|off               answer requests, or swallow them (keepalives go on)\n"
    "  refuse on|off               close new connections at once, or accept them again\n"
    "  restart SYSID               end every link; answer later HELLOs as SYSID\n"
    "  move ADDRESS                end every link; listen (and serve FTP) at ADDRESS, same ports\n"
    "  malformed                   send a frame with a bad magic on every link\n"
    "  help                        this list\n"
    "  quit                        stop the simulator and exit\n";

namespace {

// The line split at blanks into at most `max` words, the last one taking the rest.
std::vector<std::string> Words(std::string_view line, size_t max) {
  // "set /DHROOT Name hello  world" with max 4 gives "set", "/DHROOT", "Name" and "hello  world".
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < max) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    // The last allowed word runs to the end of the line, inner and trailing blanks included.
    const size_t end = words.size() + 1 == max ? line.size() : line.find_first_of(" \t", at);
    // When no blank follows a word, end is npos and substr takes the rest.
    words.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  return words;
}

// Console text is UTF-8 and the simulator's texts are Windows-1252; both directions go through
// wide strings.
std::string Ansi(const std::string& utf8) { return WideToAnsi(Utf8ToWide(utf8)); }
std::string Utf8Of(const std::string& ansi) { return WideToUtf8(AnsiToWide(ansi)); }

// hr 0x80004005 with why "no such item" gives "error 0x80004005 no such item"; a success gives
// "ok" and drops why.
ControlAnswer Result(HRESULT hr, const std::string& why = {}) {
  if (SUCCEEDED(hr)) return {"ok"};
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return {"error " + std::string(code) + (why.empty() ? "" : " " + why)};
}

// One argument, exactly "on" or "off" in lower case; anything else gives nullopt and the line
// falls through to the unknown-command answer.
std::optional<bool> OnOff(const std::vector<std::string>& w) {
  if (w.size() != 2) return std::nullopt;
  if (w[1] == "on") return true;
  if (w[1] == "off") return false;
  return std::nullopt;
}

ControlAnswer Status(ControllerSimulator& sim) {
  const SimStats s = sim.Stats();
  return {"ok address=" + sim.Address() + " port=" + std::to_string(sim.Port()) +
          " ftp-port=" + std::to_string(sim.FtpPort()) + " sysid=" + Utf8Of(sim.SystemId()) +
          " connections=" + std::to_string(s.open) + " requests=" + std::to_string(s.requests)};
}

}  // namespace

ControlAnswer ExecuteControl(ControllerSimulator& sim, std::string_view line) {
  // Only the command word is wanted first: with max 2 the rest of the line is lumped into the
  // second word.
  const std::vector<std::string> first = Words(line, 2);
  const std::string command = first.empty() ? "" : first[0];
  // set takes four words so that VALUE keeps its blanks; other lines split into up to eight, and
  // extra words fail the count check.
  const std::vector<std::string> w = Words(line, command == "set" ? 4 : 8);
  if (command == "status" && w.size() == 1) return Status(sim);
  if (command == "get" && w.size() == 3) {
    // Items are looked up with an empty argument, so get and set reach only items that have none.
    const std::optional<std::string> value = sim.Value({Ansi(w[1]), Ansi(w[2]), {}});
    return value ? ControlAnswer{"ok " + Utf8Of(*value)} : Result(kSimNotFound, "no such item");
  }
  if (command == "set" && w.size() == 4) return Result(sim.SetValue({Ansi(w[1]), Ansi(w[2]), {}}, Ansi(w[3])));
  if (command == "drop" && w.size() == 1) return Result(sim.DropLinks());
  if (command == "answer" && OnOff(w)) return Result(sim.SetAnswering(*OnOff(w)));
  if (command == "refuse" && OnOff(w)) return Result(sim.SetRefusing(*OnOff(w)));
  // The reason is added only on failure, since Result drops it on success.
  if (command == "restart" && w.size() == 2) return Result(sim.Restart(Ansi(w[1])), "bad system id");
  if (command == "move" && w.size() == 2) {
    std::string why;
    // The address is passed as typed, without code page conversion; MoveTo fills why.
    const HRESULT hr = sim.MoveTo(w[1], &why);
    return Result(hr, why);
  }
  if (command == "malformed" && w.size() == 1) return Result(sim.SendMalformedFrame());
  if (command == "help" && w.size() == 1) return {std::string(kControlHelp) + "ok"};
  // quit is the only command whose answer sets the second field.
  if (command == "quit" && w.size() == 1) return {"ok", true};
  // Reached for an empty or all-blank line, once every check above failed on the empty command.
  if (command.empty()) return {"error empty command"};
  return {"error unknown command or wrong arguments: " + std::string(line) + " (try help)"};
}
