// The kernel-streaming filter descriptions of the WavePci subdevices: one
// per bank for every Windows version but 6, and one per card, bank and
// channel on version 6 (where the bridge pins carry names of their own).
#pragma once

#include <portcls.h>

// Pins and nodes of the filters of banks 0, 1 and 3; bank 2 has only the
// render and bridge-out pins and one device-specific node.
#define WAVE_PIN_RENDER     0
#define WAVE_PIN_BRIDGE_OUT 1
#define WAVE_PIN_CAPTURE    2
#define WAVE_PIN_BRIDGE_IN  3
#define WAVE_NODE_VOLUME    0
#define WAVE_NODE_MUTE      1

// Entries: card x 16 + bank x 4 + channel index.
#define WAVE_FILTER_ENTRIES 64
#define WAVE_FILTER_INDEX(Card, Bank, Channel) ((Card) * 16 + (Bank) * 4 + (Channel))

// The description of the entry in the table of the Windows major version;
// NULL for an entry without a subdevice.
const PCFILTER_DESCRIPTOR* WaveFilterDescription(ULONG Index, ULONG OsMajorVersion);

// The names of the version-6 bridge pins: one GUID per card, bank, channel
// and bridge pin, each the key of a media-category entry the installer writes.
GUID VistaBridgePinName(ULONG Card, ULONG Bank, ULONG Channel, ULONG Pin);

// The filters' PCM range: stereo, 8 to 32 bits, at the rates given (minimum, maximum).
KSDATARANGE_AUDIO WavePcmRange(const GUID& Specifier, const ULONG Rates[2]);

// The pin name of the bridge-out pin outside version 6.
extern const GUID BridgeOutPinName;

// The automation tables' handlers (ksprops.cpp).
NTSTATUS NodePropertyHandler(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS ControlChangeEventHandler(PPCEVENT_REQUEST EventRequest);
// Hands the engine's node events to the miniports' port events.
VOID InstallNodeEvents();
