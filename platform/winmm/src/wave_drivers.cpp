// The wave drivers of a process: read from the "wave" aliases under
// Drivers32 at the process's first wave call, loaded as the process's own
// copies of their libraries, started with the process attach, DRV_LOAD,
// DRV_ENABLE and DRV_OPEN and ended in the reverse order at its detach.
// Device ids of the layer run over the drivers in alias order; each count
// is asked of the driver when it is needed.
#include "winmm_internal.h"

#include <winmmemu/wave_drivers.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace winmm {
namespace {

constexpr char kDriversKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";

std::mutex g_lock; // guards everything below
fs::path g_directory;
std::vector<winmmemu::WaveDriverEvent> g_events;

struct ProcessEntry {
    std::mutex loadLock; // held while the drivers load or end
    std::shared_ptr<ProcessWaveDrivers> drivers;
};
std::map<DWORD, std::shared_ptr<ProcessEntry>> g_processes;
ULONG g_nextDriverHandle = 0x00020000;

fs::path LayerLibraryDirectory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&LayerLibraryDirectory), &info) || !info.dli_fname)
        return {};
    std::error_code error;
    fs::path library = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname).parent_path() : library.parent_path();
}

void Record(const std::string& alias, const std::string& value, bool loaded, std::string outcome) {
    std::lock_guard guard(g_lock);
    g_events.push_back({GetCurrentProcessId(), alias, value, loaded, std::move(outcome)});
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host library a driver file name stands for, or why there is none.
std::optional<fs::path> LibraryFor(const std::string& value, const fs::path& directory, std::string& why) {
    const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
    const size_t dot = value.find('.');
    if (!plain || value.find('.', dot == std::string::npos ? dot : dot + 1) != std::string::npos) {
        why = "refused: not a plain driver file name (no folders or drives)";
        return std::nullopt;
    }
    const std::string stem = value.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : Lower(value.substr(dot));
    if (stem.empty() || (extension != ".dll" && extension != ".drv")) {
        why = "refused: a driver file is NAME.dll or NAME.drv";
        return std::nullopt;
    }
    const std::string wanted = "lib" + Lower(stem) + ".so";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (Lower(entry.path().filename().string()) != wanted)
            continue;
        if (!entry.is_regular_file(error)) {
            why = "refused: " + entry.path().filename().string() + " is not a file";
            return std::nullopt;
        }
        return entry.path();
    }
    why = "refused: no " + wanted + " in " + directory.string();
    return std::nullopt;
}

// The process's own copy of the library: loaded from an anonymous copy of
// the file, so that its globals are not shared with other processes. The
// copy stays open while it is loaded: the loader knows a library by its
// path, and the path of a closed copy would name the next one.
void* LoadPrivateCopy(const fs::path& library, int& copy, std::string& why) {
    std::ifstream in(library, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        why = "refused: " + library.filename().string() + " cannot be read";
        return nullptr;
    }
    if (bytes.size() < 4 || bytes.compare(0, 4, "\x7f" "ELF") != 0) {
        why = "refused: " + library.filename().string() + " is not a shared library";
        return nullptr;
    }
    const int fd = memfd_create(library.filename().c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        why = "refused: no memory for a copy of " + library.filename().string();
        return nullptr;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t step = write(fd, bytes.data() + written, bytes.size() - written);
        if (step <= 0)
            break;
        written += static_cast<size_t>(step);
    }
    void* module = nullptr;
    if (written == bytes.size()) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* error = dlerror();
            why = "refused: " + library.filename().string() + " does not load (" + (error ? error : "?") + ")";
        }
    } else {
        why = "refused: no memory for a copy of " + library.filename().string();
    }
    if (module)
        copy = fd;
    else
        close(fd);
    return module;
}

template <typename Function> Function Symbol(void* module, const char* name) {
    return reinterpret_cast<Function>(dlsym(module, name));
}

void ProcessDetach(WaveDriver& driver) {
    if (driver.dllMain)
        driver.dllMain(reinterpret_cast<HINSTANCE>(driver.module), DLL_PROCESS_DETACH, nullptr);
}

void Unload(WaveDriver& driver) {
    dlclose(driver.module);
    // A library the host cannot unload (one with unique symbols, as C++
    // inline variables make them) stays mapped. Its copy's file then stays
    // open, so that no later copy is loaded under the same name, which
    // would hand the next process the old copy with its globals.
    const std::string path = "/proc/self/fd/" + std::to_string(driver.copy);
    if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD))
        dlclose(still);
    else
        close(driver.copy);
    driver.module = nullptr;
    driver.copy = -1;
}

// Loads and starts one alias's driver; false (and recorded) when refused.
bool StartDriver(const std::string& alias, const std::string& value, const fs::path& directory,
                 WaveDriver& driver) {
    std::string why;
    const std::optional<fs::path> library = LibraryFor(value, directory, why);
    if (!library) {
        Record(alias, value, false, why);
        return false;
    }
    driver.alias = alias;
    driver.library = library->filename().string();
    driver.module = LoadPrivateCopy(*library, driver.copy, why);
    if (!driver.module) {
        Record(alias, value, false, why);
        return false;
    }
    driver.driverProc = Symbol<DRIVERPROC>(driver.module, "DriverProc");
    driver.wodMessage = Symbol<WAVEMESSAGEPROC>(driver.module, "wodMessage");
    driver.widMessage = Symbol<WAVEMESSAGEPROC>(driver.module, "widMessage");
    driver.dllMain = Symbol<DLLMAINPROC>(driver.module, "DllMain");
    if (!driver.driverProc) {
        Unload(driver);
        Record(alias, value, false, "refused: " + driver.library + " has no DriverProc");
        return false;
    }
    {
        std::lock_guard guard(g_lock);
        driver.hdrvr = reinterpret_cast<HDRVR>(static_cast<ULONG_PTR>(g_nextDriverHandle++));
    }
    if (driver.dllMain &&
        !driver.dllMain(reinterpret_cast<HINSTANCE>(driver.module), DLL_PROCESS_ATTACH, nullptr)) {
        Unload(driver);
        Record(alias, value, false, "refused: the process attach of " + driver.library + " failed");
        return false;
    }
    if (!driver.driverProc(0, driver.hdrvr, DRV_LOAD, 0, 0)) {
        ProcessDetach(driver);
        Unload(driver);
        Record(alias, value, false, "refused: " + driver.library + " answered DRV_LOAD with 0");
        return false;
    }
    // As on Windows, a driver that does not enable still gets opened; it
    // then offers the devices it can (none, usually).
    const LRESULT enabled = driver.driverProc(0, driver.hdrvr, DRV_ENABLE, 0, 0);
    driver.driverId = static_cast<DWORD_PTR>(driver.driverProc(0, driver.hdrvr, DRV_OPEN, 0, 0));
    if (!driver.driverId) {
        driver.driverProc(0, driver.hdrvr, DRV_DISABLE, 0, 0);
        driver.driverProc(0, driver.hdrvr, DRV_FREE, 0, 0);
        ProcessDetach(driver);
        Unload(driver);
        Record(alias, value, false, "refused: " + driver.library + " answered DRV_OPEN with 0");
        return false;
    }
    Record(alias, value, true,
           "loaded " + driver.library + (enabled == 1 ? "" : " (DRV_ENABLE answered " + std::to_string(enabled) + ")"));
    return true;
}

void EndDriver(WaveDriver& driver) {
    driver.driverProc(driver.driverId, driver.hdrvr, DRV_CLOSE, 0, 0);
    driver.driverProc(0, driver.hdrvr, DRV_DISABLE, 0, 0);
    driver.driverProc(0, driver.hdrvr, DRV_FREE, 0, 0);
    ProcessDetach(driver);
    Unload(driver);
}

// The alias's value, or nothing when it is not there; a value that is no
// string is recorded and skipped.
std::optional<std::string> AliasValue(HKEY key, const std::string& alias) {
    DWORD type = 0;
    char data[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    const LSTATUS status =
        RegQueryValueExA(key, alias.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return std::nullopt;
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        Record(alias, "", false,
               status == ERROR_MORE_DATA ? "refused: the value is too long" : "refused: the value is not a string");
        return std::nullopt;
    }
    return std::string(data, strnlen(data, size));
}

std::shared_ptr<ProcessWaveDrivers> LoadDrivers() {
    auto loaded = std::make_shared<ProcessWaveDrivers>();
    fs::path directory;
    {
        std::lock_guard guard(g_lock);
        directory = g_directory;
    }
    if (directory.empty())
        directory = LayerLibraryDirectory();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriversKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return loaded;
    for (int number = 0; number <= 9; ++number) {
        const std::string alias = number == 0 ? "wave" : "wave" + std::to_string(number);
        const std::optional<std::string> value = AliasValue(key, alias);
        if (!value)
            continue;
        WaveDriver driver;
        if (StartDriver(alias, *value, directory, driver))
            loaded->drivers.push_back(std::move(driver));
    }
    RegCloseKey(key);
    return loaded;
}

std::shared_ptr<ProcessEntry> EntryOf(DWORD processId) {
    std::lock_guard guard(g_lock);
    std::shared_ptr<ProcessEntry>& entry = g_processes[processId];
    if (!entry)
        entry = std::make_shared<ProcessEntry>();
    return entry;
}

} // namespace

std::shared_ptr<ProcessWaveDrivers> WaveDriversOfProcess() {
    std::shared_ptr<ProcessEntry> entry = EntryOf(GetCurrentProcessId());
    std::lock_guard load(entry->loadLock);
    if (!entry->drivers)
        entry->drivers = LoadDrivers();
    return entry->drivers;
}

UINT CountWaveDevices(const ProcessWaveDrivers& drivers, bool output) {
    UINT count = 0;
    for (const WaveDriver& driver : drivers.drivers)
        if (WAVEMESSAGEPROC message = driver.MessageProc(output))
            count += message(0, output ? WODM_GETNUMDEVS : WIDM_GETNUMDEVS, 0, 0, 0);
    return count;
}

std::optional<WaveDevice> FindWaveDevice(const ProcessWaveDrivers& drivers, bool output, UINT deviceId) {
    for (const WaveDriver& driver : drivers.drivers) {
        WAVEMESSAGEPROC message = driver.MessageProc(output);
        if (!message)
            continue;
        const UINT count = message(0, output ? WODM_GETNUMDEVS : WIDM_GETNUMDEVS, 0, 0, 0);
        if (deviceId < count)
            return WaveDevice{&driver, deviceId};
        deviceId -= count;
    }
    return std::nullopt;
}

void ForgetProcessWaveDrivers(std::uint32_t processId) {
    ForgetProcessWaveHandles(processId);
    std::lock_guard guard(g_lock);
    g_processes.erase(processId);
}

void ForgetAllWaveDrivers() {
    std::lock_guard guard(g_lock);
    g_processes.clear();
}

} // namespace winmm

namespace winmmemu {

void SetWaveDriverDirectory(const std::filesystem::path& directory) {
    std::lock_guard guard(winmm::g_lock);
    winmm::g_directory = directory;
}

std::filesystem::path WaveDriverDirectory() {
    std::lock_guard guard(winmm::g_lock);
    return winmm::g_directory.empty() ? winmm::LayerLibraryDirectory() : winmm::g_directory;
}

std::vector<WaveDriverEvent> WaveDriverEvents() {
    std::lock_guard guard(winmm::g_lock);
    return winmm::g_events;
}

void ClearWaveDriverEvents() {
    std::lock_guard guard(winmm::g_lock);
    winmm::g_events.clear();
}

void DetachProcess() {
    using namespace winmm;
    const DWORD processId = GetCurrentProcessId();
    std::shared_ptr<ProcessEntry> entry;
    {
        std::lock_guard guard(g_lock);
        auto found = g_processes.find(processId);
        if (found == g_processes.end())
            return;
        entry = found->second;
    }
    std::lock_guard load(entry->loadLock);
    ForgetProcessWaveHandles(processId);
    if (!entry->drivers)
        return;
    // In reverse order of loading, as a process's libraries detach.
    for (auto driver = entry->drivers->drivers.rbegin(); driver != entry->drivers->drivers.rend(); ++driver)
        EndDriver(*driver);
    entry->drivers.reset();
}

} // namespace winmmemu
