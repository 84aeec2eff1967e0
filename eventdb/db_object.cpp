#include "eventdb/db_object.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "eventdb/subscriber_calls.h"
#include "platform/codepage.h"

namespace {

// "%.32s" prints at most 32 characters: cut in code units first, then by whole
// characters so that the UTF-8 text also stays within 32 bytes and is never split.
constexpr size_t kTraceDataChars = 32;

// A copy of s with its byte length (a property argument may be a byte string); null
// stays null.
CComBSTR CopyOf(BSTR s) {
  return CComBSTR::Attach(s ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s)) : nullptr);
}

}  // namespace

std::string DataForTrace(const OLECHAR* data, ULONG length) {
  std::u16string_view text = data ? std::u16string_view(data, length) : std::u16string_view();
  text = text.substr(0, text.find(u'\0')).substr(0, kTraceDataChars);
  std::string utf8 = WideToUtf8(text);
  while (utf8.size() > kTraceDataChars) {
    while ((static_cast<unsigned char>(utf8.back()) & 0xC0) == 0x80) utf8.pop_back();
    utf8.pop_back();
  }
  return utf8;
}

// --- CDBObject ------------------------------------------------------------------------

CDBObject::CDBObject(BSTR itemUrl, BSTR itemProperty, BSTR itemProparg, ULONG itemPolltime,
                     RobContainData itemContainData)
    : url(CopyOf(itemUrl)),
      property(CopyOf(itemProperty)),
      proparg(CopyOf(itemProparg)),
      polltime(itemPolltime),
      containData(itemContainData) {}

std::u16string CDBObject::Key() const {
  std::u16string key(url.View());
  key += property.View();
  key += proparg.View();
  return key;
}

void CDBObject::DumpDescription() const {
  Trace("   CDBObject this= 0x%x\n", TraceAddress(this));
  Trace("     url= %s\n", Utf8(url).c_str());
  Trace("     property= %s\n", Utf8(property).c_str());
  Trace("     proparg= %s\n", Utf8(proparg).c_str());
  Trace("     polltime= %d\n", static_cast<int>(polltime));
  Trace("     validsubscr= %d\n", validsubscr ? 1 : 0);
  Trace("     contain data= %d\n", static_cast<int>(containData));
}

// --- CDbObjectType ----------------------------------------------------------------------

CDbObjectType::CDbObjectType(const CDBObject& description, ULONG rawid) : CDBObject(description), rawid_(rawid) {}

bool CDbObjectType::SetData(const OLECHAR* data, ULONG length, LONG status, const FILETIME& time) {
  data_.reset(new (std::nothrow) OLECHAR[length]);
  if (!data_) {
    dataLen_ = 0;
    updated_ = false;
    return false;
  }
  if (length > 0) std::copy_n(data, length, data_.get());
  dataLen_ = length;
  status_ = status;
  timestamp_ = time;
  updated_ = true;
  return true;
}

void CDbObjectType::ClearData() {
  data_.reset();
  dataLen_ = 0;
  updated_ = false;
}

bool CDbObjectType::HoldsValue(const OLECHAR* data, ULONG length, LONG status) const {
  if (!updated_ || dataLen_ != length || status_ != status) return false;
  return length == 0 || std::memcmp(data_.get(), data, 2 * static_cast<size_t>(length)) == 0;
}

void CDbObjectType::AddSubscriber(const RobEventParams& ev, DWORD filter, DWORD cookie) {
  if (filter & kFilterCallFirst)
    subscribers_.emplace_front(ev, filter, cookie);
  else
    subscribers_.emplace_back(ev, filter, cookie);
}

bool CDbObjectType::RemoveSubscriber(DWORD cookie) {
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [cookie](const CDbSubscriber& s) { return s.Cookie() == cookie; });
  if (it == subscribers_.end()) return false;
  subscribers_.erase(it);
  return true;
}

CDbSubscriber* CDbObjectType::FindSubscriber(DWORD cookie) {
  for (CDbSubscriber& s : subscribers_)
    if (s.Cookie() == cookie) return &s;
  return nullptr;
}

HRESULT CDbObjectType::InvokeSubscriber(DWORD cookie, const std::atomic<bool>& callbacksDisabled) {
  CDbSubscriber* s = FindSubscriber(cookie);
  if (!s) return E_FAIL;
  return CallSubscriberWithValue(*s, eventid_, data_.get(), dataLen_, timestamp_, status_, callbacksDisabled);
}

void CDbObjectType::Dump() const {
  Trace("CDbObjectType this= 0x%x\n", TraceAddress(this));
  Trace("  eventid= 0x%x\n", static_cast<unsigned>(eventid_));
  Trace("  rawid= 0x%x\n", static_cast<unsigned>(rawid_));
  if (data_) Trace("  Data= %s\n", DataForTrace(data_.get(), dataLen_).c_str());
  Trace("  DataLen= %d\n", static_cast<int>(dataLen_));
  Trace("  Updated= %d\n", updated_ ? 1 : 0);
  Trace("  Status= 0x%x\n", static_cast<unsigned>(status_));
  for (const CDbSubscriber& s : subscribers_) {
    Trace("   subscriber cookie= 0x%x\n", static_cast<unsigned>(s.Cookie()));
    Trace("   monitor callback= %d\n", static_cast<int>(s.InCallCount()));
  }
  DumpDescription();
  Trace("\n");
}
