// The cookie table: unique non-zero cookies, stale and foreign cookies refused,
// and consistency under concurrent use.
#include <cookie_table.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Checks the cookie table by storing pointers and then finding or removing them through the ULONG
// that Insert returned. The elements lend only their addresses, which differ from one another; the
// ints are neither read nor written, so the threads of the concurrent test can share them. Each
// test builds its own table, so cookies and counts do not carry over.
int objects[8];

TEST(CookieTable, CookiesAreNonZeroUniqueAndFindTheirPointers) {
    hcx::CookieTable table;
    std::set<ULONG> seen;
    for (int& object : objects) {
        ULONG cookie = table.Insert(&object);
        EXPECT_NE(cookie, 0u);
        EXPECT_TRUE(seen.insert(cookie).second);
        EXPECT_EQ(table.LookupAs<int>(cookie), &object);
    }
    EXPECT_EQ(table.Count(), 8u);
    EXPECT_EQ(table.Insert(nullptr), 0u);
    EXPECT_EQ(table.Lookup(0), nullptr);
}

TEST(CookieTable, ReleasedCookieIsRefusedAndNotGivenToTheNextObject) {
    hcx::CookieTable table;
    ULONG first = table.Insert(&objects[0]);
    EXPECT_EQ(table.Remove(first), &objects[0]);
    EXPECT_EQ(table.Lookup(first), nullptr);
    EXPECT_EQ(table.Remove(first), nullptr);

    ULONG second = table.Insert(&objects[1]);
    EXPECT_NE(second, first);
    EXPECT_EQ(table.Lookup(first), nullptr);
}

TEST(CookieTable, CookieOfOneKindIsNotAcceptedAsAnother) {
    constexpr ULONG kClient = 1, kBuffer = 2;
    hcx::CookieTable table;
    ULONG cookie = table.Insert(&objects[0], kClient);
    EXPECT_EQ(table.Lookup(cookie, kBuffer), nullptr);
    // A lookup that names no kind is no wildcard: it misses an entry stored under kClient.
    EXPECT_EQ(table.Lookup(cookie), nullptr);
    // The refused Remove must leave the entry in place, which the lookup after it confirms.
    EXPECT_EQ(table.Remove(cookie, kBuffer), nullptr);
    EXPECT_EQ(table.Lookup(cookie, kClient), &objects[0]);
}

TEST(CookieTable, WrapAroundSkipsZeroAndCookiesStillInUse) {
    // The constructor argument is the first cookie handed out, so the third Insert already passes
    // the end of the 32-bit range.
    hcx::CookieTable table(0xFFFFFFFEu);
    ULONG a = table.Insert(&objects[0]);
    ULONG b = table.Insert(&objects[1]);
    ULONG c = table.Insert(&objects[2]);
    EXPECT_EQ(a, 0xFFFFFFFEu);
    EXPECT_EQ(b, 0xFFFFFFFFu);
    EXPECT_EQ(c, 1u) << "0 is never a cookie";

    hcx::CookieTable busy(1);
    ULONG kept = busy.Insert(&objects[0]);
    for (ULONG i = 0; i < 3; ++i)
        busy.Remove(busy.Insert(&objects[1]));
    EXPECT_EQ(busy.Lookup(kept), &objects[0]);
}

TEST(CookieTable, ConcurrentInsertAndRemoveKeepEveryCookieDistinct) {
    hcx::CookieTable table;
    constexpr int kThreads = 4, kRounds = 2000;
    // Sized before the threads start; thread t then appends only to kept[t], so the lists need no
    // lock.
    std::vector<std::vector<ULONG>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                ULONG cookie = table.Insert(&objects[t]);
                if (table.Lookup(cookie) != &objects[t])
                    ADD_FAILURE() << "cookie " << cookie << " found another object";
                // Odd rounds remove their cookie and even rounds keep it, leaving 1000 live
                // cookies per thread.
                if (i % 2)
                    table.Remove(cookie);
                else
                    kept[t].push_back(cookie);
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<ULONG> all;
    for (auto& list : kept)
        all.insert(list.begin(), list.end());
    // The set merges duplicates, so 4 * 2000 / 2 = 4000 is reached only if no two live cookies are
    // equal.
    EXPECT_EQ(all.size(), size_t(kThreads * kRounds / 2));
    EXPECT_EQ(table.Count(), all.size());
}

} // namespace
