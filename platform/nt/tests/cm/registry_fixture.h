// Shared fixture of the registry tests: a fresh registry per test, a state
// directory of its own, and small helpers around the Zw key routines.
#pragma once

#include <ntddk.h>
#include <ntemu/kernel.h>
#include <ntemu/registry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace cmtest {

// A counted string over a literal (the literal outlives the string).
inline UNICODE_STRING Us(const char16_t* text) {
    // Nothing is copied: the result points at the text, and its lengths are in bytes.
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// Takes the length from the string object, so embedded NULs are kept. MaximumLength equals Length
// and leaves the terminator out. The result points into the string, which must outlive it
// unchanged, and the text may have at most 32767 units to fit the 16-bit byte count.
inline UNICODE_STRING Us(std::u16string& text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          text.data()};
}

// For test messages: the text with every non-ASCII character as '?'.
inline std::string Narrow(std::u16string_view text) {
    std::string out;
    // The loop goes by UTF-16 units, so a character made of a surrogate pair becomes two '?'.
    // Control characters are replaced as well.
    for (char16_t c : text)
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

// Writes the low byte first, as the registry stores text: u"A" gives 41 00, followed by 00 00 for
// the terminator. Pass false for withNul to get unterminated data or a list that brings its own
// NULs.
inline std::vector<UCHAR> Utf16Bytes(std::u16string_view text, bool withNul = true) {
    std::vector<UCHAR> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<UCHAR>(c & 0xFF));
        bytes.push_back(static_cast<UCHAR>(c >> 8));
    }
    if (withNul)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a test that looks for missing text should first assert that the save succeeded.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces earlier content. The stream is closed on return, so a load that follows sees the
// complete text.
inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class RegistryTest : public ::testing::Test {
protected:
    // As a member it is built before SetUp runs and destroyed after TearDown, so the registry
    // calls in both fall within its lifetime.
    ntemu::KernelSession session_; // the test body runs as an emulated thread
    void SetUp() override {
        // The counter is shared by the tests of one process and the process id separates test
        // programs running at the same time, so no two tests meet in one directory.
        static std::atomic<int> counter{0};
        stateDir_ = std::filesystem::temp_directory_path() /
                    ("hcx_cm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(stateDir_);
        ntemu::ResetRegistry();
    }
    void TearDown() override {
        // Handles are closed while the registry they belong to still exists; the reset comes after
        // that.
        for (HANDLE handle : handles_)
            ZwClose(handle);
        ntemu::ResetRegistry();
        std::error_code ignored;
        // The error_code overload does not throw, so a failed clean-up does not fail the test.
        std::filesystem::remove_all(stateDir_, ignored);
    }

    std::filesystem::path RegistryFile() const { return stateDir_ / ntemu::kRegistryFileName; }

    // Creates (or opens) a key by absolute path; the handle is closed after the test.
    HANDLE CreateKey(const char16_t* path, ULONG options = 0, ULONG* disposition = nullptr) {
        UNICODE_STRING name = Us(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                   nullptr);
        // Starting from null lets the check below keep a failed create out of the list of handles
        // to close.
        HANDLE handle = nullptr;
        NTSTATUS status = ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
        // EXPECT is used because ASSERT cannot return from a function with a result; on failure
        // the test goes on with a null handle.
        EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
        if (handle)
            handles_.push_back(handle);
        return handle;
    }

    // Returns the status without checking it, so tests can expect a failure. With a root handle
    // the path is relative to that key. An opened handle belongs to the fixture and must not be
    // closed by the test.
    NTSTATUS OpenKey(const char16_t* path, HANDLE* handle, HANDLE root = nullptr) {
        UNICODE_STRING name = Us(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                                   nullptr);
        NTSTATUS status = ZwOpenKey(handle, KEY_ALL_ACCESS, &attributes);
        if (NT_SUCCESS(status))
            handles_.push_back(*handle);
        return status;
    }

    void SetValue(HANDLE key, const char16_t* name, ULONG type, const std::vector<UCHAR>& data) {
        UNICODE_STRING valueName = Us(name);
        NTSTATUS status = ZwSetValueKey(key, &valueName, 0, type, const_cast<UCHAR*>(data.data()),
                                        static_cast<ULONG>(data.size()));
        // ASSERT leaves this helper alone, not the test that called it.
        ASSERT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
    }

    // Stores the low byte first: 0xC210 becomes 10 C2 00 00.
    void SetDword(HANDLE key, const char16_t* name, ULONG value) {
        SetValue(key, name, REG_DWORD,
                 {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                  static_cast<UCHAR>(value >> 24)});
    }

    // The value's type and data through KeyValuePartialInformation.
    NTSTATUS QueryValue(HANDLE key, const char16_t* name, ULONG* type, std::vector<UCHAR>* data) {
        UNICODE_STRING valueName = Us(name);
        ULONG needed = 0;
        // This first call has no buffer and just asks for the size. A different status, such as
        // the one for a missing value, goes straight to the caller, with type and data left
        // untouched.
        NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_TOO_SMALL)
            return status;
        std::vector<UCHAR> buffer(needed);
        status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed);
        if (!NT_SUCCESS(status))
            return status;
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        *type = info->Type;
        // The data is copied out because the buffer ends with this call.
        data->assign(info->Data, info->Data + info->DataLength);
        return status;
    }

    // Names of the values in enumeration order.
    std::vector<std::u16string> ValueNames(HANDLE key) {
        std::vector<std::u16string> names;
        for (ULONG index = 0;; ++index) {
            // The alignment is needed because the bytes are read through a structure pointer
            // below.
            alignas(8) UCHAR buffer[512];
            ULONG length = 0;
            NTSTATUS status =
                ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof buffer, &length);
            if (status == STATUS_NO_MORE_ENTRIES)
                break;
            EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
            // Without this break a lasting error would loop forever, as the end status would not
            // come.
            if (!NT_SUCCESS(status))
                break;
            auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
            // NameLength counts bytes and the name has no terminator, so the length must be
            // passed.
            names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
        }
        return names;
    }

    // Works like ValueNames, for the direct subkeys of the key.
    std::vector<std::u16string> SubkeyNames(HANDLE key) {
        std::vector<std::u16string> names;
        for (ULONG index = 0;; ++index) {
            alignas(8) UCHAR buffer[1024];
            ULONG length = 0;
            NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &length);
            if (status == STATUS_NO_MORE_ENTRIES)
                break;
            EXPECT_EQ(status, STATUS_SUCCESS) << NtStatusName(status);
            if (!NT_SUCCESS(status))
                break;
            auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
            names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
        }
        return names;
    }

    std::filesystem::path stateDir_;
    // Filled by CreateKey and OpenKey and emptied of open handles by TearDown.
    std::vector<HANDLE> handles_;
};

} // namespace cmtest
