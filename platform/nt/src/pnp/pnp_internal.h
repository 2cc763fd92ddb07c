// Private seam between the plug-and-play records and the HAL: the HAL's DMA
// settings of a physical device object go with its device node.
#pragma once

#include <nt/io.h>

namespace ntemu::hal {

// The device node of the physical device object is going: its DMA settings go too.
void ForgetDeviceDma(PDEVICE_OBJECT pdo);

} // namespace ntemu::hal

namespace ntemu::pnp {

// The device node of the physical device object is going: the interfaces
// its driver left enabled are disabled (their windows are told).
void DisableDeviceInterfacesOf(PDEVICE_OBJECT pdo);

} // namespace ntemu::pnp
