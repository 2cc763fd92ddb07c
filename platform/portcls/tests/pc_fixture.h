// The port class tests' fixture: a kernel session with a bus driver that
// owns one physical device object (\Device\PcTestPdo0) and an adapter
// driver registered with port class, whose AddDevice and start routine
// record what port class hands them; plug-and-play and power requests sent
// to the top of the device's stack as plug-and-play sends them.
#pragma once

#include <portcls.h>

#include <ntemu/kernel.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pctest {

// The driver's own part of the adapter extension in these tests.
constexpr ULONG kDriverExtensionBytes = 52;

// What the start routine saw of its resource list.
struct StartRecord {
    bool called = false;
    PDEVICE_OBJECT device = nullptr;
    size_t busStartsBefore = 0; // starts the bus had completed when it ran
    ULONG entries = 0;
    ULONG interrupts = 0;
    ULONG memories = 0;
    ULONG ports = 0;
    CM_PARTIAL_RESOURCE_DESCRIPTOR translatedInterrupt{};
    CM_PARTIAL_RESOURCE_DESCRIPTOR untranslatedInterrupt{};
    CM_PARTIAL_RESOURCE_DESCRIPTOR translatedMemory{};
    bool secondMemoryMissing = false;
};

// Shared by the drivers and the tests of one case.
struct TestState {
    // Set by the test.
    bool adapterReplacesCreate = false;
    ULONG extensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE + kDriverExtensionBytes;
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS busStartStatus = STATUS_SUCCESS;
    NTSTATUS busCapabilitiesStatus = STATUS_SUCCESS;

    // Observed.
    std::vector<std::string> busLog; // "pnp 0x.. status 0x..", "power ..."
    std::vector<std::string> adapterLog;
    StartRecord start;
    PDRIVER_OBJECT adapterDriver = nullptr;
    PDRIVER_OBJECT busDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT controlDevice = nullptr; // the adapter driver's own device
};

TestState& State();

// The start address of a memory or port entry, read by value (resource
// records are packed to 4 bytes, so the 64-bit field may be unaligned).
inline LONGLONG StartOf(const CM_PARTIAL_RESOURCE_DESCRIPTOR* entry) {
    return entry->u.Generic.Start.QuadPart;
}

// A translated or untranslated list of one full descriptor.
class ResourceListBuilder {
public:
    ResourceListBuilder& Memory(ULONGLONG start, ULONG length);
    ResourceListBuilder& Interrupt(ULONG level, ULONG vector, KAFFINITY affinity);
    ResourceListBuilder& Port(ULONGLONG start, ULONG length);
    PCM_RESOURCE_LIST List();

private:
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> entries_;
    std::vector<ULONG> storage_;
};

class PortClassTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // AddDevice as plug-and-play calls it for the PDO.
    NTSTATUS AddAdapter();
    // The adapter device port class made (the device on top of the PDO).
    PDEVICE_OBJECT Adapter() const;
    // Sends IRP_MJ_PNP with the minor function to the top of the PDO's stack
    // and returns the request's final status; setup fills the stack location.
    NTSTATUS SendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});
    NTSTATUS SendStart(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
    NTSTATUS SendSetDevicePower(DEVICE_POWER_STATE state);
    NTSTATUS SendQueryDevicePower(DEVICE_POWER_STATE state);
    // A device-control request to the device, built as a kernel caller builds it.
    NTSTATUS SendDeviceControl(PDEVICE_OBJECT device, ULONG code);

    std::unique_ptr<ntemu::KernelSession> session_;
};

} // namespace pctest
