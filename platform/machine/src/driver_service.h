// An installed driver: its service key (created at installation) with the
// ImagePath Windows stores, the driver file on the machine's system drive,
// the mapping of that file to the driver library the machine was started
// with, the check of the library before it is loaded, loading it (DriverEntry
// through the I/O manager's loader) and unloading it.
#pragma once

#include <machine/machine.h>

#include <filesystem>
#include <string>
#include <vector>

namespace machine {

// "\SystemRoot\System32\drivers\<file>", as Windows stores a driver's ImagePath.
std::u16string DriverImagePath(std::u16string_view fileName);

// The host file an ImagePath names on the system drive (the folder that is
// the emulated PC's C:\), or an empty path and the reason in *error. Taken
// are the forms Windows' loader takes: "\SystemRoot\...", "%SystemRoot%\...",
// "System32\..." (below the system root), "\??\C:\..." and "C:\...". Names
// compare ignoring case; "." and ".." are refused, so the path cannot leave
// the system drive. The file need not exist.
std::filesystem::path SystemDriveFile(std::u16string_view imagePath, const std::filesystem::path& systemDrive,
                                      std::string* error);

// Whether the file is a shared library this host can load: an ELF file of
// the host's class, byte order and machine, of type ET_DYN, with its program
// headers, its loaded segments and its section headers inside the file (a
// file cut short is refused instead of faulting in the loader).
bool CheckDriverLibrary(const std::filesystem::path& library, std::string* error);

class DriverService {
public:
    // systemDrive: the machine's C:\; libraryDirectory: where a relative
    // library of the installation is found (the build's lib directory).
    // keepImageMapped: the library is never unmapped (see MachineConfig).
    DriverService(DriverInstallation installation, std::filesystem::path systemDrive,
                  std::filesystem::path libraryDirectory, bool keepImageMapped = false);
    ~DriverService();
    DriverService(const DriverService&) = delete;
    DriverService& operator=(const DriverService&) = delete;

    const std::u16string& Service() const { return installation_.service; }
    // "\Registry\Machine\System\CurrentControlSet\Services\<service>"
    std::u16string KeyPath() const;
    // "<service>.sys" unless the installation names another file.
    std::u16string FileName() const;
    // The driver file on the system drive (System32\drivers\<file>).
    std::filesystem::path InstalledFile() const;
    // The library the driver file stands for on this host.
    std::filesystem::path Library() const;
    // The installed id the device matches (hardware ids first), or empty.
    std::u16string Match(const std::vector<std::u16string>& hardwareIds,
                         const std::vector<std::u16string>& compatibleIds) const;

    // Creates the service key (Type 1, Start 3, ErrorControl 1, ImagePath)
    // and puts the driver file into System32\drivers when the key does not
    // exist, or when `reinstall`. A key of an older machine whose ImagePath
    // holds a host path is brought to the Windows form.
    NTSTATUS Install(bool reinstall, std::string* error);
    // Resolves ImagePath on the system drive; only the installed driver
    // file is mapped to a library (so a registry value never chooses one),
    // the library is checked, loaded and its DriverEntry run. A driver whose
    // unload still waits for its open files is taken back instead, and one
    // whose unload runs is waited for first.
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
    NTSTATUS PutDriverFile(std::string* error) const;

    DriverInstallation installation_;
    std::filesystem::path systemDrive_;
    std::filesystem::path libraryDirectory_;
    bool keepImageMapped_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_OBJECT unloading_ = nullptr; // referenced while its unload is outstanding
};

} // namespace machine
