/*
 * Implements the event database's per-item objects: it copies a description's strings, compares
 * subscription keys, and keeps a CDbObjectType's last value and subscriber list. Keys are compared
 * through a cursor that walks the three parts as one joined text, so no joined string is built.
 * SetData replaces the value whole with a fresh copy, ClearData drops it, and HoldsValue lets the
 * table skip an update that repeats it. Subscribers sit in call order in a singly linked list,
 * found by cookie.
 */
#include "eventdb/db_object.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "eventdb/subscriber_calls.h"
#include "platform/codepage.h"
#include "platform/text_rules.h"

namespace {

// "%.32s" prints at most 32 characters.
constexpr size_t kTraceDataChars = 32;

// A copy of s with its byte length (a property argument may be a byte string); null
// for null and for an empty string.
CComBSTR CopyOf(BSTR s) {
  // SysStringByteLen gives 0 for a null string as well as for an empty one, so both come out as
  // null. Copying by bytes keeps an odd trailing byte that a character count would lose.
  const UINT bytes = SysStringByteLen(s);
  return CComBSTR::Attach(bytes ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), bytes) : nullptr);
}

// A null BSTR becomes an empty view, since SysStringLen of null is 0; otherwise the view looks
// into s.
std::u16string_view View(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// Reads the parts of a key one after the other, as the units of the joined text.
class KeyCursor {
 public:
  // Empty parts are skipped at once, so Run() is empty only when the whole key is used up; the
  // comparison loop relies on this to stop. The cursor holds a reference and must not outlive the
  // key.
  explicit KeyCursor(const SubscriptionKey& key) : key_(key) { SkipEmptyParts(); }
  // The units from here to the end of the current part; empty at the end of the key.
  std::u16string_view Run() const { return run_; }
  void Advance(size_t units) {
    run_.remove_prefix(units);
    SkipEmptyParts();
  }

 private:
  void SkipEmptyParts() {
    while (run_.empty() && next_ < key_.parts.size()) run_ = key_.parts[next_++];
  }

  const SubscriptionKey& key_;
  size_t next_ = 0;
  std::u16string_view run_;
};

// The database keeps one of each per subscribed item.
static_assert(sizeof(CDbObjectType) <= 80, "keep the object within 80 bytes");
static_assert(sizeof(CDbSubscriber) <= 64, "keep the subscriber record within 64 bytes");

}  // namespace

SubscriptionKey KeyOf(BSTR url, BSTR property, BSTR proparg) { return {{View(url), View(property), View(proparg)}}; }

// Compares the runs that both keys have left, up to the shorter one, until they
// differ or one key ends (a proper prefix sorts first).
int CompareSubscriptionKeys(const SubscriptionKey& a, const SubscriptionKey& b) {
  KeyCursor x(a);
  KeyCursor y(b);
  // Example: parts "ab","","c" against "a","bc","". Both compare "a", then "b" against the first
  // unit of "bc", then "c" against "c". Both cursors end, and the final compare of two empty runs
  // gives 0, as "abc" against "abc" would.
  while (!x.Run().empty() && !y.Run().empty()) {
    const size_t units = std::min(x.Run().size(), y.Run().size());
    if (const int order = CompareLocale(x.Run().substr(0, units), y.Run().substr(0, units)); order != 0) return order;
    x.Advance(units);
    y.Advance(units);
  }
  // At least one run is empty here: two empty runs give 0, and an empty run against a non-empty
  // one puts the key that ended first before the other.
  return CompareLocale(x.Run(), y.Run());
}

std::string DataForTrace(const OLECHAR* data, ULONG length) {
  return TraceCut(data ? std::u16string_view(data, length) : std::u16string_view(), kTraceDataChars);
}

// --- CDBObject ------------------------------------------------------------------------

CDBObject::CDBObject(BSTR itemUrl, BSTR itemProperty, BSTR itemProparg, ULONG itemPolltime,
                     RobContainData itemContainData)
    : url(CopyOf(itemUrl)),
      property(CopyOf(itemProperty)),
      proparg(CopyOf(itemProparg)),
      polltime(itemPolltime),
      containData(itemContainData) {}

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

size_t CDbObjectType::SubscriberCount() const {
  // std::forward_list has no size(), so this walks the whole list on each call.
  return static_cast<size_t>(std::distance(subscribers_.begin(), subscribers_.end()));
}

bool CDbObjectType::SetData(const OLECHAR* data, ULONG length, LONG status, const FILETIME& time) {
  // The old value is released before the allocation's outcome is known, so a failure leaves no
  // value while status and time stamp stay. A length of 0 still allocates a zero-length array, so
  // Data() is non-null and the empty value counts as present.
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
  // memcmp counts bytes, two per OLECHAR unit; two empty values match without either pointer being
  // read.
  return length == 0 || std::memcmp(data_.get(), data, 2 * static_cast<size_t>(length)) == 0;
}

void CDbObjectType::AddSubscriber(const RobEventParams& ev, DWORD filter, DWORD cookie) {
  // Each call-first subscriber goes ahead of those added before it, so among them the newest is
  // called first.
  if (filter & kFilterCallFirst) {
    subscribers_.emplace_front(ev, filter, cookie);
    return;
  }
  auto last = subscribers_.before_begin();
  // forward_list has no back insertion: this finds the last node. For an empty list it stays at
  // before_begin, so the new subscriber becomes the first.
  for (auto next = subscribers_.begin(); next != subscribers_.end(); ++next) last = next;
  subscribers_.emplace_after(last, ev, filter, cookie);
}

bool CDbObjectType::RemoveSubscriber(DWORD cookie) {
  // The loop keeps the node before the match because erase_after needs it; only the first
  // subscriber with the cookie goes.
  for (auto before = subscribers_.before_begin(); std::next(before) != subscribers_.end(); ++before) {
    if (std::next(before)->Cookie() == cookie) {
      subscribers_.erase_after(before);
      return true;
    }
  }
  return false;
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
