#include "tools/sim/sim_data_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/codepage.h"

namespace {

// Objects keep their members in file order, so the environment's variables are
// served in the order the file gives them.
using Json = nlohmann::ordered_json;

constexpr std::streamsize kMaxFileSize = 16 << 20;
constexpr long long kMaxU32 = 0xFFFFFFFFLL;
// A data file is three levels deep; anything far deeper is refused while it is read,
// before it is built.
constexpr int kMaxDepth = 64;

// true when `v` is a whole number from min to max (max >= 0). Fractions and exponents
// are not whole numbers, even when their value is. The reader keeps every number
// without a sign as unsigned, so one above the signed range is weeded out first.
bool WholeNumberIn(const Json& v, long long min, long long max) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(max)) return false;
  const long long n = v.get<long long>();
  return n >= min && n <= max;
}

// The document `text` holds, or nullopt with *error saying where and what is wrong.
// The reader's own exceptions end here.
std::optional<Json> Parse(std::string_view text, std::string* error) {
  bool tooDeep = false;
  const Json::parser_callback_t depthGuard = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  try {
    Json json = Json::parse(text, depthGuard);
    if (!tooDeep) return json;
    *error = "nested more than " + std::to_string(kMaxDepth) + " levels deep";
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 1: ..." (or
    // out_of_range.406 for a number beyond a double): the reader's name for its
    // exception says nothing to the file's author.
    const std::string_view what = e.what();
    const size_t name = what.find("] ");
    *error = std::string(name == std::string_view::npos ? what : what.substr(name + 2));
  }
  return std::nullopt;
}

// Reading one JSON object member by member; the first problem is kept, with the
// path of the value it concerns ("items[2].event").
class Reader {
 public:
  explicit Reader(std::string* error) : error_(error) {}

  bool Ok() const { return error_->empty(); }
  void Fail(const std::string& path, const std::string& what) {
    if (Ok()) *error_ = path + ": " + what;
  }

  // Every member of `object` must be one of `known`.
  void OnlyKnown(const Json& object, const std::string& path, std::initializer_list<std::string_view> known) {
    for (const auto& [name, value] : object.items()) {
      if (std::find(known.begin(), known.end(), name) == known.end()) Fail(path, "unknown member \"" + name + "\"");
    }
  }

  void Text(const Json& object, std::string_view key, const std::string& path, std::string* out) {
    const Json* v = Find(object, key);
    if (!v) return;
    if (!v->is_string()) return Fail(Path(path, key), "a string is expected");
    *out = WideToAnsi(Utf8ToWide(v->get_ref<const std::string&>()));
  }

  void Number(const Json& object, std::string_view key, const std::string& path, long long min, long long max,
              long long* out) {
    const Json* v = Find(object, key);
    if (!v) return;
    if (!WholeNumberIn(*v, min, max)) {
      return Fail(Path(path, key), "a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                                       " is expected");
    }
    *out = v->get<long long>();
  }

  void Flag(const Json& object, std::string_view key, const std::string& path, bool* out) {
    const Json* v = Find(object, key);
    if (!v) return;
    if (!v->is_boolean()) return Fail(Path(path, key), "true or false is expected");
    *out = v->get<bool>();
  }

  void Hex(const Json& object, std::string_view key, const std::string& path, std::string* out) {
    if (!Find(object, key)) return;
    std::string digits;
    Text(object, key, path, &digits);
    if (digits.size() % 2 != 0) return Fail(Path(path, key), "an even number of hex digits is expected");
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
      unsigned byte = 0;
      const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
      if (ec != std::errc{} || end != digits.data() + i + 2) return Fail(Path(path, key), "hex digits are expected");
      bytes += static_cast<char>(byte);
    }
    *out = bytes;
  }

  static std::string Path(const std::string& path, std::string_view key) { return path + "." + std::string(key); }

  // The member named `key` of an object, or null.
  static const Json* Find(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }

 private:
  std::string* error_;
};

SimItem ReadItem(Reader& r, const Json& json, const std::string& path) {
  SimItem item;
  if (!json.is_object()) {
    r.Fail(path, "an object is expected");
    return item;
  }
  r.OnlyKnown(json, path, {"url", "property", "argument", "value", "hex", "event", "status", "noData", "timerMs"});
  if (!json.contains("url")) r.Fail(path, "\"url\" is missing");
  if (json.contains("value") && json.contains("hex")) r.Fail(path, "give \"value\" or \"hex\", not both");
  r.Text(json, "url", path, &item.url);
  r.Text(json, "property", path, &item.property);
  r.Text(json, "argument", path, &item.argument);
  r.Text(json, "value", path, &item.value);
  r.Hex(json, "hex", path, &item.value);
  long long eventId = 0, status = 0, timerMs = 0;
  r.Number(json, "event", path, 1, kMaxU32, &eventId);
  r.Number(json, "status", path, -0x80000000LL, kMaxU32, &status);
  r.Number(json, "timerMs", path, 0, kMaxU32, &timerMs);
  r.Flag(json, "noData", path, &item.noData);
  item.eventId = static_cast<ULONG>(eventId);
  item.status = static_cast<HRESULT>(static_cast<ULONG>(status));
  item.timerMs = static_cast<DWORD>(timerMs);
  return item;
}

void ReadController(Reader& r, const Json& json, SimConfig* config) {
  if (!json.is_object()) return r.Fail("controller", "an object is expected");
  r.OnlyKnown(json, "controller", {"maxMessageSize", "optionWord", "secondLimit"});
  long long values[] = {config->maxMessageSize, config->optionWord, config->secondLimit};
  r.Number(json, "maxMessageSize", "controller", 0, kMaxU32, &values[0]);
  r.Number(json, "optionWord", "controller", 0, kMaxU32, &values[1]);
  r.Number(json, "secondLimit", "controller", 0, kMaxU32, &values[2]);
  config->maxMessageSize = static_cast<ULONG>(values[0]);
  config->optionWord = static_cast<ULONG>(values[1]);
  config->secondLimit = static_cast<ULONG>(values[2]);
}

void ReadEnvironment(Reader& r, const Json& json, SimConfig* config) {
  if (!json.is_object()) return r.Fail("environment", "an object is expected");
  for (const auto& [name, value] : json.items()) {
    std::string text;
    r.Text(json, name, "environment", &text);
    config->items.push_back(EnvironmentItem(WideToAnsi(Utf8ToWide(name)), text));
  }
}

void ReadItems(Reader& r, const Json& json, SimConfig* config) {
  if (!json.is_array()) return r.Fail("items", "an array is expected");
  for (size_t i = 0; i < json.size(); ++i) {
    config->items.push_back(ReadItem(r, json[i], "items[" + std::to_string(i) + "]"));
  }
}

}  // namespace

bool ReadDataFile(std::string_view text, SimConfig* config, std::string* error) {
  error->clear();
  const std::optional<Json> json = Parse(text, error);
  if (!json) return false;
  Reader r(error);
  if (!json->is_object()) {
    r.Fail("the file", "an object is expected");
    return false;
  }
  r.OnlyKnown(*json, "the file", {"controller", "environment", "items"});
  SimConfig result = *config;
  if (const Json* v = Reader::Find(*json, "controller")) ReadController(r, *v, &result);
  if (const Json* v = Reader::Find(*json, "environment")) ReadEnvironment(r, *v, &result);
  if (const Json* v = Reader::Find(*json, "items")) ReadItems(r, *v, &result);
  if (!r.Ok()) return false;
  *config = std::move(result);
  return true;
}

bool LoadDataFile(const std::string& path, SimConfig* config, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  std::string text;
  text.resize(static_cast<size_t>(kMaxFileSize) + 1);
  file.read(text.data(), kMaxFileSize + 1);
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > static_cast<size_t>(kMaxFileSize)) {
    *error = path + " is larger than 16 MiB";
    return false;
  }
  if (ReadDataFile(text, config, error)) return true;
  *error = path + ": " + *error;
  return false;
}
