// Plug-and-play of the emulated PC: the slots of its PCI bus, the device
// node and enumeration key of each device, matching devices to installed
// drivers, and the requests that add, start, stop, remove and power the
// device stacks.
#pragma once

#include "card_device.h"
#include "driver_service.h"
#include "interrupt_lines.h"
#include "pci_bus.h"
#include "resources.h"

#include <machine/machine.h>
#include <ntemu/pnp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace machine {

class PnpManager {
public:
    PnpManager(const MachineConfig& config, const std::filesystem::path& systemDrive);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Installs the drivers, loads the bus driver and brings the boot cards up.
    BootResult Start();
    // Removes every device stack, unloads the drivers, takes the cards off
    // the bus; what was left behind goes into the report.
    void Stop(ShutdownReport& report);
    // The card hosts may be destroyed only once the kernel is down.
    void ReleaseRetiredCards();

    int Insert(const CardSettings& settings, int slot);
    void Pull(int slot);
    NTSTATUS Remove(int slot);
    NTSTATUS Disable(int slot, bool abandonAfterQuery);
    NTSTATUS Enable(int slot);
    NTSTATUS StopDevice(int slot, bool abandonAfterQuery);
    NTSTATUS Restart(int slot);
    void Suspend();
    void Resume();
    NTSTATUS SetDevicePower(int slot, DEVICE_POWER_STATE state);

    unsigned SlotCount() const { return static_cast<unsigned>(slots_.size()); }
    SlotStatus Status(int slot) const;
    card::Card* CardIn(int slot);
    card::CardBuses& Buses() { return buses_; }
    std::vector<PnpEvent> Log() const;
    const DriverService* Driver(const std::u16string& service) const;
    NTSTATUS SetDmaOptions(int slot, const ntemu::DmaAdapterOptions& options);
    std::string DeviceTree() const;

private:
    struct Slot {
        int index = 0;
        std::shared_ptr<CardOnBus> card;
        ResourceSet resources;
        PDEVICE_OBJECT pdo = nullptr;
        DeviceState state = DeviceState::Empty;
        std::u16string deviceId;
        std::u16string instanceId;
        ntemu::DeviceNodeInfo node;
        DriverService* driver = nullptr;
        NTSTATUS lastStatus = STATUS_SUCCESS;
        DEVICE_POWER_STATE power = PowerDeviceUnspecified;
    };

    Slot* SlotAt(int slot);
    const Slot* SlotAt(int slot) const;
    void Record(int slot, std::string step, NTSTATUS status);
    void Problem(std::string text);

    // ---- the device's arrival and departure on the bus ----
    void PlugIn(Slot& slot, const CardSettings& settings);
    void Enumerate(Slot& slot);
    void WriteEnumKey(Slot& slot);
    void AssignDriver(Slot& slot);
    void TakeOffBus(Slot& slot);

    // ---- driver stacks ----
    void BringUp(Slot& slot);
    bool LoadDriver(Slot& slot);
    NTSTATUS Load(DriverService& driver);
    void StartStack(Slot& slot);
    void RemoveStack(Slot& slot, bool surprise);
    void UnloadIfUnused(DriverService* driver);
    void Unload(DriverService& driver);
    // A problem of an unload, with the names of the devices it left.
    void UnloadProblem(std::string error, const std::vector<std::u16string>& leftovers);
    bool HasStack(const Slot& slot) const;

    // ---- requests ----
    NTSTATUS SendPnp(Slot& slot, UCHAR minor, const std::function<void(IO_STACK_LOCATION&)>& parameters = {},
                     ULONG_PTR* information = nullptr, bool record = true);
    NTSTATUS SendPower(Slot& slot, DEVICE_POWER_STATE state);
    // The request sent, the slot's state recorded, the card's registers lost in D3.
    NTSTATUS ChangePower(Slot& slot, DEVICE_POWER_STATE state);
    std::vector<std::u16string> QueryIds(Slot& slot, BUS_QUERY_ID_TYPE type);
    std::u16string QueryText(Slot& slot, DEVICE_TEXT_TYPE type);

    const MachineConfig& config_;
    std::vector<std::unique_ptr<DriverService>> drivers_;
    InterruptLines lines_;
    card::CardBuses buses_;
    PciBusDriver bus_;
    std::vector<Slot> slots_;
    std::vector<std::shared_ptr<CardOnBus>> retired_;
    std::vector<std::string> problems_;
    mutable std::mutex logLock_; // the log also takes the drivers' requests of plug-and-play
    std::vector<PnpEvent> log_;
};

} // namespace machine
