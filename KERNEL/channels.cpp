// The card's channels: which source and rates a channel may run at, format
// checks, the wave capability record, open and close with the clock binding,
// output and input control on the clock engine, pitch and the AES channels'
// digital flag and status, and the open and close hooks of each direction.
#include "channels.h"
#include "cardctl.h"
#include "cardregs.h"

namespace {

const USHORT CapsManufacturer = 0x00D3;
const USHORT CapsFirstProduct = 0x73;
const ULONG CapsDriverVersion = 0x0200;
const ULONG CapsSupportOutput = 0x0C;
const ULONG CapsSupportVariable = 0x01;
const ULONG CapsSupportAlways = 0x20;
const CHAR CapsNameSuffix[] = " (MME)";
const LONG DigitalBank = 1;

struct CapsRate {
    LONG Rate;
    ULONG Formats;
};
const CapsRate CapsRates[] = {{11025, 0x00F}, {22050, 0x0F0}, {44100, 0xF00}};

BOOLEAN IsInput(const TChannel* channel) {
    return channel->Direction == CHANNEL_INPUT;
}

VOID BankRange(const TChannel* channel, PLONG low, PLONG high) {
    const TChannelBank* bank = channel->Bank;
    *low = IsInput(channel) ? bank->MinInputRate : bank->MinOutputRate;
    *high = IsInput(channel) ? bank->MaxInputRate : bank->MaxOutputRate;
}

VOID SourceRange(const TClockSource* source, PLONG low, PLONG high) {
    if (source->RateCount > 0 && source->RateCount <= 8) {
        *low = source->RateList[0];
        *high = source->RateList[source->RateCount - 1];
    } else {
        *low = source->MinRate;
        *high = source->MaxRate;
    }
}

BOOLEAN SourceAccepts(const TClockSource* source, LONG rate) {
    if (source->RateCount > 0 && source->RateCount <= 8) {
        for (LONG i = 0; i < source->RateCount; ++i) {
            if (source->RateList[i] == rate)
                return TRUE;
        }
        return FALSE;
    }
    return rate >= source->MinRate && rate <= source->MaxRate;
}

TClockSource* CurrentSourceOf(TChannel* channel) {
    TClockDomain* domain = channel->Engine ? channel->Engine->Domain : nullptr;
    return domain ? domain->CurrentSource : nullptr;
}

// The layout of a client's samples: PCM, mono or stereo, a sample size the bank
// takes and frames of exactly channels x bytes per sample.
BOOLEAN FormatLayoutValid(const TChannel* channel, const StreamFormatRequest* format) {
    const TChannelBank* bank = channel->Bank;
    if (format->FormatTag != WAVE_FORMAT_PCM || format->Channels < 1 || format->Channels > 2)
        return FALSE;
    if (format->BytesPerSample < static_cast<ULONG>(bank->MinBytesPerSample) ||
        format->BytesPerSample > static_cast<ULONG>(bank->MaxBytesPerSample))
        return FALSE;
    return format->BlockAlign == format->Channels * format->BytesPerSample;
}

VOID ResetOutputState(TChannel* channel) {
    const LONG length = channel->Engine ? channel->Engine->BlockLength : 0;
    channel->FramesFree = length;
    channel->WritePos = channel->RingAddress;
    channel->SilencePos = channel->RingAddress;
    channel->SilenceDue = length;
    channel->PlayAdjust = 0;
    channel->Resync = 0;
    channel->StartOffset = -1;
    channel->Underrun = 0;
    channel->Paused = 0;
    channel->Started = 0;
    channel->Ready = 1;
    channel->FramePosition = 0;
    channel->PlayIdle = 0;
    channel->PrimedFrames = 0;
}

// Fills a stopped output's ring from its queued buffers before the engine
// plays it. The card's passes may already run (its engine started for other
// channels, or starting for this one), so the ring is filled under the card's
// lock, and the frames are counted as written when the channel is first
// served: by the pass that serves it first or, when none has, right after
// the channel was attached.
VOID PrimeStoppedOutput(TChannel* channel, BOOLEAN silenceFirst) {
    UnderCardLock(channel->Card, [channel, silenceFirst] {
        if (silenceFirst && !channel->Started)
            SilenceFill(channel, channel->Engine->BlockLength);
        const LONG primed = PrimeOutput(channel);
        if (channel->Started)
            CountWritten(channel, primed);
        else
            channel->PrimedFrames += primed;
    });
}

VOID CountPrimedFrames(TChannel* channel) {
    UnderCardLock(channel->Card, [channel] { CountPrimedOutput(channel); });
}

VOID ResetInputState(TChannel* channel) {
    channel->ReadPos = channel->RingAddress;
    channel->FramesAvailable = 0;
    channel->FramePosition = 0;
    channel->Started = 0;
    channel->Paused = 1;
    channel->Ready = 1;
}

} // namespace

// ---- sources and rates ---------------------------------------------------------------------------

TClockSource* GetChannelClockSource(TChannel* Channel) {
    if (!Channel)
        return nullptr;
    LONG resolved;
    TClockSource* source = ResolveChannelSource(Channel, &resolved, 0);
    if (source && source->Index == CLOCK_SOURCE_SYNC_BUS && Channel->Card->SyncBusMaster)
        return CurrentSourceOf(Channel);
    return source;
}

LONG GetChannelFixedRate(TChannel* Channel) {
    TClockSource* source = GetChannelClockSource(Channel);
    if (!source)
        return 0;
    const LONG own = Channel->ClockHeld && source == CurrentSourceOf(Channel) ? 1 : 0;
    if (source->ClientCount > own || (source->Synced && source->ReadRate))
        return GetClockSourceRate(source);
    return 0;
}

VOID GetChannelRateRange(TChannel* Channel, PLONG Low, PLONG High) {
    *Low = 0;
    *High = 0;
    if (!Channel || !Channel->Bank)
        return;
    const LONG fixed = GetChannelFixedRate(Channel);
    if (fixed) {
        *Low = fixed;
        *High = fixed;
        return;
    }
    BankRange(Channel, Low, High);
    if (TClockSource* source = GetChannelClockSource(Channel)) {
        LONG low, high;
        SourceRange(source, &low, &high);
        if (low > *Low)
            *Low = low;
        if (high < *High)
            *High = high;
    }
}

BOOLEAN ChannelRateSupported(TChannel* Channel, LONG Rate) {
    if (!Channel || !Channel->Bank)
        return FALSE;
    LONG low, high;
    BankRange(Channel, &low, &high);
    if (Rate < low || Rate > high)
        return FALSE;
    TClockSource* source = GetChannelClockSource(Channel);
    return source && SourceAccepts(source, Rate);
}

BOOLEAN ChannelFormatSupported(TChannel* Channel, const StreamFormatRequest* Format) {
    if (!Channel || !Format)
        return FALSE;
    if (Format->ControlOpen)
        return TRUE;
    return FormatLayoutValid(Channel, Format) &&
           ChannelRateSupported(Channel, static_cast<LONG>(Format->SampleRate));
}

ULONG GetChannelCaps(TChannel* Channel, PVOID Buffer, ULONG Length) {
    if (!Channel || !Buffer || !Channel->Bank)
        return 0;
    const TBankLayout& layout = BankLayouts[Channel->Bank->Index];
    const LONG templateIndex = IsInput(Channel) ? layout.InputCapsTemplate : layout.OutputCapsTemplate;
    WaveCapsRecord caps{};
    caps.wMid = CapsManufacturer;
    caps.wPid = static_cast<USHORT>(CapsFirstProduct + templateIndex);
    caps.vDriverVersion = CapsDriverVersion;
    caps.wChannels = 2;
    if (!IsInput(Channel) || Channel->Bank->Index == 0)
        caps.dwSupport = CapsSupportOutput;
    TClockSource* source = GetChannelClockSource(Channel);
    if (source && source->Variable)
        caps.dwSupport |= CapsSupportVariable;
    caps.dwSupport |= CapsSupportAlways;
    for (const CapsRate& rate : CapsRates) {
        if (ChannelRateSupported(Channel, rate.Rate))
            caps.dwFormats |= rate.Formats;
    }
    ULONG length = 0;
    auto append = [&](PCSZ text) {
        for (PCSZ p = text; *p && length + 1 < WAVE_CAPS_NAME_CHARS; ++p)
            caps.szPname[length++] = static_cast<WCHAR>(static_cast<UCHAR>(*p));
    };
    append(Channel->Name);
    append(CapsNameSuffix);
    const ULONG copied = Length < sizeof(caps) ? Length : static_cast<ULONG>(sizeof(caps));
    RtlCopyMemory(Buffer, &caps, copied);
    return copied;
}

// ---- open and close ----------------------------------------------------------------------------

LONG OpenChannel(TChannel* Channel, const StreamFormatRequest* Format, PLONG Rate, PLONG Status) {
    *Status = CLOCK_RESULT_BIND_FAILED;
    if (!Channel || !Format || !Channel->Bank || !Channel->Engine)
        return 0;
    if (Format->ControlOpen) {
        *Status = 1;
        return 1;
    }
    if (Channel->Open) {
        TClockSource* current = CurrentSourceOf(Channel);
        *Rate = current ? current->NominalRate : 0;
        *Status = CHANNEL_RESULT_IN_USE;
        return 0;
    }
    // Nothing of a format that the channel cannot carry reaches a converter or
    // a frame count.
    if (!FormatLayoutValid(Channel, Format))
        return 0;
    LONG rate = static_cast<LONG>(Format->SampleRate);
    if (rate != 0 && !ChannelRateSupported(Channel, rate)) {
        *Rate = GetChannelClockRate(Channel);
        *Status = CLOCK_RESULT_RATE_HELD;
        return 0;
    }
    const LONG bound = BindChannelClock(Channel, &rate);
    TClockSource* current = CurrentSourceOf(Channel);
    if (bound != 1) {
        *Rate = rate;
        *Status = bound;
        return 0;
    }
    if (Format->SampleRate != 0 && current && current->ClientCount == 1)
        MeasureClockSourceRate(current);
    *Rate = rate != 0 ? rate : (current ? current->NominalRate : 0);
    Channel->Open = 1;
    *Status = 1;
    Channel->BlockAlign = static_cast<LONG>(Format->BlockAlign);
    ++Channel->Card->OpenChannels;
    if (Channel->OpenHook)
        Channel->OpenHook(Channel, Format);
    ChooseMeterRoutine(Channel, Format);
    return 1;
}

LONG CloseChannel(TChannel* Channel, BOOLEAN Keep) {
    if (!Channel || Keep || !Channel->Open)
        return 1;
    if (Channel->BufferQueue.Head || Channel->DoneQueue.Head)
        return CHANNEL_RESULT_BUSY;
    ResetChannel(Channel);
    Channel->Open = 0;
    Channel->Started = 0;
    Channel->Paused = 0;
    if (Channel->Card->OpenChannels > 0)
        --Channel->Card->OpenChannels;
    if (Channel->CloseHook)
        Channel->CloseHook(Channel);
    UnbindChannelClock(Channel);
    return 1;
}

VOID ResetChannel(TChannel* Channel) {
    if (!Channel)
        return;
    if (IsInput(Channel))
        ResetInputChannel(Channel);
    else
        StopOutputChannel(Channel);
}

// ---- output control ----------------------------------------------------------------------------

VOID StopOutputChannel(TChannel* Channel) {
    if (Channel->Started && Channel->Engine) {
        if (!Channel->Paused)
            PauseChannelOnEngine(Channel);
        DetachChannelFromEngine(Channel);
    }
    ReturnQueuedBuffers(Channel);
    ResetOutputState(Channel);
}

VOID PauseOutputChannel(TChannel* Channel) {
    if (!Channel->Started) {
        Channel->Paused = 1;
        return;
    }
    if (!Channel->Paused)
        PauseChannelOnEngine(Channel);
}

namespace {

// Lays a stopped output's ring out for the engine and attaches the channel
// (which sets the card's transfer going). On a reset engine the ring is
// primed from its start. When the card's transfer already runs for other
// channels (started, or unrun with its start bit still set), the card is
// somewhere in the ring, not at its start, so a priming from the ring start
// would be played in part before it is written: as on a running engine, the
// first pass that serves the channel lays its ring out from the pass offset.
VOID AttachStoppedOutput(TChannel* Channel) {
    const LONG state = Channel->Engine->State;
    if (state == ENGINE_RESET)
        PrimeStoppedOutput(Channel, TRUE);
    else if (state != ENGINE_RUNNING && !Channel->AsioOwned)
        UnderCardLock(Channel->Card, [Channel] { Channel->Resync = 1; });
    AttachChannelToEngine(Channel);
    CountPrimedFrames(Channel);
}

} // namespace

VOID RestartOutputChannel(TChannel* Channel) {
    if (!Channel->Paused || !Channel->Engine)
        return;
    if (!Channel->Started) {
        // Paused before its first buffer started it: the buffers written
        // since start now; with none yet, the next kick starts the channel.
        Channel->Paused = 0;
        if (Channel->BufferQueue.Head) {
            AttachStoppedOutput(Channel);
            RunChannelOnEngine(Channel);
        }
        return;
    }
    TClockEngine* engine = Channel->Engine;
    if (engine->StartStopMode == START_MODE_INDEPENDENT && engine->State == ENGINE_RESET)
        PrimeStoppedOutput(Channel, FALSE);
    RunChannelOnEngine(Channel);
}

// A paused output is not started by its buffers: an application that pauses
// before it writes hears nothing until it restarts. The buffers stay queued
// and the restart attaches the channel.
VOID KickOutputChannel(TChannel* Channel) {
    if (Channel->Started || !Channel->Engine || Channel->Paused)
        return;
    AttachStoppedOutput(Channel);
    RunChannelOnEngine(Channel);
}

// ---- input control -----------------------------------------------------------------------------

VOID StartInputChannel(TChannel* Channel) {
    if (!Channel->Engine)
        return;
    if (!Channel->Started)
        AttachChannelToEngine(Channel);
    if (Channel->Paused)
        RunChannelOnEngine(Channel);
}

VOID StopInputChannel(TChannel* Channel) {
    if (Channel->Started && !Channel->Paused)
        PauseChannelOnEngine(Channel);
}

VOID ResetInputChannel(TChannel* Channel) {
    StopInputChannel(Channel);
    if (Channel->Started)
        DetachChannelFromEngine(Channel);
    ReturnQueuedBuffers(Channel);
    ResetInputState(Channel);
}

VOID KickInputChannel(TChannel* Channel) {
    if (Channel->Started || !Channel->Engine)
        return;
    AttachChannelToEngine(Channel);
    // In sync-bus start mode the engine waits for the sync bus to start it.
    if (Channel->Engine->StartStopMode == START_MODE_SYNC_BUS && Channel->Paused)
        RunChannelOnEngine(Channel);
}

// ---- pitch and the digital channels ------------------------------------------------------------

LONG GetChannelPitch(TChannel* Channel, PLONG Factor) {
    TClockSource* source = Channel ? GetChannelClockSource(Channel) : nullptr;
    if (source && source->Variable) {
        *Factor = source->PitchFactor;
        return 1;
    }
    *Factor = PITCH_UNITY;
    return 0;
}

LONG SetChannelPitch(TChannel* Channel, LONG Factor) {
    TClockSource* source = Channel ? GetChannelClockSource(Channel) : nullptr;
    if (!source || !source->Variable || Factor <= 0)
        return 0;
    if (Factor == source->PitchFactor)
        return 1;
    Channel->PitchPending = 1;
    // Factor x rate passes 32 bits (0x10000 x 48000 does).
    const LONGLONG product = static_cast<LONGLONG>(Factor) * source->NominalRate;
    const LONG rate = static_cast<LONG>((product + PITCH_UNITY / 2) / PITCH_UNITY);
    if (!SetChannelRateChecked(Channel, rate))
        return 0;
    source->PitchFactor = Factor;
    return 1;
}

VOID SetChannelDigitalFlag(TChannel* Channel, LONG Value) {
    if (!Channel || Channel->Direction != CHANNEL_OUTPUT || !Channel->Bank || Channel->Bank->Index != DigitalBank)
        return;
    Channel->DigitalFlag = Value & 1;
    ModifyChannelConverter(Channel->Card, 0, 0x02, Channel->Index, static_cast<UCHAR>(Channel->DigitalFlag << 1));
}

LONG GetChannelDigitalStatus(TChannel* Channel) {
    if (!Channel || !Channel->Bank || Channel->Bank->Index != DigitalBank)
        return 0;
    LONG status = Channel->DigitalFlag & 1;
    if (Channel->SrcPresent)
        status |= 0x2;
    TRegisterEntry* lines = CardRegister(Channel->Card, REG_DIGITAL_LINES);
    if (Channel->ClockInputMask && lines && (lines->Shadow & Channel->ClockInputMask))
        status |= 0x4;
    if (Channel->ClockStatusMask &&
        (ReadRegister(CardRegister(Channel->Card, REG_DIGITAL_STATUS)) & Channel->ClockStatusMask) == 0)
        status |= 0x8;
    return status;
}

// ---- open and close hooks ----------------------------------------------------------------------

LONG OpenOutputHook(TChannel* Channel, const StreamFormatRequest* Format) {
    ResetOutputState(Channel);
    Channel->Transfer = TransferOutput;
    ChooseConverter(Channel, Format);
    return 1;
}

LONG OpenInputHook(TChannel* Channel, const StreamFormatRequest* Format) {
    ResetInputState(Channel);
    Channel->Transfer = TransferInput;
    ChooseConverter(Channel, Format);
    return 1;
}

VOID CloseOutputHook(TChannel* Channel) {
    Channel->BufferQueue.Head = nullptr;
    Channel->DoneQueue.Head = nullptr;
    SilenceFill(Channel, Channel->Engine ? Channel->Engine->BlockLength : 0);
    ReleaseConverter(Channel);
}

VOID CloseInputHook(TChannel* Channel) {
    ReleaseConverter(Channel);
}
