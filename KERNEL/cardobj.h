// The card object of the card engine and the sub-objects it owns: register map with
// shadows, clock sources, clock domain, clock engine, channel banks and channels.
#pragma once

#include "kservices.h"
#include "cardmodel.h"

// Object kind tags of the card engine's objects.
#define CARD_OBJECT_KIND    0
#define BANK_OBJECT_KIND    1
#define CHANNEL_OBJECT_KIND 2
#define SOURCE_OBJECT_KIND  5
#define ENGINE_OBJECT_KIND  6
#define DOMAIN_OBJECT_KIND  7

#define CHANNEL_INPUT  0
#define CHANNEL_OUTPUT 1

#define BANK_MAX_CHANNELS         4
#define CARD_MAX_CHANNELS         14
#define CHANNEL_NAME_CHARS        64
#define CHANNEL_METER_CLIENTS     16
#define CONVERTER_CACHE_BYTES     256
#define CARD_STATUS_MASKS         13
#define CARD_STATUS_COUNTERS      6
#define METER_BUFFER_BYTES        6144
#define CHANNEL_EXTRA_BLOCK_BYTES 20

struct TCardObject;
struct TChannelBank;
struct TChannel;
struct TClockSource;
struct TClockDomain;
struct TClockEngine;
struct TExtIoctlHandler;
struct StreamFormatRequest;
struct WaveBufferNode;

struct TRegisterEntry {
    LONG Id;
    volatile ULONG* Address; // the mapped 32-bit register
    ULONG Shadow;            // the last value written
    ULONG Reserved;
};

// ---- clock sources -------------------------------------------------------------------------
typedef LONG (*PSET_RATE_ROUTINE)(TClockSource* Source, LONG Rate);
typedef LONG (*PREAD_RATE_ROUTINE)(TClockSource* Source);
typedef VOID (*PSTART_COUNTER_ROUTINE)(TClockSource* Source);
// 1 when the measurement is finished and Value holds it.
typedef LONG (*PREAD_COUNTER_ROUTINE)(TClockSource* Source);

// One per clock source, in the card object.
struct TRateCounter {
    LONG Value; // last measured rate in Hz
    LONG Hold;  // measurements still to be skipped
    PSTART_COUNTER_ROUTINE StartCounter;
    PREAD_COUNTER_ROUTINE ReadCounter;
};

struct TClockSource {
    ULONG Kind; // SOURCE_OBJECT_KIND
    TCardObject* Card;
    LONG Index;
    CHAR Name[CLOCK_SOURCE_NAME_BYTES];
    CHAR ExternalName[CLOCK_SOURCE_NAME_BYTES];
    LONG ModelValues[3];
    TCardObject* OwnerCard;
    LONG RateCount;
    LONG RateList[8];
    LONG MinRate;
    LONG MaxRate;
    LONG Variable;
    LONG DefaultRate;
    LONG KeepLastRate;
    LONG CounterCode;
    LONG SelectCode;
    LONG Synced;
    LONG Invalid;
    LONG NominalRate;
    LONG CurrentRate;
    LONG LastAcceptedRate;
    LONG PitchFactor; // 16.16 on NominalRate
    LONG ClientCount;
    TClockDomain* Domain;
    PSET_RATE_ROUTINE SetRate;
    PREAD_RATE_ROUTINE ReadRate;
    LONG Term;  // word-clock termination (source 1)
    UCHAR Mode; // word-clock mode 1-6 (source 1)
    // clock monitor
    LONG LastInvalid;
    LONG StableLooks;
    LONG ReportedInvalid;
};

// ---- clock domain and engine ---------------------------------------------------------------
struct TClockDomain {
    ULONG Kind; // DOMAIN_OBJECT_KIND
    TCardObject* Card;
    LONG Index;
    LONG Preferred;
    UCHAR ClockSwitchMode;
    TClockSource* CurrentSource; // null until the first selection
    LONG SwitchAllowed;
    LONG Idle;
    LONG SourceIndex;
    LONG SelectRegister; // register id
    ULONG SelectMask;
    LONG Holders;
    LONG FixedHolders;
    LONG Users;
    LONG FixedUsers;
    LONG EngineCount;
    TClockEngine* Engines[1];
};

struct TClockEngine {
    ULONG Kind; // ENGINE_OBJECT_KIND
    TCardObject* Card;
    LONG Index;
    TClockDomain* Domain;
    LONG BlockLength; // frames per channel ring
    UCHAR StartStopMode;
    PVOID Group;
    LONG Attached;
    LONG RunUsers;
    LONG StartedChannels;
    LONG RunningChannels;
    LONG State; // 0 reset, 1 stopped, 2 started, 3 running
    LONG InPass;
    LONG OffsetValid;
    LONG PassOffset;
    LONG LastPassOffset;
    LONG Elapsed;
    LONG ElapsedValid;
    TRegisterEntry* UnusedRegister;
    LONG UnusedValues[3];
    TRegisterEntry* ModeRegister;
    ULONG ModeMask;
    TRegisterEntry* ControlRegister;
    ULONG StartMask;
    ULONG RunMask;
    ULONG PulseMask;
    LONG ChannelCount;
    TChannel* Channels[CARD_MAX_CHANNELS];
};

// ---- channel banks and channels --------------------------------------------------------------
typedef VOID (*PBANK_HANDLER)(TChannelBank* Bank);
typedef LONG (*PCHANNEL_OPEN_HOOK)(TChannel* Channel, const StreamFormatRequest* Format);
typedef VOID (*PCHANNEL_CLOSE_HOOK)(TChannel* Channel);
typedef LONG (*PCHANNEL_TRANSFER_ROUTINE)(TChannel* Channel);

struct TChannelBank {
    ULONG Kind; // BANK_OBJECT_KIND
    TCardObject* Card;
    UCHAR IndexByte;
    LONG Index;
    TCardObject* OwnerCard;
    LONG Enabled;
    LONG MinBytesPerSample;
    LONG MaxBytesPerSample;
    LONG MinInputRate;
    LONG MaxInputRate;
    LONG MinOutputRate;
    LONG MaxOutputRate;
    LONG VolumeScaleInLow;
    LONG VolumeScaleInHigh;
    LONG VolumeScaleOutLow;
    LONG VolumeScaleOutHigh;
    LONG VolumeOffset;
    double VolumeSlope;
    LONG Reserved[4];
    LONG RingFrameBytes;
    LONG FurtherValues[2];
    LONG ProductFactor;
    LONG InputLatency;
    LONG OutputLatency;
    LONG Product; // RingFrameBytes x ProductFactor
    LONG HasInputExtras;
    LONG InputFlag;
    LONG OutputFlag;
    LONG InputSourceLink;
    LONG OutputSourceLink;
    LONG OutputCount;
    TChannel* Outputs[BANK_MAX_CHANNELS];
    LONG InputCount;
    TChannel* Inputs[BANK_MAX_CHANNELS];
    PBANK_HANDLER InitHandler;
    PBANK_HANDLER RestoreHandler;
    ULONG Converters[BANK_CONVERTER_SLOTS]; // TConverterCode
    LONG Initialised;
    LONG RemoveDc;
};

struct TBufferQueue {
    WaveBufferNode* Head;
    PIRQL_LOCK Lock;
};

// Clock users a channel added to the domain, and how many of them counted as fixed.
struct TClockUserCount {
    LONG Count;
    LONG Fixed;
};

// A peak-hold meter client of a channel or a sum meter; index 0 left, 1 right.
struct TMeterClient {
    LONG InUse;
    LONG Started; // 1 when starting the channel's metering succeeded
    LONG State;   // 1 metering, 0 not running, -49 input not on the current clock source
    LONG Changed; // the channel's levels or route changed since the last read
    LONG Flag[2];
    LONG Peak[2];
    LONG Weighted[2];
    LONG PostGain[2];
    LONG PostFader[2];
};
static_assert(sizeof(TMeterClient) == 56);

struct TChannel {
    ULONG Kind; // CHANNEL_OBJECT_KIND
    TCardObject* Card;
    UCHAR Direction; // CHANNEL_INPUT or CHANNEL_OUTPUT
    LONG Index;      // position within its bank and direction
    LONG PairBase;   // 2 x Index
    CHAR Name[CHANNEL_NAME_CHARS];
    TChannelBank* Bank;
    TClockEngine* Engine;
    LONG SourceLink; // clock source index, NO_CLOCK_SOURCE for none
    LONG PreferDefaultSource;
    LONG Open;
    LONG Started;
    LONG Paused;
    LONG PitchPending;
    PUCHAR RingAddress; // left plane of the channel's ring in the DMA buffer
    // ring state
    LONG Ready;
    LONG SilenceDue;
    PUCHAR SilencePos;
    PUCHAR WritePos;
    LONG FramesFree;
    LONG FramePosition;
    LONG PlayAdjust;
    LONG Resync;
    LONG Underrun;
    LONG InResync;
    LONG StartOffset;
    PUCHAR ReadPos;
    LONG FramesAvailable;
    LONG PassCount; // block passes the channel took part in
    TBufferQueue BufferQueue;
    TBufferQueue DoneQueue;
    PVOID ExtraBlocks[2]; // left and right DC states (TDcState) of an input, when its bank has them
    LONG BlockAlign;
    PVOID OwnerStream;
    LONG StreamOwned;
    PVOID Groups[2];
    LONG AsioOwned;
    LONG Flag;
    LONG MeterClientCount;
    TMeterClient MeterClients[CHANNEL_METER_CLIENTS];
    LIST_ENTRY WaveClients;
    PVOID Meter;
    PVOID Converter;
    PCHANNEL_TRANSFER_ROUTINE Transfer;
    PCHANNEL_OPEN_HOOK OpenHook;
    PCHANNEL_CLOSE_HOOK CloseHook;
    // clock input of bank 1's input
    LONG ClockInputSource; // clock source the input's signal belongs to
    ULONG ClockInputMask;  // its enable mask in register 14
    ULONG ClockStatusMask; // its lock bit in register 26
    LONG AllowSrcUse;      // first clock-input flag
    LONG SrcPresent;       // second clock-input flag: the converter took its start word
    LONG AllowDatMarkerUse;
    // hardware binding
    UCHAR ConverterSelect;          // chip select on the converter bus
    TRegisterEntry* EnableRegister; // channel enable mask register
    ULONG EnableMask;
    LONG EnableCount;
    TRegisterEntry* LinkedRegister; // per-channel register (marker bits, TDM enables)
    ULONG LinkedMask;
    UCHAR ChannelId; // the channel's ordinal within its direction
    UCHAR Route;
    ULONG Volume;
    ULONG Mute;
    LONG DigitalFlag;
    LONG OnTdmBus;
    LONG TdmClockUser;
    UCHAR ConverterCache[CONVERTER_CACHE_BYTES];
    // clock binding: the open channel's hold of the domain's source and the
    // clock and engine users it added, each as it was counted
    LONG ClockHeld;
    LONG ClockHoldFixed;
    TClockUserCount ClockUsers;
    TClockUserCount EngineUsers;
    // mixer, levels and meters
    LONG FirstStrip;       // first of the channel's two mixer strips, -1 for none
    LONG FirstPeakWord;    // the card's peak word of the left side
    LONG MixerOutput;      // the Channel of the mixer's output section, -1 for an input
    UCHAR RouteSource;     // route id whose channel this output uses as its source, ROUTE_NONE
    LONG RouteSourceUser;  // 1 while that channel counts as a clock user for the route
    PVOID NodeEventTarget; // the kernel-streaming miniport told of volume and mute changes
    PVOID MeterClientOwners[CHANNEL_METER_CLIENTS];
    // stream transfer
    LONG PlayIdle;     // output: starved longer than one ring; played frames are no longer kept for its next buffers
    LONG PrimedFrames; // output: frames the kick primed into the ring and has not yet counted as written
};

// ---- mixer, mixing matrix and meters -----------------------------------------------------------
#define MIXER_SECTIONS       3
#define MIXER_CHANNELS       20
#define MIXER_CONTROLS       10
#define MIXER_SUBCONTROLS    6
#define MIXER_STRIPS         20
#define MIXER_BUSES          6
#define MIXER_SUMS           8
#define MIXER_OUTPUTS        6
#define MATRIX_ENTRIES       256
#define MATRIX_INPUTS        24
#define MATRIX_OUTPUTS       16
#define MATRIX_TDM_SLOTS     4
#define CARD_PEAK_WORDS      64
#define CARD_SUM_METERS      4
#define METER_IMAGE_ENTRIES  36
#define METER_CHANNEL_ITEMS  28
#define MIXER_REQUEST_CODES  6
#define ROUTE_NONE           22

// The driver's copy of one mixer input channel's levels, kept for metering.
struct TMixerStrip {
    LONG PeakIndex;
    LONG Peak;
    LONG PostGain;
    LONG PostFader;
    LONG Flag;
    LONG Active;
    LONG Mute;
    LONG ForcedMute;
    LONG Solo;
    LONG Pre[MIXER_BUSES];
    double Gain;
    double Send[MIXER_BUSES];
    double Master;
    double PanLeft;
    double PanRight;
    LONG Factor[MIXER_SUMS];   // x 1000: master left, master right, buses 1-6
    LONG Weighted[MIXER_SUMS]; // Peak x Factor / 1000
};

struct TMatrixBusSend {
    LONG Send;
    LONG Pre;
};

struct TMatrixInput {
    LONG InpSel;
    LONG Gain;
    TMatrixBusSend Buses[MIXER_BUSES];
    LONG Pan;
    LONG Mute;
    LONG Solo;
    LONG Master;
};

struct TMatrixOutput {
    LONG Route;
    LONG Mute;
    LONG VolumeLeft;
    LONG VolumeRight;
};

// The settings that shape the card's mixing program, and the program image.
struct TMixingMatrix {
    TCardObject* Card;
    LONG Mode;
    LONG LastInput;
    LONG LastOutput;
    LONG LastTdm;
    LONG LastBus;
    UCHAR AnySolo;
    TMatrixInput Inputs[MATRIX_INPUTS];
    LONG SumVolume[MIXER_SUMS];
    TMatrixOutput Outputs[MATRIX_OUTPUTS];
    USHORT Address[MATRIX_ENTRIES];
    SHORT Value[MATRIX_ENTRIES];
    LONG TdmOwner[MATRIX_TDM_SLOTS];
    LONG WritesHeld; // entries change only in the image until the whole program is written
};

// The meter of one stereo sum pair: master, buses 1-2, 3-4, 5-6.
struct TSumMeter {
    LONG ClientCount;
    TMeterClient Clients[CHANNEL_METER_CLIENTS];
};

// One meter of the image a client reads: a channel side or a sum.
struct MeterEntry {
    LONG Peak;
    LONG PostGain;
    LONG PostFader;
    LONG Weighted;
    LONG Flag;
    LONG Changed;
    LONG State;
    LONG RefCount;
    ULONG Client;  // the driver's handle of the entry's meter client, 0 for none
    ULONG Channel; // the driver's handle of the entry's card channel, 0 for none
};
static_assert(sizeof(MeterEntry) == 40);

struct MeterImage {
    LONG Card;
    LONG Status;
    MeterEntry Entries[METER_IMAGE_ENTRIES];
};
static_assert(sizeof(MeterImage) == 1448);
static_assert(offsetof(MeterImage, Entries) == 8);

// ---- the card object -------------------------------------------------------------------------
// DMA control register link with the masks of its start and run bits.
struct TDmaControl {
    TRegisterEntry* Register;
    ULONG StartMask;
    ULONG RunMask;
};

// The hardware facts a card object is built from.
struct TCardResources {
    ULONG ResourceWord;    // the card's first interrupt vector
    PVOID Window;          // kernel address of memory window 0
    ULONG WindowLength;    // its length in bytes, from the card's memory resource
    ULONGLONG DmaPhysical; // physical address of the DMA buffer
    PVOID DmaBuffer;       // kernel address of the DMA buffer
};

struct TCardObject {
    ULONG Kind;        // CARD_OBJECT_KIND
    TCardObject* Self; // the object's own address
    ULONG Number;      // card number 0-3
    LONG Created;
    LONG HardwareStarted;
    LONG DmaReady;
    LONG State; // 1 running, negative status otherwise
    LONG OpenChannels;
    TCardObject* Previous;
    TCardObject* Next;
    LONG SyncBusMaster;
    LONG SyncBusClock;
    TRegisterEntry Registers[CARD_REGISTER_COUNT];
    PUCHAR Windows[1];
    ULONG WindowLengths[1];
    ULONGLONG DmaPhysical;
    PUCHAR DmaBuffer;
    LONG AcceptAnyRevId;
    TDmaControl DmaControl;
    TRegisterEntry* DmaStatus;
    ULONG StatusMasks[CARD_STATUS_MASKS];
    // service state (interrupt routine, card DPC, polling)
    volatile LONG InterruptCount;
    volatile LONG BlockInterrupts;
    volatile LONG StatusCounts[CARD_STATUS_COUNTERS];
    volatile LONG BlockFlag;
    LONG HalfBufferOffset;
    volatile LONG PollHolds;
    volatile LONG DpcActive;
    volatile LONG DpcOverlaps;
    LONG ClockSourceCount;
    TClockSource* ClockSources[CARD_CLOCK_SOURCE_COUNT];
    TClockDomain* ClockDomain;
    TClockEngine* ClockEngine;
    ULONG ResourceWord;
    LONG RunCount;
    TChannelBank* Banks[CARD_BANK_COUNT];
    PUCHAR MeterBuffers[2];
    PIRQL_LOCK CardLock;
    TExtIoctlHandler* ParamReadHandler;
    TExtIoctlHandler* ParamWriteHandler;
    struct CardRecord* CardRecord; // the driver frame's record of this card
    PIRQL_LOCK BusLock;
    PIRQL_LOCK PollLock;
    // card control
    UCHAR ClockMode;
    LONG LastTdmLock;
    LONG TdmLockState;
    LONG TdmStableChecks;
    LONG PollTicks;
    LONG LastRateClass;
    ULONG AnalogOutputMute;
    ULONG SavedAnalogOutputMute;
    LONG MonitorSource;
    LONG MonitorTicks;
    LONG PollLockDepth;
    LONG TransmitterRate; // rate whose code the AES transmitter was last given, 0 before any
    TRateCounter RateCounters[CARD_CLOCK_SOURCE_COUNT];
    // DMA engine state kept across a block-size change
    LONG SavedRunCount;
    LONG SavedStarted;
    // mixer, mixing matrix and meters
    LONG MixerValues[MIXER_SECTIONS][MIXER_CHANNELS][MIXER_CONTROLS][MIXER_SUBCONTROLS];
    TMixerStrip Strips[MIXER_STRIPS];
    LONG SoloCount;
    LONG SumFactor[MIXER_SUMS];
    LONG ForcedOutputMute[MIXER_OUTPUTS];
    LONG RoutedFromTdm[MIXER_OUTPUTS];
    TMixingMatrix Matrix;
    LONG PeakWords[CARD_PEAK_WORDS];
    TSumMeter SumMeters[CARD_SUM_METERS];
    MeterImage MeterImageCopy; // the image last returned by an attach or release
    PVOID MeterImageOwner;     // the file object whose attach made the copy
    TExtIoctlHandler* MixerHandlers[MIXER_REQUEST_CODES];
    volatile ULONG LastStatus; // the status word the interrupt routine read last
};

// ---- construction --------------------------------------------------------------------------
ULONG CreateCardObject(TCardObject** Card, TCardObject* PreviousCard, ULONG CardNumber,
                       const TCardResources* Resources, struct CardRecord* Record);
VOID DestroyCardObject(TCardObject** Card);
// Number of card objects whose construction finished.
LONG GetCardCount();
