// The emulated PC: boot (kernel, registry from the state directory,
// plug-and-play), the operations on its slots, its clock, and a shutdown
// that reports what drivers left behind and saves the registry.
#include "pnp_manager.h"

#include <machine/machine.h>
#include <ntemu/clock.h>
#include <ntemu/hal.h>
#include <ntemu/memory.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace machine {

namespace fs = std::filesystem;

namespace {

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
    for (const auto& allocation : ntemu::ContiguousAllocations())
        if (!allocation.Freed)
            report.problems.push_back("contiguous memory at " + Hex(allocation.Physical) + " (" +
                                      std::to_string(allocation.Length) + " bytes) was not freed");
}

} // namespace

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

fs::path DefaultStateDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome && fs::path(dataHome).is_absolute())
        return fs::path(dataHome) / "hcx824-machine";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return fs::path(home) / ".local" / "share" / "hcx824-machine";
    return fs::current_path() / ".hcx824-machine";
}

fs::path MachineLibraryDirectory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&MachineLibraryDirectory), &info) || !info.dli_fname)
        return {};
    std::error_code error;
    fs::path library = fs::canonical(info.dli_fname, error);
    return error ? fs::path(info.dli_fname).parent_path() : library.parent_path();
}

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

Machine::~Machine() {
    if (running_)
        Shutdown();
}

BootResult Machine::Boot() {
    BootResult result;
    if (running_ || ntemu::IsBooted()) {
        result.ok = false;
        result.error = "an emulated kernel runs already in this process";
        return result;
    }
    const fs::path stateDirectory =
        config_.stateDirectory.empty() ? DefaultStateDirectory() : config_.stateDirectory;
    std::error_code error;
    fs::create_directories(stateDirectory, error);
    if (error) {
        result.ok = false;
        result.error =
            "cannot create the state directory " + stateDirectory.string() + ": " + error.message();
        return result;
    }

    ntemu::KernelConfig kernel;
    kernel.processorCount = config_.processors;
    kernel.clockMode = config_.clock;
    kernel.realSpeed = config_.speed;
    kernel.recordBugChecks = config_.recordBugChecks;
    ntemu::Boot(kernel);

    if (auto damaged = ntemu::LoadRegistry(stateDirectory)) {
        // The damaged file is kept aside; nothing is saved over it.
        ntemu::Shutdown();
        result.ok = false;
        result.error = damaged->Describe();
        result.registryError = std::move(damaged);
        return result;
    }
    checkpoint_ = std::make_unique<ntemu::PoolCheckpoint>();
    pnp_ = std::make_unique<PnpManager>(config_);
    result = pnp_->Start();
    running_ = true;
    if (!result.ok) {
        ShutdownReport ignored = Shutdown();
        (void)ignored;
    }
    return result;
}

ShutdownReport Machine::Shutdown() {
    ShutdownReport report;
    if (!running_)
        return report;
    pnp_->Stop(report);
    CheckHardwareLeft(report);
    report.poolLeaks = checkpoint_->LeakReport();
    for (const ntemu::UserFault& fault : ntemu::UserFaults())
        report.userFaults.push_back(fault.Describe());
    report.registrySave = ntemu::ShutdownRegistry();
    if (!NT_SUCCESS(report.registrySave))
        report.registrySaveError = ntemu::LastRegistrySaveError();
    ntemu::Shutdown();
    pnp_->ReleaseRetiredCards();
    pnp_.reset();
    checkpoint_.reset();
    running_ = false;
    return report;
}

int Machine::InsertCard(const CardSettings& settings, int slot) {
    return running_ ? pnp_->Insert(settings, slot) : -1;
}

void Machine::PullCard(int slot) {
    if (running_)
        pnp_->Pull(slot);
}

NTSTATUS Machine::RemoveCard(int slot) {
    return running_ ? pnp_->Remove(slot) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Machine::DisableDevice(int slot, bool abandonAfterQuery) {
    return running_ ? pnp_->Disable(slot, abandonAfterQuery) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Machine::EnableDevice(int slot) {
    return running_ ? pnp_->Enable(slot) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Machine::StopDevice(int slot, bool abandonAfterQuery) {
    return running_ ? pnp_->StopDevice(slot, abandonAfterQuery) : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS Machine::RestartDevice(int slot) {
    return running_ ? pnp_->Restart(slot) : STATUS_INVALID_DEVICE_STATE;
}

void Machine::Suspend() {
    if (running_)
        pnp_->Suspend();
}

void Machine::Resume() {
    if (running_)
        pnp_->Resume();
}

void Machine::RunFor(ULONGLONG interval100ns) {
    if (!running_ || interval100ns == 0)
        return;
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(interval100ns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void Machine::RunUntil(ULONGLONG interruptTime) {
    const ULONGLONG now = Now();
    if (interruptTime > now)
        RunFor(interruptTime - now);
}

ULONGLONG Machine::Now() const {
    return ntemu::Now();
}

unsigned Machine::SlotCount() const {
    return pnp_ ? pnp_->SlotCount() : 0;
}

SlotStatus Machine::Status(int slot) const {
    return pnp_ ? pnp_->Status(slot) : SlotStatus{};
}

card::Card* Machine::CardIn(int slot) {
    return pnp_ ? pnp_->CardIn(slot) : nullptr;
}

card::CardBuses& Machine::Buses() {
    return pnp_->Buses();
}

std::vector<PnpEvent> Machine::PnpLog() const {
    return pnp_ ? pnp_->Log() : std::vector<PnpEvent>{};
}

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
