// A small strict JSON reader for the simulator's data files: objects, arrays,
// strings (UTF-8, escapes included), integers, true, false and null. Fractions and
// exponents are refused, since nothing in a data file needs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  long long number = 0;
  std::string text;  // UTF-8
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> object;  // in file order

  // The member named `key` of an object, or null.
  const JsonValue* Find(std::string_view key) const;
};

// The value `text` holds, or nullopt with *error saying where and what is wrong
// ("line 3: ..."). Nesting deeper than 64 levels is refused.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error);
