// The card's digital mixer: the parameter model of its controls, the mixing
// matrix that turns them into the card's mixing program, the channel volume,
// mute and route operations with their level conversion, the peak meters and
// their meter clients, and the mixer and meter-image requests.
#pragma once

#include "cardobj.h"

// Mixer sections.
#define MIXER_SECTION_INPUTS  0
#define MIXER_SECTION_SUMS    1
#define MIXER_SECTION_OUTPUTS 2

// Controls of the input section.
#define CHN_INPSEL      0
#define CHN_GAIN        1
#define CHN_BUS_VOL     2
#define CHN_BUS_PRE     3
#define CHN_MUTE        4
#define CHN_SOLO        5
#define CHN_MASTER_PAN  6
#define CHN_MASTER_VOL  7
#define CHN_ANAGAIN     8
#define CHN_GAIN_RANGE  9
// Control of the sum section.
#define SUM_VOL 0
// Controls of the output section.
#define OUT_ROUTE       0
#define OUT_MUTE        1
#define OUT_VOL_LEFT    2
#define OUT_VOL_RIGHT   3
#define OUT_TDMONBUS    4
#define OUT_LEVEL_RANGE 5
#define OUT_FORMAT      6

// Handler operations.
#define MIXER_OP_DEFAULT     0
#define MIXER_OP_GET         1
#define MIXER_OP_SET         2
#define MIXER_OP_BEFORE_LOAD 3
#define MIXER_OP_BEFORE_SAVE 4

// Status codes of the mixer.
#define MIXER_OK           1
#define MIXER_REFUSED      (-10)
#define MIXER_INPUT_ROUTE  (-9)
#define CLOCK_USER_REFUSED (-62)

// Output routes: 0-7 playback pairs, 8-15 input pairs, 16-19 the sums, 20 the
// output's own playback, 21 the input of the same index.
#define ROUTE_FIRST_SUM    16
#define ROUTE_OWN_PLAYBACK 20
#define ROUTE_SAME_INPUT   21
#define ROUTE_COUNT        22
// Matrix route of an output's own playback pair.
#define MATRIX_ROUTE_OWN (-1)

#define MIXER_VALUE_NAME_CHARS 64

// ---- mixer parameter model ------------------------------------------------------------------
typedef LONG (*PMIXER_HANDLER)(TCardObject* Card, LONG Channel, LONG Control, PLONG Handled, PLONG Value,
                               LONG Operation, LONG SubControl);

struct TMixerParameter {
    CHAR Name[36];      // length byte, then up to 35 characters
    LONG SubControls;   // elements of the control
    LONG Default;       // the value the control loads without a stored one
    ULONG MaximumValue; // values above are refused
    PMIXER_HANDLER Handler;
};

// The row of (Section, Control), or null outside the table.
const TMixerParameter* MixerParameterRow(LONG Section, LONG Control);
// The address lies within the data model's ranges (signed comparisons).
BOOLEAN ValidMixerAddress(LONG Section, LONG Channel, LONG Control, LONG SubControl);
// The same, and the card number names an existing card.
BOOLEAN ValidateMixerAddress(ULONG CardNumber, LONG Section, LONG Channel, LONG Control, LONG SubControl);
LONG SetMixerParameter(TCardObject* Card, LONG Section, LONG Channel, LONG Value, LONG SubControl,
                       LONG Control);
LONG GetMixerParameter(TCardObject* Card, LONG Section, LONG Channel, PLONG Value, LONG SubControl,
                       LONG Control);
// Stores the value and applies it to the matrix, without the control's handler.
LONG SetStoredMixerValue(TCardObject* Card, LONG Section, LONG Channel, LONG Value, LONG Control,
                         LONG SubControl);
LONG StoredMixerValue(TCardObject* Card, LONG Section, LONG Channel, LONG Control, LONG SubControl);
LONG SetForcedOutputMute(TCardObject* Card, LONG Output, LONG On);
LONG SetTdmInputsMute(TCardObject* Card, LONG On);
VOID LoadMixerSettings(TCardObject* Card);
VOID SaveMixerSettings(TCardObject* Card);
VOID ReapplyMixerSettings(TCardObject* Card, LONG ClockMode);
// Control name, "#" and the SubControl for multi-valued controls, "_" and the Channel.
VOID MixerValueName(LONG Section, LONG Channel, LONG Control, LONG SubControlCount, LONG SubControl,
                    CHAR (&Name)[MIXER_VALUE_NAME_CHARS + 1]);
// Matrix column of a mixer input or sum, matrix output of a mixer output.
LONG MixerMatrixColumn(LONG Section, LONG Channel);
// The card channel of a mixer input channel (its pair) or of a mixer output.
TChannel* MixerInputChannel(TCardObject* Card, LONG Channel);
TChannel* MixerOutputChannel(TCardObject* Card, LONG Output);
// Recomputes the strip's level factors from its fields.
VOID RecomputeStrip(TMixerStrip* Strip);

// ---- mixing matrix ----------------------------------------------------------------------------
VOID InitMatrixObject(TMixingMatrix* Matrix);
VOID ResetMatrix(TMixingMatrix* Matrix, LONG Mode);
VOID SetMatrixValue(TMixingMatrix* Matrix, LONG Section, LONG Column, LONG Control, LONG SubControl,
                    LONG Value);
VOID WriteMatrixEntry(TMixingMatrix* Matrix, LONG Index);
// While held, changes stay in the program image; WriteWholeMatrix ends the hold
// and writes all 256 entries at once.
VOID HoldMatrixWrites(TMixingMatrix* Matrix);
VOID WriteWholeMatrix(TMixingMatrix* Matrix);
// Entries of the mode's program: the mix rows and the output volume entries.
LONG MatrixProgramLength(LONG Mode);
// Address word AW(a, b, c, d, e).
USHORT MatrixAddressWord(LONG Source, LONG Kind, LONG Destination, LONG OpHigh, LONG OpLow);

// ---- channel volume, mute and route -----------------------------------------------------------
VOID GetChannelVolume(TChannel* Channel, PULONG Pair);
VOID SetChannelVolume(TChannel* Channel, ULONG Pair);
VOID SetChannelVolumeSide(TChannel* Channel, LONG Side, ULONG Value);
VOID GetChannelMute(TChannel* Channel, PULONG Pair);
VOID SetChannelMute(TChannel* Channel, ULONG Value);
VOID GetInputGain(TChannel* Channel, PULONG Pair);
VOID SetInputGain(TChannel* Channel, ULONG Pair);
ULONG GetInputMute(TChannel* Channel);
VOID SetInputMute(TChannel* Channel, ULONG Value);
LONG SetOutputRoute(TChannel* Channel, LONG Route);
VOID GetOutputRoute(TChannel* Channel, PLONG Route);
VOID SaveChannelSettings(TChannelBank* Bank);
// Kernel-streaming levels (16.16 dB) and 16-bit gains by the bank's level range.
ULONG LevelToGain(const TChannelBank* Bank, LONG Level);
LONG GainToLevel(const TChannelBank* Bank, ULONG Gain);
VOID SetVolumeDb(TChannel* Channel, LONG Side, LONG Level);
VOID SetVolumeDbBoth(TChannel* Channel, LONG LeftLevel, LONG RightLevel);
VOID GetVolumeDb(TChannel* Channel, LONG Side, PLONG Level);
// The route id by which outputs name this channel as their source.
LONG ChannelRouteId(const TChannel* Channel);
// Node numbers of an output's bank for its control-change events, -1 for none.
LONG VolumeNodeOf(const TChannel* Channel);
LONG MuteNodeOf(const TChannel* Channel);

// ---- peak meters and meter clients --------------------------------------------------------------
// Meter client handles are the slot number plus 1; 0 is no client.
LONG AttachMeterClient(TChannel* Channel, PULONG Handle, PVOID Owner = nullptr);
LONG ReleaseMeterClient(TChannel* Channel, ULONG Handle, PVOID Owner = nullptr);
// Left peak, right peak and the changed flag of the client, cleared by the read.
LONG ReadMeterClient(TChannel* Channel, ULONG Handle, PULONG Record, PVOID Owner = nullptr);
VOID MarkMeterClientsChanged(TChannel* Channel);
// The card channel of meter image entry 0-27 and its opaque handle.
TChannel* MeterItemChannel(TCardObject* Card, LONG Entry);
ULONG MeterItemChannelHandle(LONG Entry);

// ---- mixer and meter-image requests --------------------------------------------------------------
#define IOCTL_SYS_GET_MIXER_VALUE  0xC210E040UL
#define IOCTL_SYS_SET_MIXER_VALUE  0xC210E044UL
#define IOCTL_SYS_METERS_RESERVED  0xC210E050UL
#define IOCTL_SYS_METERS_RELEASE   0xC210E054UL
#define IOCTL_SYS_METERS_READ      0xC210E058UL
#define IOCTL_SYS_METERS_ATTACH    0xC210E05CUL

struct MixerValueRequest {
    LONG Card;
    LONG Section; // only the low byte is read
    LONG Channel;
    LONG Control;
    LONG SubControl;
    LONG Value; // set request only
};
static_assert(sizeof(MixerValueRequest) == 24);

struct MixerValueReply {
    LONG Result;
    LONG Value;
};
static_assert(sizeof(MixerValueReply) == 8);

LONG MixerParameterIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                         ULONG OutputLength, PULONG_PTR Information, PULONG Claimed);
LONG MeterImageIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                     PULONG_PTR Information, PULONG Claimed);
BOOLEAN RegisterMixerRequests(TCardObject* Card);
VOID UnregisterMixerRequests(TCardObject* Card);
VOID AttachMeterImage(TCardObject* Card, MeterImage* Image, PVOID Owner);
VOID ReadMeterImage(TCardObject* Card, MeterImage* Image);
VOID ReleaseMeterImage(TCardObject* Card, MeterImage* Image);
// Releases what the meter images of every card attached for the file object.
VOID ReleaseMeterImagesOf(PVOID Owner);

// ---- nested poll lock ------------------------------------------------------------------------------
VOID EnterPollLock(TCardObject* Card);
VOID LeavePollLock(TCardObject* Card);
LONG SuspendPollLock(TCardObject* Card);
VOID ResumePollLock(TCardObject* Card, LONG Depth);

// ---- routines of other units the mixer calls --------------------------------------------------------
LONG AddClockUser(TChannel* Channel);
VOID RemoveClockUser(TChannel* Channel);
LONG SetTdmOutput(TChannel* Channel, LONG On);
VOID GenerateNodeEvent(PVOID Target, LONG Node);
// Control-change events raised since the driver started (tests).
extern volatile LONG NodeEventsRaised;
