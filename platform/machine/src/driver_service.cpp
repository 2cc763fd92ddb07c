// Installed drivers of the machine: the service key, the driver file on the
// system drive and the library it stands for, the check of that library,
// dlopen and the I/O manager's loader, and unloading.
#include "driver_service.h"

#include "registry_key.h"

#include <ntemu/io.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace machine {

namespace fs = std::filesystem;

namespace {

// Used by Library() when the installation names no image. As a bare file name it is relative, so
// it is looked up in libraryDirectory_.
constexpr char kDefaultImage[] = "libhcx824.so";
// The system root (%SystemRoot%) is C:\WINDOWS; drivers live in its System32\drivers.
constexpr char16_t kSystemRootFolder[] = u"WINDOWS";
// InstalledFile() spells the same two folders as separate path parts, because a backslash
// separates nothing in a host path. Change both together, or Load() will find that ImagePath and
// the installed file differ.
constexpr char16_t kDriversFolder[] = u"System32\\drivers";

std::string Quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

std::string QuotedText(std::u16string_view text) {
    return "\"" + Narrow(text) + "\"";
}

// The length test comes first, so a text shorter than the prefix is simply no match.
bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The entry of the folder whose name matches ignoring case, or the name as given.
fs::path ChildIgnoringCase(const fs::path& folder, const std::u16string& name) {
    std::error_code error;
    // The error_code overloads do not throw: a missing or unreadable folder ends the loop at once
    // and the name is used as given. So SystemDriveFile() can build a path whose last parts do not
    // exist. If two entries differ only in case, the one the directory lists first wins.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::u16string candidate = Widen(entry->path().filename().string());
        if (EqualIgnoringCase(candidate, name))
            return entry->path();
    }
    return folder / Narrow(name);
}

// The host's own ELF class, byte order and machine.
#if defined(__x86_64__)
constexpr Elf64_Half kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kHostMachine = EM_AARCH64;
#else
#error "the machine loads drivers on 64-bit x86 and ARM hosts only"
#endif

// True only if all size bytes were read. pread may return fewer bytes than asked for, so the loop
// goes on from done. Reaching the end of the file counts as failure, which covers a file that
// shrinks after its size was taken.
bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
        // This has to come before the test for n <= 0, or a signal arriving during the read would
        // pass for a read error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A range [offset, offset + size) that lies inside a file of fileSize bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
    // Written without offset + size, which could wrap: offset 64 with size 2^64 - 1 adds up to 63
    // and would seem to fit. The first test also keeps fileSize - offset from going below zero.
    return offset <= fileSize && size <= fileSize - offset;
}

} // namespace

// For "x.sys" this gives \SystemRoot\System32\drivers\x.sys, the form Install() stores in
// ImagePath and SystemDriveFile() turns back into a host path.
std::u16string DriverImagePath(std::u16string_view fileName) {
    return u"\\SystemRoot\\" + std::u16string(kDriversFolder) + u"\\" + std::u16string(fileName);
}

// Works in two steps: the prefix decides whether the path starts in the WINDOWS folder or at the
// drive's root, then the rest is split at backslashes and looked up name by name. An empty result
// means failure, with *error set. Whether the file exists is left to the caller.
fs::path SystemDriveFile(std::u16string_view imagePath, const fs::path& systemDrive, std::string* error) {
    std::u16string_view rest = imagePath;
    std::vector<std::u16string> components;
    if (StartsWithIgnoringCase(rest, u"\\SystemRoot\\")) {
        // The number removed is the length of the prefix just matched: 12 here, then 13, 7 and 3
        // in the branches below. A changed prefix needs its number changed too.
        rest.remove_prefix(12);
        components.push_back(kSystemRootFolder);
    } else if (StartsWithIgnoringCase(rest, u"%SystemRoot%\\")) {
        rest.remove_prefix(13);
        components.push_back(kSystemRootFolder);
    } else if (StartsWithIgnoringCase(rest, u"\\??\\C:\\")) {
        rest.remove_prefix(7);
    } else if (StartsWithIgnoringCase(rest, u"C:\\")) {
        rest.remove_prefix(3);
    } else if (!rest.empty() && rest.front() != u'\\' && rest.find(u':') == std::u16string_view::npos) {
        // A path without a root counts from the WINDOWS folder. One that starts with another
        // backslash form or holds a colon, such as D:\x.sys, falls through to the error, as does
        // an empty path.
        components.push_back(kSystemRootFolder); // "System32\drivers\x.sys"
    } else {
        *error = "ImagePath " + QuotedText(imagePath) + " is not a path on the system drive C:";
        return {};
    }
    while (true) {
        const std::size_t separator = rest.find(u'\\');
        // At the last name separator is npos and substr takes all that is left.
        // "System32\drivers\x.sys" is cut at 8, then at 7, then yields "x.sys" and ends the loop.
        const std::u16string_view name = rest.substr(0, separator);
        // An empty name comes from a doubled or trailing backslash. The names "." and ".." would
        // step out of the folder reached so far, a slash would act as a separator on the host, and
        // a NUL would end the path early in system calls.
        if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string_view::npos ||
            name.find(u'\0') != std::u16string_view::npos) {
            *error = "ImagePath " + QuotedText(imagePath) + " holds an invalid file name";
            return {};
        }
        components.emplace_back(name);
        if (separator == std::u16string_view::npos)
            break;
        rest.remove_prefix(separator + 1);
    }
    // Each name is looked up in the folder found for the one before it, so the result carries the
    // spelling the host's file system uses.
    fs::path file = systemDrive;
    for (const auto& name : components)
        file = ChildIgnoringCase(file, name);
    return file;
}

// Reads only the headers and compares the ranges they give with the file's size. This comes before
// dlopen because touching a mapped page beyond the end of a truncated file raises SIGBUS, which
// would end the whole process instead of returning an error.
bool CheckDriverLibrary(const fs::path& library, std::string* error) {
    const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + Quoted(library) + ": " + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on every return below, of which there are many.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = Quoted(library) + " is not a file";
        return false;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);
    // Returns false so that each check can fill in the error and leave in one statement.
    const auto refuse = [&](const std::string& reason) {
        *error = Quoted(library) + " is not a driver library of this host: " + reason;
        return false;
    };
    Elf64_Ehdr header{};
    if (fileSize < sizeof header || !ReadAt(fd, &header, sizeof header, 0))
        return refuse("it is shorter than an ELF header");
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return refuse("it is no ELF file");
    // Class and byte order are tested before e_machine and the fields after it, since those can be
    // read through Elf64_Ehdr only if the file has that layout.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != kHostMachine)
        return refuse("it is built for another machine");
    if (header.e_type != ET_DYN)
        return refuse("it is no shared library");
    // The entry size must match because the loop below steps by sizeof(Elf64_Phdr). The count is a
    // 16-bit field widened to 64 bits, so the product cannot overflow.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        !Inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), fileSize))
        return refuse("its program headers lie outside the file (cut short?)");
    // Loading does not need section headers, so a file without them passes. Where present they
    // usually stand at the end of the file, which makes them a good sign of a copy that was cut
    // short.
    if (header.e_shnum != 0 &&
        (header.e_shentsize != sizeof(Elf64_Shdr) ||
         !Inside(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize, fileSize)))
        return refuse("its section headers lie outside the file (cut short?)");
    bool loadable = false;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment{};
        if (!ReadAt(fd, &segment, sizeof segment, header.e_phoff + index * sizeof segment))
            return refuse("its program headers cannot be read");
        // Only the segments the loader maps or takes its dynamic table from are checked; other
        // types do not decide whether the library loads.
        if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC)
            continue;
        loadable = loadable || segment.p_type == PT_LOAD;
        // A segment may be larger in memory than in the file, the rest being zero-filled data, but
        // not the other way round.
        if (!Inside(segment.p_offset, segment.p_filesz, fileSize) || segment.p_filesz > segment.p_memsz)
            return refuse("segment " + std::to_string(index) + " lies outside the file (cut short?)");
    }
    if (!loadable)
        return refuse("it has no loadable segment");
    return true;
}

DriverService::DriverService(DriverInstallation installation, fs::path systemDrive, fs::path libraryDirectory,
                             bool keepImageMapped)
    : installation_(std::move(installation)), systemDrive_(std::move(systemDrive)),
      libraryDirectory_(std::move(libraryDirectory)), keepImageMapped_(keepImageMapped) {}

DriverService::~DriverService() = default;

std::u16string DriverService::KeyPath() const {
    return std::u16string(kControlSetKey) + u"\\Services\\" + installation_.service;
}

// A service "abc" without a file name of its own gets "abc.sys".
std::u16string DriverService::FileName() const {
    return installation_.fileName.empty() ? installation_.service + u".sys" : installation_.fileName;
}

fs::path DriverService::InstalledFile() const {
    return systemDrive_ / Narrow(kSystemRootFolder) / "System32" / "drivers" / Narrow(FileName());
}

// The library comes from the installation and never from the registry: ImagePath only has to name
// the installed file, which Load() checks.
fs::path DriverService::Library() const {
    const fs::path image = installation_.image.empty() ? fs::path(kDefaultImage) : installation_.image;
    return image.is_relative() ? libraryDirectory_ / image : image;
}

// Hardware IDs are tried before compatible IDs, and within a list the device's order decides, not
// the installation's. A device with A, B and an installation serving B, A gives A. The result is
// the installation's spelling, or empty if nothing matches.
std::u16string DriverService::Match(const std::vector<std::u16string>& hardwareIds,
                                    const std::vector<std::u16string>& compatibleIds) const {
    for (const auto* ids : {&hardwareIds, &compatibleIds})
        for (const auto& id : *ids)
            for (const auto& served : installation_.hardwareIds)
                if (EqualIgnoringCase(id, served))
                    return served;
    return {};
}

// The driver file on the system drive stands for the library: it names the
// driver, and the machine maps it to the library of the build it runs from.
NTSTATUS DriverService::PutDriverFile(std::string* error) const {
    const fs::path file = InstalledFile();
    std::error_code failure;
    fs::create_directories(file.parent_path(), failure);
    if (!failure) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "Driver " << Narrow(installation_.service)
            << ". The emulated PC runs the driver library of the build it was started from in its place.\n";
        // Closed by hand because buffered text may reach the disk only now; a full disk would
        // otherwise go unnoticed by the test of the stream below.
        out.close();
        if (out)
            return STATUS_SUCCESS;
        // An error code of zero would read as success, so EIO stands in when errno holds nothing.
        failure = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    *error = "cannot put the driver file " + Quoted(file) + ": " + failure.message();
    return STATUS_REGISTRY_IO_FAILED;
}

// There are three ways through. A driver already installed is left alone; a key holding a host
// path gets the driver file and a new ImagePath, its other values untouched; a first install or a
// reinstall writes everything.
NTSTATUS DriverService::Install(bool reinstall, std::string* error) {
    RegistryKey key;
    bool created = false;
    NTSTATUS status = RegistryKey::Create(KeyPath(), &key, false, &created);
    if (!NT_SUCCESS(status)) {
        *error = "cannot create the service key: " + std::string(NtStatusName(status));
        return status;
    }
    // A key without ImagePath holds only settings (imported before the first
    // boot, say): the driver is not installed yet. Machines of earlier
    // builds stored the host path of the library.
    const std::u16string stored = key.QueryString(u"ImagePath").value_or(u"");
    const bool installed = !created && !stored.empty();
    // installed implies that stored is not empty, which front() requires.
    const bool hostPath = installed && stored.front() == u'/';
    if (installed && !reinstall && !hostPath)
        return STATUS_SUCCESS;
    // The file goes in before ImagePath. If this fails on a first install, the key still has no
    // ImagePath and the next Install() starts over.
    status = PutDriverFile(error);
    if (!NT_SUCCESS(status))
        return status;
    if (hostPath && !reinstall)
        return key.SetString(u"ImagePath", DriverImagePath(FileName()), REG_EXPAND_SZ);
    key.SetDword(u"Type", 1);         // a kernel driver
    key.SetDword(u"Start", 3);        // started on demand, by plug-and-play
    key.SetDword(u"ErrorControl", 1); // a failure is reported and the boot goes on
    // Written after the other service values because its presence is what marks the driver as
    // installed.
    status = key.SetString(u"ImagePath", DriverImagePath(FileName()), REG_EXPAND_SZ);
    // Reached only by a first install or a reinstall, so an ordinary start does not put these
    // settings back to the installation's values.
    if (!installation_.parameterDwords.empty()) {
        RegistryKey parameters;
        if (NT_SUCCESS(RegistryKey::Create(KeyPath() + u"\\Parameters", &parameters)))
            for (const auto& [name, value] : installation_.parameterDwords)
                parameters.SetDword(name, value);
    }
    if (!NT_SUCCESS(status))
        *error = "cannot write the service's ImagePath: " + std::string(NtStatusName(status));
    return status;
}

namespace {

void CloseLibrary(PVOID library) {
    dlclose(library);
}

std::string LeftBehind(const std::u16string& service) {
    return Narrow(service) + " left devices behind at its unload";
}

} // namespace

// At most one of driver_ and unloading_ is set: driver_ while the driver is loaded, unloading_
// while its unload waits for files to close. A pending unload is therefore dealt with first, and
// only then is the library looked up, checked and started.
NTSTATUS DriverService::Load(std::string* error) {
    if (driver_)
        return STATUS_SUCCESS;
    if (unloading_) {
        PDRIVER_OBJECT previous = unloading_;
        unloading_ = nullptr;
        // If the unload can still be called off, the running driver is taken back as it is,
        // without a second DriverEntry.
        if (ntemu::IoCancelDriverUnload(previous)) {
            driver_ = previous;
            ObDereferenceObject(previous); // the loader's reference serves again
            return STATUS_SUCCESS;
        }
        // Too late to call it off, so the old driver has to be gone before a new one is loaded
        // under the same service. The reference taken in Unload() keeps the object valid during
        // the wait.
        const NTSTATUS unloaded = ntemu::IoWaitForDriverUnload(previous);
        ObDereferenceObject(previous);
        if (!NT_SUCCESS(unloaded)) {
            *error = LeftBehind(installation_.service);
            return unloaded;
        }
    }
    RegistryKey key;
    NTSTATUS status = RegistryKey::Open(KeyPath(), &key);
    if (!NT_SUCCESS(status)) {
        *error = "the service key " + Narrow(KeyPath()) + " is missing";
        return status;
    }
    const std::u16string imagePath = key.QueryString(u"ImagePath").value_or(u"");
    if (imagePath.empty()) {
        *error = "the service has no ImagePath";
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const fs::path file = SystemDriveFile(imagePath, systemDrive_, error);
    if (file.empty())
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::error_code failure;
    if (!fs::is_regular_file(file, failure)) {
        *error = "ImagePath " + QuotedText(imagePath) + ": the file is not on the system drive (" +
                 Quoted(file) + "; --reinstall puts it there)";
        return STATUS_DLL_NOT_FOUND;
    }
    const fs::path installed = InstalledFile();
    // Compares the files themselves, not their spelling, so an ImagePath in other case or through
    // a link still matches. An existing file such as another driver's .sys is refused here, since
    // Library() would load the wrong code for it.
    if (!fs::equivalent(file, installed, failure)) {
        *error = "ImagePath " + QuotedText(imagePath) +
                 " names a file the machine has no driver library for (" + Narrow(installation_.service) +
                 " is " + Narrow(DriverImagePath(FileName())) + ")";
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    const fs::path image = Library();
    if (!fs::exists(image, failure)) {
        *error = "the driver library " + Quoted(image) + " does not exist (is the driver built?)";
        return STATUS_DLL_NOT_FOUND;
    }
    if (!CheckDriverLibrary(image, error))
        return STATUS_INVALID_IMAGE_FORMAT;
    // RTLD_NOW makes a missing symbol fail here with a message rather than at some later call
    // inside the driver. RTLD_LOCAL keeps the driver's symbols from libraries loaded afterwards.
    // With RTLD_NODELETE dlclose leaves the image mapped, so its static variables are not set up
    // afresh at the next load.
    void* library = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL | (keepImageMapped_ ? RTLD_NODELETE : 0));
    if (!library) {
        // Fetched once and kept, because dlerror clears its message when read.
        const char* reason = dlerror();
        *error = "cannot load " + Quoted(image) + ": " + (reason ? reason : "unknown error");
        return STATUS_DLL_NOT_FOUND;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(library, "DriverEntry"));
    if (!entry) {
        // Nothing of DriverEntry has run yet, so no device can point into the library and it can
        // be closed directly.
        dlclose(library);
        *error = Quoted(image) + " exports no DriverEntry";
        return STATUS_ENTRYPOINT_NOT_FOUND;
    }
    const std::u16string registryPath = KeyPath();
    status = ntemu::IoLoadDriver(reinterpret_cast<PCWSTR>(installation_.service.c_str()),
                                 reinterpret_cast<PCWSTR>(registryPath.c_str()), entry, &driver_);
    if (!NT_SUCCESS(status)) {
        // Devices the entry left behind may still point into the library: it stays loaded.
        driver_ = nullptr;
        *error = "DriverEntry of " + Narrow(installation_.service) + " failed: " + NtStatusName(status);
        return status;
    }
    // From here on closing the library is the I/O manager's business, through CloseLibrary; this
    // class keeps no handle to it.
    ntemu::IoSetDriverImage(driver_, CloseLibrary, library);
    return STATUS_SUCCESS;
}

NTSTATUS DriverService::Unload(std::vector<std::u16string>* leftovers, std::string* error) {
    if (!driver_)
        return STATUS_SUCCESS;
    // Referenced before the unload is asked for: a pending unload may run as
    // soon as the last file closes, and its end drops the loader's reference.
    ObReferenceObject(driver_);
    NTSTATUS status = ntemu::IoUnloadDriver(driver_, leftovers);
    if (status == STATUS_PENDING) {
        // The extra reference is kept and passes to unloading_. Load() or SettleUnload() drops it
        // once the pending unload is resolved.
        unloading_ = driver_;
        driver_ = nullptr;
        return status;
    }
    ObDereferenceObject(driver_);
    if (!NT_SUCCESS(status)) {
        *error = status == STATUS_INVALID_DEVICE_REQUEST ? Narrow(installation_.service) + " has no unload routine"
                                                         : LeftBehind(installation_.service);
        return status;
    }
    driver_ = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS DriverService::SettleUnload(std::vector<std::u16string>* leftovers, std::string* error) {
    if (!unloading_)
        return STATUS_SUCCESS;
    PDRIVER_OBJECT driver = unloading_;
    // Cleared before the outcome is known, so the reference taken in Unload() is dropped exactly
    // once, at the end of this method.
    unloading_ = nullptr;
    NTSTATUS status = STATUS_PENDING;
    // A request completed a moment ago may still hold its file until its
    // completion has run on a worker: the unload is asked for again, waiting
    // for that close.
    if (ntemu::IoCancelDriverUnload(driver))
        status = ntemu::IoUnloadDriverWhenFilesClose(driver, leftovers);
    else
        status = ntemu::IoWaitForDriverUnload(driver, leftovers);
    if (status == STATUS_PENDING)
        *error = "the unload of " + Narrow(installation_.service) + " still waits for files open on its devices";
    else if (!NT_SUCCESS(status))
        *error = LeftBehind(installation_.service);
    ObDereferenceObject(driver);
    return status;
}

} // namespace machine
