// The sample converters between client buffers and the channel rings: the per-sample
// mappings, the ring walk that splits a transfer at the plane's end into straight runs,
// the vectorised loops of a run (with byte shuffles of our own for 24-bit samples), the
// baseline and wide builds of each converter, and the choice of a converter for a format
// or a bank slot.
#include "sampleconv.h"
#include "cardmodel.h"
#include "cardobj.h"
#include "dmaengine.h"

#include <bit>
#include <cstring>
#include <immintrin.h>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "ring words and client samples are little-endian");

namespace {

BOOLEAN ProcessorHasWideVectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? TRUE : FALSE;
}

} // namespace

BOOLEAN SampleConvertWideVectors = ProcessorHasWideVectors();

namespace {

// ---- per-sample mappings -----------------------------------------------------------------
// A client format gives the integer types of its sample and of its stereo frame, and
// maps a sample's value to a ring word (ToWord) and a ring word to a sample's value
// (FromWord). Reductions truncate; expansions fill low bits with zero; the word's bits
// 24-31 are left clear. The 24-bit packed format has no integer type of its size and
// its own runs below.

template <typename Value> Value Load(const UCHAR* at) {
    Value value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

template <typename Value> VOID Store(UCHAR* at, Value value) {
    std::memcpy(at, &value, sizeof(value));
}

ULONG LoadWord(const UCHAR* at) {
    return Load<ULONG>(at);
}

VOID StoreWord(UCHAR* at, ULONG word) {
    Store(at, word);
}

struct Unsigned8 {
    using Sample = UCHAR;
    using Pair = USHORT;
    // Offset binary to two's complement is a flip of the top bit.
    static ULONG ToWord(ULONG sample) { return (sample ^ 0x80u) << 16; }
    static ULONG FromWord(ULONG word) { return ((word >> 16) ^ 0x80u) & 0xFFu; }
};

struct Signed16 {
    using Sample = USHORT;
    using Pair = ULONG;
    static ULONG ToWord(ULONG sample) { return sample << 8; }
    static ULONG FromWord(ULONG word) { return (word >> 8) & 0xFFFFu; }
};

struct Signed32 {
    using Sample = ULONG;
    using Pair = ULONGLONG;
    static ULONG ToWord(ULONG sample) { return sample >> 8; }
    static ULONG FromWord(ULONG word) { return word << 8; }
};

// 32-bit input that keeps the marker byte: audio bits 8-23 of the word go to the
// top half of the sample, the word's low byte stays the sample's low byte.
struct Signed32Marker {
    using Sample = ULONG;
    using Pair = ULONGLONG;
    static ULONG FromWord(ULONG word) { return (word & 0x00FFFF00u) << 8 | (word & 0x000000FFu); }
};

// Three bytes, little-endian, in bits 0-23 of the word.
struct Packed24 {
    static constexpr size_t Bytes = 3;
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

// ---- the ring walk -----------------------------------------------------------------------
// The ring walk and the loops below are inlined into the two builds of each converter
// (see ConverterBuild below), so they carry always_inline.

[[gnu::always_inline]] inline size_t PlaneBytes() {
    return BlockBytes > 0 ? static_cast<size_t>(BlockBytes) : 0;
}

// Calls Move(ring word, first frame of the transfer, frames) for each straight run of
// the transfer inside the left plane and returns the ring position after it, never the
// plane's end. The usual transfer is one run; one across the plane's end is two (up to
// the end, then from the ring base). A position outside the plane restarts at the ring
// base and a count beyond one plane goes round again, so no word outside the ring is
// touched whatever the caller hands in. Move is always inlined, so that its loop is
// built with the caller's instruction set.
template <typename Move>
[[gnu::always_inline]] inline PUCHAR ForEachRun(PUCHAR position, PUCHAR ringBase, size_t planeBytes,
                                                size_t count, Move move) {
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

// ---- straight runs ---------------------------------------------------------------------------
// The loops of one straight run. The client buffer and the two planes never overlap,
// and a run never crosses a plane's end, so every frame is independent of the others
// and each loop vectorises.

// Interleaved client frames into both planes. A stereo frame of 8- or 16-bit samples
// is read as one integer and split into its samples; 32-bit samples are read one by one.
template <typename Format, size_t Channels>
[[gnu::always_inline]] inline VOID WriteFrames(const UCHAR* __restrict client, UCHAR* __restrict left,
                                               UCHAR* __restrict right, size_t frames) {
    using Sample = typename Format::Sample;
    using Pair = typename Format::Pair;
    for (size_t i = 0; i < frames; ++i) {
        ULONG leftWord, rightWord;
        if constexpr (Channels == 2 && sizeof(Sample) == sizeof(ULONG)) {
            leftWord = Format::ToWord(Load<Sample>(client + i * sizeof(Pair)));
            rightWord = Format::ToWord(Load<Sample>(client + i * sizeof(Pair) + sizeof(Sample)));
        } else if constexpr (Channels == 2) {
            const Pair pair = Load<Pair>(client + i * sizeof(Pair));
            leftWord = Format::ToWord(static_cast<Sample>(pair));
            rightWord = Format::ToWord(static_cast<Sample>(pair >> (8 * sizeof(Sample))));
        } else {
            leftWord = rightWord = Format::ToWord(Load<Sample>(client + i * sizeof(Sample)));
        }
        StoreWord(left + i * RING_WORD_BYTES, leftWord);
        StoreWord(right + i * RING_WORD_BYTES, rightWord);
    }
}

// The left plane (and for stereo the right plane) into interleaved client frames; a
// stereo frame of 8- or 16-bit samples is built as one integer.
template <typename Format, size_t Channels>
[[gnu::always_inline]] inline VOID ReadFrames(const UCHAR* __restrict left, const UCHAR* __restrict right,
                                              UCHAR* __restrict client, size_t frames) {
    using Sample = typename Format::Sample;
    using Pair = typename Format::Pair;
    for (size_t i = 0; i < frames; ++i) {
        const ULONG leftSample = Format::FromWord(LoadWord(left + i * RING_WORD_BYTES));
        if constexpr (Channels == 2 && sizeof(Sample) == sizeof(ULONG)) {
            Store(client + i * sizeof(Pair), static_cast<Sample>(leftSample));
            Store(client + i * sizeof(Pair) + sizeof(Sample),
                  static_cast<Sample>(Format::FromWord(LoadWord(right + i * RING_WORD_BYTES))));
        } else if constexpr (Channels == 2) {
            const ULONG rightSample = Format::FromWord(LoadWord(right + i * RING_WORD_BYTES));
            Store(client + i * sizeof(Pair),
                  static_cast<Pair>(leftSample | static_cast<Pair>(rightSample) << (8 * sizeof(Sample))));
        } else {
            Store(client + i * sizeof(Sample), static_cast<Sample>(leftSample));
        }
    }
}

// ---- 24-bit samples --------------------------------------------------------------------------
// Three-byte samples have no integer type; the compiler does not vectorise their loops
// in the baseline build and only some of them in the wide one. With 32-byte vectors
// these steps move eight frames at a time (mono input sixteen): byte shuffles of each
// 16-byte lane turn four packed samples into four words (bits 24-31 clear, as the
// sample-at-a-time loop leaves them) and back. No step reads or writes a byte outside
// its own frames. Each returns the frames it moved, a multiple of eight; the loops
// below move the rest frame by frame.

// Spreads the four samples in bytes 0-11 of lane 0 and in bytes 4-15 of lane 1 into
// four words each.
[[gnu::target("avx2")]] __m256i SpreadMono24(__m256i packed) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1,
                                            7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    return _mm256_shuffle_epi8(packed, spread);
}

// Loads the 16 bytes at first into lane 0 and those at second into lane 1.
[[gnu::target("avx2")]] __m256i LoadLanes(const UCHAR* first, const UCHAR* second) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

[[gnu::target("avx2")]] VOID StoreVector(UCHAR* at, __m256i value) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value);
}

[[gnu::target("avx2")]] size_t WriteMono24Wide(const UCHAR* client, UCHAR* left, UCHAR* right,
                                               size_t frames) {
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        // Frames 0-3 from the step's start, frames 4-7 from its last 16 bytes.
        const UCHAR* step = client + i * 3;
        const __m256i words = SpreadMono24(LoadLanes(step, step + 8));
        StoreVector(left + i * RING_WORD_BYTES, words);
        StoreVector(right + i * RING_WORD_BYTES, words);
    }
    return i;
}

[[gnu::target("avx2")]] size_t WriteStereo24Wide(const UCHAR* client, UCHAR* left, UCHAR* right,
                                                 size_t frames) {
    // Each lane holds two frames, L R L R, in bytes 0-11 (or 4-15 for the step's last
    // lane); the shuffle orders them L L R R.
    const __m256i split = _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                                           6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1);
    const __m256i splitLastAtFour = _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1, 4,
                                                     5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15, -1);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const UCHAR* step = client + i * 6;
        const __m256i first = _mm256_shuffle_epi8(LoadLanes(step, step + 12), split); // 0 1 | 2 3
        const __m256i second =
            _mm256_shuffle_epi8(LoadLanes(step + 24, step + 32), splitLastAtFour); // 4 5 | 6 7
        // The 64-bit halves in frame order: 0-1, 2-3, 4-5, 6-7.
        const __m256i leftWords = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(first, second), 0xD8);
        const __m256i rightWords = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(first, second), 0xD8);
        StoreVector(left + i * RING_WORD_BYTES, leftWords);
        StoreVector(right + i * RING_WORD_BYTES, rightWords);
    }
    return i;
}

// Packs the eight words of a vector into its bytes 0-23 (three bytes each, in order);
// bytes 24-31 are not used.
[[gnu::target("avx2")]] __m256i PackWords24(__m256i words) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    // Each lane's twelve bytes, then the two lanes' next to each other.
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack),
                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Stores bytes 0-23 of a vector.
[[gnu::target("avx2")]] VOID Store24(UCHAR* at, __m256i packed) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(packed, 1));
}

// Stores bytes 0-23 of first and then bytes 0-23 of second: 48 bytes.
[[gnu::target("avx2")]] VOID Store48(UCHAR* at, __m256i first, __m256i second) {
    // Bytes 0-7 of second after first's 24, then its bytes 8-23.
    const __m256i firstWhole = _mm256_blend_epi32(first, _mm256_permute4x64_epi64(second, 0x00), 0xC0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), firstWhole);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(second, 0x09)));
}

[[gnu::target("avx2")]] size_t ReadMono24Wide(const UCHAR* left, UCHAR* client, size_t frames) {
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        const __m256i* words = reinterpret_cast<const __m256i*>(left + i * RING_WORD_BYTES);
        Store48(client + i * 3, PackWords24(_mm256_loadu_si256(words)),
                PackWords24(_mm256_loadu_si256(words + 1)));
    }
    for (; i + 8 <= frames; i += 8)
        Store24(client + i * 3, PackWords24(_mm256_loadu_si256(
                                    reinterpret_cast<const __m256i*>(left + i * RING_WORD_BYTES))));
    return i;
}

[[gnu::target("avx2")]] size_t ReadStereo24Wide(const UCHAR* left, const UCHAR* right, UCHAR* client,
                                                size_t frames) {
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        // Words in the order 0 1 4 5 2 3 6 7, so that interleaving the low and the high
        // halves of each lane gives frames 0-3 and frames 4-7.
        const __m256i leftWords = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(left + i * RING_WORD_BYTES)), 0xD8);
        const __m256i rightWords = _mm256_permute4x64_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right + i * RING_WORD_BYTES)), 0xD8);
        Store48(client + i * 6, PackWords24(_mm256_unpacklo_epi32(leftWords, rightWords)),
                PackWords24(_mm256_unpackhi_epi32(leftWords, rightWords)));
    }
    return i;
}

template <size_t Channels>
[[gnu::always_inline]] inline VOID WriteFrames24(const UCHAR* __restrict client, UCHAR* __restrict left,
                                                 UCHAR* __restrict right, size_t frames) {
    constexpr size_t frameBytes = Packed24::Bytes * Channels;
    size_t i = 0;
    if (SampleConvertWideVectors)
        i = Channels == 2 ? WriteStereo24Wide(client, left, right, frames)
                          : WriteMono24Wide(client, left, right, frames);
    for (; i < frames; ++i) {
        const UCHAR* frame = client + i * frameBytes;
        const ULONG leftWord = Packed24::ToWord(frame);
        StoreWord(left + i * RING_WORD_BYTES, leftWord);
        StoreWord(right + i * RING_WORD_BYTES,
                  Channels == 2 ? Packed24::ToWord(frame + Packed24::Bytes) : leftWord);
    }
}

template <size_t Channels>
[[gnu::always_inline]] inline VOID ReadFrames24(const UCHAR* __restrict left, const UCHAR* __restrict right,
                                                UCHAR* __restrict client, size_t frames) {
    constexpr size_t frameBytes = Packed24::Bytes * Channels;
    size_t i = 0;
    if (SampleConvertWideVectors)
        i = Channels == 2 ? ReadStereo24Wide(left, right, client, frames)
                          : ReadMono24Wide(left, client, frames);
    for (; i < frames; ++i) {
        UCHAR* frame = client + i * frameBytes;
        Packed24::FromWord(LoadWord(left + i * RING_WORD_BYTES), frame);
        if constexpr (Channels == 2)
            Packed24::FromWord(LoadWord(right + i * RING_WORD_BYTES), frame + Packed24::Bytes);
    }
}

// One plane of a split client buffer.
[[gnu::always_inline]] inline VOID WriteSplitFrames(const LONG* __restrict samples, UCHAR* __restrict plane,
                                                    size_t frames) {
    for (size_t i = 0; i < frames; ++i)
        StoreWord(plane + i * RING_WORD_BYTES, Signed32::ToWord(static_cast<ULONG>(samples[i])));
}

[[gnu::always_inline]] inline VOID ReadSplitFrames(const UCHAR* __restrict plane, LONG* __restrict samples,
                                                   size_t frames) {
    for (size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<LONG>(Signed32::FromWord(LoadWord(plane + i * RING_WORD_BYTES)));
}

// ---- whole converters ------------------------------------------------------------------------

template <typename Format, size_t Channels>
constexpr size_t FrameBytes = sizeof(typename Format::Sample) * Channels;
template <size_t Channels> constexpr size_t FrameBytes<Packed24, Channels> = Channels* Packed24::Bytes;

// The way a converter moves samples. An interleaved output converter (to the ring) has
// the client position in *Source and the ring position in *Destination, an input
// converter the other way round.
enum class Transfer { ToRing, FromRing };

template <typename Format, size_t Channels, Transfer Flow>
[[gnu::always_inline]] inline VOID ConvertInterleaved(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase,
                                                      ULONG Count) {
    constexpr size_t frameBytes = FrameBytes<Format, Channels>;
    constexpr bool packed24 = std::is_same_v<Format, Packed24>;
    const size_t planeBytes = PlaneBytes();
    if (planeBytes < RING_WORD_BYTES)
        return;
    PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
    PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
    const PUCHAR client = *clientPosition;
    *ringPosition = ForEachRun(
        *ringPosition, RingBase, planeBytes,
        Count, [&](PUCHAR ring, size_t first, size_t frames) __attribute__((always_inline)) {
            const PUCHAR at = client + first * frameBytes;
            if constexpr (Flow == Transfer::ToRing && packed24)
                WriteFrames24<Channels>(at, ring, ring + planeBytes, frames);
            else if constexpr (Flow == Transfer::ToRing)
                WriteFrames<Format, Channels>(at, ring, ring + planeBytes, frames);
            else if constexpr (packed24)
                ReadFrames24<Channels>(ring, ring + planeBytes, at, frames);
            else
                ReadFrames<Format, Channels>(ring, ring + planeBytes, at, frames);
        });
    *clientPosition = client + static_cast<size_t>(Count) * frameBytes;
}

// A split converter's side buffers are const LONG for output and LONG for input.
template <bool UseLeft, bool UseRight, Transfer Flow, typename Sample>
[[gnu::always_inline]] inline VOID ConvertSplit(Sample* Left, Sample* Right, PUCHAR RingPosition, ULONG Count,
                                                PUCHAR RingBase) {
    const size_t planeBytes = PlaneBytes();
    if (planeBytes < RING_WORD_BYTES)
        return;
    ForEachRun(
        RingPosition, RingBase, planeBytes,
        Count, [&](PUCHAR ring, size_t first, size_t frames) __attribute__((always_inline)) {
            if constexpr (UseLeft && Flow == Transfer::ToRing)
                WriteSplitFrames(Left + first, ring, frames);
            if constexpr (UseRight && Flow == Transfer::ToRing)
                WriteSplitFrames(Right + first, ring + planeBytes, frames);
            if constexpr (UseLeft && Flow == Transfer::FromRing)
                ReadSplitFrames(ring, Left + first, frames);
            if constexpr (UseRight && Flow == Transfer::FromRing)
                ReadSplitFrames(ring + planeBytes, Right + first, frames);
        });
}

// ---- the two builds ----------------------------------------------------------------------------
// Each converter is built twice from the same code: for the baseline processor
// (16-byte vectors) and with 32-byte vectors (AVX2). A call takes the wide build when
// SampleConvertWideVectors is set, so both give the same results bit for bit.

template <auto Convert, typename... Args> VOID BaselineBuild(Args... args) {
    Convert(args...);
}

template <auto Convert, typename... Args> [[gnu::target("avx2")]] VOID WideBuild(Args... args) {
    Convert(args...);
}

template <auto Convert, typename... Args> [[gnu::always_inline]] inline VOID ConverterBuild(Args... args) {
    if (SampleConvertWideVectors)
        WideBuild<Convert>(args...);
    else
        BaselineBuild<Convert>(args...);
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
    ConverterBuild<ConvertInterleaved<Unsigned8, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Unsigned8, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed16, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed16, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Packed24, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Packed24, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID InMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Unsigned8, 1, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                         Count);
}

VOID InStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Unsigned8, 2, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                         Count);
}

VOID InMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed16, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed16, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Packed24, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Packed24, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32Marker, 1, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                              Count);
}

VOID InStereo32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    ConverterBuild<ConvertInterleaved<Signed32Marker, 2, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                              Count);
}

VOID OutPair32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<true, true, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                           RingBase);
}

VOID OutLeft32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<true, false, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                            RingBase);
}

VOID OutRight32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<false, true, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                            RingBase);
}

VOID InPair32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<true, true, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
                                                                       RingBase);
}

VOID InLeft32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<true, false, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
                                                                        RingBase);
}

VOID InRight32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    ConverterBuild<ConvertSplit<false, true, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
                                                                        RingBase);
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
