// The card's channels as clients open and run them: rate and format checks, the
// wave capability record, open and close, output and input control, pitch and
// the digital status of the AES channels.
#pragma once

#include "clock.h"

#define CHANNEL_RESULT_BUSY   (-5)  // buffers are still queued
#define CHANNEL_RESULT_IN_USE (-50) // the channel is already open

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

TClockSource* GetChannelClockSource(TChannel* Channel);
LONG GetChannelFixedRate(TChannel* Channel);
VOID GetChannelRateRange(TChannel* Channel, PLONG Low, PLONG High);
BOOLEAN ChannelRateSupported(TChannel* Channel, LONG Rate);
BOOLEAN ChannelFormatSupported(TChannel* Channel, const StreamFormatRequest* Format);
ULONG GetChannelCaps(TChannel* Channel, PVOID Buffer, ULONG Length);
LONG OpenChannel(TChannel* Channel, const StreamFormatRequest* Format, PLONG Rate, PLONG Status);
LONG CloseChannel(TChannel* Channel, BOOLEAN Keep);

VOID StopOutputChannel(TChannel* Channel);
VOID PauseOutputChannel(TChannel* Channel);
VOID RestartOutputChannel(TChannel* Channel);
VOID KickOutputChannel(TChannel* Channel);
VOID StartInputChannel(TChannel* Channel);
VOID StopInputChannel(TChannel* Channel);
VOID ResetInputChannel(TChannel* Channel);
VOID KickInputChannel(TChannel* Channel);

LONG GetChannelPitch(TChannel* Channel, PLONG Factor);
LONG SetChannelPitch(TChannel* Channel, LONG Factor);
LONG GetChannelDigitalStatus(TChannel* Channel);
