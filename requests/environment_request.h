// Controller environment variables in file paths, and the request that asks a
// controller for a variable's value.
//
// A client may start a controller path with a reference to an environment variable:
// "(" the variable's name "$" and one more character, then the rest of the path, as
// in "(HOME$)/prog/a.mod". The path then stands for the variable's value followed
// directly by the rest. The value is asked from the controller with the text command
//   GET /<controller address>/DHROOT EnvironmentVar <name>      (link service 0x202)
// whose answer text is the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

constexpr char16_t kEnvironmentCommand[] = u"GET";
constexpr char16_t kEnvironmentProperty[] = u"EnvironmentVar";

// "/<address>/DHROOT".
std::u16string EnvironmentUrl(std::u16string_view address);

// The parts of a path that starts with a reference; views into the path.
struct EnvironmentReference {
  std::u16string_view name;  // between "(" and the first "$"
  std::u16string_view rest;  // from the second character after that "$" on
};

// nullopt when the path does not start with "(" or has no "$". A "$" at the very
// end leaves an empty rest.
std::optional<EnvironmentReference> FindEnvironmentReference(std::u16string_view path);
