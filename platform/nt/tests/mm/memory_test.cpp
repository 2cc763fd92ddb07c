// Physical memory: contiguous allocations below 4 GB, bus-master access by
// physical address, and views of driver-owned pages in a user process,
// refused for anything else and released when the process ends.
#include <ntddk.h>
#include <ntemu/kernel.h>
#include <ntemu/memory.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The first address past 32 bits, used as an exclusive bound.
constexpr ULONG64 k4GiB = 0x100000000ULL;

PHYSICAL_ADDRESS Physical(ULONG64 value) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(value);
    return address;
}

// The limit is the highest acceptable address and is itself included, so the block ends below 4
// GB.
PVOID AllocateContiguous(SIZE_T bytes) {
    return MmAllocateContiguousMemory(bytes, Physical(0xFFFFFFFF));
}

ULONG64 PhysicalOf(PVOID address) {
    return static_cast<ULONG64>(MmGetPhysicalAddress(address).QuadPart);
}

// The kernel handle works in whichever process the caller is running. The caller closes it. A
// failed open is reported as a test failure and still returns, with whatever handle value the call
// left.
HANDLE OpenPhysicalMemory(ACCESS_MASK access = SECTION_ALL_ACCESS) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section = nullptr;
    EXPECT_EQ(ZwOpenSection(&section, access, &oa), STATUS_SUCCESS);
    return section;
}

// Holds the values as the mapping call left them, which may differ from those asked for: the start
// and size can be rounded to whole pages.
struct MapResult {
    NTSTATUS status;
    PUCHAR base = nullptr; // the view's start
    SIZE_T size = 0;
    LONGLONG offset = 0;
};

// Opens the section, maps the range and closes the section again, leaving the view to the caller
// to unmap. It does not check the status itself, so tests can look at refusals. The access
// argument limits the section handle, while protect is what the view asks for.
MapResult MapPhysical(ULONG64 physical, SIZE_T length, ULONG protect = PAGE_READWRITE,
                      HANDLE process = NtCurrentProcess(), ACCESS_MASK access = SECTION_ALL_ACCESS) {
    HANDLE section = OpenPhysicalMemory(access);
    MapResult result;
    PVOID base = nullptr;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(physical);
    SIZE_T size = length;
    result.status =
        ZwMapViewOfSection(section, process, &base, 0, length, &offset, &size, ViewShare, 0, protect);
    // The view does not depend on the handle, so it can be closed at once, whether or not the
    // mapping succeeded.
    ZwClose(section);
    result.base = static_cast<PUCHAR>(base);
    result.size = size;
    result.offset = offset.QuadPart;
    return result;
}

// What a driver does to hand a buffer to its client: the user address of
// the buffer's first byte.
PUCHAR MapToProcess(PVOID kernel, SIZE_T length) {
    // Only the first byte is translated, so the buffer must be physically contiguous over its
    // whole length.
    const ULONG64 physical = PhysicalOf(kernel);
    MapResult view = MapPhysical(physical, length);
    if (!NT_SUCCESS(view.status))
        return nullptr;
    // A view starts at the page boundary, so the distance to the buffer is added back. For a
    // buffer 0x234 into its page, the offset comes back 0x234 lower and the result is base +
    // 0x234.
    return view.base + (physical - static_cast<ULONG64>(view.offset));
}

// The session is a member, so the kernel is up before SetUp creates the process and goes down only
// after TearDown has ended it. Some tests end the process themselves, so TearDown may end it a
// second time.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override { user_ = ntemu::CreateUserProcess({.imageName = "client.exe"}); }
    void TearDown() override { ntemu::EndProcess(user_, STATUS_SUCCESS); }

    ntemu::KernelSession session_;
    PEPROCESS user_ = nullptr;
};

} // namespace

TEST_F(MemoryTest, ContiguousMemoryLiesInRamBelow4GiBAndKeepsItsPhysicalAddress) {
    PVOID first = AllocateContiguous(0x6000);
    PVOID second = AllocateContiguous(100);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (PVOID block : {first, second}) {
        const ULONG64 physical = PhysicalOf(block);
        EXPECT_GE(physical, ntemu::PhysicalMemoryBase());
        EXPECT_LT(physical + 0x1000, k4GiB);
        EXPECT_EQ(physical % PAGE_SIZE, 0u);
        EXPECT_EQ(PhysicalOf(block), physical) << "stable";
        EXPECT_EQ(PhysicalOf(static_cast<PUCHAR>(block) + 0x123), physical + 0x123);
        EXPECT_EQ(MmGetVirtualForPhysical(Physical(physical)), block);
    }
    // The first block takes six pages, so the second must start at least 0x6000 later.
    EXPECT_GE(PhysicalOf(second), PhysicalOf(first) + 0x6000) << "allocations do not overlap";
    const auto* bytes = static_cast<const UCHAR*>(first);
    EXPECT_TRUE(std::all_of(bytes, bytes + 0x6000, [](UCHAR b) { return b == 0; }));
    // This is the address of the local pointer itself, not of the block it points to.
    EXPECT_EQ(PhysicalOf(&bytes), 0u) << "stack memory has no physical address here";
    MmFreeContiguousMemory(first);
    MmFreeContiguousMemory(second);
    EXPECT_EQ(ntemu::ContiguousBytesInUse(), 0u);
}

TEST_F(MemoryTest, ContiguousAllocationHonoursItsLimits) {
    const ULONG64 base = ntemu::PhysicalMemoryBase();
    PVOID high = MmAllocateContiguousMemorySpecifyCache(0x3000, Physical(base + 0x100000),
                                                        Physical(0xFFFFFFFF), Physical(0), MmNonCached);
    ASSERT_NE(high, nullptr);
    EXPECT_GE(PhysicalOf(high), base + 0x100000);
    // Does not cross a 64 KiB line: a 16 KiB block placed after 0xE000 would.
    PVOID padding = MmAllocateContiguousMemorySpecifyCache(0xE000, Physical(0), Physical(0xFFFFFFFF),
                                                           Physical(0), MmCached);
    PVOID aligned = MmAllocateContiguousMemorySpecifyCache(0x4000, Physical(0), Physical(0xFFFFFFFF),
                                                           Physical(0x10000), MmCached);
    ASSERT_NE(aligned, nullptr);
    const ULONG64 start = PhysicalOf(aligned);
    // Compares the 64 KiB line of the first and the last byte. A start 0xE000 into a line would
    // end at 0x11FFF, in the next one; a start at 0xC000 ends at 0xFFFF and passes, which is why
    // one is subtracted.
    EXPECT_EQ(start / 0x10000, (start + 0x4000 - 1) / 0x10000);
    EXPECT_EQ(MmAllocateContiguousMemory(0x1000, Physical(base - 1)), nullptr) << "no RAM below the limit";
    // One page more than all of the RAM, so it cannot fit however empty the memory is.
    EXPECT_EQ(AllocateContiguous(ntemu::PhysicalMemorySize() + PAGE_SIZE), nullptr);
    for (PVOID block : {high, padding, aligned})
        MmFreeContiguousMemory(block);
}

TEST_F(MemoryTest, BusMasterAccessReachesRamByPhysicalAddress) {
    auto* block = static_cast<PUCHAR>(AllocateContiguous(0x2000));
    const ULONG64 physical = PhysicalOf(block);
    const UCHAR pattern[4] = {1, 2, 3, 4};
    // 0x1FFC plus four bytes ends exactly at 0x2000, so this writes the last bytes of the block.
    ASSERT_EQ(ntemu::WritePhysical(physical + 0x1FFC, pattern, sizeof pattern), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(block + 0x1FFC, pattern, 4), 0);
    block[0] = 0x5A;
    UCHAR read = 0;
    ASSERT_EQ(ntemu::ReadPhysical(physical, &read, 1), STATUS_SUCCESS);
    EXPECT_EQ(read, 0x5A);
    const ULONG64 ramEnd = ntemu::PhysicalMemoryBase() + ntemu::PhysicalMemorySize();
    UCHAR buffer[4];
    // Two of the four bytes lie in RAM and two past its end. The whole range must be RAM; there is
    // no partial read.
    EXPECT_EQ(ntemu::ReadPhysical(ramEnd - 2, buffer, 4), STATUS_INVALID_ADDRESS);
    // The same at the lower edge: the second byte is RAM, but the first is not.
    EXPECT_EQ(ntemu::PhysicalToHost(ntemu::PhysicalMemoryBase() - 1, 2), nullptr);
    MmFreeContiguousMemory(block);
}

TEST_F(MemoryTest, UserViewSharesThePagesAtAnotherAddressBelow4GiB) {
    auto* kernel = static_cast<PUCHAR>(AllocateContiguous(0x3000));
    ntemu::RunInProcess(user_, [&] {
        // Starting at 0x234, the 0x2000 bytes end at 0x2234 and so touch three pages, which is why
        // the block has 0x3000.
        PUCHAR user = MapToProcess(kernel + 0x234, 0x2000);
        ASSERT_NE(user, nullptr);
        EXPECT_NE(user, kernel + 0x234);
        EXPECT_LT(reinterpret_cast<ULONG_PTR>(user) + 0x2000, k4GiB);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) % PAGE_SIZE, 0x234u)
            << "the offset within the page is kept";
        kernel[0x234] = 0xA1;
        EXPECT_EQ(user[0], 0xA1) << "the user sees the kernel's write";
        // The buffer's last byte, at 0x2233 in the block, so the third page is shared as well.
        user[0x1FFF] = 0xB2;
        EXPECT_EQ(kernel[0x234 + 0x1FFF], 0xB2) << "and the kernel the user's";
        // The address lies 0x234 into the view: any address within a view's first page will do
        // here, not just its base. The second call finds nothing left to unmap.
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_SUCCESS);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_NOT_MAPPED_VIEW);
    });
    MmFreeContiguousMemory(kernel);
}

TEST_F(MemoryTest, ViewOfMemoryTheDriversDoNotOwnIsRefused) {
    auto* first = static_cast<PUCHAR>(AllocateContiguous(0x2000));
    auto* second = static_cast<PUCHAR>(AllocateContiguous(0x1000));
    auto* freed = static_cast<PUCHAR>(AllocateContiguous(0x1000));
    const ULONG64 firstPhysical = PhysicalOf(first);
    // Noted before the free, since the kernel address no longer translates afterwards.
    const ULONG64 freedPhysical = PhysicalOf(freed);
    MmFreeContiguousMemory(freed);
    // Without this, the case that spans two allocations would run into unowned memory and be
    // refused for another reason.
    ASSERT_EQ(PhysicalOf(second), firstPhysical + 0x2000) << "the test wants adjacent allocations";
    const ULONG64 ramEnd = ntemu::PhysicalMemoryBase() + ntemu::PhysicalMemorySize();
    // The first allocation covers offsets 0 to 0x1FFF and the second 0x2000 to 0x2FFF. One page
    // too many therefore reaches into the second, 0x1000 + 0x1001 ends one byte into it, and
    // 0x1000 + 0x2000 covers a page of each. Owning every page is not enough: the range must lie
    // within one allocation.
    struct Case {
        const char* what;
        ULONG64 physical;
        SIZE_T length;
    } cases[] = {
        {"one page too many", firstPhysical, 0x3000},
        {"one byte past the allocation", firstPhysical + 0x1000, 0x1001},
        {"two allocations at once", firstPhysical + 0x1000, 0x2000},
        {"freed memory", freedPhysical, 0x1000},
        {"never allocated RAM", ramEnd - 0x1000, 0x1000},
        {"below the RAM", 0, 0x1000},
        {"above the RAM", ramEnd, 0x1000},
    };
    ntemu::RunInProcess(user_, [&] {
        for (const Case& c : cases) {
            MapResult view = MapPhysical(c.physical, c.length);
            EXPECT_EQ(view.status, STATUS_ACCESS_DENIED) << c.what;
        }
        // From here on the memory is the drivers' own, so a refusal comes from the length, the
        // protection or the handle's access.
        EXPECT_EQ(MapPhysical(firstPhysical, 0).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(MapPhysical(firstPhysical, 0x1000, PAGE_EXECUTE_READWRITE).status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(
            MapPhysical(firstPhysical, 0x1000, PAGE_READWRITE, NtCurrentProcess(), SECTION_MAP_READ).status,
            STATUS_ACCESS_DENIED)
            << "a writable view needs SECTION_MAP_WRITE";
        // The same read-only handle does give a read-only view, so the refusal above was about
        // writing.
        MapResult readOnly =
            MapPhysical(firstPhysical, 0x1000, PAGE_READONLY, NtCurrentProcess(), SECTION_MAP_READ);
        ASSERT_EQ(readOnly.status, STATUS_SUCCESS);
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), readOnly.base), STATUS_SUCCESS);
    });
    // No refused mapping may leave a view behind.
    EXPECT_TRUE(ntemu::ProcessViews(user_).empty());
    MmFreeContiguousMemory(first);
    MmFreeContiguousMemory(second);
}

TEST_F(MemoryTest, ViewsBelongToTheirProcessAndGoWhenItEnds) {
    auto* kernel = static_cast<PUCHAR>(AllocateContiguous(0x1000));
    PUCHAR user = nullptr;
    ntemu::RunInProcess(user_, [&] { user = MapToProcess(kernel, 0x1000); });
    ASSERT_NE(user, nullptr);
    // Runs outside RunInProcess, so the current process is not the one that holds the view.
    EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_NOT_MAPPED_VIEW)
        << "another process cannot unmap it";
    EXPECT_EQ(ntemu::ProcessViews(user_).size(), 1u);
    ntemu::EndProcess(user_, STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::ProcessViews(user_).empty());
    // Ending the process drops its view but not the driver's allocation, which stays listed until
    // it is freed below.
    EXPECT_EQ(ntemu::ContiguousAllocations().at(0).Views, 0u);
    // The address is unmapped: mapping it afresh succeeds.
    void* probe = mmap(user, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(probe, static_cast<void*>(user));
    if (probe != MAP_FAILED)
        munmap(probe, PAGE_SIZE);
    MmFreeContiguousMemory(kernel);
}

TEST_F(MemoryTest, MappingIntoAnotherProcessByHandleAndRefusedForAnEndedOne) {
    auto* kernel = static_cast<PUCHAR>(AllocateContiguous(0x1000));
    HANDLE process = nullptr;
    // The handle keeps the process object referenced, so the process can still be named after it
    // has ended.
    ASSERT_EQ(ObOpenObjectByPointer(user_, OBJ_KERNEL_HANDLE, nullptr, PROCESS_ALL_ACCESS, *PsProcessType,
                                    KernelMode, &process),
              STATUS_SUCCESS);
    MapResult view = MapPhysical(PhysicalOf(kernel), 0x1000, PAGE_READWRITE, process);
    ASSERT_EQ(view.status, STATUS_SUCCESS);
    ASSERT_EQ(ntemu::ProcessViews(user_).size(), 1u);
    ntemu::EndProcess(user_, STATUS_SUCCESS);
    EXPECT_TRUE(ntemu::ProcessViews(user_).empty());
    // The handle is still valid and the memory still owned, so this refusal can come only from the
    // state of the process.
    EXPECT_EQ(MapPhysical(PhysicalOf(kernel), 0x1000, PAGE_READWRITE, process).status,
              STATUS_PROCESS_IS_TERMINATING);
    ZwClose(process);
    MmFreeContiguousMemory(kernel);
}

TEST_F(MemoryTest, FreedPagesWithAViewAreHeldBackUntilTheViewGoes) {
    auto* kernel = static_cast<PUCHAR>(AllocateContiguous(0x2000));
    // Kept for the checks after the free, when the kernel address can no longer be translated.
    const ULONG64 physical = PhysicalOf(kernel);
    ntemu::RunInProcess(user_, [&] {
        PUCHAR user = MapToProcess(kernel, 0x2000);
        ASSERT_NE(user, nullptr);
        kernel[5] = 0x77;
        MmFreeContiguousMemory(kernel);
        EXPECT_FALSE(MmIsAddressValid(kernel)) << "the kernel address is gone at once";
        EXPECT_EQ(user[5], 0x77) << "the user's view still holds the pages";
        // Freed pages count as in use for as long as a view holds them.
        EXPECT_EQ(ntemu::ContiguousBytesInUse(), 0x2000u);
        EXPECT_EQ(MapPhysical(physical, 0x1000).status, STATUS_ACCESS_DENIED) << "no new view of freed pages";
        PVOID other = AllocateContiguous(0x1000);
        EXPECT_GE(PhysicalOf(other), physical + 0x2000) << "the held pages are not given out again";
        EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), user), STATUS_SUCCESS);
        // Only the one page of the other block remains; the two held pages went back with the last
        // view.
        EXPECT_EQ(ntemu::ContiguousBytesInUse(), 0x1000u);
        MmFreeContiguousMemory(other);
    });
    // With everything returned, the same pages are given out again, so byte 5, which held 0x77,
    // shows whether they were cleared.
    PVOID again = AllocateContiguous(0x2000);
    EXPECT_EQ(PhysicalOf(again), physical);
    EXPECT_EQ(static_cast<PUCHAR>(again)[5], 0) << "pages come back scrubbed";
    MmFreeContiguousMemory(again);
}

TEST_F(MemoryTest, UserModeCannotUseThePhysicalMemorySection) {
    ntemu::RunInProcess(user_, [&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES oa;
        // Without OBJ_KERNEL_HANDLE the handle goes into the table of the current process, here
        // the user's.
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE section = nullptr;
        // A handle the kernel opened in the user's table ...
        ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa), STATUS_SUCCESS);
        PVOID object = nullptr;
        // The handle was granted full access, yet even a read is refused once the caller counts as
        // user mode.
        EXPECT_EQ(ObReferenceObjectByHandle(section, SECTION_MAP_READ, *MmSectionObjectType, UserMode,
                                            &object, nullptr),
                  STATUS_ACCESS_DENIED)
            << "... is of no use to user mode";
        HANDLE opened = nullptr;
        // Opening the section by name is refused in the same way, so user mode cannot get a handle
        // of its own either.
        EXPECT_EQ(ObOpenObjectByName(&oa, *MmSectionObjectType, UserMode, nullptr, SECTION_MAP_READ, nullptr,
                                     &opened),
                  STATUS_ACCESS_DENIED);
        ZwClose(section);
    });
}

// Does not use the fixture, whose session would already be running: the RAM cannot be moved while
// a kernel is up, as the call inside the block below shows.
TEST(MemoryConfigurationTest, RamPlaceAndSizeAreSetBeforeBoot) {
    ASSERT_EQ(ntemu::ConfigurePhysicalMemory(0x20000000, 8u << 20), STATUS_SUCCESS);
    // 0xFFFF0000 plus 1 MiB is 0x1000F0000, beyond the 32-bit range.
    EXPECT_EQ(ntemu::ConfigurePhysicalMemory(0xFFFF0000, 1u << 20), STATUS_INVALID_PARAMETER) << "past 4 GiB";
    EXPECT_EQ(ntemu::ConfigurePhysicalMemory(0x20000100, 1u << 20), STATUS_INVALID_PARAMETER) << "not a page";
    {
        ntemu::KernelSession session;
        PVOID block = AllocateContiguous(0x1000);
        ASSERT_NE(block, nullptr);
        // The first block sits at the start of the RAM, which also shows that the two refused
        // calls changed nothing.
        EXPECT_EQ(PhysicalOf(block), 0x20000000u);
        // As large as the whole RAM, of which one page is already taken.
        EXPECT_EQ(AllocateContiguous(8u << 20), nullptr);
        EXPECT_EQ(ntemu::ConfigurePhysicalMemory(0x10000000, 64u << 20), STATUS_INVALID_DEVICE_STATE);
        MmFreeContiguousMemory(block);
    }
    // The setting outlives the session, so the defaults are put back for the tests that run later
    // in this process. The inner block has to end first, because a running kernel refuses the
    // call.
    EXPECT_EQ(
        ntemu::ConfigurePhysicalMemory(ntemu::kDefaultPhysicalMemoryBase, ntemu::kDefaultPhysicalMemorySize),
        STATUS_SUCCESS);
}

TEST_F(MemoryTest, DeviceMemoryWindowCanBeMappedAndGoesWithItsDevice) {
    // A memory file lets the same pages be mapped twice, once here as the device's side and once
    // as the user's view.
    const int fd = memfd_create("device-window", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x2000), 0);
    auto* device = static_cast<PUCHAR>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(device, MAP_FAILED);
    constexpr ULONG64 kWindow = 0xFE000000;
    ASSERT_EQ(ntemu::RegisterDeviceMemory(kWindow, 0x2000, fd, 0, device), STATUS_SUCCESS);
    // Overlaps the second page of the window just registered.
    EXPECT_EQ(ntemu::RegisterDeviceMemory(kWindow + 0x1000, 0x1000, fd, 0, nullptr),
              STATUS_CONFLICTING_ADDRESSES);
    EXPECT_EQ(PhysicalOf(device + 0x10), kWindow + 0x10);
    ntemu::RunInProcess(user_, [&] {
        MapResult view = MapPhysical(kWindow + 0x1000, 0x1000);
        ASSERT_EQ(view.status, STATUS_SUCCESS);
        // The view starts 0x1000 into the window, so byte 0x1004 of the device is byte 4 of the
        // view.
        device[0x1004] = 0x3C;
        EXPECT_EQ(view.base[4], 0x3C);
        // 0x1000 + 0x2000 ends at 0x3000, one page beyond the window's end at 0x2000.
        EXPECT_EQ(MapPhysical(kWindow + 0x1000, 0x2000).status, STATUS_ACCESS_DENIED) << "past the window";
    });
    EXPECT_EQ(ntemu::ProcessViews(user_).size(), 1u);
    // Called while the user's view is still mapped, so its removal is the work of this call.
    ntemu::UnregisterDeviceMemory(kWindow);
    EXPECT_TRUE(ntemu::ProcessViews(user_).empty()) << "views of a window go with it";
    // The device's own mapping and the file belong to the test, which releases them once the
    // window is gone.
    munmap(device, 0x2000);
    close(fd);
}
