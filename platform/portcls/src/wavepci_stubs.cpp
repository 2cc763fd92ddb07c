// The WavePci port, service groups, subdevices and adapter power
// management: their entry points, ahead of their bodies.
#include "portcls_internal.h"

// not built yet: the WavePci port comes with the port's filter.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    UNREFERENCED_PARAMETER(ClassId);
    if (OutPort)
        *OutPort = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

// not built yet: service groups come with the port.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    UNREFERENCED_PARAMETER(OuterUnknown);
    if (OutServiceGroup)
        *OutServiceGroup = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

// not built yet: subdevices come with the port's filter.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Name);
    UNREFERENCED_PARAMETER(Unknown);
    return STATUS_NOT_IMPLEMENTED;
}

// not built yet: adapter power management comes with the power requests' routing.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    UNREFERENCED_PARAMETER(Unknown);
    UNREFERENCED_PARAMETER(pvContext1);
    return STATUS_NOT_IMPLEMENTED;
}
