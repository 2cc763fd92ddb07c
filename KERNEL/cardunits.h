// Routines that the card engine's units call in one another: card set-up and
// clean-up, clock notices and source selection, the card's reactions to clock
// notices, and the channel, mixer, meter and parameter units.
#pragma once

#include "cardobj.h"
#include "transfer.h"

// Clock notice codes.
#define NOTICE_RATE_CHANGED     0
#define NOTICE_INPUT_VALIDITY   1
#define NOTICE_BEFORE_SWITCH    16
#define NOTICE_AFTER_SWITCH     17
#define NOTICE_CHANNEL_ATTACHED 48
#define NOTICE_CHANNEL_DETACHED 53

// Both halves of the analog output muted.
#define ANALOG_OUTPUT_MUTED 0x00010001

// Runs the step under the card's lock, which the card service pass holds
// (runs it as it is when the card has no lock yet).
template <typename Step> void UnderCardLock(TCardObject* Card, Step step) {
    if (Card && Card->CardLock) {
        AcquireIrqlLock(Card->CardLock);
        step();
        ReleaseIrqlLock(Card->CardLock);
    } else {
        step();
    }
}

// ---- card set-up (during construction) and clean-up -------------------------------------------
LONG SetupCardSubobjects(TCardObject* Card);
LONG SetupChannel(TChannel* Channel);
VOID CleanupCard(TCardObject* Card);
// Inputs 0-5, outputs 0-7, in bank order.
LONG ChannelOrdinal(const TChannel* Channel);

// ---- clock notices and source selection ----------------------------------------------------------
LONG DomainNotice(TClockDomain* Domain, LONG Code, LONG Argument);
LONG EngineNotice(TClockEngine* Engine, LONG Code, LONG Argument);
LONG ChannelNotice(TChannel* Channel, LONG Code, LONG Argument);
VOID NotifyRateChange(TClockSource* Source, LONG Code, LONG Rate);
VOID LinkDomain(TClockSource* Source, TClockDomain* Domain);
VOID UnlinkDomain(TClockSource* Source, TClockDomain* Domain);
// The rate ReadRate gives, or CurrentRate without one; 0 while the source is invalid.
LONG GetClockSourceRawRate(TClockSource* Source);
// The source that the clock-select bits name now, or null.
TClockSource* GetHardwareSource(TClockDomain* Domain);
// Programs the clock-select hardware for the source without changing the current source.
VOID ApplySourceSelection(TClockDomain* Domain, TClockSource* Source);

// ---- the card's reactions to clock notices ------------------------------------------------------
LONG DomainEventHook(TClockDomain* Domain, LONG Code, LONG Argument);
VOID SetAnalogOutputMute(TChannel* Channel, ULONG Pair);
// Codec rate class and AES transmitter rate code for a rate.
UCHAR RateClassWord(LONG Rate);
VOID TransmitterRateCode(LONG Rate, UCHAR* Status0Bits, UCHAR* Status4Bits);
VOID ApplyTransmitterRate(TCardObject* Card, LONG Rate);
VOID RefreshSrcLinks(TCardObject* Card);
// The card's own meter image retries the meter clients the domain refused before.
VOID RetryCardMeterClients(TCardObject* Card);

// ---- channels ------------------------------------------------------------------------------
VOID ResetChannel(TChannel* Channel);
VOID SetChannelDigitalFlag(TChannel* Channel, LONG Value);
LONG OpenOutputHook(TChannel* Channel, const StreamFormatRequest* Format);
LONG OpenInputHook(TChannel* Channel, const StreamFormatRequest* Format);
VOID CloseOutputHook(TChannel* Channel);
VOID CloseInputHook(TChannel* Channel);
// The sample converter of an opening channel (card control's, with its release).
VOID ChooseConverter(TChannel* Channel, const StreamFormatRequest* Format);

// ---- mixer, meters, channel settings, parameters --------------------------------------------------
LONG SetupMixer(TCardObject* Card);
VOID CleanupMixer(TCardObject* Card);
VOID LinkMeters(TCardObject* Card);
VOID UnlinkMeters(TCardObject* Card);
VOID LoadChannelSettings(TChannelBank* Bank);
LONG ParameterIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                    PULONG_PTR Information, PULONG Claimed);
