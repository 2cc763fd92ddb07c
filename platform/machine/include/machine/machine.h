// The emulated PC: it boots the emulated kernel with its registry from a
// state directory, puts simulated cards into the slots of its PCI bus, runs
// plug-and-play for them (the installed driver's AddDevice, start, stop,
// removal, power) and shuts down cleanly, checking what the driver left.
//
// Every operation of a Machine runs on the thread that booted it (an
// emulated thread of the system process at PASSIVE_LEVEL), one at a time.
#pragma once

#include <card/card.h>
#include <card/signals.h>
#include <ntddk.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>
#include <ntemu/pool.h>
#include <ntemu/registry.h>
#include <ntemu/window_manager.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace machine {

// One simulated card as it goes into a slot.
struct CardSettings {
    std::uint8_t revision = card::kPciCurrentRevision; // the firmware generation the card's flash holds
    bool srcFitted = true;                             // a sample-rate converter on the AES input
    // Faults and other conditions of the card; revision and srcFitted above
    // take the place of the matching fields in here.
    card::CardConditions conditions;
    // What the card decodes: its memory ranges, ports, interrupts and DMA
    // (the defaults are the card's own; tests give other sets).
    card::PciResources resources;
    // Signals on the external clock inputs (0: no signal).
    double wordClockHz = 0.0;
    double aesInputHz = 0.0;
    std::shared_ptr<card::SignalSource> analogInput;
    std::shared_ptr<card::SignalSource> aesInput;
    std::vector<std::pair<card::PhysicalOutput, std::shared_ptr<card::SignalSink>>> outputs;
    // The bus interrupt line (IRQ) the card's pin is routed to; by default
    // every slot has its own. Two cards given the same line share it.
    std::optional<unsigned> interruptLine;
};

// A driver installed on the machine: its service, its driver file, the
// library that file stands for on this host and the hardware ids it serves.
struct DriverInstallation {
    std::u16string service = u"hcx824";
    // The driver file in C:\WINDOWS\System32\drivers (ImagePath
    // "\SystemRoot\System32\drivers\<file>"). Empty: "<service>.sys".
    std::u16string fileName;
    // The library the machine runs for the driver file. Empty:
    // "libhcx824.so" in the build's lib directory (the directory of the
    // machine library); a relative name is looked up there.
    std::filesystem::path image;
    // Matched against a device's hardware ids, then its compatible ids, ignoring case.
    std::vector<std::u16string> hardwareIds = {u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE"};
    // Written to the service key when it does not exist yet (its "Parameters" values).
    std::vector<std::pair<std::u16string, ULONG>> parameterDwords;
};

// The Windows version the emulated PC runs: what the kernel reports
// (PsGetVersion, RtlGetVersion) and user programs read (GetVersionEx).
struct WindowsVersion {
    ULONG major = ntemu::KernelConfig{}.majorVersion;
    ULONG minor = ntemu::KernelConfig{}.minorVersion;
    ULONG build = ntemu::KernelConfig{}.buildNumber;
    std::u16string servicePack = ntemu::KernelConfig{}.servicePack;
};

struct MachineConfig {
    // Where the machine keeps its state: the registry (registry.reg) and its
    // system drive (the folder "C", the emulated PC's C:\). Empty:
    // DefaultStateDirectory(). A machine locks the folder while it runs.
    std::filesystem::path stateDirectory;
    // Registry files (regedit exports) applied to the registry at boot,
    // before plug-and-play, as "regedit /s FILE" would.
    std::vector<std::filesystem::path> registryImports;
    ntemu::ClockMode clock = ntemu::ClockMode::Virtual;
    double speed = 1.0; // real and paced clocks: emulated seconds per host second
    // Paced clock: host time between the clock thread's wakes (see
    // ntemu::KernelConfig::pacingQuantumMicroseconds).
    ULONG pacingQuantumMicroseconds = ntemu::KernelConfig{}.pacingQuantumMicroseconds;
    // The kernel records its interrupts and DPCs (ntemu::DispatchTrace).
    bool traceDispatch = false;
    ULONG processors = 2;
    // Host processors the machine's threads run on (see
    // ntemu::KernelConfig::hostProcessors); 0: every one.
    ULONG hostProcessors = 0;
    WindowsVersion windows; // Windows XP Service Pack 3 unless set
    // Bug checks on threads without a catcher are recorded instead of aborting.
    bool recordBugChecks = false;
    std::vector<DriverInstallation> drivers = {DriverInstallation{}};
    // Rewrite the service keys of the installed drivers at boot (a new installation).
    bool reinstallDrivers = false;
    unsigned pciSlots = 8;
    ULONG pciBusNumber = 2;
    // The cards in slots 0, 1, ... at boot.
    std::vector<CardSettings> cards;
    // Cards lose their register state in D3 (as they lose power in standby).
    bool cardsLosePowerInD3 = true;
    // The installed drivers are loaded at boot, before the cards are found
    // (otherwise when the first card that needs one appears).
    bool loadDriversAtBoot = true;
    // A driver is unloaded once its last device stack is removed (otherwise
    // it stays loaded until shutdown).
    bool unloadDriverWithLastDevice = true;
    // A driver's library stays mapped after its unload (dlopen RTLD_NODELETE),
    // so its next load finds the globals as the unload left them. For fuzz
    // targets: libFuzzer keeps the coverage counters of every library it has
    // seen and cannot follow one that is unmapped.
    bool keepDriverImagesMapped = false;
};

// "$XDG_DATA_HOME/hcx824-machine", or "~/.local/share/hcx824-machine".
std::filesystem::path DefaultStateDirectory();
// The folder of a state directory that is the machine's system drive C:\.
std::filesystem::path SystemDriveOf(const std::filesystem::path& stateDirectory);
// The file a running machine holds locked in its state directory.
inline constexpr char kStateLockFileName[] = "machine.lock";
// The directory of the machine library (the build's lib directory).
std::filesystem::path MachineLibraryDirectory();

enum class DeviceState {
    Empty,        // no card in the slot
    NoDriver,     // a card, and no installed driver serves it
    DriverFailed, // the driver could not be loaded or its entry failed
    AddFailed,    // the driver's AddDevice refused the device
    Added,        // the driver's device is on the stack, not started
    Started,
    StartFailed, // start refused; the stack was removed again
    Stopped,     // stopped for a resource change; a start may follow
    Disabled,    // removed by request; the card stays in its slot
};
const char* DeviceStateName(DeviceState state);

struct SlotStatus {
    int slot = 0;
    DeviceState state = DeviceState::Empty;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT stackTop = nullptr; // the driver's device on top of the PDO (or the PDO)
    std::u16string instanceId;         // "PCI\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06\3&2411e6fe&0&40"
    std::vector<std::u16string> hardwareIds;
    std::u16string service;
    NTSTATUS lastStatus = STATUS_SUCCESS; // of the last plug-and-play step
    DEVICE_POWER_STATE powerState = PowerDeviceUnspecified;
    ULONG64 registerBase = 0; // BAR 0
    ULONG vector = 0;         // the interrupt's translated vector
    KIRQL irql = 0;           // and its device IRQL
};

// One step of plug-and-play, as the machine made it.
struct PnpEvent {
    ULONGLONG time = 0; // interrupt time
    int slot = -1;      // -1 for driver-wide steps
    std::string
        step; // "AddDevice", "IRP_MN_START_DEVICE", "IRP_MN_SET_POWER D3", "DriverEntry", "DriverUnload", ...
    NTSTATUS status = STATUS_SUCCESS;
};

// Why a machine did not boot.
enum class BootFailure {
    None,
    KernelRunning,       // an emulated kernel runs already in this process
    StateFolderInUse,    // another machine holds the state directory
    StateFolderUnusable, // the state directory cannot be created or written
    RegistryUnreadable,  // the registry file cannot be read (nothing was changed)
    RegistryDamaged,     // its content is damaged (the file was kept aside)
    ImportRefused,       // a registry file to import was refused (nothing was changed)
    Platform,            // installing the drivers or the bus failed
};

struct BootResult {
    bool ok = true;
    BootFailure failure = BootFailure::None;
    std::string error; // why the machine did not boot
    std::optional<ntemu::RegistryLoadError> registryError;
};

struct ShutdownReport {
    std::string poolLeaks;             // empty when the pool holds nothing of the session
    std::vector<std::string> problems; // what drivers left behind, one line each
    NTSTATUS registrySave = STATUS_SUCCESS;
    std::string registrySaveError;
    // User programs that ended by a fault of their own code, one line each;
    // the machine went on, so they do not make the shutdown unclean.
    std::vector<std::string> userFaults;
    // What the top-level windows answered to WM_QUERYENDSESSION, asked before anything stops.
    std::vector<ntemu::EndSessionAnswer> endSession;
    bool Clean() const { return poolLeaks.empty() && problems.empty() && NT_SUCCESS(registrySave); }
    std::string Describe() const;
};

class PnpManager;

class Machine {
    template <typename Operation> auto ChangeDevices(int slot, Operation operation);

public:
    explicit Machine(MachineConfig config = {});
    ~Machine(); // shuts down when still running
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    BootResult Boot();
    ShutdownReport Shutdown();
    bool Running() const { return running_; }
    const MachineConfig& Config() const { return config_; }

    // ---- cards in slots -------------------------------------------------------------------------
    // Puts a card into the slot (the first free one for -1) while the machine
    // runs; plug-and-play finds it, loads the driver when needed, adds and
    // starts it. Returns the slot, or -1 when none is free.
    int InsertCard(const CardSettings& settings, int slot = -1);
    // The card is pulled while it runs: it leaves the bus at once, then the
    // driver gets IRP_MN_SURPRISE_REMOVAL (when started) and IRP_MN_REMOVE_DEVICE.
    void PullCard(int slot);
    // Safe removal: IRP_MN_QUERY_REMOVE_DEVICE, then IRP_MN_REMOVE_DEVICE and
    // the card leaves the slot; a refused query gets IRP_MN_CANCEL_REMOVE_DEVICE
    // and the card stays. Returns the query's status.
    NTSTATUS RemoveCard(int slot);

    // ---- plug-and-play requests for a card that stays in its slot ------------------------------
    // Query-remove and remove (the device is disabled); a refused query, or
    // abandonAfterQuery, sends the cancel instead. Returns the query's status.
    NTSTATUS DisableDevice(int slot, bool abandonAfterQuery = false);
    // AddDevice and start for a disabled device (or one whose start failed).
    NTSTATUS EnableDevice(int slot);
    // Query-stop and stop (a resource rebalance); a refused query, or
    // abandonAfterQuery, sends the cancel instead. Returns the query's status.
    NTSTATUS StopDevice(int slot, bool abandonAfterQuery = false);
    // Start again after a stop; a failed start removes the stack.
    NTSTATUS RestartDevice(int slot);
    // IRP_MN_SET_POWER for device power states: D3 to every started device
    // (the cards then lose their register state when cardsLosePowerInD3), and D0.
    void Suspend();
    void Resume();
    // IRP_MN_SET_POWER for one device power state (D0-D3, in any order a
    // caller chooses) to the started device in the slot, as the power manager
    // sends it; in D3 the card loses its register state when cardsLosePowerInD3.
    // STATUS_INVALID_DEVICE_STATE for a slot without a started device,
    // STATUS_INVALID_PARAMETER for any other state; else the request's status.
    NTSTATUS SetDevicePower(int slot, DEVICE_POWER_STATE state);

    // ---- the clock ---------------------------------------------------------------------------------
    // Lets the machine run: the booting thread waits in the kernel, so on the
    // virtual clock time moves on once every emulated thread waits.
    void RunFor(ULONGLONG interval100ns);
    void RunUntil(ULONGLONG interruptTime);
    ULONGLONG Now() const;

    // ---- observation ---------------------------------------------------------------------------
    unsigned SlotCount() const;
    SlotStatus Status(int slot) const;
    card::Card* CardIn(int slot); // nullptr for an empty slot
    card::CardBuses& Buses();
    std::vector<PnpEvent> PnpLog() const;
    // The events of one slot, as "step status" lines ("IRP_MN_START_DEVICE STATUS_SUCCESS").
    std::vector<std::string> PnpSteps(int slot) const;
    bool DriverLoaded(const std::u16string& service = u"hcx824") const;
    PDRIVER_OBJECT DriverObject(const std::u16string& service = u"hcx824") const;
    // Changes what the bus offers the slot's device for DMA (from its next adapter on).
    NTSTATUS SetDmaOptions(int slot, const ntemu::DmaAdapterOptions& options);
    // The device tree as the tool prints it: one line per slot and device.
    std::string DeviceTree() const;

private:
    BootResult Fail(BootFailure failure, std::string error);
    void ReleaseStateDirectory();

    MachineConfig config_;
    bool running_ = false;
    int stateLock_ = -1; // the locked file of the state directory
    std::unique_ptr<ntemu::PoolCheckpoint> checkpoint_;
    std::unique_ptr<PnpManager> pnp_;
};

} // namespace machine
