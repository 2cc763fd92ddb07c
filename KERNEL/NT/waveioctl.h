// Request codes and records of the card's wave-in and wave-out devices, as a
// user-mode client and the driver both see them. Plain base types only: no
// kernel record appears here, so user-mode code includes it as it stands.
#pragma once

#include <ntdef.h>

#include <cstddef>

#include "streamformat.h"

// Requests that both kinds of wave device answer.
#define IOCTL_WAVE_OPEN               0xC212E042UL // in StreamFormatRequest, out SharedStreamArea (direct); stays pending
#define IOCTL_WAVE_CLOSE              0xC212E044UL // in client handle, out CloseChannel's result
#define IOCTL_WAVE_QUERY_FORMAT       0xC212E048UL // in StreamFormatRequest, out 1 when supported
#define IOCTL_WAVE_GET_NAME           0xC212E04CUL // out WaveNameRecord
#define IOCTL_WAVE_GET_CAPS           0xC212E050UL // out up to WAVE_CAPS_BYTES of WaveCapsRecord
#define IOCTL_WAVE_QUERY_QUEUE_EMPTY  0xC212E054UL // out 1 when no buffer is queued
#define IOCTL_WAVE_PREPARE_HEADER     0xC212E058UL // in and out WavePrepareRecord
#define IOCTL_WAVE_UNPREPARE_HEADER   0xC212E05CUL // in WaveHeaderRecord
#define IOCTL_WAVE_ADD_BUFFER         0xC212E062UL // in WaveHeaderRecord, out the data (direct); stays pending
#define IOCTL_WAVE_RETURN_BUFFER      0xC212E064UL
#define IOCTL_WAVE_RETURN_ALL_BUFFERS 0xC212E068UL
#define IOCTL_WAVE_GET_POSITION       0xC212E080UL
#define IOCTL_WAVE_GET_PITCH          0xC212E084UL
#define IOCTL_WAVE_SET_PITCH          0xC212E088UL
#define IOCTL_WAVE_READ_METER         0xC212E08CUL // in meter handle, out WaveMeterRecord
#define IOCTL_WAVE_ATTACH_METER       0xC212E090UL // out WaveMeterAttachRecord
#define IOCTL_WAVE_RELEASE_METER      0xC212E094UL // in meter handle
#define IOCTL_WAVE_GET_CLOCK_RATE     0xC212E098UL
#define IOCTL_WAVE_GET_DIGITAL_STATUS 0xC212E09CUL
#define IOCTL_WAVE_SET_DIGITAL_FLAG   0xC212E0A0UL
#define IOCTL_WAVE_GET_RESERVED_PAIR0 0xC212E100UL
#define IOCTL_WAVE_SET_RESERVED_PAIR0 0xC212E104UL
#define IOCTL_WAVE_GET_RESERVED_PAIR1 0xC212E108UL
#define IOCTL_WAVE_SET_RESERVED_PAIR1 0xC212E10CUL

// Requests of the wave-in devices only.
#define IOCTL_WAVEIN_KICK       0xC213E140UL
#define IOCTL_WAVEIN_START      0xC213E144UL
#define IOCTL_WAVEIN_STOP       0xC213E148UL
#define IOCTL_WAVEIN_RESET      0xC213E14CUL
#define IOCTL_WAVEIN_GET_GAIN   0xC213E150UL
#define IOCTL_WAVEIN_SET_GAIN   0xC213E154UL
#define IOCTL_WAVEIN_GET_VOLUME 0xC213E158UL
#define IOCTL_WAVEIN_SET_VOLUME 0xC213E15CUL
#define IOCTL_WAVEIN_GET_MUTE   0xC213E160UL
#define IOCTL_WAVEIN_SET_MUTE   0xC213E164UL

// Requests of the wave-out devices only.
#define IOCTL_WAVEOUT_KICK       0xC214E0C0UL
#define IOCTL_WAVEOUT_PAUSE      0xC214E0C4UL
#define IOCTL_WAVEOUT_RESTART    0xC214E0C8UL
#define IOCTL_WAVEOUT_RESET      0xC214E0CCUL
#define IOCTL_WAVEOUT_GET_VOLUME 0xC214E0D0UL
#define IOCTL_WAVEOUT_SET_VOLUME 0xC214E0D4UL
#define IOCTL_WAVEOUT_GET_MUTE   0xC214E0D8UL
#define IOCTL_WAVEOUT_SET_MUTE   0xC214E0DCUL
#define IOCTL_WAVEOUT_GET_ROUTE  0xC214E0E0UL
#define IOCTL_WAVEOUT_SET_ROUTE  0xC214E0E4UL

// Device types in the codes: common, wave-in, wave-out.
#define WAVE_DEVICE_TYPE_COMMON 0xC212
#define WAVE_DEVICE_TYPE_INPUT  0xC213
#define WAVE_DEVICE_TYPE_OUTPUT 0xC214

// Message codes in the shared area's message words.
#define WAVE_MESSAGE_BUFFER_DONE 0x3BD // a playback buffer is done
#define WAVE_MESSAGE_DATA_READY  0x3C0 // a recording buffer holds data

// Length of each event name field of the shared area, in UTF-16 characters.
#define WAVE_EVENT_NAME_CHARS 64

// Words of the shared area's message (0-3 are never written by the driver).
#define WAVE_AREA_WORD_CODE   4 // the message code
#define WAVE_AREA_WORD_STATUS 5 // at open: the open status; later the buffer header address
#define WAVE_AREA_WORD_VALUE  6 // at open: the open value (the rate); later the byte count
#define WAVE_AREA_WORD_ACK    7 // nonzero: the client acknowledges through its acknowledge event

// The output buffer of IOCTL_WAVE_OPEN, kept mapped while the stream is open.
struct SharedStreamArea {
    ULONG Message[8];
    ULONG ClientHandle;                          // the handle of later IOCTL_WAVE_CLOSE and prepare requests
    WCHAR ReadyEventName[WAVE_EVENT_NAME_CHARS]; // written by the client, without "\BaseNamedObjects\"
    WCHAR AckEventName[WAVE_EVENT_NAME_CHARS];   // written by the client
    WCHAR KernelEventName[WAVE_EVENT_NAME_CHARS]; // written by the driver; signalled after each message
};
static_assert(sizeof(SharedStreamArea) == 420);
static_assert(offsetof(SharedStreamArea, Message) == 0x00);
static_assert(offsetof(SharedStreamArea, ClientHandle) == 0x20);
static_assert(offsetof(SharedStreamArea, ReadyEventName) == 0x24);
static_assert(offsetof(SharedStreamArea, AckEventName) == 0xA4);
static_assert(offsetof(SharedStreamArea, KernelEventName) == 0x124);

// Flags of a wave header.
#define WAVE_HEADER_DONE     0x01
#define WAVE_HEADER_PREPARED 0x02
#define WAVE_HEADER_QUEUED   0x10

// The 32-byte wave header as a 32-bit client keeps it. The driver reads only
// BufferLength and Flags, and keeps its node's number in Reserved.
struct WaveHeaderRecord {
    ULONG Data;
    ULONG BufferLength;
    ULONG BytesRecorded;
    ULONG User;
    ULONG Flags;
    ULONG Loops;
    ULONG Next;
    ULONG Reserved;
};
static_assert(sizeof(WaveHeaderRecord) == 32);

// In and out of IOCTL_WAVE_PREPARE_HEADER: the header, the header's own
// address in the client (reported back in each buffer message) and the client
// handle of the stream. The reply carries the header with Reserved set.
struct WavePrepareRecord {
    WaveHeaderRecord Header;
    ULONG HeaderAddress;
    ULONG ClientHandle;
};
static_assert(sizeof(WavePrepareRecord) == 40);
static_assert(offsetof(WavePrepareRecord, HeaderAddress) == 32);
static_assert(offsetof(WavePrepareRecord, ClientHandle) == 36);

// Reply of IOCTL_WAVE_GET_NAME: a length byte and up to 63 characters.
struct WaveNameRecord {
    UCHAR Length;
    CHAR Text[63];
};
static_assert(sizeof(WaveNameRecord) == 64);

// Reply of IOCTL_WAVE_READ_METER: the three peak words of the meter client.
struct WaveMeterRecord {
    ULONG Peaks[3];
};
static_assert(sizeof(WaveMeterRecord) == 12);

// Reply of IOCTL_WAVE_ATTACH_METER.
struct WaveMeterAttachRecord {
    LONG Result; // 1, or -1 when every meter slot of the channel is in use
    ULONG Handle;
};
static_assert(sizeof(WaveMeterAttachRecord) == 8);
