// The clock's event queue on its own: events come out in the order of their
// due times and, at the same due time, in the order they were queued, through
// any mix of queueing, cancelling, taking and moving to other due times; a key
// whose event has gone finds nothing, also once its slot holds a later event.
#include "../../src/ke/event_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using Queue = ke::EventQueue<int>;

// The queue against a plain ordered map of (due, order queued) -> value, driven by random
// operations: the queue must hand out what the map does at every step.
struct Model {
    Queue queue;
    std::map<std::pair<ULONGLONG, ULONGLONG>, std::pair<int, ke::EventKey>> expected;
    ULONGLONG order = 0;

    void Insert(ULONGLONG due, int value) {
        const ke::EventKey key = queue.Insert(due, int{value});
        ASSERT_NE(key.second, 0u);
        expected[{due, ++order}] = {value, key};
    }
    // Cancels the n-th event in the map's order, by its key.
    void Cancel(size_t n) {
        auto at = std::next(expected.begin(), static_cast<std::ptrdiff_t>(n % expected.size()));
        const ke::EventKey key = at->second.second;
        ASSERT_NE(queue.Find(key), nullptr);
        EXPECT_EQ(*queue.Find(key), at->second.first);
        EXPECT_EQ(queue.Take(key), at->second.first);
        EXPECT_EQ(queue.Find(key), nullptr);
        expected.erase(at);
    }
    void TakeFirst() {
        ASSERT_FALSE(queue.Empty());
        EXPECT_EQ(queue.Top(), expected.begin()->second.second);
        EXPECT_EQ(queue.Top().first, expected.begin()->first.first);
        EXPECT_EQ(queue.TakeTop(), expected.begin()->second.first);
        expected.erase(expected.begin());
    }
    // Moves every event to `due % modulus` (many then share a due time).
    void Rekey(ULONGLONG modulus) {
        std::map<std::pair<ULONGLONG, ULONGLONG>, std::pair<int, ke::EventKey>> moved;
        std::map<int, std::pair<ULONGLONG, ULONGLONG>> positionOf;
        for (auto& [position, entry] : expected) {
            const std::pair<ULONGLONG, ULONGLONG> now{position.first % modulus, position.second};
            moved[now] = entry;
            positionOf[entry.first] = now;
        }
        queue.Rekey([&](const ke::EventKey& key, int&) { return key.first % modulus; },
                    [&](const ke::EventKey& key, int& value) { moved[positionOf.at(value)].second = key; });
        expected.swap(moved);
    }
};

TEST(EventQueueTest, HandsOutEventsInTheOrderOfTheirDueTimesAndThenOfTheirQueueing) {
    struct Case {
        const char* name;
        ULONGLONG dueRange; // due times drawn from [0, dueRange): small ranges make many equal ones
        int insertWeight, cancelWeight, takeWeight, rekeyWeight;
        int steps;
    };
    const Case cases[] = {
        {"distinct due times, queue and take", 1'000'000'000, 6, 0, 4, 0, 20000},
        {"few due times, queue and take", 4, 6, 0, 4, 0, 20000},
        {"cancelling anywhere in the queue", 1000, 6, 3, 2, 0, 20000},
        {"cancelling with equal due times", 3, 6, 3, 2, 0, 20000},
        {"moving to other due times now and then", 100, 10, 3, 3, 1, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model model;
        std::mt19937_64 random(42);
        int next = 0;
        const int total = c.insertWeight + c.cancelWeight + c.takeWeight + c.rekeyWeight;
        for (int step = 0; step < c.steps; ++step) {
            int pick = static_cast<int>(random() % static_cast<ULONGLONG>(total));
            if (model.expected.empty() || (pick -= c.insertWeight) < 0) {
                model.Insert(random() % c.dueRange, next++);
            } else if ((pick -= c.cancelWeight) < 0) {
                model.Cancel(static_cast<size_t>(random()));
            } else if ((pick -= c.takeWeight) < 0) {
                model.TakeFirst();
            } else {
                model.Rekey(1 + random() % 7);
            }
            ASSERT_EQ(model.queue.Size(), model.expected.size());
            if (::testing::Test::HasFailure())
                return;
        }
        while (!model.expected.empty())
            model.TakeFirst();
        EXPECT_TRUE(model.queue.Empty());
    }
}

TEST(EventQueueTest, AKeyWhoseEventHasGoneFindsNothing) {
    Queue queue;
    const ke::EventKey first = queue.Insert(10, 1);
    const ke::EventKey kept = queue.Insert(20, 2);
    EXPECT_EQ(queue.Take(first), 1);
    // The next event takes the freed slot.
    const ke::EventKey reused = queue.Insert(10, 3);
    EXPECT_EQ(reused.second & Queue::kSlotMask, first.second & Queue::kSlotMask);
    EXPECT_NE(reused.second, first.second);
    EXPECT_GT(reused.second, kept.second) << "sequences grow in the order of queueing";

    struct Lookup {
        const char* name;
        ke::EventKey key;
        const int* expected;
    };
    const int three = 3, two = 2;
    const Lookup lookups[] = {
        {"the gone event's key", first, nullptr},
        {"the slot's new event", reused, &three},
        {"a key with the right sequence but another due time", {11, reused.second}, nullptr},
        {"a sequence of no slot", {20, kept.second + 5}, nullptr},
        {"the empty key", {0, 0}, nullptr},
        {"the untouched event", kept, &two},
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.name);
        const int* found = queue.Find(lookup.key);
        if (lookup.expected)
            ASSERT_TRUE(found && *found == *lookup.expected);
        else
            EXPECT_EQ(found, nullptr);
    }
    ke::EventKey bySequence{};
    EXPECT_EQ(queue.FindSequence(first.second, &bySequence), nullptr);
    ASSERT_NE(queue.FindSequence(kept.second, &bySequence), nullptr);
    EXPECT_EQ(bySequence, kept);
    EXPECT_EQ(queue.TakeTop(), 3);
    EXPECT_EQ(queue.TakeTop(), 2);
    EXPECT_TRUE(queue.Empty());
}

} // namespace
