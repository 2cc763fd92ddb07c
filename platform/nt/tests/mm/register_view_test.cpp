// Views of a device's register window in a user process: exactly the
// window's pages, every plain load and store of the program through them is
// one register access of the device (of the width the program used), a
// write through a read-only view ends the program, and a device that left the
// bus reads as all ones.
#include <ntddk.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>
#include <ntemu/memory.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

constexpr ULONG64 kWindowBase = 0xE4000000;
// Two 4 KB pages, so offset 0x1002 in the first test falls in the second page and shows that the
// view covers both.
constexpr ULONG kWindowLength = 0x2000;

struct Access {
    ULONG offset;
    ULONG width;
    bool write;
    ULONG value;
    // Memberwise equality lets a test compare the whole recorded list with the expected one, order
    // included.
    bool operator==(const Access&) const = default;
};

// Reads answer 0xA0B0C000 + offset; every access is recorded.
class RecordingDevice : public ntemu::DeviceRegisters {
public:
    // Returns and records the full 32-bit value whatever the width; narrowing is left to the
    // caller. A 2-byte read at 0x1002 is recorded as 0xA0B0D002 although the program sees only
    // 0xD002.
    ULONG ReadRegister(ULONG offset, ULONG width) override {
        const ULONG value = 0xA0B0C000 + offset;
        std::lock_guard guard(lock_);
        accesses_.push_back({offset, width, false, value});
        return value;
    }
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override {
        std::lock_guard guard(lock_);
        accesses_.push_back({offset, width, true, value});
    }
    // Hands over the recorded accesses and leaves the log empty, so a call made before a step
    // discards earlier traffic and the next call returns only what that step caused.
    std::vector<Access> Take() {
        std::lock_guard guard(lock_);
        return std::exchange(accesses_, {});
    }

private:
    std::mutex lock_;
    std::vector<Access> accesses_;
};

class RegisterViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device is registered by pointer, so device_ has to outlive the registration;
        // TearDown ends it before the fixture's members are destroyed.
        ASSERT_EQ(ntemu::RegisterDeviceRegisters(kWindowBase, kWindowLength, &device_), STATUS_SUCCESS);
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = kWindowBase;
        kernel_ = MmMapIoSpace(physical, kWindowLength, MmNonCached);
        ASSERT_NE(kernel_, nullptr);
        user_ = ntemu::CreateUserProcess({.imageName = "viewer.exe"});
    }
    // Undoes SetUp in reverse: the process with its view goes first, then the kernel mapping, then
    // the registration. In the read-only test the process has already ended and the window is
    // already unregistered when these calls come.
    void TearDown() override {
        ntemu::EndProcess(user_, STATUS_SUCCESS);
        MmUnmapIoSpace(kernel_, kWindowLength);
        ntemu::UnregisterDeviceRegisters(kWindowBase);
    }

    // Maps the window into the user process as a driver does: from the
    // physical address of its kernel mapping.
    PUCHAR MapView(ULONG protect) {
        // The section offset is derived from the kernel mapping instead of the constant, so the
        // translation from virtual to physical address is tested on the way.
        const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(kernel_);
        EXPECT_EQ(static_cast<ULONG64>(physical.QuadPart), kWindowBase);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        HANDLE section = nullptr;
        EXPECT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
        HANDLE process = nullptr;
        EXPECT_EQ(ObOpenObjectByPointer(user_, OBJ_KERNEL_HANDLE, nullptr, PROCESS_ALL_ACCESS, *PsProcessType,
                                        KernelMode, &process),
                  STATUS_SUCCESS);
        // A null base leaves the choice of the address to the system.
        PVOID base = nullptr;
        // For the physical memory section the offset is the physical address itself. Offset and
        // size are both in and out parameters, hence the copies of the constants.
        LARGE_INTEGER offset = physical;
        SIZE_T size = kWindowLength;
        const NTSTATUS status =
            ZwMapViewOfSection(section, process, &base, 0, size, &offset, &size, ViewShare, 0, protect);
        // A mapped view does not depend on the handles it was made with, so both are closed before
        // the view is used, whatever the mapping returned.
        ZwClose(section);
        ZwClose(process);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return static_cast<PUCHAR>(base);
    }

    // Declared first, so the session is constructed before the device and destroyed after it.
    ntemu::KernelSession session_;
    RecordingDevice device_;
    PVOID kernel_ = nullptr;
    PEPROCESS user_ = nullptr;
};

// Runs four loads and four stores of different widths in the user process, then compares both the
// values the program got and the list of accesses the device saw.
TEST_F(RegisterViewTest, APlainLoadOrStoreOfTheProgramIsOneRegisterAccessOfItsWidth) {
    PUCHAR view = MapView(PAGE_READWRITE);
    ASSERT_NE(view, nullptr);
    const auto views = ntemu::ProcessViews(user_);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].Length, kWindowLength) << "exactly the window's pages";
    EXPECT_EQ(views[0].Physical, kWindowBase);
    // The end of the view lies below 4 GB, so each of its addresses fits in 32 bits.
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(view) + kWindowLength, 0x100000000ULL);
    // Drops whatever was recorded up to here, so the list compared below starts with the program's
    // first load.
    device_.Take();

    struct Read {
        ULONG dword;
        USHORT word;
        UCHAR byte;
        ULONG64 qword;
    } read{};
    // The volatile casts keep the compiler from merging, dropping or reordering the accesses; the
    // order of these statements is the order expected in the log.
    ntemu::RunInProcess(user_, [&] {
        read.dword = *reinterpret_cast<volatile ULONG*>(view + 0x84);
        read.word = *reinterpret_cast<volatile USHORT*>(view + 0x1002);
        read.byte = *reinterpret_cast<volatile UCHAR*>(view + 0x11);
        read.qword = *reinterpret_cast<volatile ULONG64*>(view + 0x20);
        *reinterpret_cast<volatile ULONG*>(view + 0x90) = read.dword + 1;
        *reinterpret_cast<volatile ULONG*>(view + 0x94) = 0x12345678;
        *reinterpret_cast<volatile UCHAR*>(view + 0x98) = static_cast<UCHAR>(read.byte + 1);
        *reinterpret_cast<volatile USHORT*>(view + 0x9C) = 0xBEEF;
    });
    EXPECT_EQ(read.dword, 0xA0B0C084u);
    // The register gives 0xA0B0C000 + 0x1002 = 0xA0B0D002, of which a 16-bit load keeps 0xD002.
    EXPECT_EQ(read.word, 0xD002u) << "the low half of what the register gave";
    EXPECT_EQ(read.byte, 0x11u);
    EXPECT_EQ(read.qword, 0xA0B0C024A0B0C020ULL) << "two 32-bit accesses, low word first";
    // Nine entries for eight statements, because the 64-bit load is recorded as reads at 0x20 and
    // 0x24. The stored values follow from the loads: 0xA0B0C084 + 1 gives 0xA0B0C085, and the byte
    // 0x11 + 1 gives 0x12.
    const std::vector<Access> expected = {
        {0x84, 4, false, 0xA0B0C084},     {0x1002, 2, false, 0xA0B0D002}, {0x11, 1, false, 0xA0B0C011},
        {0x20, 4, false, 0xA0B0C020},     {0x24, 4, false, 0xA0B0C024},   {0x90, 4, true, 0xA0B0C085},
        {0x94, 4, true, 0x12345678},      {0x98, 1, true, 0x12},          {0x9C, 2, true, 0xBEEF}};
    EXPECT_EQ(device_.Take(), expected);
    EXPECT_TRUE(ntemu::UserFaults().empty());
}

// Puts two cases in one run: the load has to succeed without a device behind the view, and the
// store after it has to fault because of the page protection.
TEST_F(RegisterViewTest, AWriteThroughAReadOnlyViewEndsTheProgramAndAPulledDeviceReadsAsAllOnes) {
    PUCHAR view = MapView(PAGE_READONLY);
    ASSERT_NE(view, nullptr);
    ntemu::UnregisterDeviceRegisters(kWindowBase); // the device leaves the bus; the view stays
    // Starts at 0, so all ones can only come from the load, and a final 0 would show that the
    // program ran on past the faulting store.
    volatile ULONG read = 0;
    ntemu::RunInProcess(user_, [&] {
        read = *reinterpret_cast<volatile ULONG*>(view + 0x10);
        *reinterpret_cast<volatile ULONG*>(view + 0x10) = 1;
        read = 0; // never reached
    });
    EXPECT_EQ(read, 0xFFFFFFFFu);
    // Neither the load nor the refused store got through to the device object.
    EXPECT_TRUE(device_.Take().empty());
    ASSERT_EQ(ntemu::UserFaults().size(), 1u);
    // The fault reports the address of the register that was written, not the start of the view or
    // of the page.
    EXPECT_EQ(ntemu::UserFaults()[0].address, reinterpret_cast<ULONG_PTR>(view + 0x10));
    EXPECT_EQ(PsGetProcessExitStatus(user_), STATUS_ACCESS_VIOLATION);
    EXPECT_TRUE(ntemu::ProcessViews(user_).empty()) << "the ended program's view is gone";
}

} // namespace
