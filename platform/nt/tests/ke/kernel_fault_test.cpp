// A fault in kernel code is no user program's: it stops the machine with the
// bug check it is, as on Windows.
#include <nt/ke.h>
#include <ntemu/kernel.h>

#include <gtest/gtest.h>

namespace {

TEST(KernelFaultDeathTest, AFaultOfAKernelThreadStopsTheMachineWithKmodeExceptionNotHandled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ntemu::KernelSession session;
            ntemu::EmulatedThread kernelThread(nullptr, [] {
                volatile ULONG_PTR bad = 0x10;
                *reinterpret_cast<volatile ULONG*>(bad) = 1;
            });
            kernelThread.join();
        },
        "STOP 0x0000001E KMODE_EXCEPTION_NOT_HANDLED \\(0xC0000005, 0x[0-9a-f]+, 0x0, 0x10\\)");
}

} // namespace
