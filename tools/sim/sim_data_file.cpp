#include "tools/sim/sim_data_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "platform/codepage.h"
#include "tools/sim/json_reader.h"

namespace {

constexpr std::streamsize kMaxFileSize = 16 << 20;
constexpr long long kMaxU32 = 0xFFFFFFFFLL;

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
  void OnlyKnown(const JsonValue& object, const std::string& path, std::initializer_list<std::string_view> known) {
    for (const auto& [name, value] : object.object) {
      if (std::find(known.begin(), known.end(), name) == known.end()) Fail(path, "unknown member \"" + name + "\"");
    }
  }

  void Text(const JsonValue& object, std::string_view key, const std::string& path, std::string* out) {
    const JsonValue* v = object.Find(key);
    if (!v) return;
    if (v->kind != JsonValue::Kind::kString) return Fail(Path(path, key), "a string is expected");
    *out = WideToAnsi(Utf8ToWide(v->text));
  }

  void Number(const JsonValue& object, std::string_view key, const std::string& path, long long min, long long max,
              long long* out) {
    const JsonValue* v = object.Find(key);
    if (!v) return;
    if (v->kind != JsonValue::Kind::kNumber || v->number < min || v->number > max) {
      return Fail(Path(path, key), "a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                                       " is expected");
    }
    *out = v->number;
  }

  void Flag(const JsonValue& object, std::string_view key, const std::string& path, bool* out) {
    const JsonValue* v = object.Find(key);
    if (!v) return;
    if (v->kind != JsonValue::Kind::kBool) return Fail(Path(path, key), "true or false is expected");
    *out = v->boolean;
  }

  void Hex(const JsonValue& object, std::string_view key, const std::string& path, std::string* out) {
    if (!object.Find(key)) return;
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

 private:
  std::string* error_;
};

SimItem ReadItem(Reader& r, const JsonValue& json, const std::string& path) {
  SimItem item;
  if (json.kind != JsonValue::Kind::kObject) {
    r.Fail(path, "an object is expected");
    return item;
  }
  r.OnlyKnown(json, path, {"url", "property", "argument", "value", "hex", "event", "status", "noData", "timerMs"});
  if (!json.Find("url")) r.Fail(path, "\"url\" is missing");
  if (json.Find("value") && json.Find("hex")) r.Fail(path, "give \"value\" or \"hex\", not both");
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

void ReadController(Reader& r, const JsonValue& json, SimConfig* config) {
  if (json.kind != JsonValue::Kind::kObject) return r.Fail("controller", "an object is expected");
  r.OnlyKnown(json, "controller", {"maxMessageSize", "optionWord", "secondLimit"});
  long long values[] = {config->maxMessageSize, config->optionWord, config->secondLimit};
  r.Number(json, "maxMessageSize", "controller", 0, kMaxU32, &values[0]);
  r.Number(json, "optionWord", "controller", 0, kMaxU32, &values[1]);
  r.Number(json, "secondLimit", "controller", 0, kMaxU32, &values[2]);
  config->maxMessageSize = static_cast<ULONG>(values[0]);
  config->optionWord = static_cast<ULONG>(values[1]);
  config->secondLimit = static_cast<ULONG>(values[2]);
}

void ReadEnvironment(Reader& r, const JsonValue& json, SimConfig* config) {
  if (json.kind != JsonValue::Kind::kObject) return r.Fail("environment", "an object is expected");
  for (const auto& [name, value] : json.object) {
    std::string text;
    r.Text(json, name, "environment", &text);
    config->items.push_back(EnvironmentItem(WideToAnsi(Utf8ToWide(name)), text));
  }
}

void ReadItems(Reader& r, const JsonValue& json, SimConfig* config) {
  if (json.kind != JsonValue::Kind::kArray) return r.Fail("items", "an array is expected");
  for (size_t i = 0; i < json.array.size(); ++i) {
    config->items.push_back(ReadItem(r, json.array[i], "items[" + std::to_string(i) + "]"));
  }
}

}  // namespace

bool ReadDataFile(std::string_view text, SimConfig* config, std::string* error) {
  error->clear();
  const std::optional<JsonValue> json = ParseJson(text, error);
  if (!json) return false;
  Reader r(error);
  if (json->kind != JsonValue::Kind::kObject) {
    r.Fail("the file", "an object is expected");
    return false;
  }
  r.OnlyKnown(*json, "the file", {"controller", "environment", "items"});
  SimConfig result = *config;
  if (const JsonValue* v = json->Find("controller")) ReadController(r, *v, &result);
  if (const JsonValue* v = json->Find("environment")) ReadEnvironment(r, *v, &result);
  if (const JsonValue* v = json->Find("items")) ReadItems(r, *v, &result);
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
