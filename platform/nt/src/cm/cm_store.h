// The registry store: the tree of keys and values behind every registry
// routine of the kernel and of user mode, guarded by one reader/writer lock.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

struct Value {
    std::u16string name; // empty: the key's default value
    ULONG type = 0;
    std::vector<UCHAR> data;
};

struct Key {
    std::u16string name;     // as created; compared ignoring case
    Key* parent = nullptr;   // null for \Registry and for deleted keys
    bool isVolatile = false; // never saved
    bool isHiveRoot = false; // \Registry, its hives and each user's hive: never deleted
    bool deleted = false;
    std::u16string className;
    LONGLONG lastWriteTime = 0; // 100 ns units since 1601, as FILETIME
    // Keyed by the folded name, so iteration is the enumeration order.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;
    std::vector<Value> values; // in creation order
};
using KeyPtr = std::shared_ptr<Key>;

// What the key information records report about a key.
struct KeySummary {
    std::u16string name;
    std::u16string className;
    LONGLONG lastWriteTime = 0;
    ULONG subKeys = 0;
    ULONG maxSubKeyNameBytes = 0;
    ULONG maxSubKeyClassBytes = 0;
    ULONG values = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
};

// One key of a registry file: its path below a hive ("HKEY_LOCAL_MACHINE",
// "SYSTEM", ...) and its values. A file to import may also delete the key
// ("[-...]", with its subtree) or some of its values ("NAME"=-).
struct FileSection {
    std::vector<std::u16string> path;
    std::vector<Value> values;
    size_t line = 0;
    bool deleteKey = false;
    std::vector<std::u16string> deletedValues;
};

inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;

class Store {
public:
    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Paths are absolute ("\Registry\Machine\...") when base is null, else
    // relative to base (an empty path is base itself).
    NTSTATUS Open(const KeyPtr& base, std::u16string_view path, KeyPtr* result) const;
    NTSTATUS Create(const KeyPtr& base, std::u16string_view path, ULONG options,
                    std::u16string_view className, KeyPtr* result, ULONG* disposition);
    NTSTATUS Delete(const KeyPtr& key);

    NTSTATUS SetValue(const KeyPtr& key, std::u16string_view name, ULONG type, const void* data, size_t size);
    NTSTATUS QueryValue(const KeyPtr& key, std::u16string_view name, Value* result) const;
    NTSTATUS DeleteValue(const KeyPtr& key, std::u16string_view name);
    NTSTATUS EnumerateValue(const KeyPtr& key, ULONG index, Value* result) const;
    // Summary of the index-th subkey in enumeration order.
    NTSTATUS EnumerateSubkey(const KeyPtr& key, ULONG index, KeySummary* result) const;
    NTSTATUS Summarize(const KeyPtr& key, KeySummary* result) const;
    // "\REGISTRY\MACHINE\SYSTEM\..." with each name as created.
    NTSTATUS FullName(const KeyPtr& key, std::u16string* result) const;
    // True when the key lies below \Registry\Machine.
    bool IsMachineKey(const KeyPtr& key) const;

    // Empties the registry down to the keys every machine has; keys of the
    // old tree answer STATUS_KEY_DELETED from then on.
    void Reset();
    // Replaces the whole registry by the sections of a registry file.
    void Load(const std::vector<FileSection>& sections);
    // The persistent keys in the registry file's format.
    std::string Export() const;
    // The key at the path and its subtree, volatile keys included; empty
    // when there is no such key.
    std::string Dump(std::u16string_view path) const;

    void SetCurrentUser(std::u16string_view userName);
    std::u16string CurrentUserPath() const;

private:
    NTSTATUS Walk(const KeyPtr& base, std::u16string_view path, KeyPtr* result,
                  std::u16string_view* lastComponent) const;
    KeyPtr BuildFreshTree();
    void AddStandardKeys(Key& root);
    void AddUserHive(Key& root, std::u16string_view userName);
    void RetireTree(Key& key);

    mutable std::shared_mutex lock_;
    KeyPtr root_;
    std::u16string currentUser_;
};

Store& TheStore();

// Current time as a FILETIME value.
LONGLONG RegistryTime();

} // namespace cm
