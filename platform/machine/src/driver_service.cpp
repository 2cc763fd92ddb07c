// Installed drivers of the machine: the service key, the checked path of the
// driver library, dlopen and the I/O manager's loader, and unloading.
#include "driver_service.h"

#include "registry_key.h"

#include <ntemu/io.h>

#include <dlfcn.h>

#ifndef STATUS_DLL_NOT_FOUND
#define STATUS_DLL_NOT_FOUND ((NTSTATUS)0xC0000135L)
#endif
#ifndef STATUS_ENTRYPOINT_NOT_FOUND
#define STATUS_ENTRYPOINT_NOT_FOUND ((NTSTATUS)0xC0000139L)
#endif

namespace machine {

namespace fs = std::filesystem;

namespace {

constexpr char kDefaultImage[] = "libhcx824.so";

std::string Quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

fs::path CanonicalOrEmpty(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? fs::path{} : canonical;
}

} // namespace

fs::path ResolveDriverImage(const std::u16string& imagePath, const std::vector<fs::path>& allowedDirectories,
                            std::string* error) {
    if (imagePath.empty()) {
        *error = "the service has no ImagePath";
        return {};
    }
    if (allowedDirectories.empty()) {
        *error = "no driver directory is configured";
        return {};
    }
    fs::path path(Narrow(imagePath));
    if (path.is_relative())
        path = allowedDirectories.front() / path;
    const fs::path image = CanonicalOrEmpty(path);
    if (image.empty() || !fs::is_regular_file(image)) {
        *error = "ImagePath " + Quoted(path) + " names no driver library";
        return {};
    }
    for (const fs::path& directory : allowedDirectories) {
        const fs::path allowed = CanonicalOrEmpty(directory);
        if (!allowed.empty() && image.parent_path() == allowed)
            return image;
    }
    *error = "ImagePath " + Quoted(image) + " is outside the driver directories (" +
             allowedDirectories.front().string() + " and those configured)";
    return {};
}

DriverService::DriverService(DriverInstallation installation, std::vector<fs::path> allowedDirectories)
    : installation_(std::move(installation)), allowedDirectories_(std::move(allowedDirectories)) {}

DriverService::~DriverService() = default;

std::u16string DriverService::KeyPath() const {
    return std::u16string(kControlSetKey) + u"\\Services\\" + installation_.service;
}

std::u16string DriverService::Match(const std::vector<std::u16string>& hardwareIds,
                                    const std::vector<std::u16string>& compatibleIds) const {
    for (const auto* ids : {&hardwareIds, &compatibleIds})
        for (const auto& id : *ids)
            for (const auto& served : installation_.hardwareIds)
                if (EqualIgnoringCase(id, served))
                    return served;
    return {};
}

NTSTATUS DriverService::Install(bool reinstall, std::string* error) {
    RegistryKey key;
    bool created = false;
    NTSTATUS status = RegistryKey::Create(KeyPath(), &key, false, &created);
    if (!NT_SUCCESS(status)) {
        *error = "cannot create the service key: " + std::string(NtStatusName(status));
        return status;
    }
    if (!created && !reinstall)
        return STATUS_SUCCESS;
    fs::path image = installation_.image.empty() ? fs::path(kDefaultImage) : installation_.image;
    if (image.is_relative() && !allowedDirectories_.empty())
        image = allowedDirectories_.front() / image;
    key.SetDword(u"Type", 1);         // a kernel driver
    key.SetDword(u"Start", 3);        // started on demand, by plug-and-play
    key.SetDword(u"ErrorControl", 1); // a failure is reported and the boot goes on
    status = key.SetString(u"ImagePath", Widen(image.string()), REG_EXPAND_SZ);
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

NTSTATUS DriverService::Load(std::string* error) {
    if (driver_)
        return STATUS_SUCCESS;
    if (unloading_) {
        PDRIVER_OBJECT previous = unloading_;
        unloading_ = nullptr;
        if (ntemu::IoCancelDriverUnload(previous)) {
            driver_ = previous;
            ObDereferenceObject(previous); // the loader's reference serves again
            return STATUS_SUCCESS;
        }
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
    const fs::path image =
        ResolveDriverImage(key.QueryString(u"ImagePath").value_or(u""), allowedDirectories_, error);
    if (image.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    void* library = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        *error = "cannot load " + Quoted(image) + ": " + (reason ? reason : "unknown error");
        return STATUS_DLL_NOT_FOUND;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(library, "DriverEntry"));
    if (!entry) {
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
    ntemu::IoSetDriverImage(driver_, CloseLibrary, library);
    return STATUS_SUCCESS;
}

NTSTATUS DriverService::Unload(std::vector<std::u16string>* leftovers, std::string* error) {
    if (!driver_)
        return STATUS_SUCCESS;
    NTSTATUS status = ntemu::IoUnloadDriver(driver_, leftovers);
    if (status == STATUS_PENDING) {
        ObReferenceObject(driver_);
        unloading_ = driver_;
        driver_ = nullptr;
        return status;
    }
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
    unloading_ = nullptr;
    NTSTATUS status = STATUS_PENDING;
    if (ntemu::IoDriverUnloadWaitsForFiles(driver))
        *error = "the unload of " + Narrow(installation_.service) + " still waits for files open on its devices";
    else if (status = ntemu::IoWaitForDriverUnload(driver, leftovers); !NT_SUCCESS(status))
        *error = LeftBehind(installation_.service);
    ObDereferenceObject(driver);
    return status;
}

} // namespace machine
