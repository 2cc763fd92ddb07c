// The driver's calls into the port class driver: registration of the
// adapter driver, the card's adapter device and its start routine, the
// requests the driver hands on, and the probe of the port class driver.
#include "pcglue.h"
#include "cardlife.h"

#include <portcls.h>

namespace {

// Port class calls it once the devices below have started.
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    PCM_RESOURCE_LIST translated = ResourceList ? ResourceList->TranslatedList() : nullptr;
    return StartCard(DeviceObject, Irp, translated);
}

} // namespace

NTSTATUS InitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
}

NTSTATUS AddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject, ULONG MaxObjects,
                          ULONG DeviceExtensionSize) {
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MaxObjects,
                              DeviceExtensionSize);
}

NTSTATUS ForwardToPortClass(PDEVICE_OBJECT Device, PIRP Irp) {
    return PcDispatchIrp(Device, Irp);
}

// The port class driver makes no WavePci ports yet; the adapter needs none
// until its subdevices are registered.
BOOLEAN ProbePortClass() {
    return TRUE;
}
