// Read access to the driver's service key and its card keys: a registry object
// opened read-only under HKEY_LOCAL_MACHINE that walks the cards' "Devices" keys.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class TRegInf {
public:
    // Opens the service key; a missing key leaves the object without an open key.
    TRegInf();
    ~TRegInf();
    TRegInf(const TRegInf&) = delete;
    TRegInf& operator=(const TRegInf&) = delete;

    // A new object, or null when there is no memory for one.
    static std::unique_ptr<TRegInf> Create();

    // Closes the current key and opens the key at path (under HKEY_LOCAL_MACHINE)
    // read-only, without creating it.
    bool OpenKey(const std::string& path);
    void CloseKey();
    bool HasOpenKey() const { return key_ != nullptr; }

    // The value names of the open key, in the registry's order (empty without a key).
    std::vector<std::string> ReadValueNames() const;
    // The same, sorted by name regardless of case.
    std::vector<std::string> ReadSortedValueNames() const;

    // Opens the next existing card "Devices" key, counting on from the previous
    // call; false when no further card has one (the service key is open again).
    bool NextCardKey();
    // Closes the current key and reopens the service key.
    void ResetCardKey();
    // The card number the next NextCardKey tries first.
    int CardKeyCounter() const { return cardKeyCounter_; }

private:
    HKEY key_ = nullptr;
    int cardKeyCounter_ = 0;
};
