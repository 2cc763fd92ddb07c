// The private interface through which the property handlers reach a WavePci
// miniport's volume and mute nodes, and the miniport's creation.
#pragma once

#include <portcls.h>

#include "cardobj.h"

DEFINE_GUID(IID_IWaveNodes, 0x9A1215C9, 0x036F, 0x4A84, 0x91, 0x7B, 0x1A, 0x51, 0xA0, 0x68, 0x34, 0x34);

// Channel -1 stands for every channel of the node.
#define WAVE_NODE_ALL_CHANNELS (-1)

DECLARE_INTERFACE_(IWaveNodes, IUnknown) {
    // Levels in 16.16 dB.
    STDMETHOD_(NTSTATUS, GetLevel)(THIS_ ULONG Node, LONG Channel, PLONG Level) PURE;
    STDMETHOD_(NTSTATUS, SetLevel)(THIS_ ULONG Node, LONG Channel, LONG Level) PURE;
    STDMETHOD_(NTSTATUS, GetLevelRange)(THIS_ ULONG Node, PLONG Minimum, PLONG Maximum, PULONG Step) PURE;
    STDMETHOD_(NTSTATUS, GetMute)(THIS_ ULONG Node, LONG Channel, PLONG Value) PURE;
    STDMETHOD_(NTSTATUS, SetMute)(THIS_ ULONG Node, LONG Channel, LONG Value) PURE;
    // The channels the node has (0 for a node without levels).
    STDMETHOD_(ULONG, NodeChannels)(THIS_ ULONG Node) PURE;
    // The card channel a streaming pin carries; NULL for another pin.
    STDMETHOD_(TChannel*, PinChannel)(THIS_ ULONG Pin) PURE;
    // The port's events (referenced); FALSE when the port has none.
    STDMETHOD_(BOOLEAN, GetPortEvents)(THIS_ PPORTEVENTS * PortEvents) PURE;
};
typedef IWaveNodes* PWAVENODES;

class CAdapterCommon;

// Makes the miniport of a channel pair (either channel may be absent) with
// one reference; STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS CreateMiniport(PUNKNOWN* Unknown, CAdapterCommon* Adapter, PUNKNOWN Unused, TChannel* Input,
                        TChannel* Output);
