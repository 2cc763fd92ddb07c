// The handler of the card's wave-in and wave-out devices.
#pragma once

#include "driverrec.h"

NTSTATUS WaveDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack);
