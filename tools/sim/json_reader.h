// A small strict JSON reader for the simulator's data files: objects, arrays,
// strings (UTF-8, escapes included), integers, true, false and null. Fractions and
// exponents are refused, since nothing in a data file needs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A member of an object. Its own struct rather than a std::pair: a pair of a type that
// is still being defined does not compile with every standard library.
struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  long long number = 0;
  std::string text;  // UTF-8
  std::vector<JsonValue> array;
  std::vector<JsonMember> object;  // in file order

  // The member named `key` of an object, or null.
  const JsonValue* Find(std::string_view key) const;
};

struct JsonMember {
  std::string name;  // UTF-8
  JsonValue value;
};

// The value `text` holds, or nullopt with *error saying where and what is wrong
// ("line 3: ..."). Nesting deeper than 64 levels is refused.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error);
