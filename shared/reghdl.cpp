// The read-only registry object over the driver's service key and card keys.
#include "reghdl.h"

#include "GlobDefs.h"

#include <algorithm>
#include <cctype>
#include <new>

namespace {

// Moves a single open key handle between the service key and the Devices keys of cards 0 to 3.
// OpenKey closes the old key before trying the new one, so a failed open leaves no key, and the
// name readers then return empty lists. NextCardKey counts through the card numbers and falls back
// to the service key when none is left.
constexpr int kCardKeys = 4;
constexpr DWORD kLongestValueName = 16384;

bool LessIgnoringCase(const std::string& left, const std::string& right) {
    // tolower is undefined for negative values, so the characters are compared as unsigned char.
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) < std::tolower(b); });
}

} // namespace

TRegInf::TRegInf() {
    OpenKey(std::string(GlobDefs::ServiceKey));
}

TRegInf::~TRegInf() {
    CloseKey();
}

std::unique_ptr<TRegInf> TRegInf::Create() {
    return std::unique_ptr<TRegInf>(new (std::nothrow) TRegInf);
}

bool TRegInf::OpenKey(const std::string& path) {
    CloseKey();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    key_ = key;
    return true;
}

void TRegInf::CloseKey() {
    if (!key_)
        return;
    RegCloseKey(key_);
    key_ = nullptr;
}

std::vector<std::string> TRegInf::ReadValueNames() const {
    std::vector<std::string> names;
    if (!key_)
        return names;
    std::string buffer(256, '\0');
    for (DWORD index = 0;;) {
        // RegEnumValueA overwrites length with the name's length, so the full buffer size has to
        // be set again in each round.
        DWORD length = static_cast<DWORD>(buffer.size());
        const LSTATUS result =
            RegEnumValueA(key_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_MORE_DATA && buffer.size() < kLongestValueName) {
            // The index stays put, so the same name is read again with the larger buffer. A second
            // ERROR_MORE_DATA ends the loop.
            buffer.resize(kLongestValueName);
            continue;
        }
        if (result != ERROR_SUCCESS)
            break;
        names.emplace_back(buffer.data(), length);
        ++index;
    }
    return names;
}

std::vector<std::string> TRegInf::ReadSortedValueNames() const {
    std::vector<std::string> names = ReadValueNames();
    std::stable_sort(names.begin(), names.end(), LessIgnoringCase);
    return names;
}

bool TRegInf::NextCardKey() {
    CloseKey();
    while (cardKeyCounter_ < kCardKeys) {
        // The counter moves on before the open, so a card without a key is passed over and the
        // next call starts behind it.
        const int card = cardKeyCounter_++;
        if (OpenKey(GlobDefs::CardDevicesKey(card)))
            return true;
    }
    ResetCardKey();
    return false;
}

void TRegInf::ResetCardKey() {
    OpenKey(std::string(GlobDefs::ServiceKey));
}
