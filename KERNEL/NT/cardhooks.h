// Steps of a card's start and teardown that belong to other parts of the
// driver: multi-card channel groups, the ASIO globals of a card and the
// sampler-host interface (not built yet: each does nothing and reports
// success), and the WavePci subdevices with the adapter common object.
#pragma once

#include "driverrec.h"

// Channel groups and the ASIO side learn of a card that starts or stops; 1 on success.
ULONG GroupsCardStarted(CardRecord* Record);
VOID GroupsCardStopped(CardRecord* Record);
ULONG AsioCardStarted(CardRecord* Record);
VOID AsioCardStopped(CardRecord* Record);

// The sampler host's kernel interface: registered with the first card, rebuilt
// as cards come and go, unregistered with the last. 1 on success.
ULONG RegisterSamplerInterface(PDEVICE_OBJECT Pdo, DriverRecord* Driver);
VOID UnregisterSamplerInterface();
VOID RebuildSamplerClients();

// The adapter common object of the card's adapter device with its power
// management, and one WavePci subdevice per channel pair of each bank
// (subdevices.cpp). Returns 1, or a negative card result.
LONG RegisterBankSubdevices(PDEVICE_OBJECT Fdo, PIRP Irp, CardRecord* Record);
// The card record's adapter common object goes (adaptercommon.cpp).
VOID ReleaseAdapterCommon(CardRecord* Record);
