// The records a stream open and a capability query carry between a client
// and the driver. Plain base types only, so user-mode code includes it too.
#pragma once

#include <ntdef.h>

#define WAVE_FORMAT_PCM     1
#define WAVE_CAPS_BYTES     84
#define WAVE_CAPS_NAME_CHARS 32

// The format of a stream open: six 32-bit words.
struct StreamFormatRequest {
    ULONG FormatTag;
    ULONG Channels;
    ULONG SampleRate;
    ULONG BytesPerSample;
    ULONG BlockAlign;
    LONG ControlOpen; // -1: open without audio
};
static_assert(sizeof(StreamFormatRequest) == 24);

#pragma pack(push, 1)
// The wide-character wave output capability record.
struct WaveCapsRecord {
    USHORT wMid;
    USHORT wPid;
    ULONG vDriverVersion;
    WCHAR szPname[WAVE_CAPS_NAME_CHARS];
    ULONG dwFormats;
    USHORT wChannels;
    USHORT wReserved1;
    ULONG dwSupport;
};
#pragma pack(pop)
static_assert(sizeof(WaveCapsRecord) == WAVE_CAPS_BYTES);
