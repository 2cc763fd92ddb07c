// Registry access of the driver: numbered names, the volatile "Devices" keys
// that publish the control devices' names, and single values of a card's key.
#pragma once

#include "kservices.h"

struct ControlDeviceDescriptor;

// Index value that appends no number to a name.
#define NO_NAME_INDEX 255

NTSTATUS BuildIndexedName(PCWSTR Prefix, PCWSTR Name, ULONG Index, PUNICODE_STRING String);
// The same with the number always appended (device names and their
// published values, where 255 is a number like any other).
NTSTATUS BuildNumberedName(PCWSTR Prefix, PCWSTR Name, ULONG Number, PUNICODE_STRING String);
NTSTATUS CreateDevicesKey(PCUNICODE_STRING KeyPath, PHANDLE DevicesKey);
NTSTATUS RegisterDeviceName(PCUNICODE_STRING KeyPath, const ControlDeviceDescriptor* Descriptor);
NTSTATUS DeleteRegistryKey(PCUNICODE_STRING Path);

// 1 on success, 0 on failure. A read of a value that is absent, or that has
// another type or size than asked for, keeps the destination and succeeds.
ULONG WriteCardRegValue(ULONG CardNumber, PCSZ ValueName, PVOID Data, ULONG Type, ULONG Length);
ULONG ReadCardRegValue(ULONG CardNumber, PCSZ ValueName, PVOID Destination, ULONG Type, ULONG Length);
ULONG WriteCardRegDword(ULONG CardNumber, PCSZ ValueName, ULONG Value);
ULONG ReadCardRegDword(ULONG CardNumber, PCSZ ValueName, PULONG Value);
