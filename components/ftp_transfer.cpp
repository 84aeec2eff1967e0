/*
 * Carries out the file transfer component's operations over FTP with libcurl, on one worker thread
 * per object. Each operation method checks its paths and callback in Queue and appends an
 * Operation to queue_ under mu_. Run waits on wake_, and RunNext takes the oldest operation,
 * copies the server settings, runs it through Execute with no lock held and hands the outcome to
 * Finish, which logs it and completes the client's callback. The settings, trace and status
 * methods share mu_ with the worker, and abort_ lets Abort or the destructor end a running curl
 * request through the progress function. The destructor stops and joins the worker, which
 * completes whatever was still queued with a failure.
 */
#include "components/ftp_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "components/component_class_factory.h"
#include "components/component_lifetime.h"
#include "components/ftp_listing.h"
#include "platform/codepage.h"

using ferrow::OpKind;
using ferrow::Outcome;

namespace {

constexpr ULONG kDefaultFtpPort = 21;
// Finish keeps only this many of the latest outcome lines for DumpMessages.
constexpr std::size_t kLogLines = 32;
// Bounds the recursion of RemoveTree: the top directory is depth 0, and a directory 65 levels
// below it fails before it is listed.
constexpr int kMaxTreeDepth = 64;
constexpr const char* kTrue = "True";

// curl_global_init must run once per process before any handle is made; the first Create runs it.
std::once_flag curlGlobalInit;

// The FTP port: ROBBRENNIC_FTP_PORT when it holds one, else 21.
ULONG FtpPortSetting() {
  const char* value = std::getenv("ROBBRENNIC_FTP_PORT");
  if (value == nullptr || *value == '\0') return kDefaultFtpPort;
  char* end = nullptr;
  // Base 10, and the whole value must be digits: "2121" gives 2121, while "21x", "0" and "70000"
  // fall back to 21 with an error trace.
  const unsigned long port = std::strtoul(value, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    TraceError("Ferrow: ROBBRENNIC_FTP_PORT=%s is no port, using %u", value, kDefaultFtpPort);
    return kDefaultFtpPort;
  }
  return static_cast<ULONG>(port);
}

const char* NameOf(OpKind kind) {
  switch (kind) {
    case OpKind::kPut:
      return "PutFile";
    case OpKind::kGet:
      return "GetFile";
    case OpKind::kGetEx:
      return "GetFileEx";
    case OpKind::kDelete:
      return "DeleteFile";
    case OpKind::kRename:
      return "RenameFile";
    case OpKind::kExists:
      return "FileExists";
    case OpKind::kSize:
      return "GetFileSize";
    case OpKind::kList:
      return "ListDirectory";
    case OpKind::kMkdir:
      return "CreateDirectory";
    case OpKind::kRmdir:
      return "RemoveDirectory";
    case OpKind::kRmdirTree:
      return "RemoveDirectoryRecursive";
    case OpKind::kNoop:
      return "NoOperation";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

// "GetFile a -> b", "DeleteFile a", "NoOperation".
std::string Describe(const ferrow::Operation& op) {
  // For single-path operations Queue leaves second empty, so no arrow is shown. For descriptor
  // operations the client's name stands where a PC path would.
  std::string text = NameOf(op.kind);
  if (!op.first.empty()) text += " " + op.first;
  if (!op.second.empty()) text += " -> " + op.second;
  return text;
}

// Uses the BSTR's stored length rather than a terminating null.
std::u16string TextOf(BSTR b) { return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b)); }

// A usable path: not empty, and no control character that would end the FTP
// command line early and start another.
bool UsablePath(const std::u16string& path) {
  // The check runs on the UTF-16 text before it becomes UTF-8, so "x\r\nDELE y" is refused instead
  // of going to the server as two commands.
  if (path.empty()) return false;
  for (char16_t unit : path) {
    if (unit < 0x20 || unit == 0x7F) return false;
  }
  return true;
}

bool UsableHost(const std::u16string& host) {
  // Only ASCII letters, digits, '.' and '-' pass, so the host cannot add a port, user or path to
  // the URL Begin builds; "host:21" and an IPv6 literal are refused.
  if (host.empty()) return false;
  for (char16_t unit : host) {
    const bool ok = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                    (unit >= u'0' && unit <= u'9') || unit == u'.' || unit == u'-';
    if (!ok) return false;
  }
  return true;
}

// The path as the path part of an ftp URL: every byte but the unreserved ones and
// '/' percent-escaped. The server then receives the path exactly as given.
std::string UrlPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte on the UTF-8 text: "a b/c" becomes "a%20b/c", and each byte of a multi-byte
  // character is escaped on its own.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Callers pass a non-empty dir, since Queue refuses empty paths. Join("a", "b") and Join("a/",
// "b") both give "a/b".
std::string AsDirectory(const std::string& dir) { return dir.back() == '/' ? dir : dir + "/"; }
std::string Join(const std::string& dir, const std::string& name) { return AsDirectory(dir) + name; }

// A name as a text may show it: control characters as "\xNN".
std::string Printable(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit >= 0x20 && unit != 0x7F) {
      out += c;
    } else {
      char escaped[5];
      // Five bytes hold the four characters of "\x0D" and the terminating null. Bytes from 0x80 up
      // are kept as they are.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unit);
      out += escaped;
    }
  }
  return out;
}

std::string Errno(const char* what, const std::string& path, int error = errno) {
  // The default argument reads errno when Errno is called, so the call must follow the failing
  // call directly. An error saved earlier in LocalFile is passed instead.
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

// What curl's progress function consults: the component's abort flag and, during a
// copy, the client to tell how far it got, who may answer abort.
struct CopyProgress {
  // Shared by every request of one operation; abort is the component's atomic flag, read here
  // without mu_.
  const std::atomic<bool>& abort;
  _IRobCallback* client;  // null: nobody is told (not a copy, or no callback)
  bool sending;           // PutFile: the bytes sent count, else those received
  // A default time point lies in the past, so the first progress call reports.
  std::chrono::steady_clock::time_point due{};  // the next report; the first is due at once
};

ULONG Clamped(curl_off_t bytes) {
  // Negative values become 0, and values above ULONG's maximum report that maximum.
  return static_cast<ULONG>(std::clamp<curl_off_t>(bytes, 0, std::numeric_limits<ULONG>::max()));
}

// A non-zero result makes curl end the request with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* data, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  CopyProgress& progress = *static_cast<CopyProgress*>(data);
  // The flag is checked on every call, with or without a client, so Abort also cuts short
  // listings, removals and quoted commands.
  if (progress.abort.load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Reports go out at most once per kFtpProgressEvery; the calls in between only check the flag.
  if (progress.client == nullptr || now < progress.due) return 0;
  progress.due = now + std::chrono::milliseconds(Ms(timing::kFtpProgressEvery));
  LONG stop = 0;
  // An exception must not unwind through curl's C frames, so it is caught and traced here.
  try {
    progress.client->Progress(&stop, Clamped(progress.sending ? ulNow : dlNow),
                              Clamped(progress.sending ? ulTotal : dlTotal));
  } catch (...) {
    TraceError("Ferrow: the client's callback threw in Progress");
  }
  return stop != 0 ? 1 : 0;
}

// Claims every byte as taken, so curl counts the data as consumed and does not fail the request.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The PC file of a copy, read or written from its start at the offset the copy has
// reached (so a descriptor's own offset never matters); error is the errno of a read
// or write that failed.
struct LocalFile {
  int fd;
  // at tracks the bytes done, and pread and pwrite leave the descriptor's offset alone. A
  // duplicate that shares its offset with the client's descriptor therefore never moves it.
  off_t at = 0;
  int error = 0;
};

// A short count ends the transfer with curl's write error.
size_t WriteTo(char* data, size_t size, size_t count, void* sink) {
  LocalFile& file = *static_cast<LocalFile*>(sink);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    // pwrite may write fewer bytes than asked. The loop continues from where it stopped and
    // retries after a signal.
    const ssize_t n = ::pwrite(file.fd, data + done, total - done, file.at);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as EIO so the loop cannot spin. Returning less than total makes
    // curl fail with its write error, and the saved errno gives the file's own cause.
    if (n <= 0) {
      file.error = n < 0 ? errno : EIO;
      return done;
    }
    done += static_cast<size_t>(n);
    file.at += n;
  }
  return total;
}

size_t ReadFrom(char* data, size_t size, size_t count, void* source) {
  LocalFile& file = *static_cast<LocalFile*>(source);
  ssize_t n;
  do {
    // A read of 0 bytes ends the upload; SendFile has already told curl the size from fstat.
    n = ::pread(file.fd, data, size * count, file.at);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    file.error = errno;
    // The errno is kept so SendFile reports the PC file's error rather than curl's abort.
    return CURL_READFUNC_ABORT;
  }
  file.at += n;
  return static_cast<size_t>(n);
}

// A short count ends the transfer with a write error once the listing outgrows its bound.
size_t AppendTo(char* data, size_t size, size_t count, void* listing) {
  // Returns 0 on overflow, and Append has then kept nothing of this piece.
  return static_cast<ferrow::ListingText*>(listing)->Append(data, size * count) ? size * count : 0;
}

using CommandList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The requests of one operation on the worker's curl handle. The handle keeps its
// connection between requests, so a tree removal logs in once.
class FtpClient {
 public:
  // The handle, settings and progress state belong to Execute's caller and outlive this client.
  FtpClient(CURL* curl, const ferrow::Server& server, CopyProgress& progress)
      : curl_(curl), server_(server), progress_(progress) {}

  // Resets the handle for one request on `path` (a directory when it ends in '/').
  CURL* Begin(const std::string& path) {
    // Clears the previous request's options but keeps its open connection and login. Clearing
    // errors_ keeps Reason from showing a stale detail.
    curl_easy_reset(curl_);
    errors_[0] = '\0';
    const std::string url = "ftp://" + server_.host + ":" + std::to_string(server_.port) + "/" + UrlPath(path);
    // A time-out of 0 from SetTransferTimeout means timing::kFtpTransferTimeout.
    const DWORD timeoutMs = server_.timeoutMs != 0 ? server_.timeoutMs : Ms(timing::kFtpTransferTimeout);
    // libcurl copies string options, so the local url may go once Begin returns.
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl_, CURLOPT_USERNAME, server_.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, server_.password.c_str());
    // The path goes to the server in one piece, without CWD steps.
    curl_easy_setopt(curl_, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    // The handle runs on the worker thread, where curl must not use signals for its time-outs.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Ms(timing::kFtpConnectTimeout)));
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errors_);
    // Turns the progress calls on. Without it OnProgress never runs, and neither Abort nor the
    // client's stop could end a request.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &progress_);
    // What a request does not ask for (the size and date lines of a NOBODY
    // request among them) goes nowhere, not to standard output.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    return curl_;
  }

  CURLcode Perform() { return curl_easy_perform(curl_); }

  // curl's text for the code, with the detail of the last request when it has one.
  std::string Reason(CURLcode code) const {
    std::string reason = curl_easy_strerror(code);
    // The detail is added only when curl wrote one and it differs from the generic text.
    if (errors_[0] != '\0' && reason != errors_) reason += std::string(" (") + errors_ + ")";
    return reason;
  }
  Outcome Result(CURLcode code) const {
    // Success carries the answer "True", and a failure carries curl's reason with E_FAIL.
    return code == CURLE_OK ? Outcome{S_OK, kTrue} : Outcome{E_FAIL, Reason(code)};
  }

  // Sends the commands after logging in, and nothing else.
  Outcome Quote(const std::vector<std::string>& commands) {
    CommandList list(nullptr, curl_slist_free_all);
    for (const std::string& command : commands) {
      // The head stays the same once there is one; null means out of memory.
      curl_slist* head = curl_slist_append(list.get(), command.c_str());
      // On failure, the list built so far stays owned by list and is freed on return.
      if (head == nullptr) return {E_OUTOFMEMORY, "out of memory"};
      if (list.get() != head) list.reset(head);
    }
    // An empty path gives a URL ending at the root '/'. NOBODY makes the request only log in and
    // send the QUOTE commands, and a command the server refuses fails the whole perform.
    CURL* curl = Begin("");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_QUOTE, list.get());
    return Result(Perform());
  }

  // The directory's listing text: names only (NLST), or MLSD lines. A listing beyond
  // ferrow::kMaxListingBytes fails.
  Outcome List(const std::string& dir, bool names, std::string* text) {
    ferrow::ListingText listing;
    CURL* curl = Begin(AsDirectory(dir));
    if (names) {
      // NLST gives bare names. The other branch asks for MLSD fact lines, which RemoveTree needs
      // for the entry types.
      curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MLSD");
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &listing);
    const CURLcode code = Perform();
    // An overflow makes AppendTo fail the request with a write error; the size text replaces
    // curl's reason.
    if (listing.Overflowed())
      return {E_FAIL, "the listing is larger than " + std::to_string(ferrow::kMaxListingBytes) + " bytes"};
    *text = listing.Text();
    return Result(code);
  }

 private:
  CURL* const curl_;
  const ferrow::Server& server_;
  CopyProgress& progress_;
  // curl writes its detail here during each request, and Begin hands the buffer over again after
  // every reset.
  char errors_[CURL_ERROR_SIZE];
};

// PC file fd (named name in texts) to controller file dst.
Outcome SendFile(FtpClient& ftp, int fd, const std::string& name, const std::string& dst) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {E_FAIL, Errno("cannot read PC file", name)};
  // Directories, FIFOs and devices are refused. A regular file's size lets curl announce the
  // upload length.
  if (!S_ISREG(info.st_mode)) return {E_FAIL, "PC file " + name + " is not a regular file"};
  LocalFile source{fd};
  CURL* curl = ftp.Begin(dst);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadFrom);
  curl_easy_setopt(curl, CURLOPT_READDATA, &source);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
  const CURLcode code = ftp.Perform();
  // A read error of the PC file comes first; curl's code is then only the abort that ReadFrom
  // caused.
  return source.error != 0 ? Outcome{E_FAIL, Errno("cannot read PC file", name, source.error)} : ftp.Result(code);
}

Outcome Upload(FtpClient& ftp, const std::string& src, const std::string& dst) {
  // Not blocking: a FIFO is refused by the check of the file, never waited on.
  UniqueFd file(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Errno reads errno right after open, and the PC path names the file in the text.
  if (!file) return {E_FAIL, Errno("cannot read PC file", src)};
  return SendFile(ftp, file.Get(), src, dst);
}

// After an extended download: the copy has the server's size, and takes the
// server's modification time. A file of another user (a client's, passed as a
// descriptor) may refuse a time this process sets: it keeps that of its writing.
Outcome CheckCopy(CURL* curl, int fd, const std::string& name) {
  curl_off_t expected = -1;
  curl_off_t stamp = -1;
  // Both stay -1 when the server gave no size or no time, and then that check is skipped.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &stamp);
  struct stat info {};
  if (fstat(fd, &info) != 0) return {E_FAIL, Errno("cannot check PC file", name)};
  // A server size of 1000 bytes against a copy of 900 fails with both numbers in the text.
  if (expected >= 0 && expected != info.st_size) {
    return {E_FAIL, "size check failed: the server has " + std::to_string(expected) + " bytes, the copy " +
                        std::to_string(info.st_size)};
  }
  if (stamp >= 0) {
    // Access and modification time both take the server's stamp, in whole seconds.
    const timespec times[2] = {{static_cast<time_t>(stamp), 0}, {static_cast<time_t>(stamp), 0}};
    if (futimens(fd, times) != 0 && errno != EPERM) return {E_FAIL, Errno("cannot set the time of", name)};
  }
  return {S_OK, kTrue};
}

// Controller file src to PC file fd (named name in texts), replacing what it held.
Outcome ReceiveFile(FtpClient& ftp, const std::string& src, int fd, const std::string& name, bool extended) {
  // Emptying the file first means a shorter copy leaves none of the old content behind; WriteTo
  // then writes from offset 0.
  if (::ftruncate(fd, 0) != 0) return {E_FAIL, Errno("cannot write PC file", name)};
  LocalFile sink{fd};
  CURL* curl = ftp.Begin(src);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (extended) curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
  const CURLcode code = ftp.Perform();
  Outcome outcome =
      sink.error != 0 ? Outcome{E_FAIL, Errno("cannot write PC file", name, sink.error)} : ftp.Result(code);
  if (SUCCEEDED(outcome.status) && extended) outcome = CheckCopy(curl, fd, name);
  return outcome;
}

Outcome Download(FtpClient& ftp, const std::string& src, const std::string& dst, bool extended) {
  // "a.txt" is written as "a.txt.part", and dst changes only through the final rename.
  const std::string part = dst + ".part";
  UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return {E_FAIL, Errno("cannot write PC file", part)};
  Outcome outcome = ReceiveFile(ftp, src, file.Get(), part, extended);
  // Release hands the descriptor over so that UniqueFd does not close it a second time. An error
  // from close can still report data the file system could not write.
  if (::close(file.Release()) != 0 && SUCCEEDED(outcome.status))
    outcome = {E_FAIL, Errno("cannot write PC file", part)};
  if (SUCCEEDED(outcome.status) && std::rename(part.c_str(), dst.c_str()) != 0) {
    outcome = {E_FAIL, Errno("cannot rename the copy to", dst)};
  }
  // Any failure, a failed rename included, removes the partial copy, and dst keeps what it held.
  if (FAILED(outcome.status)) std::remove(part.c_str());
  return outcome;
}

Outcome Exists(FtpClient& ftp, const std::string& file) {
  // A NOBODY request asks about the file without transferring it.
  curl_easy_setopt(ftp.Begin(file), CURLOPT_NOBODY, 1L);
  const CURLcode code = ftp.Perform();
  // Only not-found answers "False". Any other failure, such as a refused login, fails the
  // operation.
  if (code == CURLE_REMOTE_FILE_NOT_FOUND) return {S_OK, "False"};
  return ftp.Result(code);
}

Outcome Size(FtpClient& ftp, const std::string& file) {
  CURL* curl = ftp.Begin(file);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  const CURLcode code = ftp.Perform();
  if (code != CURLE_OK) return ftp.Result(code);
  curl_off_t size = -1;
  // The size comes from the server's answer to the NOBODY request; -1 means it gave none.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  if (size < 0) return {E_FAIL, "the server did not tell the size"};
  return {S_OK, std::to_string(size)};
}

Outcome ListNames(FtpClient& ftp, const std::string& dir) {
  std::string text;
  Outcome outcome = ftp.List(dir, true, &text);
  if (FAILED(outcome.status)) return outcome;
  outcome.text.clear();
  // A listing of "a\r\nb\r\n" answers "a;b;", and an empty directory answers empty text in place
  // of "True".
  for (const std::string& name : ferrow::ListingLines(text)) outcome.text += name + ";";
  return outcome;
}

// Depth-first: the files of dir, then its directories, then dir itself. A listing
// with a name that is not safe to follow removes nothing of dir.
Outcome RemoveTree(FtpClient& ftp, const std::string& dir, int depth) {
  if (depth > kMaxTreeDepth) return {E_FAIL, dir + " lies deeper than " + std::to_string(kMaxTreeDepth) + " levels"};
  std::string text;
  Outcome outcome = ftp.List(dir, false, &text);
  if (FAILED(outcome.status)) return {outcome.status, "MLSD " + dir + ": " + outcome.text};
  std::string refused;
  // Vetting the whole listing before the first DELE is what leaves dir untouched on a refused
  // line. Entries an outer level already removed stay removed.
  const std::optional<std::vector<ferrow::MlsdEntry>> entries = ferrow::RemovableEntries(text, &refused);
  if (!entries) return {E_FAIL, "MLSD " + dir + ": refused the listed line \"" + Printable(refused) + "\""};
  // Entries are handled in the order the listing gives them, a subdirectory's whole tree when it
  // is met. Every type other than "dir" is removed with DELE.
  for (const ferrow::MlsdEntry& entry : *entries) {
    const std::string path = Join(dir, entry.name);
    if (entry.type == "dir") {
      outcome = RemoveTree(ftp, path, depth + 1);
    } else {
      outcome = ftp.Quote({"DELE " + path});
      if (FAILED(outcome.status)) outcome.text = "DELE " + path + ": " + outcome.text;
    }
    // The first failure ends the removal and leaves the rest in place; its text names the command
    // and path.
    if (FAILED(outcome.status)) return outcome;
  }
  // dir itself goes last, once everything listed in it is gone.
  outcome = ftp.Quote({"RMD " + dir});
  if (FAILED(outcome.status)) outcome.text = "RMD " + dir + ": " + outcome.text;
  return outcome;
}

Outcome Execute(CURL* curl, const ferrow::Server& server, const std::atomic<bool>& abort, const ferrow::Operation& op) {
  // Checked at run time because SetHostAndUser may come after an operation is queued; RunNext's
  // copy of the settings is what counts.
  if (server.host.empty()) return {E_FAIL, "no controller address: SetHostAndUser has not been called"};
  const bool copy = op.kind == OpKind::kPut || op.kind == OpKind::kGet || op.kind == OpKind::kGetEx;
  // Only copies report progress, and only when the client gave a callback. A put counts the bytes
  // sent, a get the bytes received.
  CopyProgress progress{abort, copy ? op.callback.Get() : nullptr, op.kind == OpKind::kPut};
  FtpClient ftp(curl, server, progress);
  switch (op.kind) {
    case OpKind::kPut:
      // For descriptor operations Queue puts the client's name in first for a put and in second
      // for a get. This matches the name argument of SendFile and ReceiveFile.
      return op.local ? SendFile(ftp, op.local.Get(), op.first, op.second) : Upload(ftp, op.first, op.second);
    case OpKind::kGet:
    case OpKind::kGetEx: {
      // GetFileEx is extended only after SetOption has turned the option on; otherwise it copies
      // as GetFile does.
      const bool extended = op.kind == OpKind::kGetEx && server.extended;
      return op.local ? ReceiveFile(ftp, op.first, op.local.Get(), op.second, extended)
                      : Download(ftp, op.first, op.second, extended);
    }
    case OpKind::kDelete:
      return ftp.Quote({"DELE " + op.first});
    case OpKind::kRename:
      // Both rename commands go in one quoted list, so they follow each other on one connection.
      return ftp.Quote({"RNFR " + op.first, "RNTO " + op.second});
    case OpKind::kExists:
      return Exists(ftp, op.first);
    case OpKind::kSize:
      return Size(ftp, op.first);
    case OpKind::kList:
      return ListNames(ftp, op.first);
    case OpKind::kMkdir:
      return ftp.Quote({"MKD " + op.first});
    case OpKind::kRmdir:
      return ftp.Quote({"RMD " + op.first});
    case OpKind::kRmdirTree:
      return RemoveTree(ftp, op.first, 0);
    case OpKind::kNoop:
      return ftp.Quote({"NOOP"});
  }
  return {E_UNEXPECTED, "unknown operation"};
}

}  // namespace

// --- Life ---------------------------------------------------------------------------

ComPtr<CFtpTransfer> CFtpTransfer::Create() {
  std::call_once(curlGlobalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ComPtr<CFtpTransfer> ferrow = ComPtr<CFtpTransfer>::Attach(new (std::nothrow) CFtpTransfer());
  if (!ferrow) return nullptr;
  try {
    // The thread holds a raw pointer, and the destructor joins the thread before the object is
    // freed.
    ferrow->thread_ = std::thread([self = ferrow.Get()] { self->Run(); });
  } catch (const std::system_error&) {
    TraceError("Ferrow: could not start the transfer thread");
    // Returning drops the only reference; the destructor then finds thread_ not joinable.
    return nullptr;
  }
  return ferrow;
}

// The port is read from the environment once, at creation, and no method changes it.
CFtpTransfer::CFtpTransfer() { server_.port = FtpPortSetting(); }

CFtpTransfer::~CFtpTransfer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both flags are set under mu_ so the worker's wait cannot miss them. abort_ also makes
    // OnProgress end the request under way.
    stop_ = true;
    abort_ = true;  // cuts the transfer under way short
  }
  wake_.notify_all();
  // This never runs on the worker itself, because Release sends a last release made on that thread
  // through DeleteComponent.
  if (thread_.joinable()) thread_.join();
}

HRESULT CFtpTransfer::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // IUnknown, IFerrow and IFerrow2 share one pointer, which is also an IFerrow because IFerrow2
  // derives from it.
  if (riid == IID_IUnknown || riid == IID_IFerrow || riid == IID_IFerrow2) {
    *ppv = static_cast<IFerrow2*>(this);
  } else if (riid == IID_IFerrowLocalFile) {
    *ppv = static_cast<IFerrowLocalFile*>(this);
  } else if (riid == IID_IComponentTrace) {
    *ppv = static_cast<IComponentTrace*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CFtpTransfer::AddRef() { return ++refs_; }

ULONG CFtpTransfer::Release() {
  const ULONG left = --refs_;
  // The worker's id lets DeleteComponent move the deletion off the worker, whose destructor would
  // otherwise join itself.
  if (left == 0) DeleteComponent(this, thread_.get_id());
  return left;
}

// --- Worker -------------------------------------------------------------------------

void CFtpTransfer::Run() {
  // One handle for the thread's whole life lets its connection carry over between operations. A
  // null handle fails each operation with E_OUTOFMEMORY instead of ending the thread.
  CURL* curl = curl_easy_init();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // stop_ is tested before the queue, so once it is set no further operation starts.
    if (stop_) break;
    RunNext(lock, curl);
  }
  std::deque<ferrow::Operation> left = std::exchange(queue_, {});
  lock.unlock();
  // Leftover operations are completed with no lock held, because Finish takes mu_ and calls the
  // client.
  for (const ferrow::Operation& op : left) Finish(op, {E_FAIL, "cancelled: the file transfer component was released"});
  // Clearing releases their callbacks and descriptors before the handle is cleaned up.
  left.clear();
  if (curl != nullptr) curl_easy_cleanup(curl);
}

void CFtpTransfer::RunNext(std::unique_lock<std::mutex>& lock, CURL* curl) {
  ferrow::Operation op = std::move(queue_.front());
  queue_.pop_front();
  // Settings changed during a transfer take effect from the next operation, since this copy is
  // what the running one uses.
  const ferrow::Server server = server_;
  running_ = true;
  // Clears an abort that was aimed at the previous operation.
  abort_ = false;
  lock.unlock();
  // The lock is released during the transfer, so Abort, IsBusy and the settings calls answer at
  // once.
  Finish(op, curl != nullptr ? Execute(curl, server, abort_, op) : Outcome{E_OUTOFMEMORY, "no curl handle"});
  op.callback.Reset();  // the client's object is let go with no lock held
  lock.lock();
  // running_ stays true until after Finish, so IsBusy reports busy until the client has been
  // completed.
  running_ = false;
}

void CFtpTransfer::Finish(const ferrow::Operation& op, const Outcome& outcome) {
  const std::string line = Describe(op) + ": " + outcome.text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // lastError_ changes only on failure; a later success leaves it for GetLastErrorText.
    if (FAILED(outcome.status)) lastError_ = line;
    log_.push_back(FormatTraceTextF("hr=0x%x %s", static_cast<unsigned>(outcome.status), line.c_str()));
    // log_ holds at most kLogLines lines.
    if (log_.size() > kLogLines) log_.pop_front();
  }
  if (FAILED(outcome.status)) {
    TraceError("Ferrow: %s hr=0x%x", line.c_str(), static_cast<unsigned>(outcome.status));
  } else if ((CurrentTraceLevel() & kFerrowTraceOperations) != 0) {
    Trace("Ferrow: %s\n", line.c_str());
  }
  // Without a callback the outcome reaches only the log and the trace.
  if (!op.callback) return;
  // A failure names the operation and its paths; a success carries only its answer.
  const std::u16string text = Utf8ToWide(FAILED(outcome.status) ? line : outcome.text);
  // The VARIANT owns the new BSTR, which VariantClear frees after Complete returns. userDef goes
  // back as the client gave it.
  RobCompleteData data{outcome.status, VARIANT{VT_BSTR, SysAllocString(std::u16string_view(text))}, op.userDef, 0};
  try {
    op.callback->Complete(&data);
  } catch (...) {
    TraceError("Ferrow: the client's callback threw in Complete (%s)", NameOf(op.kind));
  }
  VariantClear(&data.data);
}

// --- Operations ---------------------------------------------------------------------

HRESULT CFtpTransfer::Queue(OpKind kind, RobInParams* in, BSTR first, BSTR second, bool needsSecond,
                            UniqueFd local) {
  if (in == nullptr) return E_POINTER;
  // The callback starts null and is filled in below. first and second stay empty for NoOperation.
  ferrow::Operation op{kind, nullptr, in->userDef, "", "", std::move(local)};
  if (kind != OpKind::kNoop) {
    const std::u16string one = TextOf(first);
    const std::u16string two = TextOf(second);
    // needsSecond marks the operations with a second path. For the others second is null, which
    // TextOf makes empty and UsablePath would refuse.
    if (!UsablePath(one) || (needsSecond && !UsablePath(two))) return E_INVALIDARG;
    op.first = WideToUtf8(one);
    op.second = WideToUtf8(two);
  }
  if (in->pCallback != nullptr) {
    HRESULT hr = E_NOINTERFACE;
    try {
      // The reference that QueryInterface adds is held by op.callback until the operation is let
      // go.
      hr = in->pCallback->QueryInterface(IID__IRobCallback,
                                         reinterpret_cast<void**>(op.callback.ReleaseAndGetAddressOf()));
    } catch (...) {
      TraceError("Ferrow: QueryInterface of the client's callback threw (%s)", NameOf(kind));
      hr = E_FAIL;
    }
    // A callback without _IRobCallback refuses the operation before it is queued.
    if (FAILED(hr)) return hr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(op));
  }
  // Notified after the lock is dropped, so the worker wakes to a free mutex.
  wake_.notify_all();
  return S_OK;
}

HRESULT CFtpTransfer::PutFile(RobInParams* in, BSTR src, BSTR dst) { return Queue(OpKind::kPut, in, src, dst, true); }
HRESULT CFtpTransfer::GetFile(RobInParams* in, BSTR src, BSTR dst) { return Queue(OpKind::kGet, in, src, dst, true); }
HRESULT CFtpTransfer::GetFileEx(RobInParams* in, BSTR src, BSTR dst) {
  return Queue(OpKind::kGetEx, in, src, dst, true);
}
HRESULT CFtpTransfer::DeleteFile(RobInParams* in, BSTR file) {
  return Queue(OpKind::kDelete, in, file, nullptr, false);
}
HRESULT CFtpTransfer::RenameFile(RobInParams* in, BSTR from, BSTR to) {
  return Queue(OpKind::kRename, in, from, to, true);
}
HRESULT CFtpTransfer::FileExists(RobInParams* in, BSTR file) {
  return Queue(OpKind::kExists, in, file, nullptr, false);
}
HRESULT CFtpTransfer::GetFileSize(RobInParams* in, BSTR file) { return Queue(OpKind::kSize, in, file, nullptr, false); }
HRESULT CFtpTransfer::ListDirectory(RobInParams* in, BSTR dir) { return Queue(OpKind::kList, in, dir, nullptr, false); }
HRESULT CFtpTransfer::CreateDirectory(RobInParams* in, BSTR dir) {
  return Queue(OpKind::kMkdir, in, dir, nullptr, false);
}
HRESULT CFtpTransfer::RemoveDirectory(RobInParams* in, BSTR dir) {
  return Queue(OpKind::kRmdir, in, dir, nullptr, false);
}
HRESULT CFtpTransfer::RemoveDirectoryRecursive(RobInParams* in, BSTR dir) {
  return Queue(OpKind::kRmdirTree, in, dir, nullptr, false);
}
HRESULT CFtpTransfer::NoOperation(RobInParams* in) { return Queue(OpKind::kNoop, in, nullptr, nullptr, false); }

HRESULT CFtpTransfer::PutFileFromDescriptor(RobInParams* in, LONG fd, BSTR name, BSTR dst) {
  // An invalid fd makes fcntl return -1. The duplicate is closed by UniqueFd when the operation
  // ends or when Queue refuses it, and the caller's fd stays open.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return E_INVALIDARG;
  return Queue(OpKind::kPut, in, name, dst, true, std::move(copy));
}

HRESULT CFtpTransfer::GetFileToDescriptor(RobInParams* in, BSTR src, LONG fd, BSTR name, LONG extended) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return E_INVALIDARG;
  // Any non-zero extended picks the extended get, which still depends on SetOption's flag.
  return Queue(extended != 0 ? OpKind::kGetEx : OpKind::kGet, in, src, name, true, std::move(copy));
}

// --- Settings -----------------------------------------------------------------------

HRESULT CFtpTransfer::Abort() {
  std::lock_guard<std::mutex> lock(mu_);
  // S_FALSE when nothing is running. Only the running operation is cut short, at curl's next
  // progress call; queued ones stay queued.
  if (!running_) return S_FALSE;
  abort_ = true;
  return S_OK;
}

HRESULT CFtpTransfer::IsBusy(LONG* busy) {
  if (busy == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  *busy = running_ || !queue_.empty() ? 1 : 0;
  return S_OK;
}

HRESULT CFtpTransfer::Init(LONG mode) {
  std::lock_guard<std::mutex> lock(mu_);
  // mode_ is only stored and shown by DumpMessages.
  mode_ = mode;
  return S_OK;
}

HRESULT CFtpTransfer::GetLastErrorText(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  *text = SysAllocString(std::u16string_view(Utf8ToWide(lastError_)));
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFtpTransfer::SetTransferTimeout(ULONG ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // 0 selects timing::kFtpTransferTimeout in Begin.
  server_.timeoutMs = ms;
  return S_OK;
}

HRESULT CFtpTransfer::SetHostAndUser(LONG /*reserved*/, BSTR host, BSTR user, BSTR password) {
  const std::u16string name = TextOf(host);
  // Checked before the lock, so a refused host leaves the earlier settings as they were.
  if (!UsableHost(name)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  server_.host = WideToUtf8(name);
  // The controller's credentials are its own Windows-1252 text: its bytes, not UTF-8.
  server_.user = WideToAnsi(TextOf(user));
  server_.password = WideToAnsi(TextOf(password));
  return S_OK;
}

HRESULT CFtpTransfer::SetOption(LONG option, LONG value) {
  // Anything but option 0 with value 0 or 1 is refused.
  if (option != kFerrowOptionExtendedTransfer || (value != 0 && value != 1)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  server_.extended = value == 1;
  return S_OK;
}

// --- Trace --------------------------------------------------------------------------

ULONG CFtpTransfer::CurrentTraceLevel() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A default traceUntil_ means no expiry. After expiry the level reads as 0 while traceLevel_
  // keeps its value, so SetTraceLevel(2, 5000) reads as 2 for five seconds and as 0 after.
  const bool expired =
      traceUntil_ != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= traceUntil_;
  return expired ? 0 : traceLevel_;
}

HRESULT CFtpTransfer::SetTraceLevel(ULONG level, ULONG time) {
  std::lock_guard<std::mutex> lock(mu_);
  traceLevel_ = level;
  traceUntil_ = time == 0 ? std::chrono::steady_clock::time_point{}
                          : std::chrono::steady_clock::now() + std::chrono::milliseconds(time);
  return S_OK;
}

HRESULT CFtpTransfer::GetTraceLevel(ULONG* level) {
  if (level == nullptr) return E_POINTER;
  *level = CurrentTraceLevel();
  return S_OK;
}

HRESULT CFtpTransfer::DumpMessages(ULONG /*dump*/, GUID* /*riid*/, void* /*obj*/) {
  std::lock_guard<std::mutex> lock(mu_);
  // The password is not printed, and dump, riid and obj are not used.
  Trace("Ferrow: host=%s port=%u user=%s mode=%d extended=%d queued=%zu busy=%d\n", server_.host.c_str(), server_.port,
        server_.user.c_str(), mode_, server_.extended ? 1 : 0, queue_.size(), running_ ? 1 : 0);
  for (const std::string& line : log_) Trace("Ferrow:   %s\n", line.c_str());
  return S_OK;
}

// Each CreateInstance on this class object makes a new component through CFtpTransfer::Create.
ComPtr<IClassFactory> CreateFtpTransferClassObject() { return ComponentClassFactory<CFtpTransfer>::Create(); }
