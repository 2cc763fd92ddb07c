// The driver frame's records: the one DriverRecord of the driver, the CardRecord
// of each started card, and the ControlDeviceDescriptor in every device extension.
#pragma once

#include "kservices.h"

struct CardRecord;
struct TCardObject;
struct ControlDeviceDescriptor;
typedef struct _IO_STACK_LOCATION* PIO_STACK_LOCATION;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;

// The driver frame's own records (driver and card records, temporary strings).
#define WDM_POOL_TAG 'Wdm '

#define MAX_CARDS        4
#define MAX_CARD_DEVICES 60

// Device types of the control devices.
#define SYS_DEVICE_TYPE          0xC210
#define CARD_DEVICE_TYPE         0xC211
#define WAVE_IN_DEVICE_TYPE      0xC213
#define WAVE_OUT_DEVICE_TYPE     0xC214
#define ASIO_DEVICE_TYPE         0xC216
#define LAST_CONTROL_DEVICE_TYPE 0xC217

// Operations of a device's lock routine.
#define DEVICE_LOCK_TAKE    0
#define DEVICE_LOCK_RELEASE 1

typedef VOID (*PDEVICE_LOCK_ROUTINE)(ULONG Operation);
typedef NTSTATUS (*PCONTROL_IRP_HANDLER)(ControlDeviceDescriptor* Descriptor, PIRP Irp,
                                         PIO_STACK_LOCATION Stack);

// The driver's part of every device extension, behind the port class driver's part.
struct ControlDeviceDescriptor {
    ULONG InUse;      // 1 on a control device, 0 on a port-class adapter device
    ULONG DeviceType; // SYS_DEVICE_TYPE ... ASIO_DEVICE_TYPE
    ULONG Instance;   // the three-digit number of the device's name
    ULONG Reserved;
    ULONG Slot; // adapter devices: the card's slot
    PCWSTR NamePrefix;
    UNICODE_STRING LinkName; // "\DosDevices\..." link, owned by the descriptor
    PKDEFERRED_ROUTINE DpcRoutine;
    PDEVICE_LOCK_ROUTINE LockRoutine;
    PCONTROL_IRP_HANDLER IrpHandler;
    PVOID Context;
    struct CardRecord* CardRecord;
};

// Bytes of every device extension that belong to the port class driver.
#ifdef PORT_CLASS_DEVICE_EXTENSION_SIZE
#define PORT_CLASS_EXTENSION_BYTES PORT_CLASS_DEVICE_EXTENSION_SIZE
#else
#define PORT_CLASS_EXTENSION_BYTES 256
#endif
#define DRIVER_DEVICE_EXTENSION_BYTES (PORT_CLASS_EXTENSION_BYTES + sizeof(ControlDeviceDescriptor))

// CardRecord Flags.
#define CARD_FLAG_STARTED        0x1
#define CARD_FLAG_STOP_QUERIED   0x2
#define CARD_FLAG_REMOVE_QUERIED 0x8

// One per started card, in the driver record's CardList in card-number order.
// Resources and the DMA buffer join the record with the card start.
struct CardRecord {
    ULONG CardNumber;
    UNICODE_STRING KeyPath; // ParametersPath + "\Card" + number
    ULONG Flags;
    struct DriverRecord* Owner;
    PDEVICE_OBJECT Devices[MAX_CARD_DEVICES];
    PDEVICE_OBJECT CardDevice;
    ULONG Slot;
    TCardObject* CardObject;
    KSPIN_LOCK InterruptLock;
    PKINTERRUPT InterruptObject; // null while not connected
    LONG Polled;
    struct CardRecord* PrevCard;
    struct CardRecord* NextCard;
};

// The one record of the driver, reached through TheDriverRecord.
struct DriverRecord {
    ULONG OsMajorVersion;
    ULONG OsMinorVersion;
    ULONG OsBuildNumber;
    UNICODE_STRING ParametersPath; // registry path + "\Parameters"
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT SysDevice;
    PDEVICE_OBJECT AsioDevice;
    KMUTEX DeviceLock; // serialises the driver-wide and wave devices
    struct CardRecord* CardList;
    LONG CardState[MAX_CARDS];
    LONG AddedCards;
    PDEVICE_OBJECT SlotPdo[MAX_CARDS];
    PDEVICE_OBJECT SlotStackTop[MAX_CARDS];
    // client notification
    PPOOL_LIST NotifyClients;
    KMUTEX NotifyLock;
    KEVENT AckEvent;
    LONG NotifyClientCount;
    volatile LONG PendingAcks;
    // polling timer
    KDPC PollDpc;
    KTIMER PollTimer;
    volatile LONG PollBusy;
    volatile LONG PollMisses;
    PPOOL_LIST PolledCards;
    volatile LONG PolledListBusy;
    volatile LONG PollUsers;
};

// Null before the driver is set up and after it is unloaded.
extern DriverRecord* TheDriverRecord;
