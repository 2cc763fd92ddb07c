// The I/O tests' fixture: a fresh kernel with the test driver loaded and a
// user process whose thread the test body runs as, reaching the driver only
// through the system-call boundary.
#pragma once

#include "test_driver.h"

#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <memory>
#include <sys/mman.h>

using ntemu::UserHandle;

// The test body runs as the kernel's system thread; user-mode code runs in
// AsUser, as a thread of the fixture's user process.
class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        iotest::ResetState();
        session_ = std::make_unique<ntemu::KernelSession>();
        ASSERT_EQ(ntemu::IoLoadDriver(u"iotest",
                                      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\iotest",
                                      iotest::TestDriverEntry, &driver_),
                  STATUS_SUCCESS);
        process_ = ntemu::CreateUserProcess(ntemu::ProcessOptions{});
        ASSERT_NE(process_, nullptr);
    }

    void TearDown() override {
        if (process_)
            ntemu::EndProcess(process_, STATUS_SUCCESS);
        if (driver_)
            UnloadDriver(driver_);
        session_.reset();
    }

    // Unloads a driver the test left loaded; its devices must be gone by then.
    static void UnloadDriver(PDRIVER_OBJECT& driver) {
        std::vector<std::u16string> left;
        EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(driver, &left), STATUS_SUCCESS) << left.size() << " devices left";
        driver = nullptr;
    }

    // Runs fn as a new thread of the user process and waits for it to end
    // (its requests still pending are cancelled then).
    void AsUser(const std::function<void()>& fn) {
        ntemu::EmulatedThread thread(process_, fn, "user");
        thread.join();
    }

    // Opens the test device through the boundary; 0 when the open fails.
    static UserHandle Open(const char16_t* name = u"\\??\\IoTest000", ULONG options = 0,
                           ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE, NTSTATUS* result = nullptr) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        IO_STATUS_BLOCK iosb{};
        UserHandle handle = 0;
        NTSTATUS status = ntdll::NtCreateFile(&handle, access, &text, OBJ_CASE_INSENSITIVE, &iosb, 0,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, options);
        if (result)
            *result = status;
        return NT_SUCCESS(status) ? handle : 0;
    }

    static NTSTATUS Control(UserHandle file, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                            IO_STATUS_BLOCK* iosb, UserHandle event = 0, PIO_APC_ROUTINE apc = nullptr,
                            PVOID apcContext = nullptr) {
        return ntdll::NtDeviceIoControlFile(file, event, apc, apcContext, iosb, code, in, inLength, out,
                                            outLength);
    }

    static UserHandle CreateEvent() {
        UserHandle event = 0;
        EXPECT_EQ(ntdll::NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, 0, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        return event;
    }

    // TRUE when the object is signalled now.
    static bool IsSignalled(UserHandle handle) {
        LARGE_INTEGER zero{};
        return ntdll::NtWaitForSingleObject(handle, FALSE, &zero) == STATUS_WAIT_0;
    }

    std::unique_ptr<ntemu::KernelSession> session_;
    PDRIVER_OBJECT driver_ = nullptr;
    PEPROCESS process_ = nullptr;
};

// Expects fn to stop the machine with the bug check code.
inline void ExpectBugCheck(ULONG code, const std::function<void()>& fn) {
    std::optional<ntemu::BugCheckReport> report = ntemu::CatchBugCheck(fn);
    ASSERT_TRUE(report.has_value()) << "no bug check";
    EXPECT_EQ(report->code, code) << report->Format();
}

// Two pages of host memory: the first readable and writable, the second with
// a chosen protection, for buffers the kernel must refuse without faulting
// (also ones that start in the first page and run into the second).
class ProtectedPage {
public:
    explicit ProtectedPage(int protection) {
        base_ = static_cast<PUCHAR>(
            mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + kPage, kPage, protection);
    }
    ~ProtectedPage() { munmap(base_, 2 * kPage); }
    ProtectedPage(const ProtectedPage&) = delete;
    ProtectedPage& operator=(const ProtectedPage&) = delete;
    // The start of the protected page.
    PUCHAR data() const { return base_ + kPage; }

private:
    static constexpr size_t kPage = 4096;
    PUCHAR base_;
};
