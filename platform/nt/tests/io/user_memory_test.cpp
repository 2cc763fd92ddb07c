// Guarded copies between kernel memory and a caller's buffer: every length at
// every alignment of both sides copies exactly the bytes asked for and not one
// beside them; a range that reaches memory that cannot be touched fails with
// STATUS_ACCESS_VIOLATION instead of faulting the machine.
#include "../../src/io/user_memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using ntemu::io::CopyFromUser;
using ntemu::io::CopyToUser;

TEST(UserMemoryTest, CopiesExactlyTheBytesAskedForAtEveryLengthAndAlignment) {
    struct Direction {
        const char* name;
        NTSTATUS (*copy)(void* to, const void* from, SIZE_T length);
    };
    const Direction directions[] = {
        {"from the caller", [](void* to, const void* from, SIZE_T length) { return CopyFromUser(to, from, length); }},
        {"to the caller", [](void* to, const void* from, SIZE_T length) { return CopyToUser(to, from, length); }},
    };
    constexpr size_t kRoom = 128, kCanary = 0xA5;
    std::vector<UCHAR> source(kRoom), destination(kRoom), expected(kRoom);
    for (size_t i = 0; i < kRoom; ++i)
        source[i] = static_cast<UCHAR>(i * 7 + 1);
    for (const Direction& direction : directions) {
        SCOPED_TRACE(direction.name);
        for (size_t length = 0; length <= 70; ++length)
            for (size_t from = 0; from < 8; ++from)
                for (size_t to = 0; to < 8; ++to) {
                    std::fill(destination.begin(), destination.end(), static_cast<UCHAR>(kCanary));
                    expected = destination;
                    std::memcpy(expected.data() + 16 + to, source.data() + from, length);
                    ASSERT_EQ(direction.copy(destination.data() + 16 + to, source.data() + from, length),
                              STATUS_SUCCESS);
                    ASSERT_EQ(destination, expected) << "length " << length << ", source offset " << from
                                                     << ", destination offset " << to;
                }
    }
}

TEST(UserMemoryTest, ARangeReachingAnUntouchablePageFailsWithoutAFault) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* first = static_cast<UCHAR*>(mapped);
    ASSERT_EQ(mprotect(first + page, page, PROT_NONE), 0);
    std::vector<UCHAR> kernel(64, 0x5C);
    struct Case {
        const char* name;
        size_t offset; // of the caller's range in the first page
        size_t length;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"ending at the page's last byte", page - 64, 64, STATUS_SUCCESS},
        {"one byte into the next page", page - 63, 64, STATUS_ACCESS_VIOLATION},
        {"a word across the boundary", page - 5, 8, STATUS_ACCESS_VIOLATION},
        {"inside the untouchable page", page + 8, 16, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopyToUser(first + c.offset, kernel.data(), c.length), c.expected);
        EXPECT_EQ(CopyFromUser(kernel.data(), first + c.offset, c.length), c.expected);
    }
    munmap(mapped, 2 * page);
}

// A status block is written information word first, so that a caller polling
// the status never sees it without the byte count: a block whose information
// word cannot be written keeps both words; one whose status word cannot be
// written gets only the information word.
TEST(UserMemoryTest, AStatusBlockGetsItsInformationWordBeforeItsStatusWord) {
    using ntemu::io::WriteStatusBlockToUser;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<UCHAR*>(mapped);
    // Writable, read-only, writable.
    ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
    constexpr ULONG_PTR kOld = 0x7777777777777777ull;
    constexpr ULONG_PTR kStatus = 0x00000103, kInformation = 0x1234;
    struct Case {
        const char* name;
        size_t offset; // of the block
        NTSTATUS expected;
        ULONG_PTR status, information; // what the block's words hold afterwards
    };
    const Case cases[] = {
        {"both words writable", page - 32, STATUS_SUCCESS, kStatus, kInformation},
        {"the information word read-only", page - 8, STATUS_ACCESS_VIOLATION, kOld, kOld},
        {"the status word read-only", 2 * page - 8, STATUS_ACCESS_VIOLATION, kOld, kInformation},
        {"unaligned, both writable", 2 * page + 3, STATUS_SUCCESS, kStatus, kInformation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG_PTR words[2] = {kOld, kOld};
        // Read-only words are seeded through a writable moment.
        ASSERT_EQ(mprotect(base + page, page, PROT_READ | PROT_WRITE), 0);
        std::memcpy(base + c.offset, words, sizeof words);
        ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
        EXPECT_EQ(WriteStatusBlockToUser(base + c.offset, kStatus, kInformation), c.expected);
        std::memcpy(words, base + c.offset, sizeof words);
        EXPECT_EQ(words[0], c.status);
        EXPECT_EQ(words[1], c.information);
    }
    EXPECT_EQ(WriteStatusBlockToUser(reinterpret_cast<void*>(0x20), kStatus, kInformation),
              STATUS_ACCESS_VIOLATION);
    munmap(mapped, 3 * page);
}

} // namespace
