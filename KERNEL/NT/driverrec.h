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

// Capacity of the resource fields of a CardRecord.
#define MAX_CARD_MEMORY_RANGES 9
#define MAX_CARD_PORT_RANGES   20
#define MAX_CARD_INTERRUPTS    7

// Slot word of an adapter device whose card has not been found in SlotPdo.
#define CARD_SLOT_NONE 0xFFFFFFFFUL

// One per started card, in the driver record's CardList in card-number order.
struct CardRecord {
    ULONG CardNumber;
    UNICODE_STRING KeyPath; // ParametersPath + "\Card" + number
    // translated resources; memory ranges are mapped while the record holds them
    USHORT MemoryCount;
    PVOID MemoryBase[MAX_CARD_MEMORY_RANGES];
    ULONG MemoryLength[MAX_CARD_MEMORY_RANGES];
    USHORT MemoryFlags[MAX_CARD_MEMORY_RANGES];
    USHORT PortCount;
    PHYSICAL_ADDRESS PortStart[MAX_CARD_PORT_RANGES];
    ULONG PortLength[MAX_CARD_PORT_RANGES];
    USHORT InterruptCount;
    ULONG InterruptVector[MAX_CARD_INTERRUPTS];
    KIRQL InterruptLevel[MAX_CARD_INTERRUPTS];
    KAFFINITY InterruptAffinity[MAX_CARD_INTERRUPTS];
    ULONG InterruptFlags[MAX_CARD_INTERRUPTS];
    // the card's DMA common buffer
    struct _DMA_ADAPTER* DmaAdapter;
    PHYSICAL_ADDRESS DmaPhysical;
    PVOID DmaKernel;
    ULONG Flags; // CARD_FLAG_...
    struct DriverRecord* Owner;
    PDEVICE_OBJECT Devices[MAX_CARD_DEVICES]; // control devices in creation order, null-terminated
    PDEVICE_OBJECT CardDevice;                // Devices[0]; its DPC is the card DPC
    ULONG Slot;                               // index in SlotPdo
    TCardObject* CardObject; // null before the card object is built and after it is destroyed
    KSPIN_LOCK InterruptLock;
    PKINTERRUPT InterruptObject; // null while not connected
    volatile LONG Polled;        // 1 while on the polling timer's list
    PVOID AdapterCommon;         // the card's adapter common object (one reference), null before and after
    struct CardRecord* PrevCard;
    struct CardRecord* NextCard;
};

// A card whose request waits aside the device lock (devicelock.cpp).
struct DeviceLockReservation {
    struct CardRecord* Card; // null: the slot is free
    PKTHREAD Thread;         // the thread whose request reserved it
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
    // Who holds the device lock, how often, and for which card's request
    // (null: for every card); the cards reserved while their requests wait
    // aside the lock, and the event set when a reservation ends.
    PKTHREAD DeviceLockOwner;
    LONG DeviceLockDepth;
    struct CardRecord* DeviceLockScope;
    DeviceLockReservation Reservations[MAX_CARDS];
    KEVENT ReservationsEnded;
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
    ULONG BroadcastSerial;  // serial of the last broadcast
    ULONG CurrentBroadcast; // serial of the broadcast waiting for acknowledgements, 0 none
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
