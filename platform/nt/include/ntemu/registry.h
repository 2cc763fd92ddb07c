// Control of the emulated registry by the machine and by tests (loading it
// from the machine's state directory, saving it, inspecting it), and the
// plain-data key routines that user mode's Reg* functions are built on.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ntemu {

// ---- persistence -------------------------------------------------------------------
// The registry file inside a machine's state directory: regedit's export
// format, UTF-8, with "[HKEY_LOCAL_MACHINE\...]" and "[HKEY_USERS\<user>\...]"
// sections. Volatile keys are never written.
inline constexpr char kRegistryFileName[] = "registry.reg";

struct RegistryLoadError {
    enum class Kind {
        Damaged,    // the content is damaged: the file was kept aside
        Unreadable, // the file cannot be read (permissions, a folder in its place): nothing was changed
        Refused,    // a file to import was refused: nothing was changed
    } kind = Kind::Damaged;
    std::filesystem::path file;        // the registry file as it was found
    std::size_t line = 0;              // 1-based line at fault; 0 when the file could not be read
    std::string reason;                // what is wrong with that line
    std::filesystem::path keptAsideAs; // where the file was moved; empty when it could not be moved
    // One line for a log or a message box: file, line, reason, where it went.
    std::string Describe() const;
};

// Boot: loads the registry file of the state directory; later flushes write
// there. A missing file means a fresh machine (the standard keys only). A
// damaged file (bad header, bad line, bad hex, cut short) is renamed to
// "registry.reg.damaged", "registry.reg.damaged.2", ... and the error is
// returned; the registry is then fresh and attached to no directory, so no
// flush can write anything until the machine decides (StartFreshRegistry).
// A file that cannot be read (an I/O error, no permission, a folder in its
// place) is no damage: it is left as it is and an Unreadable error returned.
std::optional<RegistryLoadError> LoadRegistry(const std::filesystem::path& stateDirectory);
// Applies a regedit export to the registry, as "regedit /s FILE" does:
// "Windows Registry Editor Version 5.00" in UTF-16LE with a byte-order mark
// (as regedit writes it) or in UTF-8, or "REGEDIT4" in the ANSI code page
// (Windows-1252); sections for HKEY_LOCAL_MACHINE, HKEY_USERS,
// HKEY_CURRENT_USER and HKEY_CLASSES_ROOT, repeated sections, "[-KEY]" key
// deletions (with the subtree), "NAME"=- value deletions, strings, dword:,
// hex: and hex(TYPE): data continued over lines. A file with any line it
// cannot take is refused whole with that line and the reason (kind
// Refused), and the registry is left as it was.
std::optional<RegistryLoadError> ImportRegistryFile(const std::filesystem::path& file);
// Detaches the registry from its directory without saving it (a boot that
// stops after the registry was loaded leaves the file as it was).
void DetachRegistry();
// Goes on with a fresh registry that is saved into the directory.
void StartFreshRegistry(const std::filesystem::path& stateDirectory);
// Writes the persistent keys atomically (new file in the directory, flushed
// and synced, then renamed over the old one): a failure at any point leaves
// the previous file as it was. STATUS_SUCCESS when no directory is attached;
// STATUS_REGISTRY_IO_FAILED on failure, LastRegistrySaveError() says why.
NTSTATUS FlushRegistry();
// Flushes and detaches the registry from its directory; the kernel's
// Shutdown does this too (its result then stays in LastRegistrySaveError).
NTSTATUS ShutdownRegistry();
std::string LastRegistrySaveError();
// The attached state directory, if any.
std::optional<std::filesystem::path> RegistryStateDirectory();

// ---- the current user -------------------------------------------------------------------
// HKEY_CURRENT_USER is \Registry\User\<name>; the user's key is created when
// it does not exist. The default user is "Administrator".
void SetRegistryCurrentUser(std::u16string_view userName);
// "\REGISTRY\USER\<name>"
std::u16string RegistryCurrentUserPath();

// ---- test helpers --------------------------------------------------------------------------
// A fresh registry (the standard keys only), attached to no directory. Keys
// of the old registry answer STATUS_KEY_DELETED to open handles.
void ResetRegistry();
// The key at the absolute path ("\Registry\Machine\...") and its subtree,
// volatile keys included, as sections of the registry file; empty when the
// key does not exist.
std::string DumpRegistry(std::u16string_view keyPath);
// Makes the next save fail after writing this many bytes of the new file
// (std::nullopt: no fault). The fault is used once.
void InjectRegistrySaveFault(std::optional<std::size_t> failAfterBytes);

// ---- key routines for user mode -----------------------------------------------------------
// Handles are handles of the current process, checked with user-mode access
// rights. A process whose account is not an administrator may read
// \Registry\Machine but not change it (STATUS_ACCESS_DENIED for write
// rights), as Windows' default security has it.
namespace userreg {

struct ValueRecord {
    std::u16string name;
    ULONG type = 0;
    std::vector<UCHAR> data;
};

struct KeyRecord {
    std::u16string name;
    std::u16string className;
    LARGE_INTEGER lastWriteTime{};
    // Counts and maxima are filled by QueryKey only; sizes in characters
    // except the data size, which is in bytes.
    ULONG subKeys = 0;
    ULONG maxSubKeyNameChars = 0;
    ULONG maxClassChars = 0;
    ULONG values = 0;
    ULONG maxValueNameChars = 0;
    ULONG maxValueDataBytes = 0;
};

// root: null for an absolute path ("\Registry\Machine\Software"), else a
// key handle that the path is relative to (an empty path opens the root
// key again).
NTSTATUS OpenKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, HANDLE* key);
// options: REG_OPTION_VOLATILE or 0; disposition may be null.
NTSTATUS CreateKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, ULONG options,
                   std::u16string_view className, HANDLE* key, ULONG* disposition);
NTSTATUS CloseKey(HANDLE key);
// STATUS_CANNOT_DELETE while the key has subkeys.
NTSTATUS DeleteKey(HANDLE key);
NTSTATUS QueryKey(HANDLE key, KeyRecord* info);
// The index-th subkey in enumeration order: name, class and time.
NTSTATUS EnumerateKey(HANDLE key, ULONG index, KeyRecord* subkey);
// An empty name is the default value.
NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ValueRecord* value);
NTSTATUS EnumerateValue(HANDLE key, ULONG index, ValueRecord* value);
NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, std::span<const UCHAR> data);
NTSTATUS DeleteValue(HANDLE key, std::u16string_view name);
NTSTATUS FlushKey(HANDLE key);

} // namespace userreg
} // namespace ntemu
