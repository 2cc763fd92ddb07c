// Tests of the intrusive lists and of the PoolList.
#include "kernel_test.h"

#include <atomic>
#include <vector>

namespace {

// ---- intrusive lists -----------------------------------------------------------------------

struct KeyedEntry {
    // The links come first because FindListEntry counts its word index from the end of the
    // LIST_ENTRY: index 0 is Words[0], index 1 is Words[1].
    LIST_ENTRY Links;
    ULONG Words[2];
};

TEST(IntrusiveList, FindsEntryByWordAfterTheLinksAndUnlinksToTheFollower) {
    LIST_ENTRY head;
    InitListHead(&head);
    KeyedEntry a{{}, {1, 10}}, b{{}, {2, 20}}, c{{}, {3, 30}};
    AppendListEntry(&head, &a.Links);
    AppendListEntry(&head, &b.Links);
    AppendListEntry(&head, &c.Links);

    EXPECT_EQ(FindListEntry(&head, 0, 2), &b.Links);
    EXPECT_EQ(FindListEntry(&head, 1, 30), &c.Links);
    // The value 2 is in word 0 of b, but word 1 holds only 10, 20 and 30, so the index must be
    // respected.
    EXPECT_EQ(FindListEntry(&head, 1, 2), nullptr);

    EXPECT_EQ(UnlinkListEntry(&b.Links), &c.Links);
    EXPECT_EQ(ListHasEntry(&head, &b.Links), 0u);
    EXPECT_EQ(ListHasEntry(&head, &c.Links), 1u);
    // The follower of the last entry is the head itself, not null, so a loop that unlinks as it
    // goes must compare with the head.
    EXPECT_EQ(UnlinkListEntry(&c.Links), &head);
    EXPECT_EQ(head.Flink, &a.Links);
    EXPECT_EQ(head.Blink, &a.Links);
}

TEST(IntrusiveList, EmptyHeadPointsAtItself) {
    LIST_ENTRY head;
    EXPECT_EQ(InitListHead(&head), &head);
    EXPECT_EQ(head.Flink, &head);
    EXPECT_EQ(head.Blink, &head);
    // The head has no words behind its links, so a search of an empty list must end before it
    // compares anything.
    EXPECT_EQ(FindListEntry(&head, 0, 0), nullptr);
}

// ---- PoolList ----------------------------------------------------------------------------------

struct Payload {
    // The fields add up to 4 + 4 + 8 = 16 bytes without padding, which lets the tests compare
    // whole items and count byte offsets exactly.
    ULONG Id;
    ULONG Value;
    UCHAR Bytes[8];
};

class PoolListTest : public KernelTest {
protected:
    void SetUp() override { ASSERT_NE(list_ = CreatePoolList(sizeof(Payload)), nullptr); }
    void TearDown() override {
        // The list must be emptied first, as DestroyPoolList refuses one that holds items. The
        // loop asks for the first item anew each time because the previous one has been freed.
        // Items that were never linked, or were taken out, are not found here, so a test that
        // holds one must release it itself.
        while (PVOID item = FirstPoolItem(list_)) {
            RemovePoolItem(list_, item);
            ReleasePoolItem(list_, item);
        }
        EXPECT_EQ(DestroyPoolList(&list_), 1u);
        EXPECT_EQ(list_, nullptr);
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    // Gives an item that is not linked yet and carries one reference, which belongs to the caller.
    Payload* NewItem(ULONG id) {
        auto* item = static_cast<Payload*>(AllocPoolItem(list_));
        EXPECT_NE(item, nullptr);
        if (item)
            item->Id = id;
        return item;
    }
    // Linking adds no reference: the item still has just the one from its allocation, so a single
    // release frees it.
    Payload* Linked(ULONG id) {
        Payload* item = NewItem(id);
        AppendPoolItem(list_, item);
        return item;
    }
    // Collects the Ids from head to tail without taking references, so no other thread may free
    // items during the walk.
    std::vector<ULONG> Walk() {
        std::vector<ULONG> ids;
        for (PVOID item = FirstPoolItem(list_); item; item = NextPoolItem(list_, item))
            ids.push_back(static_cast<Payload*>(item)->Id);
        return ids;
    }

    PPOOL_LIST list_ = nullptr;
};

TEST_F(PoolListTest, NewItemIsZeroedAndNotInTheList) {
    Payload* item = NewItem(0);
    ASSERT_NE(item, nullptr);
    const Payload zero{};
    EXPECT_TRUE(RtlEqualMemory(item, &zero, sizeof(zero)));
    EXPECT_EQ(FirstPoolItem(list_), nullptr);
    // An item outside the list has no follower, so asking for one gives null.
    EXPECT_EQ(NextPoolItem(list_, item), nullptr);
    EXPECT_TRUE(ReleasePoolItem(list_, item));
}

TEST_F(PoolListTest, AppendAndPrependGiveTheWalkOrder) {
    Linked(1);
    Linked(2);
    PrependPoolItem(list_, NewItem(3));
    EXPECT_EQ(Walk(), (std::vector<ULONG>{3, 1, 2}));
}

TEST_F(PoolListTest, NextOfTheLastItemIsNull) {
    Linked(1);
    Payload* last = Linked(2);
    EXPECT_EQ(NextPoolItem(list_, last), nullptr);
    EXPECT_EQ(NextPoolItemNoLock(list_, last), nullptr);
    EXPECT_EQ(NextPoolItemRef(list_, last), nullptr);
}

TEST_F(PoolListTest, ReleaseFreesOnlyWhenTheLastReferenceGoes) {
    Payload* item = Linked(7);
    ASSERT_EQ(FirstPoolItemRef(list_), item); // two references now

    // The first release only drops the count from two to one and leaves the item linked.
    EXPECT_FALSE(ReleasePoolItem(list_, item));
    EXPECT_EQ(Walk(), (std::vector<ULONG>{7}));

    // The last release also unlinks the item; no RemovePoolItem is needed before it.
    EXPECT_TRUE(ReleasePoolItem(list_, item));
    EXPECT_TRUE(Walk().empty());
}

TEST_F(PoolListTest, NextRefCountsTheFoundItemAndDerefNeverFrees) {
    Payload* first = Linked(1);
    Payload* second = Linked(2);
    // The second item now has two references. The release takes it to one, and the dereference to
    // zero, which is the count it returns.
    ASSERT_EQ(NextPoolItemRef(list_, first), second);
    EXPECT_FALSE(ReleasePoolItem(list_, second));
    EXPECT_EQ(DerefPoolItem(second), 0);
    // Dereferencing never frees: the item stays linked until it is released.
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1, 2}));
}

TEST_F(PoolListTest, RemovedItemIsKeptAndEndsAWalkThatReachesIt) {
    Linked(1);
    Payload* middle = Linked(2);
    Linked(3);
    RemovePoolItem(list_, middle);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1, 3}));
    // The removed item does not keep its old follower, so a walk standing on it stops instead of
    // going on to item 3.
    EXPECT_EQ(NextPoolItem(list_, middle), nullptr);
    EXPECT_EQ(middle->Id, 2u);
    // Removal left the reference in place, so the memory is still valid and the item can be linked
    // again, now at the end.
    AppendPoolItem(list_, middle);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1, 3, 2}));
}

TEST_F(PoolListTest, AppendingALinkedItemAgainKeepsTheListIntact) {
    Linked(1);
    Payload* second = Linked(2);
    Linked(3);
    // Neither call moves the item: linking it a second time would overwrite its links and cut off
    // its neighbours.
    AppendPoolItem(list_, second);
    PrependPoolItem(list_, second);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1, 2, 3}));
}

TEST_F(PoolListTest, FindComparesPayloadBytesAndRefusesRangesBeyondTheItem) {
    Payload* a = Linked(1);
    Payload* b = Linked(2);
    b->Bytes[7] = 0x5A;
    const UCHAR pattern[2] = {0x00, 0x5A};
    // Bytes starts at offset 8, so tail is 14 and a two-byte range there covers exactly the last
    // bytes, 14 and 15. Item 1 has 00 00 there and item 2 has 00 5A, so only the second matches.
    // From tail + 1 the range would end at 17, beyond the 16 bytes. For 0xFFFFFFFF plus 2 a 32-bit
    // sum wraps to 1, which a plain comparison of the sum with the size would let through.
    const ULONG tail = offsetof(Payload, Bytes) + 6;

    struct Case {
        ULONG offset;
        ULONG length;
        const void* bytes;
        Payload* expected;
    } cases[] = {
        {offsetof(Payload, Id), sizeof(ULONG), &a->Id, a},
        {offsetof(Payload, Id), sizeof(ULONG), &b->Id, b},
        {tail, 2, pattern, b},
        {tail + 1, 2, pattern, nullptr},            // one byte past the item
        {sizeof(Payload), 1, pattern, nullptr},     // starts behind the item
        {0xFFFFFFFFu, 2, pattern, nullptr},         // offset + length wraps
        {0, sizeof(Payload) + 1, pattern, nullptr}, // longer than the item
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindPoolItem(list_, c.offset, c.length, c.bytes), c.expected)
            << "offset " << c.offset << " length " << c.length;
}

TEST_F(PoolListTest, TakeUnlinksTheFoundItemWithoutFreeingIt) {
    Linked(1);
    Payload* two = Linked(2);
    const ULONG wanted = 2;
    EXPECT_EQ(TakePoolItem(list_, offsetof(Payload, Id), sizeof(ULONG), &wanted), two);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1}));
    EXPECT_EQ(TakePoolItem(list_, offsetof(Payload, Id), sizeof(ULONG), &wanted), nullptr);
    EXPECT_EQ(two->Id, 2u);
    // The item is out of the list, so TearDown cannot reach it; the reference has to be given back
    // here.
    EXPECT_TRUE(ReleasePoolItem(list_, two));
}

TEST_F(PoolListTest, DestroyRefusesAListThatStillHoldsItems) {
    Linked(1);
    // The call gets a copy of the pointer, so list_ stays usable for TearDown whatever happens to
    // the argument.
    PPOOL_LIST list = list_;
    EXPECT_EQ(DestroyPoolList(&list), 0u);
    EXPECT_EQ(list, list_);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1}));
}

TEST_F(PoolListTest, NullListAndNullItemAreRefused) {
    Payload* item = Linked(1);
    PPOOL_LIST none = nullptr;
    EXPECT_EQ(DestroyPoolList(&none), 0u);
    EXPECT_EQ(AllocPoolItem(nullptr), nullptr);
    EXPECT_FALSE(ReleasePoolItem(nullptr, item));
    EXPECT_FALSE(ReleasePoolItem(list_, nullptr));
    EXPECT_EQ(AppendPoolItem(nullptr, item), 0u);
    EXPECT_EQ(PrependPoolItem(list_, nullptr), 0u);
    EXPECT_EQ(RemovePoolItem(nullptr, item), 0u);
    EXPECT_EQ(FirstPoolItem(nullptr), nullptr);
    EXPECT_EQ(FirstPoolItemRef(nullptr), nullptr);
    EXPECT_EQ(NextPoolItem(list_, nullptr), nullptr);
    EXPECT_EQ(FindPoolItem(nullptr, 0, 1, item), nullptr);
    EXPECT_EQ(DerefPoolItem(nullptr), 0);
    // The refused calls must leave the valid item linked and its reference untouched.
    EXPECT_EQ(Walk(), (std::vector<ULONG>{1}));
}

TEST_F(PoolListTest, ExhaustedPoolGivesNoListAndNoItem) {
    // list_ was created before the failures start, so the second check fails on the item
    // allocation alone.
    ntemu::PoolFailAllocationsOfTag(DDK_POOL_TAG);
    EXPECT_EQ(CreatePoolList(4), nullptr);
    EXPECT_EQ(AllocPoolItem(list_), nullptr);
    ntemu::PoolClearFailureInjection();
    EXPECT_TRUE(Walk().empty());
}

TEST_F(PoolListTest, ConcurrentAppendAndRemoveFromTwoThreadsKeepTheListWhole) {
    constexpr ULONG rounds = 20000;
    std::atomic<bool> faulty{false};
    // Each round allocates an item, links it, takes it out by its Id and releases it. The bases 0
    // and 1 << 24 (16777216) are further apart than the 20000 rounds, so no Id occurs in both
    // threads and a search can match only the thread's own item.
    auto worker = [&](ULONG base) {
        for (ULONG round = 0; round < rounds; ++round) {
            Payload* item = static_cast<Payload*>(AllocPoolItem(list_));
            if (!item) {
                faulty = true;
                return;
            }
            item->Id = base + round;
            // Even rounds work at the head and odd ones at the tail, so both ends change while the
            // other thread is busy.
            if (round % 2)
                AppendPoolItem(list_, item);
            else
                PrependPoolItem(list_, item);
            const ULONG id = item->Id;
            // Any other result means that the list lost the item or handed out a wrong one.
            if (TakePoolItem(list_, offsetof(Payload, Id), sizeof(ULONG), &id) != item)
                faulty = true;
            ReleasePoolItem(list_, item);
        }
    };
    // The anchor's Id lies outside both ranges, so neither worker takes it. It stays linked
    // throughout and must be the only item left, which also shows that its links survived.
    Payload* anchor = Linked(0xFFFFFFFF);
    {
        ntemu::EmulatedThread first(
            nullptr, [&] { worker(0); }, "appender 1");
        ntemu::EmulatedThread second(
            nullptr, [&] { worker(1u << 24); }, "appender 2");
    }
    EXPECT_FALSE(faulty);
    EXPECT_EQ(Walk(), (std::vector<ULONG>{anchor->Id}));
}

} // namespace
