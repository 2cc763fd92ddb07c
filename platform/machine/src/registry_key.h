// A registry key of the emulated kernel as the machine uses it: a kernel
// handle opened by absolute path and closed with the object, and typed
// reads and writes of its values.
#pragma once

#include <ntddk.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace machine {

inline constexpr std::u16string_view kMachineKey = u"\\Registry\\Machine";
inline constexpr std::u16string_view kControlSetKey = u"\\Registry\\Machine\\System\\CurrentControlSet";

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(RegistryKey&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens the key at the absolute path.
    static NTSTATUS Open(std::u16string_view path, RegistryKey* key, ACCESS_MASK access = KEY_READ);
    // Opens the key, creating it and every missing key above it.
    // *created tells whether the last component is new.
    static NTSTATUS Create(std::u16string_view path, RegistryKey* key, bool volatileKey = false,
                           bool* created = nullptr);

    bool IsOpen() const { return handle_ != nullptr; }

    NTSTATUS SetString(std::u16string_view name, std::u16string_view value, ULONG type = REG_SZ);
    NTSTATUS SetMultiString(std::u16string_view name, const std::vector<std::u16string>& values);
    NTSTATUS SetDword(std::u16string_view name, ULONG value);
    NTSTATUS DeleteValue(std::u16string_view name);

    // The value's type and data; nothing when it does not exist.
    std::optional<std::pair<ULONG, std::vector<UCHAR>>> Query(std::u16string_view name) const;
    std::optional<std::u16string> QueryString(std::u16string_view name) const;
    std::optional<std::vector<std::u16string>> QueryMultiString(std::u16string_view name) const;
    std::optional<ULONG> QueryDword(std::u16string_view name) const;

    struct Value {
        std::u16string name;
        ULONG type = 0;
        std::vector<UCHAR> data;
    };
    // Values in their enumeration order, subkey names sorted.
    std::vector<Value> Values() const;
    std::vector<std::u16string> SubkeyNames() const;

private:
    explicit RegistryKey(HANDLE handle) : handle_(handle) {}
    HANDLE handle_ = nullptr;
};

// Text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (the strings of a
// list joined by the separator).
std::u16string ValueText(const RegistryKey::Value& value, std::u16string_view separator = u", ");

std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b);

} // namespace machine
