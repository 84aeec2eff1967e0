// Fuzzes ParseJson, the simulator's reader of its data files.
//
// Input: the document's bytes. Every run checks that a refused document comes with
// an error that says where ("line N: ..."), and that an accepted one survives a round
// trip: written out again (compactly, strings escaped only where they must be) it
// reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "tools/sim/json_reader.h"

namespace {

void WriteString(const std::string& text, std::string* out) {
  *out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      *out += escape;
    } else {
      *out += c;
    }
  }
  *out += '"';
}

void Write(const JsonValue& value, std::string* out) {
  switch (value.kind) {
    case JsonValue::Kind::kNull: *out += "null"; break;
    case JsonValue::Kind::kBool: *out += value.boolean ? "true" : "false"; break;
    case JsonValue::Kind::kNumber: *out += std::to_string(value.number); break;
    case JsonValue::Kind::kString: WriteString(value.text, out); break;
    case JsonValue::Kind::kArray:
      *out += '[';
      for (size_t i = 0; i < value.array.size(); ++i) {
        if (i != 0) *out += ',';
        Write(value.array[i], out);
      }
      *out += ']';
      break;
    case JsonValue::Kind::kObject:
      *out += '{';
      for (size_t i = 0; i < value.object.size(); ++i) {
        if (i != 0) *out += ',';
        WriteString(value.object[i].name, out);
        *out += ':';
        Write(value.object[i].value, out);
      }
      *out += '}';
      break;
  }
}

bool Same(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.number != b.number || a.text != b.text ||
      a.array.size() != b.array.size() || a.object.size() != b.object.size()) {
    return false;
  }
  for (size_t i = 0; i < a.array.size(); ++i) {
    if (!Same(a.array[i], b.array[i])) return false;
  }
  for (size_t i = 0; i < a.object.size(); ++i) {
    if (a.object[i].name != b.object[i].name || !Same(a.object[i].value, b.object[i].value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<JsonValue> value = ParseJson(text, &error);
  if (!value) {
    FuzzCheck(error.rfind("line ", 0) == 0, "a refusal without its line");
    return 0;
  }
  std::string written;
  Write(*value, &written);
  std::string again;
  const std::optional<JsonValue> reread = ParseJson(written, &again);
  FuzzCheck(reread.has_value(), "a written value does not read back");
  FuzzCheck(Same(*value, *reread), "a written value reads back changed");
  return 0;
}
