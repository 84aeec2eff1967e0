#include "rpc/local_file_transfer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "client/rob_client_object.h"
#include "platform/codepage.h"
#include "platform/variant.h"

namespace rpc {

namespace {

constexpr int kNameAttempts = 16;  // a name that exists is taken again, with new digits

HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return MakeHr(0x80070002);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
      return E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
      return MakeHr(0x80070070);  // HRESULT_FROM_WIN32(ERROR_DISK_FULL)
    case ENOMEM:
      return E_OUTOFMEMORY;
    default:
      return E_FAIL;
  }
}

// "<target>.<12 hex digits>.part"
std::string TemporaryName(const std::string& target) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No randomness to be had: the clock's nanoseconds still differ from try to try.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::memcpy(random, &now.tv_nsec, sizeof random < sizeof now.tv_nsec ? sizeof random : sizeof now.tv_nsec);
  }
  char digits[sizeof random * 2 + 1];
  for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
  return target + "." + digits + ".part";
}

}  // namespace

// Stands in for the caller's callback on one upload: settles the temporary file, then
// tells the caller. It is the library's own callback object, made as an
// application's is. Complete arrives on the client library's delivery thread; the last
// release may come on any thread, and settles a file nothing completed.
class SettlingCallback final : public RobClientObject<_IRobCallback> {
 public:
  SettlingCallback(std::string temporary, std::string target, ComPtr<_IRobCallback> client)
      : temporary_(std::move(temporary)), target_(std::move(target)), client_(std::move(client)) {}

  HRESULT Complete(RobCompleteData* data) override {
    if (data == nullptr || FAILED(data->status)) {
      Settle(false);
      return client_ ? client_->Complete(data) : S_OK;
    }
    RobCompleteData told = *data;
    VARIANT failure{};
    if (const int error = Settle(true); error != 0) {
      const std::string text = "cannot put the copy in place as " + target_ + ": " + std::strerror(error);
      failure = VARIANT{VT_BSTR, SysAllocString(std::u16string_view(Utf8ToWide(text)))};
      told.status = FromErrno(error);
      told.data = failure;
    }
    const HRESULT hr = client_ ? client_->Complete(&told) : S_OK;
    VariantClear(&failure);
    return hr;
  }
  HRESULT Progress(LONG* abort, ULONG done, ULONG total) override {
    if (client_) return client_->Progress(abort, done, total);
    if (abort != nullptr) *abort = 0;
    return S_OK;
  }

  // Puts the copy in place (keep) or removes it, once; the rename's errno, else 0.
  int Settle(bool keep) {
    if (settled_.exchange(true)) return 0;
    if (keep && ::rename(temporary_.c_str(), target_.c_str()) == 0) return 0;
    const int error = keep ? errno : 0;
    ::unlink(temporary_.c_str());
    return error;
  }

 private:
  ~SettlingCallback() override { Settle(false); }

  const std::string temporary_;
  const std::string target_;
  const ComPtr<_IRobCallback> client_;  // null: the caller wants no answer
  std::atomic<bool> settled_{false};
};

HRESULT OpenDownloadSource(BSTR path, UniqueFd* file) {
  if (SysStringLen(path) == 0) return E_INVALIDARG;
  // Not blocking: a FIFO must not hold the caller up before it is refused below.
  UniqueFd opened(::open(Utf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!opened) return FromErrno(errno);
  struct stat info {};
  if (::fstat(opened.Get(), &info) != 0) return FromErrno(errno);
  if (!S_ISREG(info.st_mode)) return E_INVALIDARG;
  if (::fcntl(opened.Get(), F_SETFL, 0) != 0) return FromErrno(errno);
  *file = std::move(opened);
  return S_OK;
}

UploadTarget::UploadTarget() = default;
UploadTarget::~UploadTarget() = default;

HRESULT UploadTarget::Begin(BSTR target, const RobInParams* in) {
  if (SysStringLen(target) == 0) return E_INVALIDARG;
  const std::string targetPath = Utf8(target);
  std::string temporary;
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    temporary = TemporaryName(targetPath);
    file_.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    error = file_ ? 0 : errno;
  }
  if (error != 0) return FromErrno(error);
  ComPtr<_IRobCallback> client;
  if (in != nullptr && in->pCallback != nullptr) {
    const HRESULT hr =
        in->pCallback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(client.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      ::unlink(temporary.c_str());
      return hr;
    }
  }
  settle_ =
      ComPtr<SettlingCallback>::Attach(new (std::nothrow) SettlingCallback(temporary, targetPath, std::move(client)));
  if (!settle_) {
    ::unlink(temporary.c_str());
    return E_OUTOFMEMORY;
  }
  params_ = in != nullptr ? *in : RobInParams{nullptr, nullptr, RobCallType::Async, 0, 0, 0, 0};
  params_.pCallback = settle_.Get();
  return S_OK;
}

void UploadTarget::Abandon() {
  if (settle_) settle_->Settle(false);
}

}  // namespace rpc
