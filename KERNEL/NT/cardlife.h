// The life of a card in the driver frame: adding and starting it under
// plug-and-play, its teardown, its interrupt and card DPC, and the
// driver-wide polling timer that runs every started card's periodic work.
#pragma once

#include "driverrec.h"

// ---- plug-and-play and card start --------------------------------------------------------------
// Hardware id of the card whose firmware matches this driver.
#define CARD_HARDWARE_ID u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06"
// Kinds of a card's first hardware id.
#define HARDWARE_ID_EXPECTED 1
#define HARDWARE_ID_OTHER    2

// Subdevices of each adapter device.
#define ADAPTER_MAX_SUBDEVICES 8

// Card results of a start (stored as the card's state).
#define CARD_STATE_RUNNING           1
#define CARD_STATE_DISABLED          (-33)
#define CARD_STATE_FIRMWARE_MISMATCH (-38)
#define CARD_RESULT_INTERRUPT        (-25)
#define CARD_RESULT_GROUPS           (-32)
#define CARD_RESULT_SAMPLER_HOST     (-34)
#define CARD_RESULT_SUBDEVICES       (-39)

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
DRIVER_DISPATCH DispatchPnp;
// The start of an adapter device from its translated resources.
NTSTATUS StartCard(PDEVICE_OBJECT Fdo, PIRP Irp, PCM_RESOURCE_LIST TranslatedResources);
// The start body once the slot and the hardware-id kind are known.
NTSTATUS StartCardBody(PDEVICE_OBJECT Fdo, PIRP Irp, PCM_RESOURCE_LIST TranslatedResources, ULONG IdKind);
// Finds the slot whose device stack holds the adapter device; CARD_SLOT_NONE when none does.
ULONG FindCardSlot(PDEVICE_OBJECT Fdo);
// Reads the card's hardware ids: HARDWARE_ID_EXPECTED or HARDWARE_ID_OTHER in *Kind.
NTSTATUS QueryHardwareIdKind(PDEVICE_OBJECT Pdo, PULONG Kind);

// Undoes the card's start (when the adapter device has a record) and frees its slot.
NTSTATUS TearDownCard(PDEVICE_OBJECT Fdo, CardRecord* Record);
VOID StopCard(CardRecord* Record);
VOID ReleaseCardGroups(CardRecord* Record);
VOID FreeCardHardware(CardRecord* Record);
// Gives back the DMA buffer and the mapped memory ranges.
VOID FreeCardResources(CardRecord* Record);
// Keeps every request of the driver's clients (driver-wide, wave and ASIO
// devices) out while a card's objects change.
VOID LockClientRequests();
VOID UnlockClientRequests();
BOOLEAN GetCardDeviceProperty(TCardObject* Card, PVOID Buffer, ULONG Length);

// ---- card records -------------------------------------------------------------------------------
NTSTATUS CreateCardRecord(PDEVICE_OBJECT Fdo, CardRecord** Record);
VOID FreeCardRecord(CardRecord* Record);
NTSTATUS ParseCardResources(PCM_RESOURCE_LIST TranslatedResources, CardRecord* Record);
// The card object of the record, built from its resources and DMA buffer.
NTSTATUS CreateCardHardware(CardRecord* Record);

// ---- interrupt and card DPC --------------------------------------------------------------------
KSERVICE_ROUTINE CardIsr;
KDEFERRED_ROUTINE CardDpc;
NTSTATUS ConnectCardInterrupt(CardRecord* Record, BOOLEAN Share);
VOID DisconnectCardInterrupt(TCardObject* Card);
// Waits until the card DPC is neither queued nor running.
VOID FlushCardDpc(CardRecord* Record);

// ---- polling timer -----------------------------------------------------------------------------
// Due time of the one-shot polling timer: 250 microseconds, relative.
#define POLL_TIMER_DUE_TIME (-2500LL)
// Timer resolution while the polling timer runs: 1 millisecond.
#define POLL_TIMER_RESOLUTION 10000UL

NTSTATUS AddPolledCard(CardRecord* Record);
VOID RemovePolledCard(TCardObject* Card);
VOID EnableCardPoll(TCardObject* Card);
VOID DisableCardPoll(TCardObject* Card);
VOID StartPollTimer();
VOID StopPollTimer();
VOID SuspendCardPolling(TCardObject* Card);
VOID ResumeCardPolling(TCardObject* Card);
