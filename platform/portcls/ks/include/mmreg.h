// Wave format records shared by the multimedia layer, kernel streaming and
// drivers: WAVEFORMATEX (18 bytes, packed) and WAVEFORMATEXTENSIBLE (40).
#pragma once

#include <ntdef.h>

#ifndef WAVE_FORMAT_PCM
#define WAVE_FORMAT_PCM 1
#endif
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#ifndef _WAVEFORMATEX_
#define _WAVEFORMATEX_
#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize; // extra bytes after the record
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
#endif

// A format of more than two channels or more than 16 bits: WAVEFORMATEX
// with wFormatTag WAVE_FORMAT_EXTENSIBLE and cbSize 22, then these fields.
typedef struct {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask; // SPEAKER_* bits
    GUID SubFormat;      // KSDATAFORMAT_SUBTYPE_PCM ...
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
