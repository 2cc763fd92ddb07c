// User mode's own definitions of the driver-wide control device's request
// codes and of the records those requests carry, in the driver's byte layouts.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace drvdefs {

inline constexpr DWORD IOCTL_SYS_GET_VERSION = 0xC210E000;
inline constexpr DWORD IOCTL_SYS_GET_CARD_STATES = 0xC210E004;
inline constexpr DWORD IOCTL_SYS_QUERY_IDLE = 0xC210E008;
inline constexpr DWORD IOCTL_SYS_GET_SETTINGS = 0xC210E00C;
inline constexpr DWORD IOCTL_SYS_SET_SETTINGS = 0xC210E010;
// Registration of a user-mode routine that the driver calls before (code 0)
// and after (code 1) every card start and removal, and the acknowledgement
// the driver waits for after each call.
inline constexpr DWORD IOCTL_SYS_REGISTER_CLIENT = 0xC210E014;
inline constexpr DWORD IOCTL_SYS_UNREGISTER_CLIENT = 0xC210E018;
inline constexpr DWORD IOCTL_SYS_ACK_NOTIFICATION = 0xC210E01C;
inline constexpr std::uint32_t NotifyBeforeCardChange = 0;
inline constexpr std::uint32_t NotifyAfterCardChange = 1;
// Asked of a wave-in or wave-out device: its 64-byte length-prefixed name.
inline constexpr DWORD IOCTL_WAVE_GET_NAME = 0xC212E04C;

// The only interface version this user mode talks to.
inline constexpr std::uint16_t DriverInterfaceVersion = 0x0200;

inline constexpr int CardSlotCount = 4;

// The card-states reply; the driver fills the four states and leaves Status alone.
struct CardStatusBlock {
    std::int32_t Status;
    std::int32_t CardState[CardSlotCount];
};
static_assert(sizeof(CardStatusBlock) == 20);
static_assert(offsetof(CardStatusBlock, CardState) == 4);

#pragma pack(push, 1)

struct CardClockSourceSettings {
    std::uint32_t Synced;
    std::uint32_t DefaultRate;
    std::uint32_t KeepLastRate;
};

// One card slot of the settings block: 204 packed bytes, several 32-bit values
// unaligned (read them by value, never through a reference). The model fields
// are the driver's constants and come back unchanged from a write; BlockCount
// and SrcPresent are live values the driver fills on every read.
struct CardSettings {
    std::uint32_t StartApp;
    std::uint32_t SyncBusMaster;
    std::uint32_t SyncBusClock;
    std::uint32_t ModelConstants[6];
    std::uint32_t MsgRate;
    std::uint32_t MsgDevConflict;
    CardClockSourceSettings ClockSources[5];
    std::uint32_t PrefCsrc;
    std::uint8_t ClockSwitchMode;
    std::uint8_t StartStopMode;
    std::uint32_t RemoveDc[4];
    std::uint32_t ModelValues[6];
    std::uint32_t AsioDefClkSrc;
    std::uint32_t ModelPair[2];
    std::uint32_t GsifLatency;
    std::uint32_t GsifDefClkSrc;
    std::uint32_t GsifOffset;
    std::uint32_t DmaNumBlocks;
    std::uint32_t AcceptAnyRevId;
    std::uint32_t BlockCount;
    std::uint8_t ClockMode;
    std::uint32_t AllowSrcUse;
    std::uint32_t SrcPresent;
    std::uint32_t AllowDatMarkerUse;
    std::uint32_t WcTerm;
    std::uint8_t WcMode;
};

// The settings of all four card slots, read and written whole.
struct SettingsBlock {
    CardSettings Cards[CardSlotCount];
};

#pragma pack(pop)

static_assert(sizeof(CardClockSourceSettings) == 12);
static_assert(sizeof(CardSettings) == 204);
static_assert(sizeof(SettingsBlock) == 816);
static_assert(offsetof(CardSettings, MsgRate) == 36);
static_assert(offsetof(CardSettings, ClockSources) == 44);
static_assert(offsetof(CardSettings, PrefCsrc) == 104);
static_assert(offsetof(CardSettings, ClockSwitchMode) == 108);
static_assert(offsetof(CardSettings, StartStopMode) == 109);
static_assert(offsetof(CardSettings, RemoveDc) == 110);
static_assert(offsetof(CardSettings, ModelValues) == 126);
static_assert(offsetof(CardSettings, AsioDefClkSrc) == 150);
static_assert(offsetof(CardSettings, ModelPair) == 154);
static_assert(offsetof(CardSettings, GsifLatency) == 162);
static_assert(offsetof(CardSettings, DmaNumBlocks) == 174);
static_assert(offsetof(CardSettings, AcceptAnyRevId) == 178);
static_assert(offsetof(CardSettings, BlockCount) == 182);
static_assert(offsetof(CardSettings, ClockMode) == 186);
static_assert(offsetof(CardSettings, AllowSrcUse) == 187);
static_assert(offsetof(CardSettings, SrcPresent) == 191);
static_assert(offsetof(CardSettings, AllowDatMarkerUse) == 195);
static_assert(offsetof(CardSettings, WcTerm) == 199);
static_assert(offsetof(CardSettings, WcMode) == 203);

// The format of a stream open as a wave device takes it.
struct StreamFormatRequest {
    std::uint32_t FormatTag;
    std::uint32_t Channels;
    std::uint32_t SampleRate;
    std::uint32_t BytesPerSample;
    std::uint32_t BlockAlign;
    std::int32_t ControlOpen; // -1: open without audio
};
static_assert(sizeof(StreamFormatRequest) == 24);
static_assert(offsetof(StreamFormatRequest, SampleRate) == 8);
static_assert(offsetof(StreamFormatRequest, ControlOpen) == 20);

// ---- parameter requests --------------------------------------------------------------------------------
inline constexpr DWORD IOCTL_SYS_READ_PARAMETER = 0xC210E048;
inline constexpr DWORD IOCTL_SYS_WRITE_PARAMETER = 0xC210E04C;

inline constexpr std::int32_t ParamCardCount = 0;
inline constexpr std::int32_t ParamRegister = 15;

inline constexpr std::uint32_t ParamRequestHeaderBytes = 8;
inline constexpr std::uint32_t ParamRequestDataBytes = 268;
inline constexpr std::uint32_t ParamReplyHeaderBytes = 8;
inline constexpr std::uint32_t ParamReplyDataBytes = 1444;

// RegisterAccess.Op
inline constexpr std::uint8_t RegisterWrite = 0;
inline constexpr std::uint8_t RegisterRead = 1;

#pragma pack(push, 1)

struct ParamRequest {
    std::int32_t ParamId;
    std::int32_t Card;
    std::uint8_t Data[ParamRequestDataBytes];
};

struct ParamReply {
    std::int32_t Result;
    std::int32_t Length; // data bytes that follow, as the driver states it
    std::uint8_t Data[ParamReplyDataBytes];
};

// The payload of the register parameter; a read's reply carries the
// register's value in Value.
struct RegisterAccess {
    std::uint8_t Op;
    std::uint8_t Unused[3];
    std::int32_t Register; // byte offset in the register window
    std::int32_t Value;
};

#pragma pack(pop)

static_assert(sizeof(ParamRequest) == 276);
static_assert(sizeof(ParamReply) == 1452);
static_assert(sizeof(RegisterAccess) == 12);
static_assert(offsetof(RegisterAccess, Register) == 4);
static_assert(offsetof(RegisterAccess, Value) == 8);

// ---- mixer values and meter images ---------------------------------------------------------------------
inline constexpr DWORD IOCTL_SYS_GET_MIXER_VALUE = 0xC210E040;
inline constexpr DWORD IOCTL_SYS_SET_MIXER_VALUE = 0xC210E044;
inline constexpr DWORD IOCTL_SYS_METERS_RELEASE = 0xC210E054;
inline constexpr DWORD IOCTL_SYS_METERS_READ = 0xC210E058;
inline constexpr DWORD IOCTL_SYS_METERS_ATTACH = 0xC210E05C;

// A read sends the first five fields (20 bytes), a write all six.
struct MixerValueRequest {
    std::int32_t Card;
    std::int32_t Section; // 0 input channels, 1 sums, 2 outputs
    std::int32_t Channel;
    std::int32_t Control;
    std::int32_t SubControl;
    std::int32_t Value;
};
inline constexpr DWORD MixerGetRequestBytes = 20;
inline constexpr DWORD MixerSetRequestBytes = 24;

struct MixerValueReply {
    std::int32_t Result;
    std::int32_t Value;
};

inline constexpr int MeterImageEntries = 36;

struct MeterEntry {
    std::int32_t Peak;
    std::int32_t PostGain;
    std::int32_t PostFader;
    std::int32_t Weighted;
    std::int32_t Flag;
    std::int32_t Changed;
    std::int32_t State;    // 1 metering, 0 none, -1 no free meter client, -49 input not on the clock source
    std::int32_t RefCount; // the manager's users of the entry
    std::uint32_t Client;  // the driver's handles: opaque here
    std::uint32_t Channel;
};

// Entries 0-27: the card channels' meters (even left, odd right); 28-35: the sums.
struct MeterImage {
    std::int32_t Card;
    std::int32_t Status; // 1 done, -9 not supported, -10 not served
    MeterEntry Entries[MeterImageEntries];
};

static_assert(sizeof(MixerValueRequest) == 24);
static_assert(sizeof(MixerValueReply) == 8);
static_assert(sizeof(MeterEntry) == 40);
static_assert(offsetof(MeterEntry, State) == 24);
static_assert(offsetof(MeterEntry, RefCount) == 28);
static_assert(offsetof(MeterEntry, Client) == 32);
static_assert(sizeof(MeterImage) == 1448);
static_assert(offsetof(MeterImage, Entries) == 8);

} // namespace drvdefs
