// The handler of the card's wave-in and wave-out devices.
#pragma once

#include "driverrec.h"

NTSTATUS WaveDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack);

// The card goes: every wave client of its channels is closed, its pending
// open and buffer requests completed with STATUS_CANCELLED.
VOID CancelCardWaveRequests(CardRecord* Record);
