// TRegistry over the Win32 registry functions (their W forms, names and strings
// converted from and to UTF-8), and the INI-style TRegIniFile and TRegistryIniFile.
#include <Registry.hpp>

#include "text_convert.h"

#include <cstring>
#include <vector>

// Wraps the Win32 registry in a current key that reads and writes work on, and builds INI-style
// access on top of it. TRegistry owns the handle in currentKey_ and resolves relative key names
// against it, or against rootKey_ when none is open. TRegIniFile opens one key as the "file" and
// treats its subkeys as sections, entering them through InSection. TRegistryIniFile owns a
// TRegIniFile and forwards to it, but stores integers and floats in native form instead of as
// text. Names and strings are converted between UTF-8 and UTF-16 at each call into the system.
ERegistryException::~ERegistryException() = default;

namespace {

// A leading backslash means "from the root key". An empty name is relative and so stands for the
// current key itself.
bool IsRelative(const String& key) {
    return key.empty() || key[0] != '\\';
}

String WithoutLeadingDelimiter(const String& key) {
    return IsRelative(key) ? key : key.substr(1);
}

TRegDataType RegDataOf(DWORD type) {
    switch (type) {
    case REG_SZ:
        return rdString;
    case REG_EXPAND_SZ:
        return rdExpandString;
    case REG_DWORD:
        return rdInteger;
    case REG_BINARY:
        return rdBinary;
    // Other registry types are reported as rdUnknown; ReadBinaryData still accepts them as raw
    // bytes.
    default:
        return rdUnknown;
    }
}

[[noreturn]] void ReadError(const String& name) {
    throw ERegistryException("Invalid data type for '" + name + "'");
}

} // namespace

// ---- TRegistry

TRegistry::TRegistry() = default;

TRegistry::TRegistry(LongWord AAccess) : access_(AAccess) {}

TRegistry::~TRegistry() {
    CloseKey();
}

void TRegistry::CloseKey() {
    if (!currentKey_)
        return;
    // With lazyWrite_ set, the system writes the key to disk in its own time; otherwise closing
    // waits for the flush.
    if (!lazyWrite_)
        RegFlushKey(currentKey_);
    RegCloseKey(currentKey_);
    currentKey_ = nullptr;
    currentPath_.clear();
}

void TRegistry::SetRootKey(HKEY Value) {
    // Setting the same root again keeps the current key open. A different root closes it, because
    // the key and its path belong to the old one.
    if (rootKey_ == Value)
        return;
    CloseKey();
    rootKey_ = Value;
}

HKEY TRegistry::GetBaseKey(bool Relative) const {
    return currentKey_ && Relative ? currentKey_ : rootKey_;
}

// Takes over Value, which CloseKey will later close. Value must already be open when this is
// called, since a relative open needs the old key that is closed here.
void TRegistry::ChangeKey(HKEY Value, const String& Path) {
    CloseKey();
    currentKey_ = Value;
    currentPath_ = Path;
}

// The caller owns the returned handle and must close it; null means the key could not be opened
// with access_.
HKEY TRegistry::GetKey(const String& Key) {
    HKEY key = nullptr;
    std::u16string path = vclrtl::ToUtf16(WithoutLeadingDelimiter(Key));
    if (RegOpenKeyExW(GetBaseKey(IsRelative(Key)), reinterpret_cast<LPCWSTR>(path.c_str()), 0, access_, &key) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

bool TRegistry::OpenKey(const String& Key, bool CanCreate) {
    const bool relative = IsRelative(Key);
    String path = WithoutLeadingDelimiter(Key);
    std::u16string widePath = vclrtl::ToUtf16(path);
    auto name = reinterpret_cast<LPCWSTR>(widePath.c_str());
    HKEY key = nullptr;
    LONG result = CanCreate ? RegCreateKeyExW(GetBaseKey(relative), name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                              access_, nullptr, &key, nullptr)
                            : RegOpenKeyExW(GetBaseKey(relative), name, 0, access_, &key);
    // On failure the key that was current stays open and current.
    if (result != ERROR_SUCCESS)
        return false;
    // With "Software\App" open, "Settings" gives "Software\App\Settings" and an empty Key keeps
    // the path. An absolute key skips this step and replaces the path.
    if (currentKey_ && relative)
        path = currentPath_.empty() ? path : path.empty() ? currentPath_ : currentPath_ + "\\" + path;
    ChangeKey(key, path);
    return true;
}

bool TRegistry::OpenKeyReadOnly(const String& Key) {
    LongWord access = access_;
    access_ = KEY_READ;
    bool opened = OpenKey(Key, false);
    // On success access_ stays KEY_READ, so keys opened later are read-only too; only a failed
    // open puts the old access back.
    if (!opened)
        access_ = access;
    return opened;
}

bool TRegistry::CreateKey(const String& Key) {
    std::u16string path = vclrtl::ToUtf16(WithoutLeadingDelimiter(Key));
    HKEY key = nullptr;
    if (RegCreateKeyExW(GetBaseKey(IsRelative(Key)), reinterpret_cast<LPCWSTR>(path.c_str()), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw ERegistryException("Failed to create key " + Key);
    // The handle was needed only to create the key, so the current key does not change. A key that
    // already exists is simply opened, which also counts as success.
    RegCloseKey(key);
    return true;
}

bool TRegistry::DeleteKey(const String& Key) {
    HKEY key = GetKey(Key);
    if (key) {
        // Subkeys first: the registry refuses to delete a key that still has some.
        HKEY old = currentKey_;
        // Making the key current for a while lets GetKeyNames list its subkeys and lets the
        // recursive calls resolve their names against it. For "A" holding "B" and "C", this
        // removes C, then B, and A last.
        currentKey_ = key;
        TStringList subkeys;
        GetKeyNames(&subkeys);
        try {
            // The names were collected beforehand, so deleting does not disturb an enumeration in
            // progress.
            for (Integer i = subkeys.Count() - 1; i >= 0; --i)
                DeleteKey(subkeys[i]);
        } catch (...) {
            currentKey_ = old;
            RegCloseKey(key);
            throw;
        }
        // The old key must be back before the final delete, because Key was given relative to it.
        currentKey_ = old;
        RegCloseKey(key);
    }
    std::u16string path = vclrtl::ToUtf16(WithoutLeadingDelimiter(Key));
    // The results of the recursive calls are not looked at: a subkey that survived makes this
    // delete fail, and false is returned here.
    return RegDeleteKeyW(GetBaseKey(IsRelative(Key)), reinterpret_cast<LPCWSTR>(path.c_str())) == ERROR_SUCCESS;
}

bool TRegistry::KeyExists(const String& Key) {
    LongWord access = access_;
    // Read access is enough to test for a key, so one the caller may not write to is still found.
    // The old access is restored before either return.
    access_ = KEY_READ;
    HKEY key = GetKey(Key);
    access_ = access;
    if (!key)
        return false;
    RegCloseKey(key);
    return true;
}

bool TRegistry::GetKeyInfo(TRegKeyInfo& Value) {
    // The caller gets zeros when no key is open or the query fails. The name lengths count UTF-16
    // units without the terminating NUL, and the data length counts bytes.
    std::memset(&Value, 0, sizeof Value);
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxData = 0;
    if (!currentKey_ || RegQueryInfoKeyW(currentKey_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                                         &values, &maxValueName, &maxData, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    Value = {static_cast<Integer>(subKeys), static_cast<Integer>(maxSubKey), static_cast<Integer>(values),
             static_cast<Integer>(maxValueName), static_cast<Integer>(maxData)};
    return true;
}

bool TRegistry::HasSubKeys() {
    TRegKeyInfo info;
    return GetKeyInfo(info) && info.NumSubKeys > 0;
}

void TRegistry::EnumerateNames(TStrings* Strings, bool subKeys) {
    Strings->Clear();
    TRegKeyInfo info;
    if (!GetKeyInfo(info))
        return;
    // One more unit than the longest name, for the NUL the system writes: a longest name of 5
    // needs a buffer of 6.
    auto longest = [&] { return static_cast<size_t>(subKeys ? info.MaxSubKeyLen : info.MaxValueLen) + 1; };
    std::vector<char16_t> name(longest());
    for (DWORD index = 0;;) {
        // Set anew on each pass, because the call replaces the buffer size with the length of the
        // name it returned.
        DWORD length = static_cast<DWORD>(name.size());
        auto buffer = reinterpret_cast<LPWSTR>(name.data());
        LONG result = subKeys ? RegEnumKeyExW(currentKey_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr)
                              : RegEnumValueW(currentKey_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_MORE_DATA) {
            // The key grew since it was measured: measure again and retry this index.
            if (!GetKeyInfo(info))
                return;
            name.resize(longest());
            continue;
        }
        // Running out of entries ends the loop here, and so does any other error, leaving the
        // names gathered so far.
        if (result != ERROR_SUCCESS)
            return;
        Strings->Add(vclrtl::FromUtf16(name.data(), length));
        ++index;
    }
}

void TRegistry::GetKeyNames(TStrings* Strings) {
    EnumerateNames(Strings, true);
}

void TRegistry::GetValueNames(TStrings* Strings) {
    EnumerateNames(Strings, false);
}

// A null data pointer asks for type and size only. On input size is the room in data in bytes, on
// output the bytes the value takes.
bool TRegistry::QueryValue(const String& Name, DWORD* type, void* data, DWORD* size) const {
    if (!currentKey_)
        return false;
    std::u16string name = vclrtl::ToUtf16(Name);
    return RegQueryValueExW(currentKey_, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, type,
                            static_cast<LPBYTE>(data), size) == ERROR_SUCCESS;
}

bool TRegistry::ValueExists(const String& Name) {
    TRegDataInfo info;
    return GetDataInfo(Name, info);
}

bool TRegistry::DeleteValue(const String& Name) {
    if (!currentKey_)
        return false;
    std::u16string name = vclrtl::ToUtf16(Name);
    return RegDeleteValueW(currentKey_, reinterpret_cast<LPCWSTR>(name.c_str())) == ERROR_SUCCESS;
}

bool TRegistry::GetDataInfo(const String& ValueName, TRegDataInfo& Value) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // Set before the query, so a caller that ignores the result still sees rdUnknown and size 0.
    Value = {rdUnknown, 0};
    if (!QueryValue(ValueName, &type, nullptr, &size))
        return false;
    Value = {RegDataOf(type), static_cast<Integer>(size)};
    return true;
}

Integer TRegistry::GetDataSize(const String& ValueName) {
    TRegDataInfo info;
    // -1 marks a missing value, while a value without data has size 0.
    return GetDataInfo(ValueName, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const String& ValueName) {
    TRegDataInfo info;
    return GetDataInfo(ValueName, info) ? info.RegData : rdUnknown;
}

String TRegistry::ReadString(const String& Name) {
    TRegDataInfo info;
    if (!GetDataInfo(Name, info))
        return String();
    if (info.RegData != rdString && info.RegData != rdExpandString)
        ReadError(Name);
    // Halving drops an odd byte and the added unit makes up for it: 7 bytes give 4 units, which is
    // room for 8 bytes.
    std::vector<char16_t> data(static_cast<size_t>(info.DataSize) / 2 + 1, u'\0');
    DWORD size = static_cast<DWORD>(data.size() * 2);
    DWORD type = REG_NONE;
    if (!QueryValue(Name, &type, data.data(), &size))
        throw ERegistryException("Failed to get data for '" + Name + "'");
    // The text ends at its first NUL, or with the data.
    size_t length = 0;
    // Registry strings need not end in a NUL, so the byte count returned by the query bounds the
    // scan as well.
    while (length < size / 2 && data[length] != u'\0')
        ++length;
    return vclrtl::FromUtf16(data.data(), length);
}

// Reads a value whose type and size must match T exactly; a missing value and a mismatch both
// throw.
template <typename T>
T TRegistry::ReadFixed(const String& Name, TRegDataType expected) {
    TRegDataInfo info;
    if (!GetDataInfo(Name, info))
        throw ERegistryException("Failed to get data for '" + Name + "'");
    if (info.RegData != expected || info.DataSize != sizeof(T))
        ReadError(Name);
    T value{};
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    // Checked again because another process may have changed the value since GetDataInfo looked at
    // it.
    if (!QueryValue(Name, &type, &value, &size) || RegDataOf(type) != expected || size != sizeof value)
        ReadError(Name);
    return value;
}

Integer TRegistry::ReadInteger(const String& Name) {
    // The stored DWORD is unsigned, so 0xFFFFFFFF reads as -1, matching the cast in WriteInteger.
    return static_cast<Integer>(ReadFixed<DWORD>(Name, rdInteger));
}

bool TRegistry::ReadBool(const String& Name) {
    return ReadInteger(Name) != 0;
}

double TRegistry::ReadFloat(const String& Name) {
    // A float is stored as the 8 raw bytes of a double, so binary data of another size is
    // rejected.
    return ReadFixed<double>(Name, rdBinary);
}

TDateTime TRegistry::ReadDateTime(const String& Name) {
    return ReadFixed<double>(Name, rdBinary);
}

Integer TRegistry::ReadBinaryData(const String& Name, void* Buffer, Integer BufSize) {
    TRegDataInfo info;
    if (!GetDataInfo(Name, info))
        throw ERegistryException("Failed to get data for '" + Name + "'");
    // A buffer that is too small raises the same error as a wrong type, before anything is copied
    // into it.
    if ((info.RegData != rdBinary && info.RegData != rdUnknown) || info.DataSize > BufSize)
        ReadError(Name);
    DWORD size = static_cast<DWORD>(BufSize);
    DWORD type = REG_NONE;
    if (!QueryValue(Name, &type, Buffer, &size))
        throw ERegistryException("Failed to get data for '" + Name + "'");
    // This is the number of bytes copied, which may be less than BufSize.
    return static_cast<Integer>(size);
}

void TRegistry::SetData(const String& Name, DWORD type, const void* data, DWORD size) {
    std::u16string name = vclrtl::ToUtf16(Name);
    // TRegistry's write methods all end here, so writing without an open key throws just like a
    // failed system call.
    if (!currentKey_ || RegSetValueExW(currentKey_, reinterpret_cast<LPCWSTR>(name.c_str()), 0, type,
                                       static_cast<const BYTE*>(data), size) != ERROR_SUCCESS)
        throw ERegistryException("Failed to set data for '" + Name + "'");
}

void TRegistry::WriteString(const String& Name, const String& Value) {
    std::u16string text = vclrtl::ToUtf16(Value);
    // The size is in bytes and includes the closing NUL: "ab" takes 3 units, or 6 bytes.
    SetData(Name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

void TRegistry::WriteExpandString(const String& Name, const String& Value) {
    std::u16string text = vclrtl::ToUtf16(Value);
    SetData(Name, REG_EXPAND_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

void TRegistry::WriteInteger(const String& Name, Integer Value) {
    DWORD data = static_cast<DWORD>(Value);
    SetData(Name, REG_DWORD, &data, sizeof data);
}

void TRegistry::WriteBool(const String& Name, bool Value) {
    WriteInteger(Name, Value ? 1 : 0);
}

void TRegistry::WriteFloat(const String& Name, double Value) {
    SetData(Name, REG_BINARY, &Value, sizeof Value);
}

void TRegistry::WriteDateTime(const String& Name, TDateTime Value) {
    WriteFloat(Name, Value);
}

void TRegistry::WriteBinaryData(const String& Name, const void* Buffer, Integer BufSize) {
    SetData(Name, REG_BINARY, Buffer, static_cast<DWORD>(BufSize));
}

// ---- TRegIniFile

TRegIniFile::TRegIniFile(const String& FileName) : TRegIniFile(HKEY_CURRENT_USER, FileName, KEY_ALL_ACCESS) {}

TRegIniFile::TRegIniFile(const String& FileName, LongWord AAccess)
    : TRegIniFile(HKEY_CURRENT_USER, FileName, AAccess) {}

TRegIniFile::TRegIniFile(HKEY ARootKey, const String& FileName, LongWord AAccess)
    : TRegistry(AAccess), fileName_(FileName) {
    // The root comes first: OpenKey resolves the name against it, and changing it afterwards would
    // close the key just opened.
    SetRootKey(ARootKey);
    OpenKey(FileName, true);
}

String TRegIniFile::ReadString(const String& Section, const String& Ident, const String& Default) {
    String result = Default;
    InSection(Section, false, [&] {
        // The test is needed because TRegistry::ReadString gives an empty string for a missing
        // value, which would replace Default.
        if (ValueExists(Ident))
            result = TRegistry::ReadString(Ident);
    });
    return result;
}

void TRegIniFile::WriteString(const String& Section, const String& Ident, const String& Value) {
    InSection(Section, true, [&] { TRegistry::WriteString(Ident, Value); });
}

Integer TRegIniFile::ReadInteger(const String& Section, const String& Ident, Integer Default) {
    Integer result = Default;
    InSection(Section, false, [&] {
        TRegDataInfo info;
        if (!GetDataInfo(Ident, info))
            return;
        // Both forms are accepted, as WriteInteger here stores text while TRegistryIniFile stores
        // a DWORD. Text "12" gives 12 and text "x" gives Default.
        if (info.RegData == rdInteger)
            result = TRegistry::ReadInteger(Ident);
        else
            result = StrToIntDef(TRegistry::ReadString(Ident), Default);
    });
    return result;
}

void TRegIniFile::WriteInteger(const String& Section, const String& Ident, Integer Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

bool TRegIniFile::ReadBool(const String& Section, const String& Ident, bool Default) {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TRegIniFile::WriteBool(const String& Section, const String& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TRegIniFile::ReadSection(const String& Section, TStrings* Strings) {
    // Cleared outside the callback, so no old entries remain even if the callback does not run.
    Strings->Clear();
    InSection(Section, false, [&] { GetValueNames(Strings); });
}

void TRegIniFile::ReadSections(TStrings* Strings) {
    // Sections are the direct subkeys of the current key, which the constructor opened for the
    // file name.
    GetKeyNames(Strings);
}

void TRegIniFile::ReadSectionValues(const String& Section, TStrings* Strings) {
    Strings->Clear();
    InSection(Section, false, [&] {
        TStringList names;
        GetValueNames(&names);
        for (Integer i = 0; i < names.Count(); ++i) {
            TRegDataInfo info;
            // The result can be ignored: if the value has vanished, info says rdUnknown and the
            // entry gets an empty value, as binary data does.
            GetDataInfo(names[i], info);
            String value = info.RegData == rdInteger ? IntToStr(TRegistry::ReadInteger(names[i]))
                           : info.RegData == rdString || info.RegData == rdExpandString
                               ? TRegistry::ReadString(names[i])
                               : String();
            Strings->Add(names[i] + "=" + value);
        }
    });
}

void TRegIniFile::EraseSection(const String& Section) {
    // The qualification is required, because the two-argument DeleteKey of this class hides the
    // base method that removes a key with its subkeys.
    TRegistry::DeleteKey(Section);
}

void TRegIniFile::DeleteKey(const String& Section, const String& Ident) {
    InSection(Section, false, [&] { DeleteValue(Ident); });
}

// ---- TRegistryIniFile

TRegistryIniFile::TRegistryIniFile(const String& FileName)
    : TRegistryIniFile(HKEY_CURRENT_USER, FileName, KEY_ALL_ACCESS) {}

TRegistryIniFile::TRegistryIniFile(const String& FileName, LongWord AAccess)
    : TRegistryIniFile(HKEY_CURRENT_USER, FileName, AAccess) {}

TRegistryIniFile::TRegistryIniFile(HKEY ARootKey, const String& FileName, LongWord AAccess)
    : TCustomIniFile(FileName), regIniFile_(new TRegIniFile(ARootKey, FileName, AAccess)) {}

TRegistryIniFile::~TRegistryIniFile() {
    // The object was created in the constructor and belongs to this one alone; deleting it also
    // closes its open key.
    delete regIniFile_;
}

bool TRegistryIniFile::SectionExists(const String& Section) {
    // Tests for the key itself, so a section without values exists here, unlike in
    // TCustomIniFile's version.
    return regIniFile_->KeyExists(Section);
}

String TRegistryIniFile::ReadString(const String& Section, const String& Ident, const String& Default) {
    return regIniFile_->ReadString(Section, Ident, Default);
}

void TRegistryIniFile::WriteString(const String& Section, const String& Ident, const String& Value) {
    regIniFile_->WriteString(Section, Ident, Value);
}

Integer TRegistryIniFile::ReadInteger(const String& Section, const String& Ident, Integer Default) {
    return regIniFile_->ReadInteger(Section, Ident, Default);
}

void TRegistryIniFile::WriteInteger(const String& Section, const String& Ident, Integer Value) {
    // Calling TRegistry's method directly stores a REG_DWORD; TRegIniFile's own WriteInteger would
    // store text.
    regIniFile_->InSection(Section, true, [&] { regIniFile_->TRegistry::WriteInteger(Ident, Value); });
}

double TRegistryIniFile::ReadFloat(const String& Section, const String& Ident, double Default) {
    double result = Default;
    regIniFile_->InSection(Section, false, [&] {
        TRegDataInfo info;
        if (!regIniFile_->GetDataInfo(Ident, info))
            return;
        Extended parsed;
        // Type and size are tested first so that ReadFloat cannot throw over binary data of
        // another length. Text is parsed instead, and anything else leaves Default.
        if (info.RegData == rdBinary && info.DataSize == sizeof(double))
            result = regIniFile_->TRegistry::ReadFloat(Ident);
        else if ((info.RegData == rdString || info.RegData == rdExpandString) &&
                 TryStrToFloat(regIniFile_->TRegistry::ReadString(Ident), parsed))
            result = parsed;
    });
    return result;
}

void TRegistryIniFile::WriteFloat(const String& Section, const String& Ident, double Value) {
    regIniFile_->InSection(Section, true, [&] { regIniFile_->TRegistry::WriteFloat(Ident, Value); });
}

void TRegistryIniFile::ReadSection(const String& Section, TStrings* Strings) {
    regIniFile_->ReadSection(Section, Strings);
}

void TRegistryIniFile::ReadSections(TStrings* Strings) {
    regIniFile_->ReadSections(Strings);
}

void TRegistryIniFile::ReadSectionValues(const String& Section, TStrings* Strings) {
    regIniFile_->ReadSectionValues(Section, Strings);
}

void TRegistryIniFile::EraseSection(const String& Section) {
    regIniFile_->EraseSection(Section);
}

void TRegistryIniFile::DeleteKey(const String& Section, const String& Ident) {
    regIniFile_->DeleteKey(Section, Ident);
}

// Nothing is held back for this call, since each write has already gone to the registry.
void TRegistryIniFile::UpdateFile() {}
