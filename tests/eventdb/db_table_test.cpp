// The event database on its own: raw ids, the four indexes, the update rules, the
// subscriber list, invalidation with its "ERROR" callbacks, and the dump.
#include "eventdb/db_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"
#include "platform/debug_output.h"
#include "platform/text_rules.h"

namespace {

// Two distinct time stamps, so a test can tell which update's time an object kept.
const FILETIME kTime{0x10, 0x20};
const FILETIME kLaterTime{0x30, 0x40};

// Each test gets a fresh empty table with callbacks on and one shared sink; TearDown puts the
// trace level back so one test's setting cannot reach the next.
class DbTableTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTraceLevelValue(kInitialTraceLevel); }

  // Defaults give property "P", an empty argument, a poll time of 500 and plain data, so most
  // tests only name the url.
  static CDBObject Description(const char16_t* url, const char16_t* property = u"P", const char16_t* arg = u"",
                               ULONG pollTime = 500, RobContainData containData = RobContainData::Data) {
    CComBSTR u(url), p(property), a(arg);
    return CDBObject(u, p, a, pollTime, containData);
  }
  // A refused insert records a test failure and returns 0, since rawid is left as it was set.
  ULONG Insert(ULONG eventId, const char16_t* url, const char16_t* property = u"P") {
    ULONG rawid = 0;
    EXPECT_TRUE(table_.InsertDbObject(eventId, Description(url, property), &rawid));
    return rawid;
  }
  CDbObjectType* Object(ULONG rawid) {
    CDbObjectType* object = nullptr;
    ULONG eventId = 0;
    return table_.GetDbObject(rawid, &object, &eventId) ? object : nullptr;
  }
  // A null sink gives a null pSink; the data mode is always Data.
  bool AddSubscriber(ULONG rawid, DWORD cookie, FakeEventSink* sink, DWORD filter = 0, ULONG userDef = 0) {
    RobEventParams ev{};
    ev.pSink = sink ? sink->Unknown() : nullptr;
    ev.userDef = userDef;
    ev.containData = RobContainData::Data;
    return table_.AddSubscriber(ev, rawid, filter, cookie);
  }
  // The length passed is the count of UTF-16 units, so embedded zeros count as data.
  bool Update(ULONG eventId, const std::u16string& data, LONG status, bool* changed, bool* wasDirty,
              FILETIME time = kTime) {
    return table_.UpdateData(eventId, data.data(), static_cast<ULONG>(data.size()), status, time, changed, wasDirty);
  }
  // Cookies come back in list order, and empty when the event id is unknown.
  std::vector<DWORD> CookiesOf(ULONG eventId) {
    DbSubscriberList* list = nullptr;
    std::vector<DWORD> cookies;
    if (table_.GetSubscribers(eventId, &list))
      for (const CDbSubscriber& s : *list) cookies.push_back(s.Cookie());
    return cookies;
  }

  // Declared before table_ so it exists when the table is built; the table reads it later, so
  // setting it in a test switches callbacks off.
  std::atomic<bool> disabled_{false};
  CDbTable table_{nullptr, disabled_};
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
};

// --- Raw ids and the indexes ------------------------------------------------------------

TEST_F(DbTableTest, RawIdsStartAtOneAndAreNeverGivenOutTwice) {
  // Raw id 1 is freed by the removal, yet the next object gets 2, not 1.
  EXPECT_EQ(Insert(11, u"/a"), 1u);
  ASSERT_TRUE(table_.RemoveDbObject(1));
  EXPECT_EQ(Insert(12, u"/b"), 2u);
  // The old object is gone from every index.
  ULONG rawid = 0;
  EXPECT_FALSE(table_.GetRawIdByEventId(11, &rawid));
  EXPECT_EQ(Object(1), nullptr);
  EXPECT_FALSE(table_.RemoveDbObject(1));
}

// Event id 5 is taken, so the second object is refused and its key "/b" never enters the key
// index.
TEST_F(DbTableTest, TakenEventIdRefusesTheObjectAndLeavesTheIndexesAlone) {
  const ULONG first = Insert(5, u"/a");
  ULONG rawid = 0;
  EXPECT_FALSE(table_.InsertDbObject(5, Description(u"/b"), &rawid));
  CDbObjectType* found = nullptr;
  EXPECT_FALSE(table_.DoesSubscriptionExist(CComBSTR(u"/b"), CComBSTR(u"P"), nullptr, &found, &rawid));
  ASSERT_TRUE(table_.GetRawIdByEventId(5, &rawid));
  EXPECT_EQ(rawid, first);
  // The refused object spent its raw id.
  EXPECT_EQ(Object(2), nullptr);
  EXPECT_EQ(Insert(6, u"/c"), 3u);
}

// The key "/a" is taken, so event id 6, already entered for the refused object, must come out of
// the event id index.
TEST_F(DbTableTest, TakenKeyRefusesTheObjectAndTakesItsEventIdOutAgain) {
  Insert(5, u"/a");
  ULONG rawid = 0;
  EXPECT_FALSE(table_.InsertDbObject(6, Description(u"/a"), &rawid));
  EXPECT_FALSE(table_.GetRawIdByEventId(6, &rawid));
  EXPECT_EQ(Object(2), nullptr);
}

TEST_F(DbTableTest, KeyIsTheThreePartsJoinedAndCaseMatters) {
  Insert(1, u"/a/b", u"P");
  ULONG rawid = 0;
  // "/a/" + "bP" is the same key as "/a/b" + "P".
  EXPECT_FALSE(table_.InsertDbObject(2, Description(u"/a/", u"bP"), &rawid));
  // "/A/b" differs from the stored key only in case and is accepted as a new key.
  EXPECT_TRUE(table_.InsertDbObject(3, Description(u"/A/b", u"P"), &rawid));

  CDbObjectType* found = nullptr;
  // Null parts compare as empty.
  ASSERT_TRUE(table_.DoesSubscriptionExist(CComBSTR(u"/a/bP"), nullptr, nullptr, &found, &rawid));
  EXPECT_EQ(rawid, 1u);
  EXPECT_EQ(found->EventId(), 1u);
  // A lowercase "p" is a different key, so nothing is found.
  EXPECT_FALSE(table_.DoesSubscriptionExist(CComBSTR(u"/a/bp"), nullptr, nullptr, &found, &rawid));
}

// The key index reads the three parts in place: its order must be the order of the
// joined text, whatever the split. Parts: nullopt is a null string.
using KeyParts = std::array<std::optional<std::u16string>, 3>;

// A null part adds nothing, the same as an empty one.
std::u16string Joined(const KeyParts& parts) {
  std::u16string text;
  for (const auto& part : parts) text += part.value_or(u"");
  return text;
}

// Compares every pair of the 15 keys, 225 comparisons, including embedded zeros, U+FFFF, U+8000,
// all-null and all-empty keys. EXPECT_EQ asks for the same result value as CompareLocale, not just
// the same sign.
TEST(SubscriptionKeyTest, OrdersLikeTheJoinedTextWhateverTheSplit) {
  const std::u16string zero(1, u'\0');
  const std::vector<KeyParts> keys = {
      {u"/a/b", u"P", u""},          {u"/a/", u"bP", std::nullopt},   {u"/a/bP", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, u"/a/bP"}, {u"/a", u"/bP", u"x"},  {u"/a/b", u"P", zero},
      {u"", u"", u""},               {std::nullopt, std::nullopt, std::nullopt}, {u"/a/b", u"Q", u""},
      {u"/a/b\uFFFF", u"", u""},     {u"/a/b", u"\u8000", u""},      {u"/A/b", u"P", u""},
      {u"/a/bP", u"", u"a"},         {u"/a/b", zero + u"P", u""},     {u"/", u"a", u"/b"},
  };
  std::vector<std::array<CComBSTR, 3>> strings;
  for (const KeyParts& parts : keys) {
    std::array<CComBSTR, 3> bstrs;
    for (size_t i = 0; i < 3; ++i)
      if (parts[i]) bstrs[i] = CComBSTR(std::u16string_view(*parts[i]));
    strings.push_back(std::move(bstrs));
  }
  for (size_t a = 0; a < keys.size(); ++a) {
    for (size_t b = 0; b < keys.size(); ++b) {
      SCOPED_TRACE(testing::Message() << a << " against " << b);
      const SubscriptionKey x = KeyOf(strings[a][0], strings[a][1], strings[a][2]);
      const SubscriptionKey y = KeyOf(strings[b][0], strings[b][1], strings[b][2]);
      EXPECT_EQ(CompareSubscriptionKeys(x, y), CompareLocale(Joined(keys[a]), Joined(keys[b])));
    }
  }
}

// An empty property or argument is stored as null. A byte string of odd length keeps all its bytes
// and is copied, not shared.
TEST(DbObjectTest, AnEmptyStringIsKeptAsNullAndAByteStringKeepsItsLength) {
  CComBSTR url(u"/a"), empty(u"");
  const CDBObject plain(url, empty, empty, 500, RobContainData::Data);
  EXPECT_EQ(plain.url.View(), u"/a");
  EXPECT_EQ(static_cast<BSTR>(plain.property), nullptr);
  EXPECT_EQ(static_cast<BSTR>(plain.proparg), nullptr);

  // Three bytes: one unit and a byte the key does not see.
  CComBSTR bytes = CComBSTR::Attach(SysAllocStringByteLen("xyz", 3));
  const CDBObject binary(url, nullptr, bytes, 500, RobContainData::BinaryData);
  ASSERT_EQ(SysStringByteLen(binary.proparg), 3u);
  EXPECT_EQ(std::memcmp(binary.proparg, "xyz", 3), 0);
  EXPECT_NE(static_cast<BSTR>(binary.proparg), static_cast<BSTR>(bytes));
}

// The object's property is stored as empty. A lookup with a null property and an empty argument
// finds it, and an insert with both null is refused as a duplicate.
TEST_F(DbTableTest, AKeyGivenAsEmptyOrNullFindsTheSameObject) {
  const ULONG rawid = Insert(1, u"/a", u"");
  CDbObjectType* found = nullptr;
  ULONG at = 0;
  ASSERT_TRUE(table_.DoesSubscriptionExist(CComBSTR(u"/a"), nullptr, CComBSTR(u""), &found, &at));
  EXPECT_EQ(at, rawid);
  EXPECT_FALSE(table_.InsertDbObject(2, Description(u"/a", nullptr, nullptr), &at));
}

// Objects come and go in a mixed order; every index must keep finding exactly the
// objects that are there, under keys split at every place.
TEST_F(DbTableTest, EveryIndexFollowsObjectsThatComeAndGo) {
  // i = 35q + 7r + s with s < 7 and r < 5 gives each object its own key. s sets the x's in the
  // url, r the p's in the property, and q the digit. For example, 299 is 35*8 + 7*2 + 5, giving
  // "/item/xxxxx/" and "ppV8".
  constexpr int kObjects = 300;
  std::vector<int> order(kObjects);
  for (int i = 0; i < kObjects; ++i) order[i] = i;
  // A fixed seed keeps the shuffled order the same on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const auto url = [](int i) { return u"/item/" + std::u16string(static_cast<size_t>(i % 7), u'x') + u"/"; };
  const auto property = [](int i) { return std::u16string(static_cast<size_t>(i / 7 % 5), u'p') + u"V" +
                                           static_cast<char16_t>(u'0' + i / 35); };
  std::vector<ULONG> rawids(kObjects);
  // Each object gets event id 1000 + i and one subscriber with cookie 5000 + i.
  for (int i : order) {
    rawids[i] = Insert(static_cast<ULONG>(1000 + i), url(i).c_str(), property(i).c_str());
    ASSERT_NE(rawids[i], 0u) << i;
    ASSERT_TRUE(AddSubscriber(rawids[i], static_cast<DWORD>(5000 + i), sink_.Get()));
  }
  // Every third object goes, in shuffled order, so removals hit all parts of each index.
  for (int i : order) {
    if (i % 3 == 0) {
      ASSERT_TRUE(table_.RemoveDbObject(rawids[i])) << i;
    }
  }

  for (int i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(i);
    const bool there = i % 3 != 0;
    CDbObjectType* found = nullptr;
    ULONG rawid = 0;
    ASSERT_EQ(table_.DoesSubscriptionExist(CComBSTR(url(i)), CComBSTR(property(i)), nullptr, &found, &rawid), there);
    ASSERT_EQ(table_.GetRawIdByEventId(static_cast<ULONG>(1000 + i), &rawid), there);
    EXPECT_EQ(Object(rawids[i]) != nullptr, there);
    // Starts at 9 so the check below sees it overwritten with 0.
    size_t left = 9;
    // Removing the cookie succeeds only for objects still there, so removing an object also
    // dropped its cookie.
    EXPECT_EQ(table_.RemoveSubscriber(static_cast<DWORD>(5000 + i), &rawid, &left), there);
    if (!there) continue;
    EXPECT_EQ(rawid, rawids[i]);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(found, Object(rawids[i]));
  }
  // The keys and event ids of the removed objects are free again.
  for (int i = 0; i < kObjects; i += 3) EXPECT_NE(Insert(static_cast<ULONG>(1000 + i), url(i).c_str(), property(i).c_str()), 0u);
}

// Three subscribers add 3 references. Removing object a drops its two, and destroying the table
// releases the last one on object b.
TEST_F(DbTableTest, SubscribersReleaseTheirSinksWithTheirObjectAndWithTheTable) {
  ComPtr<FakeEventSink> sink = MakeComObject<FakeEventSink>();
  const ULONG before = sink->RefCount();
  {
    std::atomic<bool> disabled{false};
    CDbTable table(nullptr, disabled);
    RobEventParams ev{};
    ev.pSink = sink->Unknown();
    ULONG a = 0, b = 0;
    ASSERT_TRUE(table.InsertDbObject(1, Description(u"/a"), &a));
    ASSERT_TRUE(table.InsertDbObject(2, Description(u"/b"), &b));
    ASSERT_TRUE(table.AddSubscriber(ev, a, 0, 1));
    ASSERT_TRUE(table.AddSubscriber(ev, a, 0, 2));
    ASSERT_TRUE(table.AddSubscriber(ev, b, 0, 3));
    EXPECT_EQ(sink->RefCount(), before + 3);
    ASSERT_TRUE(table.RemoveDbObject(a));
    EXPECT_EQ(sink->RefCount(), before + 1);
  }
  EXPECT_EQ(sink->RefCount(), before);
}

// --- UpdateData -----------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  // Unset means the object still has no value when the update arrives.
  bool storeFirst;       // a value 'AB' with status 0 is stored first
  std::u16string data;   // the update
  LONG status;
  bool changed;
};

class UpdateDataTest : public DbTableTest, public ::testing::WithParamInterface<UpdateCase> {};

// Every case ends with the new value and status stored and the object marked updated. The time
// stamp is replaced only when changed is reported.
TEST_P(UpdateDataTest, ChangedOnlyWhenValueOrStatusDiffers) {
  const UpdateCase& c = GetParam();
  const ULONG rawid = Insert(7, u"/a");
  bool changed = false, wasDirty = false;
  if (c.storeFirst) {
    ASSERT_TRUE(Update(7, u"AB", 0, &changed, &wasDirty));
  }

  // Written at kLaterTime, so the time stamp shows whether this update replaced the first.
  ASSERT_TRUE(Update(7, c.data, c.status, &changed, &wasDirty, kLaterTime));
  EXPECT_EQ(changed, c.changed);
  CDbObjectType* object = Object(rawid);
  EXPECT_TRUE(object->Updated());
  EXPECT_EQ(std::u16string(object->Data(), object->DataLen()), c.data);
  EXPECT_EQ(object->Status(), c.status);
  // An unchanged value keeps the time stamp it came with.
  const FILETIME expected = c.changed ? kLaterTime : kTime;
  EXPECT_EQ(object->TimeStamp().dwLowDateTime, expected.dwLowDateTime);
}

// Each case's name field becomes its test name. "EmbeddedZero" stores "A" plus a zero unit, two
// units like "AB" but different in the second. An empty first value still counts as a change.
INSTANTIATE_TEST_SUITE_P(
    Rules, UpdateDataTest,
    ::testing::Values(UpdateCase{"SameValueSameStatus", true, u"AB", 0, false},
                      UpdateCase{"SameValueOtherStatus", true, u"AB", 1, true},
                      UpdateCase{"OtherUnits", true, u"AC", 0, true},
                      UpdateCase{"Longer", true, u"ABC", 0, true},
                      UpdateCase{"Shorter", true, u"A", 0, true},
                      UpdateCase{"EmptyWithoutStoredValue", false, u"", 0, true},
                      UpdateCase{"EmbeddedZero", true, std::u16string(u"A\0", 2), 0, true}),
    [](const ::testing::TestParamInfo<UpdateCase>& p) { return p.param.name; });

// wasDirty reports the object's dirty flag as it was before the update. Every update clears the
// flag, even one with changed false.
TEST_F(DbTableTest, EveryUpdateReportsAndClearsTheDirtyFlag) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 40, sink_.Get()));
  bool changed = false, wasDirty = false;
  ASSERT_TRUE(Update(7, u"AB", 0, &changed, &wasDirty));
  EXPECT_FALSE(wasDirty);

  ASSERT_TRUE(table_.SetSubscriberDirtyFlag(40, rawid, true));
  ASSERT_TRUE(Update(7, u"AB", 0, &changed, &wasDirty));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(wasDirty);
  EXPECT_FALSE(Object(rawid)->Dirty());

  ASSERT_TRUE(Update(7, u"AB", 0, &changed, &wasDirty));
  EXPECT_FALSE(wasDirty);
}

// changed starts true, so the check shows a failed lookup still resets it to false.
TEST_F(DbTableTest, UpdateOfUnknownEventIdFindsNothing) {
  Insert(7, u"/a");
  bool changed = true, wasDirty = false;
  EXPECT_FALSE(Update(8, u"AB", 0, &changed, &wasDirty));
  EXPECT_FALSE(changed);
}

// --- Subscribers ------------------------------------------------------------------------

TEST_F(DbTableTest, FilterBit8PutsTheLaterSubscriberFirst) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get(), kFilterCallFirst));
  ASSERT_TRUE(AddSubscriber(rawid, 2, sink_.Get()));
  ASSERT_TRUE(AddSubscriber(rawid, 3, sink_.Get(), kFilterCallFirst));
  EXPECT_EQ(CookiesOf(7), (std::vector<DWORD>{3, 1, 2}));
}

// Only cookie 1 carries the start-dirty filter, so only the front entry starts dirty.
TEST_F(DbTableTest, FilterBit4MakesTheSubscriberDirty) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get(), kFilterStartDirty));
  ASSERT_TRUE(AddSubscriber(rawid, 2, sink_.Get()));
  DbSubscriberList* list = nullptr;
  ASSERT_TRUE(table_.GetSubscribers(7, &list));
  EXPECT_TRUE(list->front().Dirty());
  EXPECT_FALSE(std::next(list->begin())->Dirty());
}

// The list is kept in call order wherever a subscriber leaves it.
struct ListCase {
  const char* name;
  DWORD removed;     // out of 1, 2, 3 added in that order
  DWORD nextFilter;  // the filter of the subscriber 4 added afterwards
  std::vector<DWORD> expected;
};

class SubscriberListTest : public DbTableTest, public ::testing::WithParamInterface<ListCase> {};

// After one of three is removed, two remain. Subscriber 4 goes to the back or, with
// kFilterCallFirst, to the front, and the object counts three again.
TEST_P(SubscriberListTest, KeepsItsOrderAcrossARemoval) {
  const ListCase& c = GetParam();
  const ULONG rawid = Insert(7, u"/a");
  for (DWORD cookie = 1; cookie <= 3; ++cookie) ASSERT_TRUE(AddSubscriber(rawid, cookie, sink_.Get()));
  ULONG from = 0;
  size_t left = 0;
  ASSERT_TRUE(table_.RemoveSubscriber(c.removed, &from, &left));
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(Object(rawid)->FindSubscriber(c.removed), nullptr);
  ASSERT_TRUE(AddSubscriber(rawid, 4, sink_.Get(), c.nextFilter));
  EXPECT_EQ(CookiesOf(7), c.expected);
  EXPECT_EQ(Object(rawid)->SubscriberCount(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Places, SubscriberListTest,
    ::testing::Values(ListCase{"LastThenBack", 3, 0, {1, 2, 4}}, ListCase{"FirstThenBack", 1, 0, {2, 3, 4}},
                      ListCase{"MiddleThenBack", 2, 0, {1, 3, 4}},
                      ListCase{"MiddleThenFront", 2, kFilterCallFirst, {4, 1, 3}}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return p.param.name; });

// The object stays after its last subscriber leaves. A cookie already removed, or never added, is
// refused.
TEST_F(DbTableTest, RemovingTheLastSubscriberLeavesTheObject) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get()));
  ASSERT_TRUE(AddSubscriber(rawid, 2, sink_.Get()));
  ULONG from = 0;
  size_t left = 9;
  ASSERT_TRUE(table_.RemoveSubscriber(1, &from, &left));
  EXPECT_EQ(from, rawid);
  EXPECT_EQ(left, 1u);
  ASSERT_TRUE(table_.RemoveSubscriber(2, &from, &left));
  EXPECT_EQ(left, 0u);
  EXPECT_NE(Object(rawid), nullptr);
  EXPECT_FALSE(table_.RemoveSubscriber(2, &from, &left));
  EXPECT_FALSE(table_.RemoveSubscriber(99, &from, &left));
}

// Adding cookie 5 to b is accepted, but removal still reports a. Adding to unknown raw id 99 is
// refused.
TEST_F(DbTableTest, ACookieAddedTwiceKeepsItsFirstObject) {
  const ULONG a = Insert(7, u"/a");
  const ULONG b = Insert(8, u"/b");
  ASSERT_TRUE(AddSubscriber(a, 5, sink_.Get()));
  ASSERT_TRUE(AddSubscriber(b, 5, sink_.Get()));
  ULONG from = 0;
  size_t left = 0;
  ASSERT_TRUE(table_.RemoveSubscriber(5, &from, &left));
  EXPECT_EQ(from, a);
  EXPECT_FALSE(AddSubscriber(99, 6, sink_.Get()));
}

// The unknown cookie makes the call return false, but the object's dirty flag is set anyway. An
// unknown raw id changes nothing and returns false.
TEST_F(DbTableTest, DirtyFlagOfTheObjectIsSetEvenForAnUnknownCookie) {
  const ULONG rawid = Insert(7, u"/a");
  EXPECT_FALSE(table_.SetSubscriberDirtyFlag(42, rawid, true));
  EXPECT_TRUE(Object(rawid)->Dirty());
  EXPECT_FALSE(table_.SetSubscriberDirtyFlag(42, 99, true));
}

TEST_F(DbTableTest, ContainDataOfOneSubscriberChanges) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get()));
  ASSERT_TRUE(table_.SetSubscriberContainDataInEvent(1, rawid, RobContainData::NoData));
  EXPECT_EQ(Object(rawid)->FindSubscriber(1)->ContainData(), RobContainData::NoData);
  EXPECT_FALSE(table_.SetSubscriberContainDataInEvent(2, rawid, RobContainData::NoData));
}

// The sink gets the stored value, event id, status, time stamp and the subscriber's userDef, and
// the call clears that subscriber's start-dirty flag. An unknown cookie gives E_FAIL and an
// unknown raw id E_UNEXPECTED.
TEST_F(DbTableTest, InvokeHandsTheSubscriberTheStoredValue) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get(), kFilterStartDirty, 0x99));
  bool changed = false, wasDirty = false;
  ASSERT_TRUE(Update(7, u"42", 0x00048001, &changed, &wasDirty));

  EXPECT_EQ(table_.InvokeSubscriberMethodOnChange(1, rawid), S_OK);
  ASSERT_EQ(sink_->Events().size(), 1u);
  const SinkEventRecord e = sink_->Events()[0];
  EXPECT_EQ(e.data.text, u"42");
  EXPECT_EQ(e.eventId, 7u);
  EXPECT_EQ(e.status, 0x00048001);
  EXPECT_EQ(e.userDef, 0x99u);
  EXPECT_EQ(e.time.dwHighDateTime, kTime.dwHighDateTime);
  EXPECT_FALSE(Object(rawid)->FindSubscriber(1)->Dirty());

  EXPECT_EQ(table_.InvokeSubscriberMethodOnChange(2, rawid), E_FAIL);
  EXPECT_EQ(table_.InvokeSubscriberMethodOnChange(1, 99), E_UNEXPECTED);
}

// --- Invalidation and the "ERROR" callbacks --------------------------------------------------

TEST_F(DbTableTest, InvalidateDropsValuesAndValidityButKeepsTheRest) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get()));
  ASSERT_TRUE(table_.SetSubscriptionValidity(rawid, true));
  bool changed = false, wasDirty = false;
  ASSERT_TRUE(Update(7, u"AB", 3, &changed, &wasDirty));

  EXPECT_TRUE(table_.InvalidateAllSubscriptions());
  CDbObjectType* object = Object(rawid);
  EXPECT_EQ(object->Data(), nullptr);
  EXPECT_EQ(object->DataLen(), 0u);
  EXPECT_FALSE(object->Updated());
  EXPECT_FALSE(object->validsubscr);
  EXPECT_EQ(object->Status(), 3);
  EXPECT_EQ(object->EventId(), 7u);
  EXPECT_EQ(CookiesOf(7), (std::vector<DWORD>{1}));

  DebugCapture capture;
  table_.Dump();
  EXPECT_FALSE(capture.Contains("  Data="));
  EXPECT_TRUE(capture.Contains("  Updated= 0\n"));
  EXPECT_TRUE(capture.Contains("     validsubscr= 0\n"));
}

struct ErrorCase {
  const char* name;
  std::optional<LONG> status;  // the stored value's status; none: never a value (-1)
  LONG expected;
};

class ErrorCallbackTest : public DbTableTest, public ::testing::WithParamInterface<ErrorCase> {};

// Only subscribers of objects still invalid are called, in list order. Each gets the text "ERROR"
// with its closing zero counted, six units in all, and the status from the case.
TEST_P(ErrorCallbackTest, InvalidObjectsTellTheirSubscribersTheirFailure) {
  const ErrorCase& c = GetParam();
  const ULONG invalid = Insert(7, u"/a");
  const ULONG valid = Insert(8, u"/b");
  ComPtr<FakeEventSink> other = MakeComObject<FakeEventSink>();
  ASSERT_TRUE(AddSubscriber(invalid, 1, sink_.Get(), 0, 0x11));
  ASSERT_TRUE(AddSubscriber(invalid, 2, sink_.Get(), 0, 0x22));
  ASSERT_TRUE(AddSubscriber(valid, 3, other.Get()));
  ASSERT_TRUE(table_.SetSubscriptionValidity(valid, true));
  bool changed = false, wasDirty = false;
  if (c.status) {
    ASSERT_TRUE(Update(7, u"AB", *c.status, &changed, &wasDirty));
  }
  table_.InvalidateAllSubscriptions();
  // Only the valid object is marked valid again, so object 7 alone stays invalid.
  ASSERT_TRUE(table_.SetSubscriptionValidity(valid, true));

  table_.InvokeAllCallbacksForAllInvalidObjects();
  EXPECT_EQ(other->Events().size(), 0u);
  const std::vector<SinkEventRecord> events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].userDef, 0x11u);
  EXPECT_EQ(events[1].userDef, 0x22u);
  for (const SinkEventRecord& e : events) {
    EXPECT_EQ(e.data.text, std::u16string(u"ERROR\0", 6));
    EXPECT_EQ(e.status, c.expected);
    EXPECT_EQ(e.eventId, 7u);
  }
}

// With no stored value the status is -1. A failure status passes through unchanged, while a zero
// or positive one is replaced by 0x8000FFFF.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorCallbackTest,
    ::testing::Values(ErrorCase{"NeverHadAValue", std::nullopt, -1},
                      ErrorCase{"FailureStatus", static_cast<LONG>(0xC0040401), static_cast<LONG>(0xC0040401)},
                      ErrorCase{"SuccessStatus", 0, static_cast<LONG>(0x8000FFFF)},
                      ErrorCase{"PositiveStatus", 0x00048001, static_cast<LONG>(0x8000FFFF)}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.name; });

// disabled_ is the flag the table was built with, so setting it after construction stops every
// callback.
TEST_F(DbTableTest, NoErrorCallbackReachesAClientWhileCallbacksAreOff) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get()));
  disabled_ = true;
  table_.InvokeAllCallbacksForAllInvalidObjects();
  EXPECT_EQ(sink_->Events().size(), 0u);
}

// --- The dump -----------------------------------------------------------------------------

TEST_F(DbTableTest, DumpWritesEveryObjectLineByLine) {
  // Raw ids 1 and 2 are given out and 2 is removed, so the next object gets 3 and the dump reports
  // 3 as the current raw id.
  const ULONG first = Insert(0x1A, u"/a", u"Speed");
  Insert(0x1B, u"/b", u"Mode");
  ASSERT_TRUE(table_.RemoveDbObject(2));
  ULONG rawid = 0;
  CDBObject description = Description(u"/c", u"State", u"arg", 250, RobContainData::BinaryData);
  ASSERT_TRUE(table_.InsertDbObject(0x1C, description, &rawid));
  ASSERT_TRUE(AddSubscriber(first, 0x31, sink_.Get()));
  ASSERT_TRUE(AddSubscriber(first, 0x32, sink_.Get()));
  ASSERT_TRUE(table_.SetSubscriptionValidity(first, true));
  bool changed = false, wasDirty = false;
  // 40 units: the line shows the first 32.
  ASSERT_TRUE(Update(0x1A, u"0123456789abcdefghijklmnopqrstuvwxyz!#$%", -5, &changed, &wasDirty));

  DebugCapture capture;
  table_.Dump();
  const CDbObjectType* a = Object(first);
  const CDbObjectType* c = Object(rawid);
  // Addresses are formatted like the dump's own, so the expected lines can match them exactly.
  const auto hex = [](const void* p) { return FormatTraceTextF("0x%x", TraceAddress(p)); };
  // Each object is printed in raw id order. An object with no value has no Data line and status
  // 0xffffffff. Each subscriber prints a cookie line and a monitor callback line. Data prints its
  // mode as 0 and BinaryData as 2.
  const std::vector<std::string> expected = {
      "Current rawid= 3\n",
      "CDbObjectType this= " + hex(a) + "\n",
      "  eventid= 0x1a\n",
      "  rawid= 0x1\n",
      "  Data= 0123456789abcdefghijklmnopqrstuv\n",
      "  DataLen= 40\n",
      "  Updated= 1\n",
      "  Status= 0xfffffffb\n",
      "   subscriber cookie= 0x31\n",
      "   monitor callback= 0\n",
      "   subscriber cookie= 0x32\n",
      "   monitor callback= 0\n",
      "   CDBObject this= " + hex(static_cast<const CDBObject*>(a)) + "\n",
      "     url= /a\n",
      "     property= Speed\n",
      "     proparg= \n",
      "     polltime= 500\n",
      "     validsubscr= 1\n",
      "     contain data= 0\n",
      "\n",
      "CDbObjectType this= " + hex(c) + "\n",
      "  eventid= 0x1c\n",
      "  rawid= 0x3\n",
      "  DataLen= 0\n",
      "  Updated= 0\n",
      "  Status= 0xffffffff\n",
      "   CDBObject this= " + hex(static_cast<const CDBObject*>(c)) + "\n",
      "     url= /c\n",
      "     property= State\n",
      "     proparg= arg\n",
      "     polltime= 250\n",
      "     validsubscr= 0\n",
      "     contain data= 2\n",
      "\n",
  };
  EXPECT_EQ(capture.Pieces(), expected);
}

// A dump taken inside OnChange shows the subscriber's in-call count as 1, set before the sink is
// called.
TEST_F(DbTableTest, DumpShowsACallInProgress) {
  const ULONG rawid = Insert(7, u"/a");
  ASSERT_TRUE(AddSubscriber(rawid, 1, sink_.Get()));
  std::string during;
  sink_->SetDuringOnChange([&] {
    DebugCapture capture;
    table_.Dump();
    during = capture.Text();
  });
  table_.InvokeSubscriberMethodOnChange(1, rawid);
  EXPECT_NE(during.find("   monitor callback= 1\n"), std::string::npos);
}

}  // namespace
