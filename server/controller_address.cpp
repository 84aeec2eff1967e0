/*
 * Builds the form of a controller's address and port that the factory compares, and asks a scanner
 * which link port it knows for a controller. Normalised sends the address through inet_pton and
 * inet_ntop, trying IPv4 first and then IPv6, so that different spellings of one address compare
 * equal. Text that parses as neither is upper-cased. ScannerPortOf gives 0 on every failure.
 */
#include "server/controller_address.h"

#include <arpa/inet.h>

#include "components/orrin.h"
#include "platform/codepage.h"
#include "platform/text_rules.h"
#include "session/RobAsyncServer.h"

namespace {

// The canonical text of an IP address; the text upper-cased when it is none.
std::u16string NormalisedAddress(std::u16string_view address) {
  const std::string text = WideToUtf8(address);
  unsigned char binary[16];
  char canonical[INET6_ADDRSTRLEN];
  // The 16-byte buffer fits both families. Example: "0:0:0:0:0:0:0:1" is rejected by AF_INET and
  // then comes back from AF_INET6 as "::1".
  for (int family : {AF_INET, AF_INET6})
    if (inet_pton(family, text.c_str(), binary) == 1 && inet_ntop(family, binary, canonical, sizeof canonical))
      return Utf8ToWide(canonical);
  return UpperCase(address);
}

}  // namespace

ControllerAddress ControllerAddress::Normalised(std::u16string_view address, DWORD port) {
  // A port of 0 becomes kDefaultLinkPort, so a request with no port and one naming the default
  // port compare equal.
  return ControllerAddress{NormalisedAddress(address), port == 0 ? kDefaultLinkPort : port};
}

std::string ControllerAddress::Text() const { return WideToUtf8(address) + ":" + std::to_string(port); }

DWORD ScannerPortOf(IUnknown* scanner, DWORD scannerId) {
  ComPtr<IOrrinLookup> lookup;
  if (!scanner ||
      FAILED(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf()))))
    return 0;
  ULONG port = 0;
  // A failed lookup gives 0, the same as a null scanner or one without the lookup interface.
  return SUCCEEDED(lookup->GetCommPortNumber(scannerId, &port)) ? port : 0;
}
