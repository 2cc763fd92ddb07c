// A device that leaves the bus while processors are inside its register routines: the
// unregistering waits until every access that reached the device has returned (also one that
// goes on after an access of the same window nested inside it has ended, as a write goes on
// after a service routine's read inside it), and no access reaches the device after it.
#include <ntddk.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr ULONG64 kWindowBase = 0xE5000000;
constexpr ULONG kWindowLength = 0x100;
constexpr ULONG kHoldOffset = 0x10;    // the read of it waits until released
constexpr ULONG kNestingOffset = 0x20; // the read of it reads kPlainOffset from inside, then waits
constexpr ULONG kPlainOffset = 0x30;

class HoldingDevice : public ntemu::DeviceRegisters {
public:
    volatile ULONG* registers = nullptr;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::atomic<int> callsAfterLeave{0};
    std::atomic<bool> left{false};

    ULONG ReadRegister(ULONG offset, ULONG) override {
        if (left.load())
            callsAfterLeave.fetch_add(1);
        ULONG value = offset;
        if (offset == kNestingOffset)
            value = READ_REGISTER_ULONG(registers + kPlainOffset / 4) + 1;
        if (offset == kHoldOffset || offset == kNestingOffset) {
            holding.fetch_add(1);
            while (!release.load())
                std::this_thread::yield();
        }
        return value;
    }
    void WriteRegister(ULONG, ULONG, ULONG) override {}
};

TEST(RegisterWindowDrainTest, LeavingWaitsForTheAccessesInsideTheDeviceAndNoneReachesItAfter) {
    struct Case {
        const char* name;
        ULONG offset;
        ULONG value; // what the held read returns
    };
    for (const Case& c : {Case{"a read held in the device", kHoldOffset, kHoldOffset},
                          Case{"a read held after a read nested in it", kNestingOffset, kPlainOffset + 1}}) {
        SCOPED_TRACE(c.name);
        ntemu::KernelSession session;
        auto device = std::make_unique<HoldingDevice>();
        ASSERT_EQ(ntemu::RegisterDeviceRegisters(kWindowBase, kWindowLength, device.get()), STATUS_SUCCESS);
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = kWindowBase;
        auto* registers = static_cast<volatile ULONG*>(MmMapIoSpace(physical, kWindowLength, MmNonCached));
        ASSERT_NE(registers, nullptr);
        device->registers = registers;

        ULONG held = 0;
        std::thread reader([&] { held = READ_REGISTER_ULONG(registers + c.offset / 4); });
        while (device->holding.load() == 0)
            std::this_thread::yield();

        std::atomic<bool> unregistered{false};
        std::thread leaver([&] {
            ntemu::UnregisterDeviceRegisters(kWindowBase);
            unregistered.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(unregistered.load()) << "the device left while an access was inside it";
        device->release.store(true);
        leaver.join();
        reader.join();
        EXPECT_EQ(held, c.value);

        device->left.store(true);
        EXPECT_EQ(READ_REGISTER_ULONG(registers + 1), 0xFFFFFFFFu);
        EXPECT_EQ(device->callsAfterLeave.load(), 0);
        MmUnmapIoSpace(const_cast<ULONG*>(registers), kWindowLength);
    }
}

} // namespace
