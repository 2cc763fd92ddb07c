// Fixture of the driver frame's tests: a fresh emulated kernel and registry
// with the driver's service key, the driver loaded through the I/O manager,
// and helpers that act as a user program through the system-call boundary.
#pragma once

#include "frame.h"
#include "ctrldev.h"
#include "key_reads.h"

#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/pool.h>
#include <ntemu/pool_testing.h>
#include <ntemu/registry.h>
#include <ntemu/syscall.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using ntemu::UserHandle;

inline const std::u16string ServiceKeyPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hcx824";
inline const std::u16string ParametersKeyPath = ServiceKeyPath + u"\\Parameters";
inline const std::u16string DevicesKeyPath = ParametersKeyPath + u"\\Devices";

inline std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

struct PublishedName {
    std::u16string name;
    ULONG type;
    ULONG data;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ntemu::ResetRegistry();
        CreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
        CreateKey(ServiceKeyPath);
        checkpoint_.emplace();
    }
    void TearDown() override {
        // Handles the client left open would keep the devices.
        if (process_)
            ntemu::EndProcess(process_);
        if (driver_)
            Unload();
    }

    static void CreateKey(const std::u16string& path) {
        std::u16string copy = path;
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, copy.data()), STATUS_SUCCESS);
    }
    static bool KeyExists(const std::u16string& path) {
        std::u16string copy = path;
        return NT_SUCCESS(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, copy.data()));
    }

    // Loads the driver as the system would; the set-up without the port
    // class registration is the default entry.
    NTSTATUS Load(PDRIVER_INITIALIZE entry = DriverSetup, const std::u16string& path = ServiceKeyPath) {
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS status = ntemu::IoLoadDriver(u"hcx824", path.c_str(), entry, &driver);
        if (NT_SUCCESS(status))
            driver_ = driver;
        return status;
    }
    NTSTATUS Unload() {
        leftovers_.clear();
        NTSTATUS status = ntemu::IoUnloadDriverWhenFilesClose(driver_, &leftovers_);
        driver_ = nullptr;
        return status;
    }

    // The values of "Parameters\Devices" in their order.
    static std::vector<PublishedName> PublishedNames() {
        std::vector<PublishedName> names;
        HANDLE key = OpenKeyForReading(DevicesKeyPath);
        if (!key)
            return names;
        alignas(8) UCHAR buffer[512];
        ULONG length;
        for (ULONG index = 0; NT_SUCCESS(
                 ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer, sizeof(buffer), &length));
             ++index) {
            auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
            ULONG data = 0;
            if (info->DataLength == sizeof(ULONG))
                RtlCopyMemory(&data, buffer + info->DataOffset, sizeof(ULONG));
            names.push_back({std::u16string(info->Name, info->NameLength / sizeof(WCHAR)), info->Type, data});
        }
        ZwClose(key);
        return names;
    }

    // Nothing of the driver is left: no device, no link, no published name,
    // no record and no block of its pool tags since the test began.
    ::testing::AssertionResult NothingLeftBehind() const {
        for (const char16_t* name : {u"\\Device\\hcx824Sys000", u"\\Device\\hcx824Asio000",
                                     u"\\DosDevices\\hcx824Sys000", u"\\DosDevices\\hcx824Asio000"}) {
            if (ntemu::NameExists(name))
                return ::testing::AssertionFailure() << "name left: " << Narrow(name);
        }
        if (KeyExists(DevicesKeyPath))
            return ::testing::AssertionFailure() << "the \"Devices\" key is left";
        if (TheDriverRecord)
            return ::testing::AssertionFailure() << "the driver record is left";
        return ntemu::NoPoolLeaks(*checkpoint_, {DDK_POOL_TAG, WDM_POOL_TAG});
    }

    // ---- a user program ------------------------------------------------------------------------
    // Runs fn as a thread of the test's user process.
    void AsClient(const std::function<void()>& fn) {
        if (!process_)
            process_ = ntemu::CreateUserProcess({});
        ntemu::RunInProcess(process_, fn);
    }
    static UserHandle Open(const std::u16string& name, NTSTATUS* result = nullptr, ULONG options = 0) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name.c_str());
        IO_STATUS_BLOCK iosb{};
        UserHandle handle = 0;
        NTSTATUS status =
            ntdll::NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &text, OBJ_CASE_INSENSITIVE, &iosb, 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, options);
        if (result)
            *result = status;
        return NT_SUCCESS(status) ? handle : 0;
    }
    static NTSTATUS Control(UserHandle file, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                            IO_STATUS_BLOCK* iosb) {
        return ntdll::NtDeviceIoControlFile(file, 0, nullptr, nullptr, iosb, code, in, inLength, out,
                                            outLength);
    }

    ntemu::KernelSession session_;
    std::optional<ntemu::PoolCheckpoint> checkpoint_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::u16string> leftovers_;
    PEPROCESS process_ = nullptr;
};
