// The card's channels as clients open and run them: rate and format checks, the
// wave capability record, open and close, output and input control, pitch and
// the digital status of the AES channels.
#pragma once

#include "clock.h"
#include "streamformat.h"

#define CHANNEL_RESULT_BUSY   (-5)  // buffers are still queued
#define CHANNEL_RESULT_IN_USE (-50) // the channel is already open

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
