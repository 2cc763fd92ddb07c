// Device-control transfer methods through the boundary: buffered copies,
// locked output buffers of the direct methods, and the caller's own
// addresses of METHOD_NEITHER, with bad buffers refused without a fault.
#include "io_fixture.h"

#include <ntemu/pool.h>

#include <array>
#include <cstring>

namespace {

using iotest::kFillByte;

// Each test sends device-control requests from a user process to the test driver and checks the
// status, the IO_STATUS_BLOCK and the bytes that arrived in the caller's memory. Control carries
// the request, and iotest::State() is shared with the driver both ways: a test sets how the driver
// answers before the call and reads what the driver saw after it. LoggedCalls() tells whether a
// request got as far as the driver, so a refusal can be pinned to the checks before it. Guard
// bytes, protected pages and pool counters show what must stay untouched.
TEST_F(IoTest, BufferedCopiesBackExactlyTheReportedBytesAndNeverMoreThanTheOutput) {
    AsUser([&] {
        struct Case {
            LONG_PTR information;
            ULONG expectedCopied;
        };
        // The output buffer is 8 bytes inside a 16-byte array; the rest must stay.
        for (const Case& c : {Case{3, 3}, Case{8, 8}, Case{0, 0}, Case{4096, 8}}) {
            SCOPED_TRACE(c.information);
            UserHandle file = Open();
            ASSERT_NE(file, 0u);
            iotest::State().echoInformation = c.information;
            std::array<UCHAR, 20> input{};
            std::array<UCHAR, 16> output;
            output.fill(0x11);
            IO_STATUS_BLOCK iosb{};
            ASSERT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, input.data(), 20, output.data(), 8, &iosb),
                      STATUS_SUCCESS);
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, c.expectedCopied);
            // With 3 reported, bytes 0 to 2 hold the fill byte, 3 to 7 keep 0x11 although they
            // belong to the caller's buffer, and 8 to 15 lie outside it.
            for (ULONG i = 0; i < output.size(); ++i)
                EXPECT_EQ(output[i], i < c.expectedCopied ? kFillByte : 0x11) << "byte " << i;
            EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
        }
    });
}

TEST_F(IoTest, BufferedInputReachesTheDriverAndABadInputBufferNeverDoes) {
    AsUser([&] {
        UserHandle file = Open();
        ProtectedPage noAccess(PROT_NONE);
        std::array<UCHAR, 8> output{};
        IO_STATUS_BLOCK iosb{};
        // Taken after the open, so that what the open itself logged does not count.
        const size_t callsBefore = iotest::LoggedCalls().size();
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, noAccess.data(), 20, output.data(), 8, &iosb),
                  STATUS_ACCESS_VIOLATION);
        // A small address that is not null must be refused like the no-access page, not taken for
        // a missing buffer.
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, reinterpret_cast<PVOID>(0x20), 20, output.data(), 8,
                          &iosb),
                  STATUS_ACCESS_VIOLATION);
        ProtectedPage readOnly(PROT_READ);
        // The input is empty, so only the read-only output page can cause the refusal; it comes
        // before the driver runs, not at the copy back.
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, nullptr, 0, readOnly.data(), 8, &iosb),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(iotest::LoggedCalls().size(), callsBefore) << "a refused request reached the driver";
    });
}

TEST_F(IoTest, OutDirectLocksTheCallersOutputBufferAndTheDriverWritesItThroughTheMdl) {
    AsUser([&] {
        UserHandle file = Open();
        std::array<UCHAR, 24> input{};
        // The request covers output[1] to output[299], 299 bytes from an odd address, which leaves
        // output[0] as a guard in front.
        std::vector<UCHAR> output(300, 0x11);
        IO_STATUS_BLOCK iosb{};
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_FILL_OUT_DIRECT, input.data(), 24, output.data() + 1, 299,
                          &iosb),
                  STATUS_SUCCESS);
        // The MDL must describe the exact start and length the caller gave, not the pages around
        // them.
        EXPECT_EQ(iotest::State().lastMdlAddress, output.data() + 1);
        EXPECT_EQ(iotest::State().lastMdlByteCount, 299u);
        EXPECT_EQ(iosb.Information, 299u);
        EXPECT_EQ(output[0], 0x11);
        EXPECT_EQ(output[1], kFillByte);
        EXPECT_EQ(output[299], kFillByte);
    });
}

TEST_F(IoTest, ADirectRequestLeavesNoMdlBehindAlsoWithOneTheDriverChainedToIt) {
    AsUser([&] {
        UserHandle file = Open();
        // Three pages' worth of bytes from an offset of 5 never start on a page boundary, so the
        // locked range touches four pages.
        std::vector<UCHAR> output(3 * 4096 + 10);
        for (bool chain : {false, true}) {
            SCOPED_TRACE(chain ? "with a second MDL of the driver's" : "the request's own MDL only");
            iotest::State().chainSecondMdl = chain;
            // Taken after the open and anew for each setting, so the report covers just the three
            // requests that follow, and a leak shows which setting caused it.
            const ntemu::PoolCheckpoint checkpoint;
            for (int round = 0; round < 3; ++round) {
                IO_STATUS_BLOCK iosb{};
                ASSERT_EQ(Control(file, iotest::IOCTL_TEST_FILL_OUT_DIRECT, nullptr, 0, output.data() + 5,
                                  3 * 4096, &iosb),
                          STATUS_SUCCESS);
                EXPECT_EQ(iosb.Information, 3u * 4096);
                EXPECT_EQ(iotest::State().lastMdlAddress, output.data() + 5);
            }
            EXPECT_EQ(checkpoint.LeakReport(), "");
        }
        // The driver reads this flag from shared state, and the last pass left it on.
        iotest::State().chainSecondMdl = false;
    });
}

// Out-direct has the driver write the buffer, so the page must be writable. In-direct has the
// driver read that same parameter, so a read-only page is enough and only no-access memory fails.
TEST_F(IoTest, DirectMethodsCheckTheOutputBufferForTheAccessTheDeviceNeeds) {
    AsUser([&] {
        ProtectedPage readOnly(PROT_READ);
        ProtectedPage noAccess(PROT_NONE);
        struct Case {
            const char* what;
            ULONG code;
            PUCHAR buffer;
            NTSTATUS expected;
        };
        const Case cases[] = {
            {"out-direct into a read-only page", iotest::IOCTL_TEST_FILL_OUT_DIRECT, readOnly.data(),
             STATUS_ACCESS_VIOLATION},
            {"out-direct into no-access memory", iotest::IOCTL_TEST_FILL_OUT_DIRECT, noAccess.data(),
             STATUS_ACCESS_VIOLATION},
            {"in-direct from a read-only page", iotest::IOCTL_TEST_READ_IN_DIRECT, readOnly.data(),
             STATUS_SUCCESS},
            {"in-direct from no-access memory", iotest::IOCTL_TEST_READ_IN_DIRECT, noAccess.data(),
             STATUS_ACCESS_VIOLATION},
        };
        UserHandle file = Open();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            IO_STATUS_BLOCK iosb{};
            EXPECT_EQ(Control(file, c.code, nullptr, 0, c.buffer, 64, &iosb), c.expected);
        }
    });
}

TEST_F(IoTest, AFailedSystemMappingFailsTheRequestCleanly) {
    AsUser([&] {
        UserHandle file = Open();
        std::array<UCHAR, 16> output{};
        IO_STATUS_BLOCK iosb{};
        // Arms one failure, which the next request uses up; the request after it has to succeed on
        // the same file and buffer.
        ntemu::IoFailSystemAddressMappings(1);
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_FILL_OUT_DIRECT, nullptr, 0, output.data(), 16, &iosb),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Still zero from its initialization: the failed request wrote nothing.
        EXPECT_EQ(output[0], 0);
        // Only one mapping was refused.
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_FILL_OUT_DIRECT, nullptr, 0, output.data(), 16, &iosb),
                  STATUS_SUCCESS);
        EXPECT_EQ(output[0], kFillByte);
    });
}

// With METHOD_NEITHER the addresses reach the driver as the caller passed them, so the statuses
// here come from the driver's own probes of each range.
TEST_F(IoTest, NeitherGivesTheCallersAddressesAndTheDriversProbesRefuseBadRanges) {
    AsUser([&] {
        ProtectedPage readOnly(PROT_READ);
        ProtectedPage noAccess(PROT_NONE);
        std::array<UCHAR, 16> good{};
        std::array<UCHAR, 16> source;
        source.fill(0x42);
        struct Case {
            const char* what;
            PVOID input;
            PVOID output;
            ULONG length;
            NTSTATUS expected;
        };
        // Two cases need the whole range checked, not just its start. The wrapping one starts 8
        // bytes below the top of the address space, so 16 bytes end at address 8, below the start.
        // The last one has 8 bytes in front of the no-access page and 8 inside it.
        const Case cases[] = {
            {"valid buffers", source.data(), good.data(), 16, STATUS_SUCCESS},
            {"input in the no-access low region", reinterpret_cast<PVOID>(0x100), good.data(), 16,
             STATUS_ACCESS_VIOLATION},
            {"input in unmapped memory", noAccess.data(), good.data(), 16, STATUS_ACCESS_VIOLATION},
            {"output in a read-only page", source.data(), readOnly.data(), 16, STATUS_ACCESS_VIOLATION},
            {"output wrapping the address space", source.data(), reinterpret_cast<PVOID>(~ULONG_PTR{0} - 7),
             16, STATUS_ACCESS_VIOLATION},
            {"output running into a no-access page", source.data(), noAccess.data() - 8, 16,
             STATUS_ACCESS_VIOLATION},
        };
        UserHandle file = Open();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            IO_STATUS_BLOCK iosb{};
            EXPECT_EQ(
                Control(file, iotest::IOCTL_TEST_NEITHER_COPY, c.input, c.length, c.output, c.length, &iosb),
                c.expected);
        }
        // The first case copied 0x42 here, and the refused cases that name the same output must
        // leave it alone.
        EXPECT_EQ(good[0], 0x42);
    });
}

TEST_F(IoTest, ARequestNeedingWriteAccessIsRefusedOnAReadOnlyHandle) {
    AsUser([&] {
        // Both handles name the same device and send the same control code, so the access granted
        // at the open is the sole difference between refusal and success.
        UserHandle reader = Open(u"\\??\\IoTest000", 0, GENERIC_READ);
        UserHandle writer = Open(u"\\??\\IoTest000", 0, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(reader, 0u);
        std::array<UCHAR, 4> output{};
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Control(reader, iotest::IOCTL_TEST_NEEDS_WRITE, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(Control(writer, iotest::IOCTL_TEST_NEEDS_WRITE, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_SUCCESS);
    });
}

TEST_F(IoTest, BadHandlesAndUnknownCallsAreRefused) {
    AsUser([&] {
        std::array<UCHAR, 4> output{};
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Control(0x1234, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_INVALID_HANDLE);
        // A valid handle to the wrong kind of object gets a different status from a number that is
        // no handle at all.
        UserHandle event = CreateEvent();
        EXPECT_EQ(Control(event, iotest::IOCTL_TEST_ECHO, nullptr, 0, output.data(), 4, &iosb),
                  STATUS_OBJECT_TYPE_MISMATCH);
        ntemu::SysRequest request{};
        // The cast makes a call number outside the known ones, which must come back as a status
        // rather than stop the machine.
        request.Number = static_cast<ntemu::SysCall>(999);
        ntemu::SysReply reply{};
        EXPECT_EQ(ntemu::SystemCall(request, reply),
                  static_cast<NTSTATUS>(0xC000001CL)); // STATUS_INVALID_SYSTEM_SERVICE
    });
}

} // namespace

namespace {

// Lengths far beyond the pool or the machine's RAM fail at once, before the
// caller's memory is walked or the host is asked for the buffer.
TEST_F(IoTest, ALengthBeyondWhatThePoolOrTheRamHoldsFailsAtOnceWithoutAnAllocation) {
    AsUser([&] {
        UserHandle file = Open();
        // Only 16 bytes stand behind a claimed length of 0xFFFFFFFF. The expected status is about
        // resources, not an access violation, which shows the length is judged before the memory.
        std::array<UCHAR, 16> small{};
        IO_STATUS_BLOCK iosb{};
        const size_t callsBefore = iotest::LoggedCalls().size();
        // Counts the allocations under one pool tag, compared after the loop to show that no
        // refused request took a buffer.
        const ntemu::PoolTagUsage before = ntemu::PoolUsageOfTag(HCX_TAG('I', 'o', 'B', 'f'));
        struct Case {
            const char* name;
            ULONG code;
            ULONG inputLength;
            ULONG outputLength;
        };
        for (const Case& c : {Case{"buffered output", iotest::IOCTL_TEST_ECHO, 0, 0xFFFFFFFF},
                              Case{"buffered input", iotest::IOCTL_TEST_ECHO, 0xFFFFFFFF, 0},
                              Case{"direct output", iotest::IOCTL_TEST_FILL_OUT_DIRECT, 0, 0xFFFFFFFF}}) {
            EXPECT_EQ(Control(file, c.code, small.data(), c.inputLength, small.data(), c.outputLength, &iosb),
                      STATUS_INSUFFICIENT_RESOURCES)
                << c.name;
        }
        EXPECT_EQ(ntemu::PoolUsageOfTag(HCX_TAG('I', 'o', 'B', 'f')).allocations, before.allocations);
        EXPECT_EQ(iotest::LoggedCalls().size(), callsBefore) << "a refused request reached the driver";

        // Within the pool's size a buffer is taken as before; beyond what is
        // left of it the request fails.
        std::vector<UCHAR> large(64 * 1024);
        // Succeeds with the pool at its normal size, so the later failure of the identical request
        // can only come from the smaller pool.
        ASSERT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, large.data(), 4096, large.data(), 4096, &iosb),
                  STATUS_SUCCESS);
        // Leaves 1024 bytes of room above what is in use now, too little for a 4096-byte buffer.
        ntemu::PoolSetSizes(ntemu::PoolBytesInUse(NonPagedPool) + 1024, ntemu::kDefaultPagedPoolBytes);
        EXPECT_EQ(Control(file, iotest::IOCTL_TEST_ECHO, large.data(), 4096, large.data(), 4096, &iosb),
                  STATUS_INSUFFICIENT_RESOURCES);
        // The pool sizes are not tied to this file or process, so they go back before anything
        // else runs. The check above is an EXPECT, which does not return on failure and so cannot
        // skip this line.
        ntemu::PoolSetSizes(ntemu::kDefaultNonPagedPoolBytes, ntemu::kDefaultPagedPoolBytes);
        EXPECT_EQ(ntdll::NtClose(file), STATUS_SUCCESS);
    });
}

} // namespace
