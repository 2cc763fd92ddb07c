// The wave driver library's aliases under "Drivers32": the first free alias
// number and the removal of duplicate aliases.
#include "wavsetup.h"

#include "Tools.h"

#include <Classes.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace wavsetup {
namespace {

constexpr std::int32_t ErrorAccessDenied = 5;
constexpr std::int32_t ErrorNoSystemResources = 1450;

// Reading value names and data, writing and deleting values: nothing more.
constexpr LongWord SetupKeyAccess = KEY_QUERY_VALUE | KEY_SET_VALUE;

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The value names of the open key, sorted regardless of case.
std::vector<String> SortedValueNames(TRegistry& key) {
    TStringList names;
    key.GetValueNames(&names);
    names.Sort();
    std::vector<String> sorted;
    for (Integer i = 0; i < names.Count(); ++i)
        sorted.push_back(names.Strings(i));
    return sorted;
}

// An alias's library as the comparison sees it; empty for a value that is
// gone or holds nothing.
std::string LibraryOf(TRegistry& key, const String& name) {
    return LowerCase(Tools::StripBlanks(key.ReadString(name)));
}

} // namespace

ESetup::ESetup(const String& message, std::int32_t errorCode)
    : Exception(message), errorCode_(errorCode ? errorCode : static_cast<std::int32_t>(GetLastError())) {}

ESetup::~ESetup() = default;

std::unique_ptr<TRegistry> OpenSetupKey(HKEY rootKey, const String& keyPath) {
    auto key = std::make_unique<TRegistry>(SetupKeyAccess);
    key->SetRootKey(rootKey);
    if (!key->OpenKey(keyPath, false))
        throw ESetup("Cannot access registry key \"" + keyPath + "\"", ErrorAccessDenied);
    return key;
}

std::optional<int> AliasNumber(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size() || LowerCase(name.substr(0, prefix.size())) != LowerCase(prefix))
        return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty())
        return 0;
    // More digits than any alias number has are no alias of ours either.
    if (rest.size() > 4 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(std::string(rest));
}

void RegisterUserModeDriver(const String& prefix, const String& fileName) {
    std::unique_ptr<TRegistry> key = OpenSetupKey(HKEY_LOCAL_MACHINE, Drivers32Key);
    std::set<int> used;
    for (const String& name : SortedValueNames(*key))
        if (const std::optional<int> number = AliasNumber(name, prefix))
            used.insert(*number);
    int free = 0;
    while (used.count(free))
        ++free;
    if (free > HighestAliasNumber)
        throw ESetup("Could not register Usermode Drivers for \"" + prefix +
                         "\".\r\nToo many Usermode Drivers already installed.",
                     ErrorNoSystemResources);
    const String alias = free == 0 ? prefix : prefix + std::to_string(free);
    key->WriteString(alias, LowerCase(fileName));
}

void RemoveDuplicateDriverAliases(const String& keyPath) {
    std::unique_ptr<TRegistry> key = OpenSetupKey(HKEY_LOCAL_MACHINE, keyPath);
    const std::vector<String> names = SortedValueNames(*key);
    // "wave" twice, as the installations have always done it.
    for (const char* prefix : {"wave", "midi", "mixer", "aux", "wave"}) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!AliasNumber(names[i], prefix))
                continue;
            const std::string library = LibraryOf(*key, names[i]);
            if (library.empty())
                continue;
            for (std::size_t j = 0; j < names.size(); ++j) {
                if (j == i || !AliasNumber(names[j], prefix))
                    continue;
                const std::string other = LibraryOf(*key, names[j]);
                if (other.empty() || other == library)
                    key->DeleteValue(names[j]);
            }
        }
    }
}

} // namespace wavsetup
