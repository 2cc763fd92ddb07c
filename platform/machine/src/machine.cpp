// The emulated PC: boot (kernel, registry from the state directory,
// plug-and-play), the operations on its slots, its clock, and a shutdown
// that reports what drivers left behind and saves the registry.
#include "pnp_manager.h"

#include <machine/machine.h>
#include <ntemu/clock.h>
#include <ntemu/hal.h>
#include <ntemu/memory.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace machine {

namespace fs = std::filesystem;

namespace {

// The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes, so no
// value is cut.
std::string Hex(ULONG64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// What drivers hold of the HAL and of machine RAM after they have all gone.
void CheckHardwareLeft(ShutdownReport& report) {
    for (const auto& mapping : ntemu::IoSpaceMappings())
        report.problems.push_back("register mapping of " + Hex(mapping.physical) + " (" +
                                  std::to_string(mapping.length) + " bytes) was not unmapped");
    if (ULONG adapters = ntemu::DmaAdaptersInUse())
        report.problems.push_back(std::to_string(adapters) + " DMA adapter(s) were not put back");
    for (const auto& buffer : ntemu::CommonBuffersInUse())
        report.problems.push_back("common buffer at " + Hex(buffer.logicalAddress) + " (" +
                                  std::to_string(buffer.length) + " bytes) was not freed");
    // This list also holds allocations that were given back, so the Freed flag decides; the other
    // lists hold only what is still in use.
    for (const auto& allocation : ntemu::ContiguousAllocations())
        if (!allocation.Freed)
            report.problems.push_back("contiguous memory at " + Hex(allocation.Physical) + " (" +
                                      std::to_string(allocation.Length) + " bytes) was not freed");
}

// The process that holds the lock, as its lock file names it ("process 1234
// (hcx824-machine)"), or "another process".
std::string LockHolder(const fs::path& lockFile) {
    // The holder locks the file first and writes its process id afterwards, so a reader in between
    // can find it empty; the vague answer covers that. If /proc has no name for the process, the
    // number stands alone.
    std::ifstream in(lockFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return "another process";
    std::string text = "process " + std::to_string(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty())
        text += " (" + name + ")";
    return text;
}

// Locks the state directory for this machine: the lock file is held with
// flock (released by the system when the process ends, however it ends)
// and names the holding process. Returns the open file, or -1 and the
// failure.
int LockStateDirectory(const fs::path& directory, BootFailure* failure, std::string* error) {
    const fs::path lockFile = directory / kStateLockFileName;
    // Opened without O_TRUNC because the file may still belong to a running holder, whose process
    // id LockHolder is about to read. O_CLOEXEC keeps a program started from this process from
    // inheriting the descriptor, and with it the lock.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *failure = BootFailure::StateFolderUnusable;
        *error = "the state folder " + directory.string() + " cannot be written: cannot create " +
                 lockFile.filename().string() + ": " + std::strerror(errno);
        return -1;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking the boot until
    // the other machine ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before close, which may change errno; the message below tells a held lock from any
        // other failure by it.
        const int reason = errno;
        ::close(fd);
        *failure = BootFailure::StateFolderInUse;
        *error = reason == EWOULDBLOCK
                     ? "the state folder " + directory.string() + " is in use by " + LockHolder(lockFile) +
                           "; give this machine another --state-dir"
                     : "cannot lock the state folder " + directory.string() + ": " + std::strerror(reason);
        return -1;
    }
    // Only the lock's owner gets here, so rewriting the file is allowed now. It is emptied first,
    // or a shorter id would leave the tail of a longer one: "678" written over "12345" would be
    // followed by a stray "5".
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        ::close(fd);
        *failure = BootFailure::StateFolderUnusable;
        *error = "the state folder " + directory.string() + " cannot be written: " + std::strerror(errno);
        return -1;
    }
    return fd;
}

// Writes, syncs and removes a file where the registry's next save writes
// its new file, so a folder that cannot take the save is found at boot.
bool CheckStateWritable(const fs::path& directory, std::string* error) {
    // The += adds to the file name itself, where / would have started a new path component; the
    // probe so lands beside the registry file, in the same folder.
    fs::path probe = directory / ntemu::kRegistryFileName;
    probe += ".new";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        static constexpr char kProbe[] = "write check\n";
        // The size less one leaves out the terminating NUL, so 12 bytes are written. The fsync
        // brings out errors that a write into the page cache alone would not show, such as a
        // failing disk.
        ok = ::write(fd, kProbe, sizeof kProbe - 1) == sizeof kProbe - 1 && ::fsync(fd) == 0;
        // close and unlink may overwrite errno, and the message below needs the reason of the
        // write.
        const int reason = errno;
        ::close(fd);
        ::unlink(probe.c_str());
        errno = reason;
    }
    if (!ok)
        *error = "the state folder " + directory.string() +
                 " cannot be written: " + probe.filename().string() + ": " + std::strerror(errno);
    return ok;
}

} // namespace

// The switch has no default, so a compiler can warn when a new state gets no name; "?" answers
// only a value outside the enumeration.
const char* DeviceStateName(DeviceState state) {
    switch (state) {
    case DeviceState::Empty:
        return "empty";
    case DeviceState::NoDriver:
        return "no driver";
    case DeviceState::DriverFailed:
        return "driver failed to load";
    case DeviceState::AddFailed:
        return "refused by the driver";
    case DeviceState::Added:
        return "added";
    case DeviceState::Started:
        return "started";
    case DeviceState::StartFailed:
        return "start failed";
    case DeviceState::Stopped:
        return "stopped";
    case DeviceState::Disabled:
        return "disabled";
    }
    return "?";
}

// The first usable choice wins: an absolute XDG_DATA_HOME, then HOME, then the current folder. A
// relative XDG_DATA_HOME is passed over, so with "data" there and HOME=/home/u the result is
// /home/u/.local/share/hcx824-machine.
fs::path DefaultStateDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome && fs::path(dataHome).is_absolute())
        return fs::path(dataHome) / "hcx824-machine";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return fs::path(home) / ".local" / "share" / "hcx824-machine";
    return fs::current_path() / ".hcx824-machine";
}

// The drive lies inside the state directory, so the lock Boot takes on that directory covers the
// drive's files as well.
fs::path SystemDriveOf(const fs::path& stateDirectory) {
    return stateDirectory / "C";
}

// Asks the dynamic loader which loaded object contains this very function, so the answer follows
// the binary the code was linked into, not the current folder. Symbolic links are resolved where
// possible; the result is empty when the loader cannot tell.
fs::path MachineLibraryDirectory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&MachineLibraryDirectory), &info) || !info.dli_fname)
        return {};
    std::error_code error;
    fs::path library = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname).parent_path() : library.parent_path();
}

// Empty when nothing was left behind and the registry was saved. User faults and the programs'
// answers to the end of the session are not part of the text; a caller reads them from the
// report's own fields.
std::string ShutdownReport::Describe() const {
    std::string text;
    for (const auto& problem : problems)
        text += problem + "\n";
    if (!poolLeaks.empty())
        text += poolLeaks;
    if (!NT_SUCCESS(registrySave))
        text += "the registry was not saved: " + registrySaveError + "\n";
    return text;
}

Machine::Machine(MachineConfig config) : config_(std::move(config)) {}

// A machine still running is shut down in full, registry save included, but its report is lost;
// call Shutdown first to see it.
Machine::~Machine() {
    if (running_)
        Shutdown();
}

BootResult Machine::Fail(BootFailure failure, std::string error) {
    BootResult result;
    result.ok = false;
    result.failure = failure;
    result.error = std::move(error);
    return result;
}

// May be called with no lock held, since -1 marks that state; resetting it keeps a second call
// from closing a descriptor number reused by then.
void Machine::ReleaseStateDirectory() {
    if (stateLock_ >= 0)
        ::close(stateLock_); // the lock goes with the file; the file stays
    stateLock_ = -1;
}

// The steps go from what is cheap to undo to what is not: the folder is locked and probed before a
// kernel exists, the registry is loaded before any driver runs. A failure on the way undoes the
// steps already taken, so Boot can be tried again.
BootResult Machine::Boot() {
    // running_ knows only this object; IsBooted also catches a kernel booted by another Machine,
    // as the process has room for one.
    if (running_ || ntemu::IsBooted())
        return Fail(BootFailure::KernelRunning, "an emulated kernel runs already in this process");
    const fs::path stateDirectory =
        config_.stateDirectory.empty() ? DefaultStateDirectory() : config_.stateDirectory;
    std::error_code error;
    fs::create_directories(stateDirectory, error);
    if (error)
        return Fail(BootFailure::StateFolderUnusable,
                    "cannot create the state folder " + stateDirectory.string() + ": " + error.message());
    BootFailure failure = BootFailure::None;
    std::string reason;
    stateLock_ = LockStateDirectory(stateDirectory, &failure, &reason);
    if (stateLock_ < 0)
        return Fail(failure, reason);
    if (!CheckStateWritable(stateDirectory, &reason)) {
        ReleaseStateDirectory();
        return Fail(BootFailure::StateFolderUnusable, reason);
    }

    ntemu::KernelConfig kernel;
    kernel.processorCount = config_.processors;
    kernel.hostProcessors = config_.hostProcessors;
    kernel.clockMode = config_.clock;
    kernel.realSpeed = config_.speed;
    kernel.traceDispatch = config_.traceDispatch;
    kernel.pacingQuantumMicroseconds = config_.pacingQuantumMicroseconds;
    kernel.recordBugChecks = config_.recordBugChecks;
    kernel.majorVersion = config_.windows.major;
    kernel.minorVersion = config_.windows.minor;
    kernel.buildNumber = config_.windows.build;
    kernel.servicePack = config_.windows.servicePack;
    ntemu::Boot(kernel);

    // A value here means failure; an empty result is the good case.
    if (auto unloaded = ntemu::LoadRegistry(stateDirectory)) {
        // A damaged file is kept aside, an unreadable one left as it is;
        // nothing is saved over either.
        ntemu::Shutdown();
        ReleaseStateDirectory();
        BootResult result = Fail(unloaded->kind == ntemu::RegistryLoadError::Kind::Unreadable
                                     ? BootFailure::RegistryUnreadable
                                     : BootFailure::RegistryDamaged,
                                 unloaded->Describe());
        result.registryError = std::move(unloaded);
        return result;
    }
    // Files are applied in the order given. When a later one is refused, earlier ones may already
    // be in the registry in memory, so it is detached before the kernel goes down and none of them
    // reaches the disk.
    for (const fs::path& file : config_.registryImports)
        if (auto refused = ntemu::ImportRegistryFile(file)) {
            // Nothing of the file was applied, and the stored registry stays as it was.
            ntemu::DetachRegistry();
            ntemu::Shutdown();
            ReleaseStateDirectory();
            BootResult result = Fail(BootFailure::ImportRefused, refused->Describe());
            result.registryError = std::move(refused);
            return result;
        }
    // Taken after the registry is loaded and before plug-and-play starts, so that the leak report
    // at shutdown counts what came after this point and not the pool the kernel and registry
    // already held.
    checkpoint_ = std::make_unique<ntemu::PoolCheckpoint>();
    pnp_ = std::make_unique<PnpManager>(config_, SystemDriveOf(stateDirectory));
    BootResult result = pnp_->Start();
    // Set even when Start failed: Shutdown returns at once while it is false, and the partly
    // started platform, the kernel and the lock would all stay. The result keeps the error of
    // Start, so the report of this shutdown is dropped.
    running_ = true;
    if (!result.ok) {
        result.failure = BootFailure::Platform;
        ShutdownReport ignored = Shutdown();
        (void)ignored;
    }
    return result;
}

// The order matters: programs, then drivers, then the checks of what drivers left, then the
// registry save, then the kernel. A second call finds running_ false and returns an untouched
// report.
ShutdownReport Machine::Shutdown() {
    ShutdownReport report;
    if (!running_)
        return report;
    // The user's programs hear of the end first (WM_QUERYENDSESSION, WM_ENDSESSION).
    report.endSession = ntemu::EndSession();
    // Stopping the drivers comes before the checks below, which would otherwise list mappings and
    // memory still in rightful use.
    pnp_->Stop(report);
    CheckHardwareLeft(report);
    report.poolLeaks = checkpoint_->LeakReport();
    for (const ntemu::UserFault& fault : ntemu::UserFaults())
        report.userFaults.push_back(fault.Describe());
    // Saved after the drivers have gone, so their last writes are included, and before the kernel
    // ends.
    report.registrySave = ntemu::ShutdownRegistry();
    if (!NT_SUCCESS(report.registrySave))
        report.registrySaveError = ntemu::LastRegistrySaveError();
    ntemu::Shutdown();
    // The manager outlives the kernel: it lets go of its retired cards only after ntemu::Shutdown,
    // and is destroyed itself after that.
    pnp_->ReleaseRetiredCards();
    pnp_.reset();
    checkpoint_.reset();
    running_ = false;
    // Given up last, so no other machine can open the folder while this one still writes its
    // registry.
    ReleaseStateDirectory();
    return report;
}

// A plug-and-play operation on a slot, after which the user's windows hear
// that the device tree changed (and those registered for a handle on the
// slot's device, that it is gone, when it is).
template <typename Operation> auto Machine::ChangeDevices(int slot, Operation operation) {
    // The slot is looked at before and after the operation, since the device object may be gone by
    // the end; the old pointer is needed to name it to the listeners. The return type is deduced,
    // so this template has to stand above its callers.
    const PDEVICE_OBJECT before = Status(slot).pdo;
    auto result = operation();
    const SlotStatus after = Status(slot);
    // A stack whose top is the bus's own device object has lost its driver's devices. A disabled
    // device thus counts as gone although its physical device object is unchanged, while a slot
    // that was empty before yields only the general broadcast.
    const bool stackGone = !after.stackTop || after.stackTop == after.pdo;
    if (before && (before != after.pdo || stackGone))
        ntemu::NotifyDeviceRemoved(before);
    ntemu::BroadcastDeviceNodesChanged();
    return result;
}

int Machine::InsertCard(const CardSettings& settings, int slot) {
    if (!running_)
        return -1;
    return ChangeDevices(slot, [&] { return pnp_->Insert(settings, slot); });
}

void Machine::PullCard(int slot) {
    if (running_)
        ChangeDevices(slot, [&] {
            pnp_->Pull(slot);
            // ChangeDevices stores the result of the operation, which cannot be void; the value
            // itself is not used.
            return 0;
        });
}

NTSTATUS Machine::RemoveCard(int slot) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return ChangeDevices(slot, [&] { return pnp_->Remove(slot); });
}

NTSTATUS Machine::DisableDevice(int slot, bool abandonAfterQuery) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return ChangeDevices(slot, [&] { return pnp_->Disable(slot, abandonAfterQuery); });
}

NTSTATUS Machine::EnableDevice(int slot) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return ChangeDevices(slot, [&] { return pnp_->Enable(slot); });
}

NTSTATUS Machine::StopDevice(int slot, bool abandonAfterQuery) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return ChangeDevices(slot, [&] { return pnp_->StopDevice(slot, abandonAfterQuery); });
}

NTSTATUS Machine::RestartDevice(int slot) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return ChangeDevices(slot, [&] { return pnp_->Restart(slot); });
}

// Suspend, Resume and SetDevicePower bypass ChangeDevices: they change power, not the device tree,
// so no window is told of a changed tree.
void Machine::Suspend() {
    if (running_)
        pnp_->Suspend();
}

void Machine::Resume() {
    if (running_)
        pnp_->Resume();
}

NTSTATUS Machine::SetDevicePower(int slot, DEVICE_POWER_STATE state) {
    if (!running_)
        return STATUS_INVALID_DEVICE_STATE;
    return pnp_->SetDevicePower(slot, state);
}

void Machine::RunFor(ULONGLONG interval100ns) {
    if (!running_ || interval100ns == 0)
        return;
    LARGE_INTEGER interval;
    // A negative interval is relative to now, a positive one would be an absolute time. One
    // second, 10,000,000 units of 100 ns, becomes -10,000,000. The calling thread waits, which
    // lets the emulated time pass.
    interval.QuadPart = -static_cast<LONGLONG>(interval100ns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void Machine::RunUntil(ULONGLONG interruptTime) {
    const ULONGLONG now = Now();
    // A time already reached returns at once. Without the test the unsigned difference would wrap:
    // 300 wanted at 500 would become a wait of nearly 2^64 units.
    if (interruptTime > now)
        RunFor(interruptTime - now);
}

ULONGLONG Machine::Now() const {
    return ntemu::Now();
}

// This and the queries below ask for the manager, not for running_, so they also answer while
// Start or Stop is at work, when drivers may call back; without a manager they give an empty
// value.
unsigned Machine::SlotCount() const {
    return pnp_ ? pnp_->SlotCount() : 0;
}

SlotStatus Machine::Status(int slot) const {
    return pnp_ ? pnp_->Status(slot) : SlotStatus{};
}

card::Card* Machine::CardIn(int slot) {
    return pnp_ ? pnp_->CardIn(slot) : nullptr;
}

// Returns a reference and so has no empty answer: call it only after a successful Boot and before
// Shutdown.
card::CardBuses& Machine::Buses() {
    return pnp_->Buses();
}

std::vector<PnpEvent> Machine::PnpLog() const {
    return pnp_ ? pnp_->Log() : std::vector<PnpEvent>{};
}

// Keeps the order of the log and renders each step as its name, a space and the name of its
// status.
std::vector<std::string> Machine::PnpSteps(int slot) const {
    std::vector<std::string> steps;
    for (const auto& event : PnpLog())
        if (event.slot == slot)
            steps.push_back(event.step + " " + NtStatusName(event.status));
    return steps;
}

bool Machine::DriverLoaded(const std::u16string& service) const {
    const DriverService* driver = pnp_ ? pnp_->Driver(service) : nullptr;
    return driver && driver->Loaded();
}

// Null has three causes that the caller cannot tell apart: no manager, no such service, or a
// service whose driver is not loaded.
PDRIVER_OBJECT Machine::DriverObject(const std::u16string& service) const {
    const DriverService* driver = pnp_ ? pnp_->Driver(service) : nullptr;
    return driver ? driver->Object() : nullptr;
}

NTSTATUS Machine::SetDmaOptions(int slot, const ntemu::DmaAdapterOptions& options) {
    return pnp_ ? pnp_->SetDmaOptions(slot, options) : STATUS_INVALID_DEVICE_STATE;
}

std::string Machine::DeviceTree() const {
    return pnp_ ? pnp_->DeviceTree() : std::string{};
}

} // namespace machine
