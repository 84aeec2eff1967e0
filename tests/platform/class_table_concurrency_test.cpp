// Registration, revocation and creation from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "class_table_test_support.h"
#include "platform/class_table.h"

namespace {

using class_table_test::FakeFactory;
using class_table_test::MakeClsid;

// Four threads each register their own class with the shared factory for 2000 rounds. In each
// round a thread creates one instance from its own class and one from the stable class registered
// up front, then revokes its registration. Every call must succeed, and no cookie may equal one
// that is still registered.
TEST(ClassTableConcurrency, RegisterCreateRevokeFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  FakeFactory shared, stable;
  DWORD stableCookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(1000), stable.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &stableCookie),
            S_OK);

  std::mutex liveMutex;
  std::set<DWORD> live{stableCookie};  // cookies registered right now: never handed out twice
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const CLSID own = MakeClsid(1001 + t);
      for (int i = 0; i < kRounds; ++i) {
        DWORD cookie = 0;
        if (CoRegisterClassObject(own, shared.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK ||
            cookie == 0) {
          ++failures;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(liveMutex);
          // A false result from insert means the table handed out a cookie that is still
          // registered somewhere.
          if (!live.insert(cookie).second) ++failures;
        }
        for (const CLSID& clsid : {own, MakeClsid(1000)}) {
          void* p = nullptr;
          if (CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p) != S_OK || p == nullptr) {
            ++failures;
          } else {
            static_cast<IUnknown*>(p)->Release();
          }
        }
        {
          // The cookie is removed from live before it is revoked. Once the table is free to reuse
          // the value, it is already out of the set, so a later reuse is not counted as a
          // duplicate.
          std::lock_guard<std::mutex> lock(liveMutex);
          live.erase(cookie);
        }
        if (CoRevokeClassObject(cookie) != S_OK) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each round creates once through each factory, so both counts must be 4 × 2000 = 8000.
  EXPECT_EQ(shared.creates, kThreads * kRounds);
  EXPECT_EQ(stable.creates, kThreads * kRounds);
  // A count of 1 leaves only the test's own reference: every registration reference and every
  // temporary reference taken during a lookup was released.
  EXPECT_EQ(shared.refs, 1u);
  EXPECT_EQ(shared.object.refs, 0u);
  ASSERT_EQ(CoRevokeClassObject(stableCookie), S_OK);
  // The stable class stayed registered until the revoke above, so its count can return to 1 only
  // now.
  EXPECT_EQ(stable.refs, 1u);
  EXPECT_EQ(stable.object.refs, 0u);
}

// Two creators each make 3000 attempts while another thread keeps registering and revoking the
// same class. Every attempt must either succeed or report REGDB_E_CLASSNOTREG with a null pointer;
// any other outcome counts as unexpected.
TEST(ClassTableConcurrency, CreationRacingRevocationOfTheSameClass) {
  constexpr int kCreators = 2;
  constexpr int kAttempts = 3000;
  FakeFactory f;
  const CLSID clsid = MakeClsid(2000);
  std::atomic<int> creatorsDone{0};
  std::atomic<int> unexpected{0}, created{0}, missed{0};

  // Registration comes and goes for as long as any creator is still trying.
  std::thread churn([&] {
    // The churn loop runs until both creators have finished, so registration changes overlap every
    // attempt.
    while (creatorsDone.load() < kCreators) {
      DWORD cookie;
      if (CoRegisterClassObject(clsid, f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK ||
          CoRevokeClassObject(cookie) != S_OK) {
        ++unexpected;
      }
    }
  });
  std::vector<std::thread> creators;
  for (int t = 0; t < kCreators; ++t) {
    creators.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        // p starts non-null, so a not-registered result has to write null itself.
        void* p = reinterpret_cast<void*>(0x1);
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p);
        if (hr == S_OK && p != nullptr) {
          ++created;
          static_cast<IUnknown*>(p)->Release();
        } else if (hr == REGDB_E_CLASSNOTREG && p == nullptr) {
          ++missed;
        } else {
          ++unexpected;
        }
      }
      ++creatorsDone;
    });
  }
  for (auto& c : creators) c.join();
  churn.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(created.load() + missed.load(), kCreators * kAttempts);
  // Every success corresponds to exactly one factory create. The attempts that missed never
  // reached the factory.
  EXPECT_EQ(f.creates, created.load());
  EXPECT_EQ(f.refs, 1u) << "every reference taken by a lookup was given back";
  EXPECT_EQ(f.object.refs, 0u);
}

}  // namespace
