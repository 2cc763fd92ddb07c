// The VCL's Registry unit: TRegistry, a current key below a root key reached
// through the Win32 registry functions; TRegIniFile, a key read like an INI file
// (sections are subkeys, values are registry values); TRegistryIniFile, the same
// behind the TCustomIniFile interface.
#pragma once

#include <IniFiles.hpp>

#include <windows.h>

HCX_VCL_EXCEPTION(ERegistryException, Exception)

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
    TRegDataType RegData;
    Integer DataSize;
};

struct TRegKeyInfo {
    Integer NumSubKeys;
    Integer MaxSubKeyLen;
    Integer NumValues;
    Integer MaxValueLen;
    Integer MaxDataLen;
};

// A key path that starts with '\' is taken from the root key; any other is taken
// from the current key (from the root key while no key is open).
class TRegistry : public TObject {
public:
    // HKEY_CURRENT_USER, KEY_ALL_ACCESS.
    TRegistry();
    explicit TRegistry(LongWord AAccess);
    ~TRegistry() override;

    void CloseKey();
    // Opens the key (creating it and its missing parents when CanCreate) and makes it the current key.
    bool OpenKey(const String& Key, bool CanCreate);
    bool OpenKeyReadOnly(const String& Key);
    // ERegistryException "Failed to create key ..." when it cannot be made.
    bool CreateKey(const String& Key);
    // Deletes the key with all its subkeys.
    bool DeleteKey(const String& Key);
    bool KeyExists(const String& Key);
    bool HasSubKeys();
    bool GetKeyInfo(TRegKeyInfo& Value);
    void GetKeyNames(TStrings* Strings);
    void GetValueNames(TStrings* Strings);

    bool ValueExists(const String& Name);
    bool DeleteValue(const String& Name);
    bool GetDataInfo(const String& ValueName, TRegDataInfo& Value);
    // The size of the value's data in bytes, -1 when it is missing.
    Integer GetDataSize(const String& ValueName);
    TRegDataType GetDataType(const String& ValueName);

    // A missing string value reads as ""; a missing value of any other kind, or a
    // value of another type, raises ERegistryException.
    String ReadString(const String& Name);
    Integer ReadInteger(const String& Name);
    bool ReadBool(const String& Name);
    double ReadFloat(const String& Name);
    TDateTime ReadDateTime(const String& Name);
    // The bytes copied; ERegistryException when the value is larger than BufSize.
    Integer ReadBinaryData(const String& Name, void* Buffer, Integer BufSize);

    // ERegistryException "Failed to set data for ..." when the value cannot be set.
    void WriteString(const String& Name, const String& Value);
    void WriteExpandString(const String& Name, const String& Value);
    void WriteInteger(const String& Name, Integer Value);
    void WriteBool(const String& Name, bool Value);
    void WriteFloat(const String& Name, double Value);
    void WriteDateTime(const String& Name, TDateTime Value);
    void WriteBinaryData(const String& Name, const void* Buffer, Integer BufSize);

    HKEY RootKey() const { return rootKey_; }
    // Closes the current key.
    void SetRootKey(HKEY Value);
    HKEY CurrentKey() const { return currentKey_; }
    const String& CurrentPath() const { return currentPath_; }
    LongWord Access() const { return access_; }
    void SetAccess(LongWord Value) { access_ = Value; }
    // Without lazy writing, closing a key flushes it first.
    bool LazyWrite() const { return lazyWrite_; }
    void SetLazyWrite(bool Value) { lazyWrite_ = Value; }

    // For the INI-style classes: a key opened beside the current one (null when it
    // cannot be opened; the caller closes it), and switching the current key
    // without closing the old one.
    HKEY GetKey(const String& Key);
    void SetCurrentKey(HKEY Value) { currentKey_ = Value; }

protected:
    void ChangeKey(HKEY Value, const String& Path);
    HKEY GetBaseKey(bool Relative) const;

private:
    bool QueryValue(const String& Name, DWORD* type, void* data, DWORD* size) const;
    // The names of the current key's subkeys, or of its values.
    void EnumerateNames(TStrings* Strings, bool subKeys);
    void SetData(const String& Name, DWORD type, const void* data, DWORD size);
    template <typename T>
    T ReadFixed(const String& Name, TRegDataType expected);

    HKEY rootKey_ = HKEY_CURRENT_USER;
    HKEY currentKey_ = nullptr;
    String currentPath_;
    LongWord access_ = KEY_ALL_ACCESS;
    bool lazyWrite_ = true;
};

// A registry key read like an INI file: opened (and created) at construction
// below HKEY_CURRENT_USER; a section is a subkey of it (an empty section is the
// key itself), a value a registry value. Integers and booleans are written as
// strings, as INI values are; integers are read from strings or DWORD values.
class TRegIniFile : public TRegistry {
public:
    explicit TRegIniFile(const String& FileName);
    TRegIniFile(const String& FileName, LongWord AAccess);
    // The same below another root key.
    TRegIniFile(HKEY ARootKey, const String& FileName, LongWord AAccess);

    const String& FileName() const { return fileName_; }

    String ReadString(const String& Section, const String& Ident, const String& Default);
    void WriteString(const String& Section, const String& Ident, const String& Value);
    Integer ReadInteger(const String& Section, const String& Ident, Integer Default);
    void WriteInteger(const String& Section, const String& Ident, Integer Value);
    bool ReadBool(const String& Section, const String& Ident, bool Default);
    void WriteBool(const String& Section, const String& Ident, bool Value);
    void ReadSection(const String& Section, TStrings* Strings);
    void ReadSections(TStrings* Strings);
    void ReadSectionValues(const String& Section, TStrings* Strings);
    // Deletes the section's key with everything below it.
    void EraseSection(const String& Section);
    void DeleteKey(const String& Section, const String& Ident);

    using TRegistry::DeleteKey;
    using TRegistry::ReadBool;
    using TRegistry::ReadInteger;
    using TRegistry::ReadString;
    using TRegistry::WriteBool;
    using TRegistry::WriteInteger;
    using TRegistry::WriteString;

    // Runs fn with the section's key as the current key (created first when
    // create is set); false, without running fn, when the key cannot be opened.
    template <typename Fn>
    bool InSection(const String& Section, bool create, Fn&& fn);

private:
    String fileName_;
};

// TRegIniFile behind the TCustomIniFile interface. Integers are DWORD values and
// floating-point numbers 8-byte binary values; both are also read from strings.
// A section exists when its key exists.
class TRegistryIniFile : public TCustomIniFile {
public:
    explicit TRegistryIniFile(const String& FileName);
    TRegistryIniFile(const String& FileName, LongWord AAccess);
    TRegistryIniFile(HKEY ARootKey, const String& FileName, LongWord AAccess);
    ~TRegistryIniFile() override;

    TRegIniFile* RegIniFile() const { return regIniFile_; }

    bool SectionExists(const String& Section) override;
    String ReadString(const String& Section, const String& Ident, const String& Default) override;
    void WriteString(const String& Section, const String& Ident, const String& Value) override;
    Integer ReadInteger(const String& Section, const String& Ident, Integer Default) override;
    void WriteInteger(const String& Section, const String& Ident, Integer Value) override;
    double ReadFloat(const String& Section, const String& Ident, double Default) override;
    void WriteFloat(const String& Section, const String& Ident, double Value) override;
    void ReadSection(const String& Section, TStrings* Strings) override;
    void ReadSections(TStrings* Strings) override;
    void ReadSectionValues(const String& Section, TStrings* Strings) override;
    void EraseSection(const String& Section) override;
    void DeleteKey(const String& Section, const String& Ident) override;
    // The registry keeps its own changes; nothing to write.
    void UpdateFile() override;

private:
    TRegIniFile* regIniFile_;
};

template <typename Fn>
bool TRegIniFile::InSection(const String& Section, bool create, Fn&& fn) {
    if (create)
        CreateKey(Section);
    HKEY key = GetKey(Section);
    if (!key)
        return false;
    HKEY old = CurrentKey();
    SetCurrentKey(key);
    try {
        fn();
    } catch (...) {
        SetCurrentKey(old);
        RegCloseKey(key);
        throw;
    }
    SetCurrentKey(old);
    RegCloseKey(key);
    return true;
}
