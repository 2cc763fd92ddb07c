// The sample converters between client buffers and the channel rings: the per-sample
// mappings, the ring walk that splits a transfer at the plane's end, and the choice
// of a converter for a format or a bank slot.
#include "sampleconv.h"
#include "cardmodel.h"
#include "cardobj.h"
#include "dmaengine.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "ring words and client samples are little-endian");

namespace {

// ---- per-sample mappings -----------------------------------------------------------------
// ToWord builds a ring word from one client sample, FromWord stores one client
// sample from a ring word. Reductions truncate; expansions fill low bits with zero.

ULONG LoadWord(const UCHAR* at) {
    ULONG word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

VOID StoreWord(UCHAR* at, ULONG word) {
    std::memcpy(at, &word, sizeof(word));
}

struct Unsigned8 {
    static constexpr ULONG Bytes = 1;
    // Offset binary to two's complement is a flip of the top bit.
    static ULONG ToWord(const UCHAR* sample) { return static_cast<ULONG>(sample[0] ^ 0x80u) << 16; }
    static VOID FromWord(ULONG word, UCHAR* sample) { sample[0] = static_cast<UCHAR>((word >> 16) ^ 0x80u); }
};

struct Signed16 {
    static constexpr ULONG Bytes = 2;
    static ULONG ToWord(const UCHAR* sample) {
        USHORT value;
        std::memcpy(&value, sample, sizeof(value));
        return static_cast<ULONG>(value) << 8;
    }
    static VOID FromWord(ULONG word, UCHAR* sample) {
        const USHORT value = static_cast<USHORT>(word >> 8);
        std::memcpy(sample, &value, sizeof(value));
    }
};

struct Packed24 {
    static constexpr ULONG Bytes = 3;
    static ULONG ToWord(const UCHAR* sample) {
        return static_cast<ULONG>(sample[0]) | static_cast<ULONG>(sample[1]) << 8 |
               static_cast<ULONG>(sample[2]) << 16;
    }
    static VOID FromWord(ULONG word, UCHAR* sample) {
        sample[0] = static_cast<UCHAR>(word);
        sample[1] = static_cast<UCHAR>(word >> 8);
        sample[2] = static_cast<UCHAR>(word >> 16);
    }
};

struct Signed32 {
    static constexpr ULONG Bytes = 4;
    static ULONG ToWord(const UCHAR* sample) { return LoadWord(sample) >> 8; }
    static VOID FromWord(ULONG word, UCHAR* sample) { StoreWord(sample, word << 8); }
};

// 32-bit input that keeps the marker byte: audio bits 8-23 of the word go to the
// top half of the sample, the word's low byte stays the sample's low byte.
struct Signed32Marker {
    static constexpr ULONG Bytes = 4;
    static VOID FromWord(ULONG word, UCHAR* sample) {
        StoreWord(sample, (word & 0x00FFFF00u) << 8 | (word & 0x000000FFu));
    }
};

// ---- the ring walk -----------------------------------------------------------------------

size_t PlaneBytes() {
    return BlockBytes > 0 ? static_cast<size_t>(BlockBytes) : 0;
}

// Runs Move(ring position, first frame, frames) for each straight run of the transfer
// inside the left plane (two at most for a count of up to one plane: up to the plane's
// end, then from the ring base), and returns the ring position after the transfer,
// never the plane's end. A position outside the plane restarts at the ring base and
// a count beyond one plane goes round again, so no word outside the ring is touched
// whatever the caller hands in. Returns null when there is no ring to walk.
template <typename Move>
PUCHAR WalkRing(PUCHAR position, PUCHAR ringBase, size_t planeBytes, ULONG count, Move move) {
    if (planeBytes < RING_WORD_BYTES)
        return nullptr;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(ringBase);
    size_t offset = reinterpret_cast<ULONG_PTR>(position) - base;
    if (reinterpret_cast<ULONG_PTR>(position) < base || offset >= planeBytes)
        offset = 0;
    size_t done = 0;
    while (done < count) {
        const size_t room = (planeBytes - offset) / RING_WORD_BYTES;
        const size_t run = count - done < room ? count - done : room;
        move(ringBase + offset, done, run);
        done += run;
        offset += run * RING_WORD_BYTES;
        // A misaligned position can leave a tail shorter than a word: wrap then too.
        if (planeBytes - offset < RING_WORD_BYTES)
            offset = 0;
    }
    return ringBase + offset;
}

// One straight run of interleaved client frames into both planes. The client buffer
// and the two planes never overlap, and a run never crosses a plane's end, so every
// frame is independent of the others and the loop vectorises.
template <typename Format, size_t Channels>
VOID OutputRun(const UCHAR* __restrict client, UCHAR* __restrict left, UCHAR* __restrict right, size_t frames) {
    constexpr size_t frameBytes = Format::Bytes * Channels;
    for (size_t i = 0; i < frames; ++i) {
        const UCHAR* frame = client + i * frameBytes;
        const ULONG leftWord = Format::ToWord(frame);
        const ULONG rightWord = Channels == 2 ? Format::ToWord(frame + Format::Bytes) : leftWord;
        StoreWord(left + i * RING_WORD_BYTES, leftWord);
        StoreWord(right + i * RING_WORD_BYTES, rightWord);
    }
}

// One straight run from the left plane (and for stereo the right plane) into
// interleaved client frames.
template <typename Format, size_t Channels>
VOID InputRun(const UCHAR* __restrict left, const UCHAR* __restrict right, UCHAR* __restrict client,
              size_t frames) {
    constexpr size_t frameBytes = Format::Bytes * Channels;
    for (size_t i = 0; i < frames; ++i) {
        UCHAR* frame = client + i * frameBytes;
        Format::FromWord(LoadWord(left + i * RING_WORD_BYTES), frame);
        if constexpr (Channels == 2)
            Format::FromWord(LoadWord(right + i * RING_WORD_BYTES), frame + Format::Bytes);
    }
}

// One plane of a split client buffer.
VOID WriteSplitRun(const LONG* __restrict samples, UCHAR* __restrict plane, size_t frames) {
    for (size_t i = 0; i < frames; ++i)
        StoreWord(plane + i * RING_WORD_BYTES, Signed32::ToWord(reinterpret_cast<const UCHAR*>(samples + i)));
}

VOID ReadSplitRun(const UCHAR* __restrict plane, LONG* __restrict samples, size_t frames) {
    for (size_t i = 0; i < frames; ++i)
        Signed32::FromWord(LoadWord(plane + i * RING_WORD_BYTES), reinterpret_cast<UCHAR*>(samples + i));
}

template <typename Format, ULONG Channels>
VOID ConvertOutput(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    constexpr size_t frameBytes = Format::Bytes * Channels;
    const size_t planeBytes = PlaneBytes();
    const PUCHAR client = *Source;
    const PUCHAR position =
        WalkRing(*Destination, RingBase, planeBytes, Count, [&](PUCHAR ring, size_t first, size_t frames) {
            OutputRun<Format, Channels>(client + first * frameBytes, ring, ring + planeBytes, frames);
        });
    if (!position)
        return;
    *Source = client + static_cast<size_t>(Count) * frameBytes;
    *Destination = position;
}

template <typename Format, ULONG Channels>
VOID ConvertInput(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    constexpr size_t frameBytes = Format::Bytes * Channels;
    const size_t planeBytes = PlaneBytes();
    const PUCHAR client = *Destination;
    const PUCHAR position =
        WalkRing(*Source, RingBase, planeBytes, Count, [&](PUCHAR ring, size_t first, size_t frames) {
            InputRun<Format, Channels>(ring, ring + planeBytes, client + first * frameBytes, frames);
        });
    if (!position)
        return;
    *Source = position;
    *Destination = client + static_cast<size_t>(Count) * frameBytes;
}

template <bool UseLeft, bool UseRight>
VOID SplitOutput(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    const size_t planeBytes = PlaneBytes();
    WalkRing(RingPosition, RingBase, planeBytes, Count, [&](PUCHAR ring, size_t first, size_t frames) {
        if constexpr (UseLeft)
            WriteSplitRun(Left + first, ring, frames);
        if constexpr (UseRight)
            WriteSplitRun(Right + first, ring + planeBytes, frames);
    });
}

template <bool UseLeft, bool UseRight>
VOID SplitInput(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    const size_t planeBytes = PlaneBytes();
    WalkRing(RingPosition, RingBase, planeBytes, Count, [&](PUCHAR ring, size_t first, size_t frames) {
        if constexpr (UseLeft)
            ReadSplitRun(ring, Left + first, frames);
        if constexpr (UseRight)
            ReadSplitRun(ring + planeBytes, Right + first, frames);
    });
}

// Indexed by bytes per sample - 1, then channels - 1.
const PSAMPLE_CONVERTER OutputConverters[4][2] = {
    {OutMono8, OutStereo8}, {OutMono16, OutStereo16}, {OutMono24, OutStereo24}, {OutMono32, OutStereo32}};
const PSAMPLE_CONVERTER InputConverters[4][2] = {
    {InMono8, InStereo8}, {InMono16, InStereo16}, {InMono24, InStereo24}, {InMono32, InStereo32}};
const PSAMPLE_CONVERTER MarkerInputConverters[2] = {InMono32Marker, InStereo32Marker};

} // namespace

// ---- the family ------------------------------------------------------------------------------

VOID OutMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Unsigned8, 1>(Source, Destination, RingBase, Count);
}

VOID OutStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Unsigned8, 2>(Source, Destination, RingBase, Count);
}

VOID OutMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Signed16, 1>(Source, Destination, RingBase, Count);
}

VOID OutStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Signed16, 2>(Source, Destination, RingBase, Count);
}

VOID OutMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Packed24, 1>(Source, Destination, RingBase, Count);
}

VOID OutStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Packed24, 2>(Source, Destination, RingBase, Count);
}

VOID OutMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Signed32, 1>(Source, Destination, RingBase, Count);
}

VOID OutStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertOutput<Signed32, 2>(Source, Destination, RingBase, Count);
}

VOID InMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Unsigned8, 1>(Source, Destination, RingBase, Count);
}

VOID InStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Unsigned8, 2>(Source, Destination, RingBase, Count);
}

VOID InMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed16, 1>(Source, Destination, RingBase, Count);
}

VOID InStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed16, 2>(Source, Destination, RingBase, Count);
}

VOID InMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Packed24, 1>(Source, Destination, RingBase, Count);
}

VOID InStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Packed24, 2>(Source, Destination, RingBase, Count);
}

VOID InMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed32, 1>(Source, Destination, RingBase, Count);
}

VOID InStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed32, 2>(Source, Destination, RingBase, Count);
}

VOID InMono32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed32Marker, 1>(Source, Destination, RingBase, Count);
}

VOID InStereo32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConvertInput<Signed32Marker, 2>(Source, Destination, RingBase, Count);
}

VOID OutPair32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    SplitOutput<true, true>(Left, Right, RingPosition, Count, RingBase);
}

VOID OutLeft32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    SplitOutput<true, false>(Left, Right, RingPosition, Count, RingBase);
}

VOID OutRight32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    SplitOutput<false, true>(Left, Right, RingPosition, Count, RingBase);
}

VOID InPair32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    SplitInput<true, true>(RingPosition, Left, Right, Count, RingBase);
}

VOID InLeft32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    SplitInput<true, false>(RingPosition, Left, Right, Count, RingBase);
}

VOID InRight32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    SplitInput<false, true>(RingPosition, Left, Right, Count, RingBase);
}

// ---- choice of a converter -------------------------------------------------------------------

PSAMPLE_CONVERTER SelectSampleConverter(UCHAR Direction, LONG Channels, LONG BytesPerSample,
                                        BOOLEAN DatMarkers) {
    if (Channels < 1 || Channels > 2 || BytesPerSample < 1 || BytesPerSample > 4)
        return nullptr;
    if (Direction == CHANNEL_OUTPUT)
        return OutputConverters[BytesPerSample - 1][Channels - 1];
    if (Direction != CHANNEL_INPUT)
        return nullptr;
    if (BytesPerSample == 4 && DatMarkers)
        return MarkerInputConverters[Channels - 1];
    return InputConverters[BytesPerSample - 1][Channels - 1];
}

PSAMPLE_CONVERTER BankSampleConverter(ULONG Code) {
    switch (Code) {
    case CONVERTER_OUT_STEREO16:
        return OutStereo16;
    case CONVERTER_IN_STEREO16:
        return InStereo16;
    default:
        return nullptr;
    }
}

PSPLIT_OUTPUT_CONVERTER BankSplitOutputConverter(ULONG Code) {
    switch (Code) {
    case CONVERTER_OUT_PAIR32:
        return OutPair32;
    case CONVERTER_OUT_LEFT32:
        return OutLeft32;
    case CONVERTER_OUT_RIGHT32:
        return OutRight32;
    default:
        return nullptr;
    }
}

PSPLIT_INPUT_CONVERTER BankSplitInputConverter(ULONG Code) {
    switch (Code) {
    case CONVERTER_IN_PAIR32:
        return InPair32;
    case CONVERTER_IN_LEFT32:
        return InLeft32;
    case CONVERTER_IN_RIGHT32:
        return InRight32;
    default:
        return nullptr;
    }
}
