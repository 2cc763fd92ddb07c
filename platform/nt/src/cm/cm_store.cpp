// The registry store: path lookup, key creation and deletion, values, and
// the whole-tree operations behind loading, saving and resetting.
#include "cm_store.h"

#include "cm_regfile.h"
#include "cm_text.h"

#include <nt/zw.h>
#include <ntemu/kernel.h>

#include <chrono>
#include <mutex>

namespace cm {
namespace {

// Holds the registry as a tree of shared nodes under root_ and answers every path, key and value
// request against it. Paths go through SplitPath and Walk. Later calls work on the KeyPtr a caller
// kept, so they check its deleted flag first. Store's public operations take lock_, shared to read
// and exclusive to change, while the private helpers and the free functions rely on their caller
// for it. Reset and Load build a second tree, retire the old one and then swap root_.
constexpr std::u16string_view kRootName = u"REGISTRY";
constexpr std::u16string_view kMachineName = u"MACHINE";
constexpr std::u16string_view kUsersName = u"USER";
constexpr std::u16string_view kDefaultUser = u"Administrator";

bool IsValidKeyName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxKeyNameChars)
        return false;
    for (char16_t c : name)
        if (c < 0x20)
            return false; // the registry file keeps one key per line
    return true;
}

// An empty name passes, because it stands for the key's default value. A backslash passes too,
// since value names are not split as paths.
bool IsValidValueName(std::u16string_view name) {
    if (name.size() > kMaxValueNameChars)
        return false;
    for (char16_t c : name)
        if (c < 0x20)
            return false;
    return true;
}

// Splits a key path into its names. An absolute path must name
// "\Registry" first (that name is not returned); a relative one must not
// start with '\'. One trailing '\' is tolerated.
NTSTATUS SplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* parts) {
    // The parts are views into the caller's path, so they last only as long as its characters do.
    parts->clear();
    if (absolute) {
        if (path.empty() || path.front() != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
    } else if (!path.empty() && path.front() == u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    // The second condition sends the absolute path "\" through the loop once. Its empty name is
    // then refused here, so parts->front() below never meets an empty list.
    while (!path.empty() || (absolute && parts->empty())) {
        size_t end = path.find(u'\\');
        std::u16string_view part = path.substr(0, end);
        if (!IsValidKeyName(part))
            return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        if (end == std::u16string_view::npos)
            break;
        // A doubled separator leaves an empty name for the next round: "A\\B" gives "A", then "",
        // which IsValidKeyName refuses.
        path.remove_prefix(end + 1);
        if (path.empty())
            return STATUS_OBJECT_NAME_INVALID; // "\\" at the end after the tolerated one
    }
    // Dropping the root name means "\Registry" alone yields no parts, which Walk takes as the root
    // itself.
    if (absolute) {
        if (!NamesEqual(parts->front(), kRootName))
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        parts->erase(parts->begin());
    }
    return STATUS_SUCCESS;
}

// The result is a plain pointer that owns nothing, good only while the lock is held and the key
// stays in the tree.
Key* FindSubkey(const Key& parent, std::u16string_view name) {
    auto it = parent.subkeys.find(FoldName(name));
    return it == parent.subkeys.end() ? nullptr : it->second.get();
}

// Shares ownership, for results that leave the store and must outlive the lock.
KeyPtr FindSubkeyPtr(const Key& parent, std::u16string_view name) {
    auto it = parent.subkeys.find(FoldName(name));
    return it == parent.subkeys.end() ? nullptr : it->second;
}

// The name must not be in use under the parent. emplace keeps an existing entry, so the new key
// would be dropped while the returned reference still pointed at it. The parent link is a raw
// pointer because the parent already owns the child.
Key& AddSubkey(Key& parent, std::u16string_view name, bool isVolatile) {
    auto key = std::make_shared<Key>();
    key->name = std::u16string(name);
    key->parent = &parent;
    key->isVolatile = isVolatile;
    key->lastWriteTime = RegistryTime();
    // Taken before the move below, which leaves the local pointer empty; the key itself stays
    // where it is on the heap.
    Key& added = *key;
    parent.subkeys.emplace(FoldName(name), std::move(key));
    parent.lastWriteTime = added.lastWriteTime;
    return added;
}

// An existing key comes back unchanged: isVolatile counts only when the key is new.
Key& FindOrAddSubkey(Key& parent, std::u16string_view name, bool isVolatile = false) {
    if (Key* existing = FindSubkey(parent, name))
        return *existing;
    return AddSubkey(parent, name, isVolatile);
}

// Scans in creation order. The pointer goes stale once the values vector changes, so it must not
// outlive the lock.
const Value* FindValue(const Key& key, std::u16string_view name) {
    for (const auto& value : key.values)
        if (NamesEqual(value.name, name))
            return &value;
    return nullptr;
}

ULONG Bytes(size_t chars) {
    return static_cast<ULONG>(chars * sizeof(WCHAR));
}

// The maxima cover the direct subkeys and the key's own values, not deeper levels, and stay 0 when
// there are none. Name and class sizes are in bytes without a terminator.
KeySummary SummaryOf(const Key& key) {
    KeySummary summary;
    summary.name = key.name;
    summary.className = key.className;
    summary.lastWriteTime = key.lastWriteTime;
    summary.subKeys = static_cast<ULONG>(key.subkeys.size());
    for (const auto& [folded, subkey] : key.subkeys) {
        summary.maxSubKeyNameBytes = std::max(summary.maxSubKeyNameBytes, Bytes(subkey->name.size()));
        summary.maxSubKeyClassBytes = std::max(summary.maxSubKeyClassBytes, Bytes(subkey->className.size()));
    }
    summary.values = static_cast<ULONG>(key.values.size());
    for (const auto& value : key.values) {
        summary.maxValueNameBytes = std::max(summary.maxValueNameBytes, Bytes(value.name.size()));
        summary.maxValueDataBytes =
            std::max(summary.maxValueDataBytes, static_cast<ULONG>(value.data.size()));
    }
    return summary;
}

} // namespace

LONGLONG RegistryTime() {
    // The emulated machine's clock while a kernel runs, else the host's.
    if (ntemu::IsBooted()) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        return now.QuadPart;
    }
    // FILETIME counts 100 ns intervals from 1601-01-01.
    constexpr LONGLONG kUnixEpochAsFileTime = 116444736000000000LL;
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds divided by 100 give the 100 ns units: one second after the Unix epoch adds
    // 10000000 and yields 116444736010000000.
    return kUnixEpochAsFileTime +
           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

Store& TheStore() {
    static Store store;
    return store;
}

// currentUser_ must be set before the body runs, because AddStandardKeys makes that user's hive.
// No lock is needed while no other thread can reach the object.
Store::Store() : currentUser_(kDefaultUser) {
    root_ = BuildFreshTree();
    AddStandardKeys(*root_);
}

// Touches no member, so Reset and Load may call it before taking the lock. The root's null parent
// is what ends the upward walks in FullName and IsMachineKey.
KeyPtr Store::BuildFreshTree() {
    auto root = std::make_shared<Key>();
    root->name = std::u16string(kRootName);
    root->isHiveRoot = true;
    root->lastWriteTime = RegistryTime();
    AddSubkey(*root, kMachineName, false).isHiveRoot = true;
    AddSubkey(*root, kUsersName, false).isHiveRoot = true;
    return root;
}

// The keys every machine has, which the relative roots of the Rtl routines
// and the predefined keys of user mode stand on.
void Store::AddStandardKeys(Key& root) {
    // Needs a tree from BuildFreshTree, as the lookup is not checked for null. Load also runs this
    // over a filled tree, where keys already present keep their contents.
    Key& machine = *FindSubkey(root, kMachineName);
    Key& system = FindOrAddSubkey(machine, u"SYSTEM");
    Key& software = FindOrAddSubkey(machine, u"SOFTWARE");
    Key& hardware = FindOrAddSubkey(machine, u"HARDWARE", true);
    // Set here rather than at creation, so that hives Load made from file sections are also
    // protected from Delete.
    system.isHiveRoot = software.isHiveRoot = hardware.isHiveRoot = true;
    Key& controlSet = FindOrAddSubkey(system, u"CurrentControlSet");
    FindOrAddSubkey(controlSet, u"Control");
    FindOrAddSubkey(controlSet, u"Services");
    FindOrAddSubkey(software, u"Classes");
    Key& microsoft = FindOrAddSubkey(software, u"Microsoft");
    FindOrAddSubkey(FindOrAddSubkey(microsoft, u"Windows"), u"CurrentVersion");
    FindOrAddSubkey(FindOrAddSubkey(microsoft, u"Windows NT"), u"CurrentVersion");
    // Volatile like its parent, the same rule that Create enforces.
    FindOrAddSubkey(hardware, u"DEVICEMAP", true);
    AddUserHive(root, currentUser_);
}

void Store::AddUserHive(Key& root, std::u16string_view userName) {
    Key& hive = FindOrAddSubkey(*FindSubkey(root, kUsersName), userName);
    hive.isHiveRoot = true;
    FindOrAddSubkey(hive, u"Software");
}

// Keys of a tree that is thrown away answer STATUS_KEY_DELETED to the
// handles that still refer to them.
void Store::RetireTree(Key& key) {
    // Children go first, while the map still reaches them. A key that a caller still holds
    // survives the clearing, so its parent pointer has to be nulled before the parent may be
    // freed.
    for (auto& [folded, subkey] : key.subkeys)
        RetireTree(*subkey);
    key.deleted = true;
    key.parent = nullptr;
    key.subkeys.clear();
    key.values.clear();
}

// Resolves a path. With lastComponent set, stops at the parent of the last
// name and hands the name back (empty when the path names base itself).
NTSTATUS Store::Walk(const KeyPtr& base, std::u16string_view path, KeyPtr* result,
                     std::u16string_view* lastComponent) const {
    std::vector<std::u16string_view> parts;
    // A null base is what makes the path absolute. The caller must already hold lock_.
    NTSTATUS status = SplitPath(path, base == nullptr, &parts);
    if (!NT_SUCCESS(status))
        return status;
    KeyPtr key = base ? base : root_;
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // For "\Registry\Machine\SOFTWARE\X" the parts are Machine, SOFTWARE and X: X is handed back
    // and the walk ends at SOFTWARE. The name is a view into path.
    if (lastComponent) {
        *lastComponent = parts.empty() ? std::u16string_view{} : parts.back();
        if (!parts.empty())
            parts.pop_back();
    }
    for (auto part : parts) {
        // A missing name on the way ends the walk with *result untouched, so Create adds at most
        // one level per call.
        key = FindSubkeyPtr(*key, part);
        if (!key)
            return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *result = std::move(key);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Open(const KeyPtr& base, std::u16string_view path, KeyPtr* result) const {
    std::shared_lock guard(lock_);
    return Walk(base, path, result, nullptr);
}

NTSTATUS Store::Create(const KeyPtr& base, std::u16string_view path, ULONG options,
                       std::u16string_view className, KeyPtr* result, ULONG* disposition) {
    // Exclusive from the start, so that no other thread can add the same name between the lookup
    // and AddSubkey.
    std::unique_lock guard(lock_);
    KeyPtr parent;
    std::u16string_view name;
    NTSTATUS status = Walk(base, path, &parent, &name);
    if (!NT_SUCCESS(status))
        return status;
    // For an existing key, options and className are ignored. An empty name means the path named
    // the base or the root itself.
    if (name.empty() || FindSubkey(*parent, name)) {
        *result = name.empty() ? parent : FindSubkeyPtr(*parent, name);
        *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    // Hives are made by the machine, not by creating keys.
    if (parent == root_ || parent.get() == FindSubkey(*root_, kUsersName))
        return STATUS_ACCESS_DENIED;
    bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    // A persistent key under a volatile one could not be saved, because its parent is not.
    if (parent->isVolatile && !isVolatile)
        return STATUS_CHILD_MUST_BE_VOLATILE;
    // The name is known to be free here, as AddSubkey requires. It returns a reference, so the
    // shared pointer for the caller is looked up afterwards.
    Key& key = AddSubkey(*parent, name, isVolatile);
    key.className = std::u16string(className);
    *result = FindSubkeyPtr(*parent, name);
    *disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS Store::Delete(const KeyPtr& key) {
    std::unique_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // Refusing keys with subkeys also ensures that no child is left pointing at a removed parent.
    if (key->isHiveRoot || !key->subkeys.empty())
        return STATUS_CANNOT_DELETE;
    // Not null here: among live keys only the root has no parent, and it is a hive root, refused
    // above.
    Key* parent = key->parent;
    // The map gives up its reference here; the caller's KeyPtr keeps the key alive for the writes
    // that follow.
    parent->subkeys.erase(FoldName(key->name));
    parent->lastWriteTime = RegistryTime();
    key->deleted = true;
    key->parent = nullptr;
    key->values.clear();
    return STATUS_SUCCESS;
}

NTSTATUS Store::SetValue(const KeyPtr& key, std::u16string_view name, ULONG type, const void* data,
                         size_t size) {
    if (!IsValidValueName(name))
        return STATUS_INVALID_PARAMETER;
    std::unique_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // Export writes no section for either of these two keys, so a value set on them would not be
    // saved.
    if (key == root_ || key.get() == FindSubkey(*root_, kUsersName))
        return STATUS_ACCESS_DENIED;
    const auto* bytes = static_cast<const UCHAR*>(data);
    // Copied before anything changes, so a failed allocation leaves the key as it was. A size of 0
    // stores empty data.
    std::vector<UCHAR> copy(bytes, bytes + size);
    key->lastWriteTime = RegistryTime();
    // Overwriting keeps the value's position and the spelling of its name as first created; only
    // type and data change.
    for (auto& value : key->values) {
        if (NamesEqual(value.name, name)) {
            value.type = type;
            value.data = std::move(copy);
            return STATUS_SUCCESS;
        }
    }
    key->values.push_back(Value{std::u16string(name), type, std::move(copy)});
    return STATUS_SUCCESS;
}

NTSTATUS Store::QueryValue(const KeyPtr& key, std::u16string_view name, Value* result) const {
    std::shared_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // The value is copied out under the lock, so the caller's copy is unaffected by later changes.
    const Value* value = FindValue(*key, name);
    if (!value)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *result = *value;
    return STATUS_SUCCESS;
}

NTSTATUS Store::DeleteValue(const KeyPtr& key, std::u16string_view name) {
    std::unique_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (NamesEqual(it->name, name)) {
            // Later values move down one index: after deleting the first of A, B, C, index 0 is B.
            // A caller that deletes while enumerating must allow for this. The iterator is invalid
            // from here on, hence the immediate return.
            key->values.erase(it);
            key->lastWriteTime = RegistryTime();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Store::EnumerateValue(const KeyPtr& key, ULONG index, Value* result) const {
    std::shared_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // Callers can count up from 0 until this status; an empty key gives it at once.
    if (index >= key->values.size())
        return STATUS_NO_MORE_ENTRIES;
    *result = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS Store::EnumerateSubkey(const KeyPtr& key, ULONG index, KeySummary* result) const {
    std::shared_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    // This check keeps std::next from running past the end of the map. Indexes follow the folded
    // names and shift as keys come and go: with B and D present, adding A after reading index 0
    // makes index 1 return B again.
    if (index >= key->subkeys.size())
        return STATUS_NO_MORE_ENTRIES;
    *result = SummaryOf(*std::next(key->subkeys.begin(), index)->second);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Summarize(const KeyPtr& key, KeySummary* result) const {
    std::shared_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    *result = SummaryOf(*key);
    return STATUS_SUCCESS;
}

NTSTATUS Store::FullName(const KeyPtr& key, std::u16string* result) const {
    std::shared_lock guard(lock_);
    if (key->deleted)
        return STATUS_KEY_DELETED;
    std::u16string name;
    // Climbs from the key to the root, putting each name in front: "\SYSTEM", then
    // "\MACHINE\SYSTEM", then "\REGISTRY\MACHINE\SYSTEM".
    for (const Key* k = key.get(); k; k = k->parent)
        name.insert(0, u"\\" + k->name);
    *result = std::move(name);
    return STATUS_SUCCESS;
}

bool Store::IsMachineKey(const KeyPtr& key) const {
    std::shared_lock guard(lock_);
    const Key* machine = FindSubkey(*root_, kMachineName);
    // The climb starts at the key itself, so MACHINE counts as a machine key. A deleted key has no
    // parent and gives false.
    for (const Key* k = key.get(); k; k = k->parent)
        if (k == machine)
            return true;
    return false;
}

void Store::Reset() {
    KeyPtr fresh = BuildFreshTree();
    std::unique_lock guard(lock_);
    // Reads currentUser_, so it has to wait for the lock, unlike BuildFreshTree.
    AddStandardKeys(*fresh);
    // Must come before the swap: once root_ is replaced the old tree can no longer be reached to
    // mark its keys deleted.
    RetireTree(*root_);
    root_ = std::move(fresh);
}

void Store::Load(const std::vector<FileSection>& sections) {
    KeyPtr fresh = BuildFreshTree();
    Key& machine = *FindSubkey(*fresh, kMachineName);
    Key& users = *FindSubkey(*fresh, kUsersName);
    for (const auto& section : sections) {
        // Each section needs at least one path name. Any first name other than HKEY_LOCAL_MACHINE
        // is placed under USER, and only path and values are read from the section.
        bool isMachine = NamesEqual(section.path.front(), u"HKEY_LOCAL_MACHINE");
        Key* key = isMachine ? &machine : &users;
        // Name 0 chose the starting key. For HKEY_USERS, Administrator, Software, step 1 makes
        // Administrator a hive root and step 2 adds Software as an ordinary key.
        for (size_t i = 1; i < section.path.size(); ++i) {
            key = &FindOrAddSubkey(*key, section.path[i]);
            if (!isMachine && i == 1)
                key->isHiveRoot = true;
        }
        // Replaces rather than merges: if two sections have the same path, the later one's values
        // win.
        key->values = section.values;
    }
    std::unique_lock guard(lock_);
    AddStandardKeys(*fresh);
    RetireTree(*root_);
    root_ = std::move(fresh);
}

std::string Store::Export() const {
    std::shared_lock guard(lock_);
    std::string out(kRegFileHeader);
    out += "\n\n";
    WriteKeyTree(out, "HKEY_LOCAL_MACHINE", *FindSubkey(*root_, kMachineName), false);
    // Each user hive is written as its own tree, so the USER key gets no section.
    for (const auto& [folded, hive] : FindSubkey(*root_, kUsersName)->subkeys)
        WriteKeyTree(out, "HKEY_USERS\\" + ToUtf8(hive->name), *hive, false);
    out += kRegFileEndMarker;
    out += '\n';
    return out;
}

std::string Store::Dump(std::u16string_view path) const {
    std::shared_lock guard(lock_);
    KeyPtr key;
    // The path must be absolute, as there is no base. A malformed path gives an empty string just
    // as a missing key does.
    if (!NT_SUCCESS(Walk(nullptr, path, &key, nullptr)))
        return {};
    const Key* machine = FindSubkey(*root_, kMachineName);
    const Key* users = FindSubkey(*root_, kUsersName);
    std::string out;
    // The root has no section of its own; it is shown as the machine tree followed by all user
    // hives.
    if (key == root_ || key.get() == machine)
        WriteKeyTree(out, "HKEY_LOCAL_MACHINE", *machine, true);
    if (key == root_ || key.get() == users) {
        for (const auto& [folded, hive] : users->subkeys)
            WriteKeyTree(out, "HKEY_USERS\\" + ToUtf8(hive->name), *hive, true);
    }
    if (!out.empty())
        return out;
    // Below a hive: the section path is the key's own path under its root.
    std::string sectionPath;
    const Key* k = key.get();
    // Stops at the hive, whose name the next statement adds with its prefix. For the Control key,
    // "\Control" grows to "\CurrentControlSet\Control", then gets "HKEY_LOCAL_MACHINE\SYSTEM" in
    // front. The key must lie below MACHINE or USER, or the climb would pass the root.
    for (; k->parent != machine && k->parent != users; k = k->parent)
        sectionPath.insert(0, "\\" + ToUtf8(k->name));
    sectionPath.insert(0, (k->parent == machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_USERS\\") + ToUtf8(k->name));
    WriteKeyTree(out, sectionPath, *key, true);
    return out;
}

void Store::SetCurrentUser(std::u16string_view userName) {
    std::unique_lock guard(lock_);
    // The name outlasts Reset and Load, which make this user's hive again in the new tree. The
    // previous user's hive stays in place.
    currentUser_ = std::u16string(userName);
    AddUserHive(*root_, currentUser_);
}

std::u16string Store::CurrentUserPath() const {
    std::shared_lock guard(lock_);
    const Key* users = FindSubkey(*root_, kUsersName);
    const Key* hive = FindSubkey(*users, currentUser_);
    // Prefers the hive's own spelling: if the hive is "Administrator" and the user was set as
    // "ADMINISTRATOR", the path ends in "Administrator". The literal prefix must match kRootName
    // and kUsersName.
    return u"\\REGISTRY\\USER\\" + (hive ? hive->name : currentUser_);
}

} // namespace cm
