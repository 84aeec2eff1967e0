// The FTP credentials request and the reading of its reply.
//
// At every link-up a session asks its controller for the FTP user and password that
// the file transfer component needs, with the text command
//   GET /<controller address>/CONTROLLER CeloxPwd        (no data, link service 0x202)
// The controller answers with one line of ten blank-separated fields, labels in the
// odd places:  <label> <user> <label> <password> <label> <max message size>
//              <label> <option word> <label> <second limit>
// The three numbers are the controller's limits: the largest request data it takes,
// its option word (bit 0: it takes multi-subscription requests) and a second limit
// that clients ask for with GetProperty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_types.h"

constexpr char16_t kCredentialsCommand[] = u"GET";
constexpr char16_t kCredentialsProperty[] = u"CeloxPwd";
// The request's correlation id: no client stands behind it.
constexpr ULONG kCredentialsCid = 0xFFFFFFFF;

// "/<address>/CONTROLLER".
std::u16string CredentialsUrl(std::u16string_view address);

// Longest field the reply may carry, in characters: a label, and the user name or
// the password. A longer field makes the whole reply unusable.
constexpr size_t kCredentialsLabelMax = 7;
constexpr size_t kCredentialsTextMax = 127;
constexpr int kCredentialsReplyFields = 10;
// A reply that stops after the option word (an older controller) has no second limit.
constexpr int kCredentialsReplyFieldsWithoutSecondLimit = 8;

// What a controller is taken to allow when its reply does not say: the largest
// request data, and the second limit.
constexpr ULONG kFallbackMaxMessageSize = 16000;
constexpr ULONG kFallbackSecondLimit = 3800;

// The values a reply carries.
struct FtpCredentialsReply {
  std::u16string user;
  std::u16string password;
  ULONG maxMessageSize = 0;
  ULONG optionWord = 0;
  ULONG secondLimit = 0;
};

// The reply text read field by field, the way "%s %s %s %s %s %lu %s %lu %s %lu"
// reads it (WideScanner, common/wide_scanner.h: blanks skipped, numbers kept modulo
// 2^32). Reading stops at the first field that is missing or malformed, or that is
// longer than its bound; what follows the tenth is ignored.
struct CredentialsReplyScan {
  int count = 0;          // fields read before reading stopped
  bool overlong = false;  // reading stopped at a field over its bound
  FtpCredentialsReply values;  // the fields read; the others stay empty or 0
};
CredentialsReplyScan ScanCredentialsReply(std::u16string_view text);
