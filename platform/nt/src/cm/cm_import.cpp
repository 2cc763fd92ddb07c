// Importing a regedit export into the registry, as "regedit /s FILE" does:
// the file is decoded (UTF-16LE with its byte-order mark, UTF-8, or the
// ANSI code page of a REGEDIT4 file), parsed whole, and only then applied;
// a failure while applying puts the registry back as it was.
#include <ntemu/registry.h>

#include "cm_regfile.h"
#include "cm_store.h"
#include "cm_text.h"

namespace cm {
namespace {

// The file's text as UTF-8, or false and the reason.
bool DecodeExport(const std::string& bytes, std::string* text, std::string* reason) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        if (bytes.size() % 2 != 0) {
            *reason = "the UTF-16 text ends in half a character";
            return false;
        }
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
        *text = ToUtf8(wide);
        return true;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        *reason = "UTF-16 big-endian text is not a regedit file";
        return false;
    }
    if (bytes.rfind(kRegedit4Header, 0) == 0) {
        *text = AnsiToUtf8(bytes);
        return true;
    }
    *text = bytes; // UTF-8, with or without its byte-order mark
    return true;
}

// The absolute path of a section's key ("\REGISTRY\MACHINE\SOFTWARE\...").
std::u16string AbsolutePath(const FileSection& section) {
    const std::u16string& root = section.path.front();
    std::u16string path;
    if (NamesEqual(root, u"HKEY_LOCAL_MACHINE"))
        path = u"\\REGISTRY\\MACHINE";
    else if (NamesEqual(root, u"HKEY_USERS"))
        path = u"\\REGISTRY\\USER";
    else if (NamesEqual(root, u"HKEY_CURRENT_USER"))
        path = TheStore().CurrentUserPath();
    else // HKEY_CLASSES_ROOT
        path = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";
    for (size_t i = 1; i < section.path.size(); ++i)
        path += u"\\" + section.path[i];
    return path;
}

NTSTATUS DeleteTree(Store& store, const KeyPtr& key) {
    while (true) {
        KeySummary child;
        if (!NT_SUCCESS(store.EnumerateSubkey(key, 0, &child)))
            break;
        KeyPtr subkey;
        NTSTATUS status = store.Open(key, child.name, &subkey);
        if (NT_SUCCESS(status))
            status = DeleteTree(store, subkey);
        if (!NT_SUCCESS(status))
            return status;
    }
    return store.Delete(key);
}

// The key and every missing key above it.
NTSTATUS CreatePath(Store& store, std::u16string_view path, KeyPtr* key) {
    size_t end = 0;
    NTSTATUS status = STATUS_SUCCESS;
    while (NT_SUCCESS(status) && end != std::u16string_view::npos) {
        end = path.find(u'\\', end + 1);
        KeyPtr existing;
        const std::u16string_view prefix = path.substr(0, end);
        if (NT_SUCCESS(store.Open(nullptr, prefix, &existing))) {
            *key = std::move(existing);
            continue;
        }
        ULONG disposition = 0;
        status = store.Create(nullptr, prefix, 0, {}, key, &disposition);
    }
    return status;
}

NTSTATUS ApplySection(Store& store, const FileSection& section) {
    const std::u16string path = AbsolutePath(section);
    KeyPtr key;
    if (section.deleteKey) // a key that does not exist is nothing to delete
        return NT_SUCCESS(store.Open(nullptr, path, &key)) ? DeleteTree(store, key) : STATUS_SUCCESS;
    NTSTATUS status = CreatePath(store, path, &key);
    for (const auto& name : section.deletedValues)
        if (NT_SUCCESS(status))
            store.DeleteValue(key, name); // one that does not exist is nothing to delete
    for (const auto& value : section.values)
        if (NT_SUCCESS(status))
            status = store.SetValue(key, value.name, value.type, value.data.data(), value.data.size());
    return status;
}

} // namespace
} // namespace cm

namespace ntemu {

std::optional<RegistryLoadError> ImportRegistryFile(const std::filesystem::path& file) {
    RegistryLoadError error;
    error.kind = RegistryLoadError::Kind::Refused;
    error.file = file;
    std::string bytes, text, reason;
    if (!cm::ReadWholeFile(file, &bytes, &reason)) {
        error.reason = "cannot read the file: " + reason;
        return error;
    }
    if (!cm::DecodeExport(bytes, &text, &reason)) {
        error.line = 1;
        error.reason = reason;
        return error;
    }
    std::vector<cm::FileSection> sections;
    cm::RegFileError parseError;
    if (!cm::ParseRegeditExport(text, &sections, &parseError)) {
        error.line = parseError.line;
        error.reason = parseError.reason;
        return error;
    }
    cm::Store& store = cm::TheStore();
    const std::string before = store.Export();
    for (const auto& section : sections) {
        const NTSTATUS status = cm::ApplySection(store, section);
        if (NT_SUCCESS(status))
            continue;
        std::vector<cm::FileSection> saved;
        cm::RegFileError ignored;
        if (cm::ParseRegFile(before, &saved, &ignored))
            store.Load(saved);
        error.line = section.line;
        error.reason = "the key " + cm::ToUtf8(cm::AbsolutePath(section)) +
                       " cannot be changed: " + NtStatusName(status);
        return error;
    }
    return std::nullopt;
}

} // namespace ntemu
