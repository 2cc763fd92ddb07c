// An installed driver: its service key (created at installation), the
// checked resolution of its ImagePath to a library in an allowed directory,
// loading it (DriverEntry through the I/O manager's loader) and unloading it.
#pragma once

#include <machine/machine.h>

#include <filesystem>
#include <string>
#include <vector>

namespace machine {

// The library an ImagePath names, or an empty path and the reason in *error.
// A relative ImagePath is looked up in the first allowed directory; the
// file must exist, be a regular file and lie directly in one of the allowed
// directories (links resolved), so a registry value cannot point the
// machine at an arbitrary library.
std::filesystem::path ResolveDriverImage(const std::u16string& imagePath,
                                         const std::vector<std::filesystem::path>& allowedDirectories,
                                         std::string* error);

class DriverService {
public:
    DriverService(DriverInstallation installation, std::vector<std::filesystem::path> allowedDirectories);
    ~DriverService();
    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    const std::u16string& Service() const { return installation_.service; }
    // "\Registry\Machine\System\CurrentControlSet\Services\<service>"
    std::u16string KeyPath() const;
    // The installed id the device matches (hardware ids first), or empty.
    std::u16string Match(const std::vector<std::u16string>& hardwareIds,
                         const std::vector<std::u16string>& compatibleIds) const;

    // Creates the service key (Type 1, Start 3, ErrorControl 1, ImagePath)
    // when it does not exist, or rewrites it when `reinstall`.
    NTSTATUS Install(bool reinstall, std::string* error);
    // Loads the driver; a driver whose unload still waits for its open files
    // is taken back instead, and one whose unload runs is waited for first.
    NTSTATUS Load(std::string* error);
    // DriverUnload, then the check that the driver left no device. While
    // files are open on its devices the unload waits for the last of them
    // (STATUS_PENDING). The library is closed when the driver object goes:
    // after the unload and the last reference to any of its devices.
    NTSTATUS Unload(std::vector<std::u16string>* leftovers, std::string* error);
    bool Loaded() const { return driver_ != nullptr; }
    PDRIVER_OBJECT Object() const { return driver_; }
    // At shutdown: an unload that was left waiting reports what it found, or
    // that it still waits; the service lets go of the driver object either way.
    NTSTATUS SettleUnload(std::vector<std::u16string>* leftovers, std::string* error);

private:
    DriverInstallation installation_;
    std::vector<std::filesystem::path> allowedDirectories_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT unloading_ = nullptr; // referenced while its unload is outstanding
};

} // namespace machine
