// The sample converter family: routines that move frames between a client buffer and a
// channel's ring in the DMA buffer, converting every sample between the two formats.
#pragma once

#include "kservices.h"

// A ring plane holds one 32-bit little-endian word per frame, the sample as 24-bit
// two's complement in bits 0-23; the converters ignore bits 24-31 of what they read.
// A channel's right plane directly follows its left plane, one driver-wide plane
// size (BlockBytes of the DMA engine) further on. A ring position is the address of
// a word in the left plane.
#define RING_WORD_BYTES 4

// Interleaved converter. Output: *Source is the client position and *Destination
// the ring position; input the other way round. Moves Count frames, wrapping the
// ring position to RingBase at the plane's end, and advances both positions.
// A count of 0 moves nothing. Runs at any IRQL: no lock, no allocation, no failure.
typedef VOID (*PSAMPLE_CONVERTER)(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);

// Split converters of 32-bit one-buffer-per-channel clients: the same ring walk,
// but the caller keeps and advances its positions. The left member ignores Right,
// the right member ignores Left (either may then be null).
typedef VOID (*PSPLIT_OUTPUT_CONVERTER)(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count,
                                        PUCHAR RingBase);
typedef VOID (*PSPLIT_INPUT_CONVERTER)(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count,
                                       PUCHAR RingBase);

// Client to ring. Samples: 8-bit unsigned (0x80 is zero), 16-bit signed, 24-bit packed
// three bytes, 32-bit signed with the sample in the top 24 bits. Mono writes its
// sample to both planes.
VOID OutMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID OutStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);

// Ring to client. Mono reads the left plane only. The marker forms keep the ring
// word's low byte, where the card delivers its DAT marker bits, in the client
// sample's low byte and carry 16 bits of audio in its top half.
VOID InMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InMono32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);
VOID InStereo32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count);

// Split 32-bit converters: both planes, the left plane only, the right plane only.
VOID OutPair32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase);
VOID OutLeft32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase);
VOID OutRight32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase);
VOID InPair32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase);
VOID InLeft32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase);
VOID InRight32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase);

// Set at load when the processor has 32-byte vectors (AVX2): the converters then run
// their wide build, else their baseline build; both give the same results. Only a
// test clears it, to check the baseline build on such a processor.
extern BOOLEAN SampleConvertWideVectors;

// Set at load when the processor also has byte permutes across 32-byte vectors (AVX-512
// VBMI with 32-byte forms): the converters then run the wide build with them and with
// 64-byte steps, whatever SampleConvertWideVectors says; the results are the same. Only a
// test clears it, to check the wide build without them (or both flags, for the baseline
// build).
extern BOOLEAN SampleConvertBytePermutes;

// The interleaved converter for a channel's direction (CHANNEL_INPUT or
// CHANNEL_OUTPUT) and client format; DatMarkers picks the marker form of 32-bit
// input. Null for 0 or more than 2 channels or a sample size outside 1-4 bytes:
// the channel then keeps the converter it had.
PSAMPLE_CONVERTER SelectSampleConverter(UCHAR Direction, LONG Channels, LONG BytesPerSample,
                                        BOOLEAN DatMarkers);

// The routines behind a bank's converter slot codes (TConverterCode); null for a
// code of another kind or an empty slot.
PSAMPLE_CONVERTER BankSampleConverter(ULONG Code);
PSPLIT_OUTPUT_CONVERTER BankSplitOutputConverter(ULONG Code);
PSPLIT_INPUT_CONVERTER BankSplitInputConverter(ULONG Code);
