// The parameter requests of the driver-wide device: one parameter by its number,
// read or written, for a card or for the whole driver. The records cross the
// user/kernel boundary as they stand (little-endian, packed).
#pragma once

#include "cardobj.h"

#define IOCTL_READ_PARAMETER  0xC210E048UL
#define IOCTL_WRITE_PARAMETER 0xC210E04CUL

// Parameter numbers.
#define PARAM_CARD_COUNT       0
#define PARAM_SAMPLER_CLOCK    1
#define PARAM_GROUP_SOURCES    2
#define PARAM_CLOCK_STATUS     8
#define PARAM_DIGITAL_STATUS   11
#define PARAM_CHANNEL_STATE    12
#define PARAM_BLOCK_SIZE       13
#define PARAM_WINDOW_WORDS     14
#define PARAM_REGISTER         15
#define PARAM_ASIO_CLOCK       17
#define PARAM_HARDWARE_ID      19
#define PARAM_RESERVED_23      23
#define PARAM_GLOBAL_FLAG      100

// Results of a parameter request.
#define PARAM_RESULT_OK           1
#define PARAM_RESULT_UNSUPPORTED  (-10)
#define PARAM_RESULT_NO_SAMPLER   0

#define PARAM_REQUEST_DATA_BYTES 268
#define PARAM_REPLY_DATA_BYTES   1444
#define PARAM_WINDOW_WORDS_MAX   64
#define PARAM_HARDWARE_ID_BYTES  512
#define PARAM_GROUP_SOURCES_MAX  40
#define PARAM_SOURCE_NAME_BYTES  32

// Windows that parameter 14 reaches.
#define PARAM_WINDOW_REGISTERS 0
#define PARAM_WINDOW_DMA       2

// RegisterAccess.Op
#define REGISTER_ACCESS_MAP    0 // through the register map and its shadow
#define REGISTER_ACCESS_DIRECT 1 // the hardware word at the offset

#pragma pack(push, 1)

struct ParamRequest {
    LONG ParamId;
    LONG Card;
    UCHAR Data[PARAM_REQUEST_DATA_BYTES];
};

struct ParamReply {
    LONG Result;
    LONG Length; // data bytes that follow
    UCHAR Data[PARAM_REPLY_DATA_BYTES];
};

struct RegisterAccess {
    UCHAR Op;
    UCHAR Unused[3];
    LONG Register; // byte offset in the register window
    LONG Value;
};

struct ClockStatusEntry {
    LONG Valid;
    LONG Rate;
    LONG NominalRate;
    LONG Term;
    UCHAR Mode;
    UCHAR Zero[3];
};

struct ClockStatusBlock {
    LONG CurrentSource;
    LONG SyncBusMaster;
    LONG SyncBusClock;
    ClockStatusEntry Sources[CARD_CLOCK_SOURCE_COUNT];
};

struct WindowBlock {
    LONG Window;
    LONG Offset; // byte offset in the window
    LONG Count;  // 32-bit words
    ULONG Words[PARAM_WINDOW_WORDS_MAX];
};

struct ChannelAddress {
    LONG Bank;
    UCHAR Direction;
    UCHAR Unused[3];
    LONG Index;
};

struct GroupSourceList {
    LONG Count;
    LONG Indices[PARAM_GROUP_SOURCES_MAX];
    CHAR Names[PARAM_GROUP_SOURCES_MAX][PARAM_SOURCE_NAME_BYTES];
};

struct ChannelStateReply {
    UCHAR Zero[12];
    UCHAR Owner;
    UCHAR OwnerZero[3];
    LONG Open;
    LONG Started;
    LONG Paused;
    LONG PassCount;
    LONG CurrentSource;
};

#pragma pack(pop)

static_assert(sizeof(ParamRequest) == 8 + 268);
static_assert(sizeof(ParamReply) == 1452);
static_assert(sizeof(RegisterAccess) == 12);
static_assert(offsetof(RegisterAccess, Register) == 4);
static_assert(sizeof(ClockStatusEntry) == 20);
static_assert(sizeof(ClockStatusBlock) == 112);
static_assert(offsetof(ClockStatusBlock, Sources) == 12);
static_assert(sizeof(WindowBlock) == 268);
static_assert(sizeof(ChannelAddress) == 12);
static_assert(sizeof(GroupSourceList) == 1444);
static_assert(sizeof(ChannelStateReply) == 36);
static_assert(offsetof(ChannelStateReply, Owner) == 12);
static_assert(offsetof(ChannelStateReply, Open) == 16);
static_assert(offsetof(ChannelStateReply, PassCount) == 28);
static_assert(offsetof(ChannelStateReply, CurrentSource) == 32);

// Owner byte of the channel state.
#define CHANNEL_OWNER_CLOSED  0
#define CHANNEL_OWNER_STREAM  1
#define CHANNEL_OWNER_GROUP   2
#define CHANNEL_OWNER_GROUP_2 3
#define CHANNEL_OWNER_CLIENT  4

// The driver's global flag that parameter 100 sets.
extern LONG DriverGlobalFlag;
VOID SetGlobalFlag();

// The card's registers that a parameter may write: the firmware port only.
BOOLEAN IsFirmwareUploadRegister(const TRegisterEntry* Entry);
