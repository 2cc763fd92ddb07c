// Registry keys of the emulated kernel for the machine: open and create by
// absolute path, typed values, enumeration; and the text conversions the
// machine's reports need.
#include "registry_key.h"

#include <cstring>

namespace machine {

namespace {

// Wraps the kernel's Zw registry calls in an owning handle class and converts text between UTF-16
// and UTF-8. Paths and value names pass through Counted, whose UNICODE_STRING borrows the caller's
// characters, so the view must outlive the call. Open and Create share OpenOrCreate and hand the
// handle to a RegistryKey, which closes it on destruction or reassignment. Reads ask for the size
// first and then fetch the data; the typed queries sit on Query and give nothing when the stored
// type does not match.
UNICODE_STRING Counted(std::u16string_view text) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(text.data()));
    // Length counts bytes, not characters, and no terminator is needed: "Type" gives 8. That is
    // why Create can pass a substring of a path directly.
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

// Writes `*created` only when creating. After a failed create the disposition is still 0, so the
// caller reads false.
NTSTATUS OpenOrCreate(std::u16string_view path, ACCESS_MASK access, bool create, bool volatileKey,
                      HANDLE* handle, bool* created) {
    UNICODE_STRING name = Counted(path);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle stays valid whichever process is current, so a RegistryKey may be used and
    // closed in another context than the one that opened it.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    if (!create)
        return ZwOpenKey(handle, access, &attributes);
    ULONG disposition = 0;
    NTSTATUS status = ZwCreateKey(handle, access, &attributes, 0, nullptr,
                                  volatileKey ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, &disposition);
    if (created)
        *created = disposition == REG_CREATED_NEW_KEY;
    return status;
}

// Appends one code point as one to four UTF-8 bytes. U+20AC, for example, falls in the three-byte
// range and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Folds only the ASCII letters; other characters, accented letters included, compare by their
// exact code.
char16_t FoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

} // namespace

RegistryKey::~RegistryKey() {
    if (handle_)
        ZwClose(handle_);
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    // Without this test a self-move would close the handle and then keep the closed value as its
    // own.
    if (this != &other) {
        if (handle_)
            ZwClose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// On failure `*key` is left as it was, so a key the caller already holds there stays open.
NTSTATUS RegistryKey::Open(std::u16string_view path, RegistryKey* key, ACCESS_MASK access) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenOrCreate(path, access, false, false, &handle, nullptr);
    if (NT_SUCCESS(status))
        *key = RegistryKey(handle);
    return status;
}

// Tries the whole path first and climbs only when a parent is missing. With \Registry\Machine\A
// present, creating A\B\C fails, recurses to create A\B, then tries C again. `volatileKey` and
// `created` concern the last component alone.
NTSTATUS RegistryKey::Create(std::u16string_view path, RegistryKey* key, bool volatileKey, bool* created) {
    HANDLE handle = nullptr;
    NTSTATUS status = OpenOrCreate(path, KEY_ALL_ACCESS, true, volatileKey, &handle, created);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // A key above is missing: create the parent first (persistent), then this one.
        const std::size_t cut = path.rfind(u'\\');
        // Ends the recursion: a path without a backslash, or with its only one in front, has no
        // parent left to create.
        if (cut == std::u16string_view::npos || cut == 0)
            return status;
        // Lives to the end of this block, so the parent is still open while its child is created.
        RegistryKey parent;
        status = Create(path.substr(0, cut), &parent, false, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        status = OpenOrCreate(path, KEY_ALL_ACCESS, true, volatileKey, &handle, created);
    }
    if (NT_SUCCESS(status))
        *key = RegistryKey(handle);
    return status;
}

NTSTATUS RegistryKey::SetString(std::u16string_view name, std::u16string_view value, ULONG type) {
    // The view may lack a terminator, while the copy has one behind its last character. The size
    // written includes it: "ab" is stored as 6 bytes.
    std::u16string data(value);
    UNICODE_STRING valueName = Counted(name);
    return ZwSetValueKey(handle_, &valueName, 0, type, data.data(),
                         static_cast<ULONG>((data.size() + 1) * sizeof(char16_t)));
}

// Ends each string with a NUL and the list with one more: {"a", "b"} becomes five characters, 10
// bytes. An empty list is stored as a single NUL.
NTSTATUS RegistryKey::SetMultiString(std::u16string_view name, const std::vector<std::u16string>& values) {
    std::u16string data;
    for (const auto& value : values) {
        data += value;
        data += u'\0';
    }
    data += u'\0';
    UNICODE_STRING valueName = Counted(name);
    return ZwSetValueKey(handle_, &valueName, 0, REG_MULTI_SZ, data.data(),
                         static_cast<ULONG>(data.size() * sizeof(char16_t)));
}

NTSTATUS RegistryKey::SetDword(std::u16string_view name, ULONG value) {
    UNICODE_STRING valueName = Counted(name);
    return ZwSetValueKey(handle_, &valueName, 0, REG_DWORD, &value, sizeof value);
}

NTSTATUS RegistryKey::DeleteValue(std::u16string_view name) {
    UNICODE_STRING valueName = Counted(name);
    return ZwDeleteValueKey(handle_, &valueName);
}

std::optional<std::pair<ULONG, std::vector<UCHAR>>> RegistryKey::Query(std::u16string_view name) const {
    UNICODE_STRING valueName = Counted(name);
    ULONG needed = 0;
    // The call without a buffer only asks for the size. Either of the two statuses below means
    // that the value exists; another one is taken as no value.
    NTSTATUS status = ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
        return std::nullopt;
    std::vector<UCHAR> buffer(needed);
    status = ZwQueryValueKey(handle_, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed);
    if (!NT_SUCCESS(status))
        return std::nullopt;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    // Copies only DataLength bytes from behind the header, since `needed` counts the header too.
    return std::pair{info->Type, std::vector<UCHAR>(info->Data, info->Data + info->DataLength)};
}

// Returns an expandable string as stored, with its %variables% unexpanded.
std::optional<std::u16string> RegistryKey::QueryString(std::u16string_view name) const {
    auto value = Query(name);
    if (!value || (value->first != REG_SZ && value->first != REG_EXPAND_SZ))
        return std::nullopt;
    // Whole characters only: a value of 5 bytes gives two, and the odd byte is dropped.
    std::u16string text(value->second.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->second.data(), text.size() * sizeof(char16_t));
    // The stored data may carry no terminator, one or several; callers get the same text in each
    // case.
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

std::optional<std::vector<std::u16string>> RegistryKey::QueryMultiString(std::u16string_view name) const {
    auto value = Query(name);
    if (!value || value->first != REG_MULTI_SZ)
        return std::nullopt;
    std::u16string text(value->second.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value->second.data(), text.size() * sizeof(char16_t));
    std::vector<std::u16string> strings;
    std::size_t start = 0;
    // An empty string marks the end of the list. For a NUL b NUL NUL, `start` goes 0, 2, 4 and
    // stops there on the closing NUL. An empty entry in the middle therefore hides those after it.
    while (start < text.size() && text[start] != u'\0') {
        std::size_t end = text.find(u'\0', start);
        // The last string may lack its terminator; it then runs to the end of the data.
        if (end == std::u16string::npos)
            end = text.size();
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

std::optional<ULONG> RegistryKey::QueryDword(std::u16string_view name) const {
    auto value = Query(name);
    // The size is checked as well as the type, because the copy below reads exactly four bytes.
    if (!value || value->first != REG_DWORD || value->second.size() != sizeof(ULONG))
        return std::nullopt;
    ULONG result;
    std::memcpy(&result, value->second.data(), sizeof result);
    return result;
}

// Walks the indexes from 0 until the kernel reports no further entry. Another failure ends the
// walk as well, and the values gathered so far are returned.
std::vector<RegistryKey::Value> RegistryKey::Values() const {
    std::vector<Value> values;
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateValueKey(handle_, index, KeyValueFullInformation, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            break;
        std::vector<UCHAR> buffer(needed);
        if (!NT_SUCCESS(
                ZwEnumerateValueKey(handle_, index, KeyValueFullInformation, buffer.data(), needed, &needed)))
            break;
        auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.data());
        Value value;
        // The name in the record has no terminator, so its length in bytes decides where it ends.
        value.name.assign(reinterpret_cast<const char16_t*>(info->Name), info->NameLength / sizeof(char16_t));
        value.type = info->Type;
        // DataOffset counts from the start of the record, not from the name.
        value.data.assign(buffer.data() + info->DataOffset,
                          buffer.data() + info->DataOffset + info->DataLength);
        values.push_back(std::move(value));
    }
    return values;
}

// Works as Values does, and keeps the order in which the kernel hands out the indexes.
std::vector<std::u16string> RegistryKey::SubkeyNames() const {
    std::vector<std::u16string> names;
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateKey(handle_, index, KeyBasicInformation, nullptr, 0, &needed);
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            break;
        std::vector<UCHAR> buffer(needed);
        if (!NT_SUCCESS(ZwEnumerateKey(handle_, index, KeyBasicInformation, buffer.data(), needed, &needed)))
            break;
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        names.emplace_back(reinterpret_cast<const char16_t*>(info->Name),
                           info->NameLength / sizeof(char16_t));
    }
    return names;
}

std::u16string ValueText(const RegistryKey::Value& value, std::u16string_view separator) {
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ)
        return {};
    std::u16string text(value.data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(char16_t));
    // Trailing NULs go first, so that the list's terminators do not become separators: a NUL b NUL
    // NUL gives "a, b".
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    std::u16string joined;
    for (char16_t c : text) {
        if (c == u'\0')
            joined += separator;
        else
            joined += c;
    }
    return joined;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. The `++i` skips the second half. A surrogate without its partner goes on alone
        // as a three-byte sequence.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        AppendUtf8(out, code);
    }
    return out;
}

std::u16string Widen(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        // The mask keeps the payload bits of the lead byte: E2 has two bytes to follow, so 0x3F >>
        // 2 = 0x0F leaves 2.
        char32_t code = extra ? byte & (0x3F >> extra) : byte;
        // `i + extra` is the index of the sequence's last byte, so the loop below never reads past
        // the text.
        if (i + extra >= text.size()) {
            out += u'\uFFFD'; // cut short
            break;
        }
        for (std::size_t k = 1; k <= extra; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += 1 + extra;
        if (code >= 0x10000) {
            // The reverse of Narrow: 0x1F600 leaves 0xF600, whose upper ten bits give D83D and
            // lower ten DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

} // namespace machine
