// The controller a server object talks to, as the factory compares it: its address
// in one spelling and its link port. Two requests name the same controller when both
// are equal; a client never gets the object of another controller that claims the
// same system id.
#pragma once

#include <string>
#include <string_view>

#include "platform/unknown.h"
#include "platform/win_types.h"

struct ControllerAddress {
  std::u16string address;  // normalised: see Normalised
  DWORD port = 0;          // never 0: the default link port stands for "none known"

  // An IPv4 or IPv6 address in its canonical text, any other name upper-cased; a
  // port of 0 as the default link port.
  static ControllerAddress Normalised(std::u16string_view address, DWORD port);
  // "address:port", for error lines.
  std::string Text() const;

  bool operator==(const ControllerAddress& other) const = default;
};

// The link port that `scanner` knows for its controller `scannerId`; 0 when it knows
// none or has no lookup interface.
DWORD ScannerPortOf(IUnknown* scanner, DWORD scannerId);
