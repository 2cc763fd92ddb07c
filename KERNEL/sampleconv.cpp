// The sample converters between client buffers and the channel rings: the per-sample
// mappings, the ring walk that splits a transfer at the plane's end into straight runs,
// the steps of vectors that move a run (with byte shuffles and permutes of our own where
// the compiler's forms are slow), the baseline and wide builds of each converter, and the
// choice of a converter for a format or a bank slot.
#include "sampleconv.h"
#include "cardmodel.h"
#include "cardobj.h"
#include "dmaengine.h"

#include <array>
#include <bit>
#include <cstring>
#include <immintrin.h>
#include <type_traits>
#include <utility>

static_assert(std::endian::native == std::endian::little, "ring words and client samples are little-endian");

// The plane size is defined in this library, which keeps its symbols to itself: said here,
// a converter reads it straight from its address, not through the symbol table.
extern LONG BlockBytes __attribute__((visibility("hidden")));

namespace {

BOOLEAN ProcessorHasWideVectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? TRUE : FALSE;
}

BOOLEAN ProcessorHasBytePermutes() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")
               ? TRUE
               : FALSE;
}

} // namespace

BOOLEAN SampleConvertWideVectors = ProcessorHasWideVectors();
BOOLEAN SampleConvertBytePermutes = ProcessorHasBytePermutes();

namespace {

// The wide build's own instruction helpers below are called from step code that is
// inlined into the wide build. Clang checks such a call against the step's own
// (baseline) target before it inlines, and refuses it; so a clang build (the fuzz
// targets) gives its wide build the generic vector steps there instead. Both forms give
// the same results bit for bit.
#if defined(__clang__)
constexpr bool kWideHelpers = false;
#else
constexpr bool kWideHelpers = true;
#endif

// ---- per-sample mappings -----------------------------------------------------------------
// A client format gives the integer types of its sample and of its stereo frame, and
// maps a sample's value to a ring word (ToWord) and a ring word to a sample's value
// (FromWord). Reductions truncate; expansions fill low bits with zero; the word's bits
// 24-31 are left clear. The 24-bit packed format has no integer type of its size and
// its own steps below.

struct Unsigned8 {
    using Sample = UCHAR;
    using Pair = USHORT;
    // Offset binary to two's complement is a flip of the top bit.
    template <typename Words> static Words ToWord(Words sample) { return (sample ^ 0x80u) << 16; }
    template <typename Words> static Words FromWord(Words word) { return ((word >> 16) ^ 0x80u) & 0xFFu; }
};

struct Signed16 {
    using Sample = USHORT;
    using Pair = ULONG;
    template <typename Words> static Words ToWord(Words sample) { return sample << 8; }
    template <typename Words> static Words FromWord(Words word) { return (word >> 8) & 0xFFFFu; }
};

struct Signed32 {
    using Sample = ULONG;
    using Pair = ULONGLONG;
    template <typename Words> static Words ToWord(Words sample) { return sample >> 8; }
    template <typename Words> static Words FromWord(Words word) { return word << 8; }
};

// 32-bit input that keeps the marker byte: audio bits 8-23 of the word go to the
// top half of the sample, the word's low byte stays the sample's low byte.
struct Signed32Marker {
    using Sample = ULONG;
    using Pair = ULONGLONG;
    template <typename Words> static Words FromWord(Words word) { return (word & 0x00FFFF00u) << 8 | (word & 0x000000FFu); }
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
// (see the two builds below), so they carry always_inline.

[[gnu::always_inline]] inline size_t PlaneBytes() {
    return BlockBytes > 0 ? static_cast<size_t>(BlockBytes) : 0;
}

// The runs of a transfer that does not fit between its position (offset bytes into the
// plane) and the plane's end: up to the end, then on from the ring base; a count beyond
// one plane goes round again. Calls Move for each and returns the ring position after the
// last, never the plane's end.
template <typename Move>
[[gnu::always_inline]] inline PUCHAR WalkRuns(PUCHAR ringBase, size_t offset, size_t planeBytes, size_t count,
                                              Move move) {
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

// The bytes from the ring base to a position, in unsigned integers: a position below the
// base gives a number beyond any plane.
[[gnu::always_inline]] inline size_t BytesAfter(PUCHAR position, PUCHAR ringBase) {
    return reinterpret_cast<ULONG_PTR>(position) - reinterpret_cast<ULONG_PTR>(ringBase);
}

// The offset of a ring position in the left plane; a position outside the plane restarts
// at the ring base, so no word outside the ring is touched whatever the caller hands in.
[[gnu::always_inline]] inline size_t RingOffset(PUCHAR position, PUCHAR ringBase, size_t planeBytes) {
    const size_t offset = BytesAfter(position, ringBase);
    return offset < planeBytes ? offset : 0;
}

// The ring position after a run that ended end bytes into the plane: the ring base at
// the plane's end (or before a tail shorter than a word, from a misaligned position).
[[gnu::always_inline]] inline PUCHAR PositionAfter(PUCHAR ringBase, size_t end, size_t planeBytes) {
    return ringBase + (planeBytes - end < RING_WORD_BYTES ? 0 : end);
}

// The way a converter moves samples. An interleaved output converter (to the ring) has
// the client position in *Source and the ring position in *Destination, an input
// converter the other way round.
enum class Transfer { ToRing, FromRing };

// ---- straight runs ---------------------------------------------------------------------------
// A straight run goes in steps of a few frames (MoveInSteps below). A step reads all its
// frames into vectors, converts them lane by lane and writes them out: the client buffer
// and the two planes never overlap, and a run never crosses a plane's end, so the frames
// are independent of each other. The vectors are the compiler's generic ones, which each
// build turns into its own instructions, with instructions of our own in the wide build
// where the compiler's forms are slow (widening bytes, narrowing to bytes and halves).

template <typename Lane, size_t Lanes> struct VectorOf {
    typedef Lane Type __attribute__((vector_size(sizeof(Lane) * Lanes)));
};
template <typename Lane, size_t Lanes> using Vector = typename VectorOf<Lane, Lanes>::Type;

// A step's words of the left and the right plane (or of a split client's two sides).
template <size_t Frames> struct PlaneWords {
    Vector<ULONG, Frames> left;
    Vector<ULONG, Frames> right;
};

template <typename Lane, size_t Lanes>
[[gnu::always_inline]] inline Vector<Lane, Lanes> ReadLanes(const UCHAR* at) {
    Vector<Lane, Lanes> value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

template <typename Value> [[gnu::always_inline]] inline VOID WriteLanes(UCHAR* at, Value value) {
    std::memcpy(at, &value, sizeof(value));
}

// Frames samples of a narrower type zero-extended to words, and words truncated to a
// narrower type. Both are written as shuffles (with a zero vector, or of the words' own
// narrow lanes), which the compiler turns into unpacking and byte shuffles; its own
// conversions between vectors of different lane sizes go lane by lane through scalars.
template <typename Sample, size_t Frames, size_t... I>
[[gnu::always_inline]] inline Vector<ULONG, Frames> WidenLanes(Vector<Sample, Frames> samples,
                                                                std::index_sequence<I...>) {
    constexpr size_t ratio = sizeof(ULONG) / sizeof(Sample);
    const Vector<Sample, Frames> zero = {};
    return reinterpret_cast<Vector<ULONG, Frames>>(
        __builtin_shufflevector(samples, zero, (I % ratio == 0 ? I / ratio : Frames)...));
}



template <typename Sample, size_t Frames, size_t... I>
[[gnu::always_inline]] inline Vector<Sample, Frames> NarrowLanes(Vector<ULONG, Frames> words,
                                                                  std::index_sequence<I...>) {
    constexpr size_t ratio = sizeof(ULONG) / sizeof(Sample);
    const auto lanes = reinterpret_cast<Vector<Sample, Frames * ratio>>(words);
    return __builtin_shufflevector(lanes, lanes, (I * ratio)...);
}

// Eight bytes to eight words, and eight words of up to 16 or 8 bits to their low halves
// or bytes, with 32-byte vectors: the shuffles above become a stack round trip or a
// two-source byte shuffle there. Each vector's lanes hold values that fit the narrow type,
// so the saturating packs keep them exactly.
[[maybe_unused, gnu::target("avx2")]] Vector<ULONG, 8> WidenBytesWide(Vector<UCHAR, 8> bytes) {
    return reinterpret_cast<Vector<ULONG, 8>>(
        _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(std::bit_cast<long long>(bytes))));
}

[[maybe_unused, gnu::target("avx2")]] Vector<USHORT, 8> NarrowToHalvesWide(Vector<ULONG, 8> words) {
    const __m256i packed = _mm256_packus_epi32(reinterpret_cast<__m256i>(words), reinterpret_cast<__m256i>(words));
    return reinterpret_cast<Vector<USHORT, 8>>(_mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
}

[[maybe_unused, gnu::target("avx2")]] Vector<UCHAR, 8> NarrowToBytesWide(Vector<ULONG, 8> words) {
    const __m256i halves = _mm256_packus_epi32(reinterpret_cast<__m256i>(words), reinterpret_cast<__m256i>(words));
    const __m256i bytes = _mm256_packus_epi16(halves, halves);
    // Bytes 0-3 of each 16-byte lane hold its four samples.
    const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4));
    return std::bit_cast<Vector<UCHAR, 8>>(_mm_cvtsi128_si64(_mm256_castsi256_si128(ordered)));
}

// Two steps of eight words of up to 16 bits as 32 bytes of halves; four (or two) steps
// of eight words of up to 8 bits as 32 (or 16) bytes.
[[maybe_unused, gnu::target("avx2")]] VOID StoreHalvesWide(UCHAR* at, Vector<ULONG, 8> first, Vector<ULONG, 8> second) {
    // Per 16-byte lane: first's four halves, then second's.
    const __m256i packed = _mm256_packus_epi32(reinterpret_cast<__m256i>(first), reinterpret_cast<__m256i>(second));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_permute4x64_epi64(packed, 0xD8));
}

// A table of 32 bytes (a shuffle's or a permute's), byte i given by index(i); a negative
// value (top bit set) makes a byte shuffle write zero there.
template <size_t Bytes = 32, typename Index> constexpr std::array<char, Bytes> ByteTable(Index index) {
    std::array<char, Bytes> table{};
    for (int i = 0; i < static_cast<int>(Bytes); ++i)
        table[i] = static_cast<char>(index(i));
    return table;
}

// Byte 2 of the ring words (their 8-bit samples' bits) of four (or two) steps of mono
// frames, flipped to offset binary, as 32 (or 16) bytes: one byte shuffle per step places
// its samples in its own four bytes of each 16-byte lane, where the arithmetic form
// shifts, masks and flips every vector and packs them twice.
template <size_t Step>
[[maybe_unused]] constexpr auto kMonoSampleBytes = ByteTable([](int i) { return i % 16 / 4 == static_cast<int>(Step) ? 2 + 4 * (i % 4) : -1; });

template <size_t Steps, size_t... K>
[[maybe_unused, gnu::target("avx2")]] VOID StoreMonoBytesWide(UCHAR* at, const PlaneWords<8> (&steps)[Steps],
                                                              std::index_sequence<K...>) {
    const __m256i picked = (_mm256_shuffle_epi8(reinterpret_cast<__m256i>(steps[K].left),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMonoSampleBytes<K>.data()))) |
                            ...);
    // Lane 0 holds frames 0-3 of each step, lane 1 frames 4-7: the words in frame order.
    const __m256i ordered = _mm256_xor_si256(_mm256_permutevar8x32_epi32(picked, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)),
                                             _mm256_set1_epi8(static_cast<char>(0x80)));
    if constexpr (Steps == 4)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), ordered);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(ordered));
}

// Bytes 1 and 2 of two steps of eight ring words (their 16-bit samples) as 32 bytes.
[[maybe_unused, gnu::target("avx2")]] VOID StoreSampleBytes12Wide(UCHAR* at, Vector<ULONG, 8> first, Vector<ULONG, 8> second) {
    // Per 16-byte lane, its four samples in bytes 0-7.
    const __m256i pick = _mm256_setr_epi8(1, 2, 5, 6, 9, 10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 5, 6, 9,
                                          10, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i low = _mm256_shuffle_epi8(reinterpret_cast<__m256i>(first), pick);
    const __m256i high = _mm256_shuffle_epi8(reinterpret_cast<__m256i>(second), pick);
    // first's lane 0, second's lane 0 | first's lane 1, second's lane 1: then in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at),
                        _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(low, high), 0xD8));
}

// Byte 2 of the ring words of two steps of stereo frames (their 8-bit samples' bits),
// flipped to offset binary and interleaved, as 32 bytes: four byte shuffles that place
// each vector's samples in their own bytes of the frames, where the arithmetic form
// shifts, masks, flips and packs every vector.
[[maybe_unused, gnu::target("avx2")]] VOID StoreStereoBytesWide(UCHAR* at, const PlaneWords<8>& first,
                                                                const PlaneWords<8>& second) {
    // Per 16-byte lane: the first step's four frames in bytes 0-7, the second's in 8-15.
    const __m256i firstLeft = _mm256_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1,
                                               6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i firstRight = _mm256_setr_epi8(-1, 2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2,
                                                -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i secondLeft = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14, -1, -1, -1,
                                                -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14, -1);
    const __m256i secondRight = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14, -1,
                                                 -1, -1, -1, -1, -1, -1, -1, -1, 2, -1, 6, -1, 10, -1, 14);
    const __m256i frames =
        _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(first.left), firstLeft),
                                        _mm256_shuffle_epi8(reinterpret_cast<__m256i>(first.right), firstRight)),
                        _mm256_or_si256(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(second.left), secondLeft),
                                        _mm256_shuffle_epi8(reinterpret_cast<__m256i>(second.right), secondRight)));
    // Lane 0 holds frames 0-3 and 8-11, lane 1 frames 4-7 and 12-15: the 64-bit quarters in order.
    const __m256i ordered = _mm256_permute4x64_epi64(frames, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_xor_si256(ordered, _mm256_set1_epi8(static_cast<char>(0x80))));
}

// Eight stereo frames of 8-bit samples (16 bytes, left and right interleaved) as the
// words of both planes: the frames in both 16-byte lanes, flipped to two's complement,
// and one byte shuffle per plane that puts each sample in byte 2 of its word and zeros
// the others, where the arithmetic form widens, masks, shifts and flips each side.
template <size_t Side>
[[maybe_unused]] constexpr auto kStereoSampleToWord = ByteTable([](int i) {
    return i % 4 == 2 ? 2 * (i / 4) + static_cast<int>(Side) : -1;
});

[[maybe_unused, gnu::target("avx2")]] PlaneWords<8> StereoBytesToWordsWide(Vector<USHORT, 8> frames) {
    const __m128i flipped = _mm_xor_si128(reinterpret_cast<__m128i>(frames), _mm_set1_epi8(static_cast<char>(0x80)));
    const __m256i both = _mm256_broadcastsi128_si256(flipped);
    return {reinterpret_cast<Vector<ULONG, 8>>(_mm256_shuffle_epi8(
                both, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kStereoSampleToWord<0>.data())))),
            reinterpret_cast<Vector<ULONG, 8>>(_mm256_shuffle_epi8(
                both, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kStereoSampleToWord<1>.data()))))};
}

// Eight ring words as samples of the marker form: word bytes 1 and 2 (audio bits 8-23)
// become the sample's top half, byte 0 (the marker bits) stays its low byte, byte 1 of
// the sample is zero.
[[maybe_unused, gnu::target("avx2")]] Vector<ULONG, 8> MarkerSamplesWide(Vector<ULONG, 8> words) {
    const __m256i order = _mm256_setr_epi8(0, -1, 1, 2, 4, -1, 5, 6, 8, -1, 9, 10, 12, -1, 13, 14, 0, -1, 1, 2, 4,
                                           -1, 5, 6, 8, -1, 9, 10, 12, -1, 13, 14);
    return reinterpret_cast<Vector<ULONG, 8>>(_mm256_shuffle_epi8(reinterpret_cast<__m256i>(words), order));
}

// Eight stereo frames of 32-bit samples, frames 0-3 in first and 4-7 in second, as the
// left (even) and the right (odd) samples: one two-source shuffle within each 16-byte
// lane and one of the 64-bit quarters per side, where the generic shuffle takes a
// permute of each source and a blend.
[[maybe_unused, gnu::target("avx2")]] PlaneWords<8> SplitSidesWide(Vector<ULONG, 8> first, Vector<ULONG, 8> second) {
    const __m256 a = _mm256_castsi256_ps(reinterpret_cast<__m256i>(first));
    const __m256 b = _mm256_castsi256_ps(reinterpret_cast<__m256i>(second));
    // Per lane: first's two even (or odd) words, then second's: frames 0 1 4 5 | 2 3 6 7.
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
    return {reinterpret_cast<Vector<ULONG, 8>>(_mm256_permute4x64_epi64(even, 0xD8)),
            reinterpret_cast<Vector<ULONG, 8>>(_mm256_permute4x64_epi64(odd, 0xD8))};
}

// The instructions of the build with byte permutes and 64-byte vectors (see the two
// builds below).
#define SAMPLECONV_PERMUTES "avx2,avx512f,avx512vl,avx512bw,avx512vbmi"

// Sixteen bytes or sixteen halves zero-extended to sixteen words, for the steps of sixteen
// frames of that build. The generic shuffle above builds its 64-byte source there through
// the stack: 16 or 32 bytes stored, 64 loaded back, a load the store cannot forward, which
// stalls every step (the mono 8-bit output took four times as long as with 32-byte steps).
// (The unmasked forms leave gcc's headers an uninitialised operand.)
[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] Vector<ULONG, 16> WidenBytesWider(Vector<UCHAR, 16> bytes) {
    return reinterpret_cast<Vector<ULONG, 16>>(_mm512_maskz_cvtepu8_epi32(0xFFFF, reinterpret_cast<__m128i>(bytes)));
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] Vector<ULONG, 16> WidenHalvesWider(Vector<USHORT, 16> halves) {
    return reinterpret_cast<Vector<ULONG, 16>>(_mm512_maskz_cvtepu16_epi32(0xFFFF, reinterpret_cast<__m256i>(halves)));
}

// Sixteen frames of ring words as 8- or 16-bit client samples, in that build: each
// sample is bytes of its word (byte 2, flipped to offset binary, or bytes 1 and 2), so one
// byte permute (from both planes for stereo) puts all of them in client order, where the
// generic form shifts, masks and then permutes the halves or bytes of each plane. Output
// byte j is byte j % SampleBytes of the sample of frame j / (SampleBytes x Channels) on
// its side (the second source's bytes are 64 on).
template <size_t SampleBytes, size_t Channels>
[[maybe_unused]] constexpr auto kClientSampleBytes = ByteTable<64>([](int j) {
    constexpr int frameBytes = static_cast<int>(SampleBytes * Channels);
    if (j >= 16 * frameBytes)
        return 0;
    const int side = j / static_cast<int>(SampleBytes) % static_cast<int>(Channels);
    const int sampleByte = SampleBytes == 2 ? 1 + j % 2 : 2;
    return 64 * side + 4 * (j / frameBytes) + sampleByte;
});

// The top bit of the first Bytes bytes of a vector (the rest are not used): a table that is
// not one value repeated, so that it stays an operand in memory where the compiler would
// build a repeated one in two instructions.
template <size_t Bytes>
[[maybe_unused]] constexpr auto kFlipFirstBytes = ByteTable<64>([](int j) { return j < static_cast<int>(Bytes) ? 0x80 : 0; });

// A 64-byte table as a vector (the 32-byte tables of the 24-bit forms have their own below).
[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] __m512i LoadTable(const std::array<char, 64>& table) {
    return _mm512_loadu_si512(table.data());
}

// Sixteen ring words as sixteen samples of the marker form (see MarkerSamplesWide).
[[maybe_unused]] constexpr auto kMarkerSampleBytes =
    ByteTable<64>([](int i) { return (i % 4 == 1 ? -1 : i % 4 == 0 ? i % 16 : i % 16 - 1); });

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] Vector<ULONG, 16> MarkerSamplesWider(Vector<ULONG, 16> words) {
    return reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(reinterpret_cast<__m512i>(words), LoadTable(kMarkerSampleBytes)));
}

// Sixteen client frames as the words of both planes, in the build with byte permutes: each
// sample's bytes go to bytes 1-2 (16-bit) or 2 (8-bit, flipped to two's complement) of its
// word by one byte shuffle per plane within each 16-byte lane, where the arithmetic form
// masks and shifts (and flips) each side. 16-bit stereo: a frame is one word, its left
// sample in bytes 0-1 and its right in 2-3.
template <int First>
[[maybe_unused]] constexpr auto kSampleToWord16 = ByteTable<64>([](int i) {
    return i % 4 == 1 || i % 4 == 2 ? i % 16 - i % 4 + First + i % 4 - 1 : -1;
});

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<16> StereoHalvesToWordsWider(Vector<ULONG, 16> frames) {
    const __m512i both = reinterpret_cast<__m512i>(frames);
    return {reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(both, LoadTable(kSampleToWord16<0>))),
            reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(both, LoadTable(kSampleToWord16<2>)))};
}

// 8-bit stereo: the frames zero-extended to a word each (left sample in byte 0, right in
// byte 1), flipped, then each side's byte to byte 2. The flip's bytes 2-3 are not used
// (the shuffles clear them): they hold the word's index, so that the table is no repeated
// value.
[[maybe_unused]] constexpr auto kFlipFrameBytes = ByteTable<64>([](int i) { return i % 4 < 2 ? 0x80 : i / 4; });
template <int Side>
[[maybe_unused]] constexpr auto kByteToWord8 = ByteTable<64>([](int i) { return i % 4 == 2 ? i % 16 - 2 + Side : -1; });

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<16> StereoBytesToWordsWider(Vector<USHORT, 16> frames) {
    const __m512i flipped = _mm512_xor_si512(_mm512_maskz_cvtepu16_epi32(0xFFFF, reinterpret_cast<__m256i>(frames)),
                                             LoadTable(kFlipFrameBytes));
    return {reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(flipped, LoadTable(kByteToWord8<0>))),
            reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(flipped, LoadTable(kByteToWord8<1>)))};
}

// 8-bit mono: the sixteen samples in every 16-byte lane, flipped (the flip's other bytes
// hold their index: not used), then lane L's samples 4L-4L+3 to byte 2 of its words.
[[maybe_unused]] constexpr auto kFlipLaneSamples = ByteTable<64>([](int i) { return i % 16 / 4 == i / 16 ? 0x80 : i; });
[[maybe_unused]] constexpr auto kMonoByteToWord8 = ByteTable<64>([](int i) { return i % 4 == 2 ? 4 * (i / 16) + i % 16 / 4 : -1; });

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] Vector<ULONG, 16> MonoBytesToWordsWider(Vector<UCHAR, 16> samples) {
    const __m512i flipped = _mm512_xor_si512(_mm512_maskz_broadcast_i32x4(0xFFFF, reinterpret_cast<__m128i>(samples)),
                                             LoadTable(kFlipLaneSamples));
    return reinterpret_cast<Vector<ULONG, 16>>(_mm512_shuffle_epi8(flipped, LoadTable(kMonoByteToWord8)));
}

template <size_t SampleBytes, size_t Channels>
[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID StoreClientSamplesWider(UCHAR* at, Vector<ULONG, 16> left,
                                                                               Vector<ULONG, 16> right) {
    const __m512i table = LoadTable(kClientSampleBytes<SampleBytes, Channels>);
    __m512i samples = Channels == 2
                          ? _mm512_permutex2var_epi8(reinterpret_cast<__m512i>(left), table, reinterpret_cast<__m512i>(right))
                          : _mm512_maskz_permutexvar_epi8(~__mmask64{0}, table, reinterpret_cast<__m512i>(left));
    // The first 16 x SampleBytes x Channels bytes, in one store of their width.
    constexpr size_t bytes = 16 * SampleBytes * Channels;
    if constexpr (SampleBytes == 1)
        samples = _mm512_xor_si512(samples, LoadTable(kFlipFirstBytes<bytes>));
    const auto all = reinterpret_cast<Vector<UCHAR, 64>>(samples);
    if constexpr (bytes == 64)
        WriteLanes(at, all);
    else
        [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
            WriteLanes(at, __builtin_shufflevector(all, all, I...));
        }(std::make_index_sequence<bytes>());
}

// Steps of sixteen frames run only in the build with byte permutes (MoveInSteps' Wider).
template <bool Wide, typename Sample, size_t Frames>
[[gnu::always_inline]] inline Vector<ULONG, Frames> Widen(Vector<Sample, Frames> samples) {
    if constexpr (Wide && kWideHelpers && Frames == 8 && sizeof(Sample) == 1)
        return WidenBytesWide(samples);
    else if constexpr (Wide && kWideHelpers && Frames == 16 && sizeof(Sample) == 1)
        return WidenBytesWider(samples);
    else if constexpr (Wide && kWideHelpers && Frames == 16 && sizeof(Sample) == 2)
        return WidenHalvesWider(samples);
    else
        return WidenLanes<Sample, Frames>(samples,
                                          std::make_index_sequence<Frames * sizeof(ULONG) / sizeof(Sample)>());
}

template <bool Wide, typename Sample, size_t Frames>
[[gnu::always_inline]] inline Vector<Sample, Frames> Narrow(Vector<ULONG, Frames> words) {
    if constexpr (Wide && kWideHelpers && Frames == 8 && sizeof(Sample) == 1)
        return NarrowToBytesWide(words);
    else if constexpr (Wide && kWideHelpers && Frames == 8 && sizeof(Sample) == 2)
        return NarrowToHalvesWide(words);
    else
        return NarrowLanes<Sample, Frames>(words, std::make_index_sequence<Frames>());
}

// Stereo words: the left (even) or right (odd) lanes of two vectors of interleaved
// samples, first then second; and the two sides interleaved again, the first or the
// second half of the frames.
template <size_t Side, typename Words, size_t... I>
[[gnu::always_inline]] inline Words SideLanes(Words first, Words second, std::index_sequence<I...>) {
    return __builtin_shufflevector(first, second, (2 * I + Side)...);
}

template <size_t Half, size_t Frames, typename Words, size_t... I>
[[gnu::always_inline]] inline Words InterleaveLanes(Words left, Words right, std::index_sequence<I...>) {
    return __builtin_shufflevector(left, right, ((Half * Frames + I) / 2 + ((Half * Frames + I) % 2) * Frames)...);
}

// Writes the fetched steps of eight frames from frame i on: together where the steps
// can (WriteTogether), else one after the other.
template <typename Steps, size_t Count>
[[gnu::always_inline]] inline VOID WriteSteps(const Steps& steps, const typename Steps::template Fetched<8> (&fetched)[Count],
                                              size_t i) {
    if constexpr (requires { steps.WriteTogether(fetched, i); })
        steps.WriteTogether(fetched, i);
    else
        [&]<size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
            (steps.template Write<8>(fetched[K], i + 8 * K), ...);
        }(std::make_index_sequence<Count>());
}

// Moves a run in steps: Steps.Read<N>(i) fetches the N frames from frame i on and
// Steps.Write<N>(fetched, i) converts and stores them. A run of sixteen to 32 frames, the
// usual one at the smallest block size, is the two steps of its last sixteen frames,
// after two of its first sixteen when it is longer than sixteen: the last steps then
// overlap the first, and a frame moved twice gets the same value both times, since the
// run never writes what it reads. So a run of sixteen is two steps and no branch taken.
// A longer run goes 32 frames at a time as four steps that are all fetched before the
// first is stored (one step at a time moves 128 frames at about half the speed: the
// loads queue behind the stores); what is left after its whole batches, if anything,
// takes sixteen more when more than sixteen are left and ends with its last sixteen
// frames the same way; no run has a remainder loop. A run
// of under sixteen frames takes a step of eight, four or two frames and, when it is
// longer, a second of that size ending at its end; or it is one frame.
//
// With Wider (the build with 64-byte vectors, for the formats whose steps are plain 32-bit
// lane operations) sixteen frames are one step of sixteen, and a batch of 32 two of them;
// a run of whole pairs of batches (64 frames each) goes a pair a turn with nothing to look
// for after it.
template <bool Wider = false, typename Steps>
[[gnu::always_inline]] inline VOID MoveSixteen(const Steps& steps, size_t i) {
    if constexpr (Wider) {
        steps.template Write<16>(steps.template Read<16>(i), i);
    } else {
        const typename Steps::template Fetched<8> batch[2] = {steps.template Read<8>(i),
                                                              steps.template Read<8>(i + 8)};
        WriteSteps(steps, batch, i);
    }
}

// A run of under sixteen frames.
template <typename Steps> [[gnu::always_inline]] inline VOID MoveUnderSixteen(const Steps& steps, size_t frames) {
    if (frames >= 8) {
        steps.template Write<8>(steps.template Read<8>(0), 0);
        if (frames > 8)
            steps.template Write<8>(steps.template Read<8>(frames - 8), frames - 8);
    } else if (frames >= 4) {
        steps.template Write<4>(steps.template Read<4>(0), 0);
        if (frames > 4)
            steps.template Write<4>(steps.template Read<4>(frames - 4), frames - 4);
    } else if (frames >= 2) {
        steps.template Write<2>(steps.template Read<2>(0), 0);
        if (frames > 2)
            steps.template Write<2>(steps.template Read<2>(frames - 2), frames - 2);
    } else if (frames == 1) {
        steps.template Write<1>(steps.template Read<1>(0), 0);
    }
}

template <bool Wider = false, typename Steps>
[[gnu::always_inline]] inline VOID MoveInSteps(const Steps& steps, size_t frames) {
    using Step = typename Steps::template Fetched<8>;
    const auto moveSixteen = [&](size_t i) __attribute__((always_inline)) { MoveSixteen(steps, i); };
    const auto moveBatch = [&](size_t i) __attribute__((always_inline)) {
        if constexpr (Wider && requires { steps.ReadBatch(i); }) {
            // Steps that read a batch's 32 frames together (ReadBatch).
            const auto batch = steps.ReadBatch(i);
            steps.template Write<16>(batch.first, i);
            steps.template Write<16>(batch.second, i + 16);
        } else if constexpr (Wider) {
            const typename Steps::template Fetched<16> first = steps.template Read<16>(i);
            const typename Steps::template Fetched<16> second = steps.template Read<16>(i + 16);
            steps.template Write<16>(first, i);
            steps.template Write<16>(second, i + 16);
        } else {
            const Step batch[4] = {steps.template Read<8>(i), steps.template Read<8>(i + 8),
                                   steps.template Read<8>(i + 16), steps.template Read<8>(i + 24)};
            WriteSteps(steps, batch, i);
        }
    };
    if constexpr (Wider) {
        // A run of whole pairs of batches, the usual one at the larger block sizes (a pass
        // of block 16 is 128 frames): two batches a turn and nothing after them, where the
        // loop below counts its batches and then looks for a tail.
        if (frames % 64 == 0 && frames != 0) {
            size_t i = 0;
            do {
                moveBatch(i);
                moveBatch(i + 32);
                i += 64;
            } while (i != frames);
            return;
        }
    }
    if (__builtin_expect(frames - 16 <= 16, 1)) {
        // Sixteen to 32 frames (unsigned: under sixteen wraps to a large difference).
        if (__builtin_expect(frames > 16, 0))
            moveSixteen(0);
        moveSixteen(frames - 16);
    } else if (frames > 32) {
        size_t i = 0;
        do {
            moveBatch(i);
            i += 32;
        } while (frames - i >= 32);
        if (frames == i)
            return;
        if (frames - i > 16)
            moveSixteen(i);
        moveSixteen(frames - 16);
    } else {
        MoveUnderSixteen(steps, frames);
    }
}

// Frames words of the left plane from frame i on, and for stereo of the right plane.
template <size_t Frames, size_t Channels>
[[gnu::always_inline]] inline PlaneWords<Frames> ReadPlaneWords(const UCHAR* left, const UCHAR* right, size_t i) {
    PlaneWords<Frames> words{ReadLanes<ULONG, Frames>(left + i * RING_WORD_BYTES), {}};
    if constexpr (Channels == 2)
        words.right = ReadLanes<ULONG, Frames>(right + i * RING_WORD_BYTES);
    return words;
}

// What every step from the ring to an interleaved client shares: the planes it reads
// from (Read), and the client it writes to.
template <size_t Channels> struct FromRingSteps {
    template <size_t Frames> using Fetched = PlaneWords<Frames>;

    const UCHAR* left;
    const UCHAR* right;
    UCHAR* client;

    template <size_t Frames> [[gnu::always_inline]] Fetched<Frames> Read(size_t i) const {
        return ReadPlaneWords<Frames, Channels>(left, right, i);
    }
};

// Interleaved client frames into both planes. A stereo frame of 8- or 16-bit samples is
// read as one integer and split into its samples; 32-bit stereo samples come as two
// vectors of words, split by lane.
template <typename Format, size_t Channels, bool Wide> struct ClientToRingSteps {
    using Sample = typename Format::Sample;
    using Pair = typename Format::Pair;
    static constexpr size_t frameBytes = sizeof(Sample) * Channels;
    static constexpr ULONG sampleBits = 8 * sizeof(Sample);
    static constexpr bool wordPairs = Channels == 2 && sizeof(Sample) == sizeof(ULONG);
    static constexpr size_t pieces = wordPairs ? 2 : 1;
    // What a step reads: its samples, its 8- or 16-bit stereo frames as integers, or its
    // 32-bit stereo samples as two vectors.
    using Lane = std::conditional_t<Channels == 2 && !wordPairs, Pair, Sample>;
    template <size_t Frames> struct Fetched {
        Vector<Lane, Frames> piece[pieces];
    };

    const UCHAR* client;
    UCHAR* left;
    UCHAR* right;

    template <size_t Frames> [[gnu::always_inline]] Fetched<Frames> Read(size_t i) const {
        Fetched<Frames> fetched;
        for (size_t k = 0; k < pieces; ++k)
            fetched.piece[k] = ReadLanes<Lane, Frames>(client + i * frameBytes + k * sizeof(fetched.piece[0]));
        return fetched;
    }

    template <size_t Frames> [[gnu::always_inline]] VOID Write(const Fetched<Frames>& fetched, size_t i) const {
        using Words = Vector<ULONG, Frames>;
        Words leftWords, rightWords;
        if constexpr (wordPairs && Wide && kWideHelpers && Frames == 8) {
            const PlaneWords<8> sides = SplitSidesWide(fetched.piece[0], fetched.piece[1]);
            leftWords = Format::ToWord(sides.left);
            rightWords = Format::ToWord(sides.right);
        } else if constexpr (wordPairs) {
            leftWords = Format::ToWord(SideLanes<0>(fetched.piece[0], fetched.piece[1], std::make_index_sequence<Frames>()));
            rightWords = Format::ToWord(SideLanes<1>(fetched.piece[0], fetched.piece[1], std::make_index_sequence<Frames>()));
        } else if constexpr (Wide && kWideHelpers && Frames == 8 && Channels == 2 && std::is_same_v<Format, Unsigned8>) {
            const PlaneWords<8> sides = StereoBytesToWordsWide(fetched.piece[0]);
            leftWords = sides.left;
            rightWords = sides.right;
        } else if constexpr (Wide && kWideHelpers && Frames == 16 && Channels == 2 && std::is_same_v<Format, Unsigned8>) {
            const PlaneWords<16> sides = StereoBytesToWordsWider(fetched.piece[0]);
            leftWords = sides.left;
            rightWords = sides.right;
        } else if constexpr (Wide && kWideHelpers && Frames == 16 && Channels == 2 && std::is_same_v<Format, Signed16>) {
            const PlaneWords<16> sides = StereoHalvesToWordsWider(fetched.piece[0]);
            leftWords = sides.left;
            rightWords = sides.right;
        } else if constexpr (Wide && kWideHelpers && Frames == 16 && std::is_same_v<Format, Unsigned8>) {
            leftWords = rightWords = MonoBytesToWordsWider(fetched.piece[0]);
        } else if constexpr (Channels == 2) {
            const Words pairs = Widen<Wide, Lane, Frames>(fetched.piece[0]);
            leftWords = Format::ToWord(pairs & ((1u << sampleBits) - 1));
            rightWords = Format::ToWord(pairs >> sampleBits);
        } else {
            leftWords = rightWords = Format::ToWord(Widen<Wide, Lane, Frames>(fetched.piece[0]));
        }
        WriteLanes(left + i * RING_WORD_BYTES, leftWords);
        WriteLanes(right + i * RING_WORD_BYTES, rightWords);
    }
};

// The left plane (and for stereo the right plane) into interleaved client frames; a
// stereo frame of 8- or 16-bit samples is built as one integer.
template <typename Format, size_t Channels, bool Wide> struct RingToClientSteps : FromRingSteps<Channels> {
    using FromRingSteps<Channels>::client;
    template <size_t Frames> using Fetched = PlaneWords<Frames>;
    using Sample = typename Format::Sample;
    using Pair = typename Format::Pair;
    static constexpr size_t frameBytes = sizeof(Sample) * Channels;
    static constexpr ULONG sampleBits = 8 * sizeof(Sample);
    // The client's integer per frame (a mono sample, or an 8- or 16-bit stereo frame),
    // and whether it is narrower than a word.
    using Narrowed = std::conditional_t<Channels == 2, Pair, Sample>;
    static constexpr bool narrows = sizeof(Narrowed) < sizeof(ULONG);

    // The client's integers, one per lane (8- and 16-bit stereo frames and mono samples).
    template <size_t Frames>
    [[gnu::always_inline]] static Vector<ULONG, Frames> Integers(const Fetched<Frames>& fetched) {
        if constexpr (Channels == 2)
            return Format::FromWord(fetched.left) | Format::FromWord(fetched.right) << sampleBits;
        else
            return Samples<Frames>(fetched.left);
    }

    // The samples of a plane's words; the marker form's four operations per word are one
    // byte shuffle in the wide build.
    template <size_t Frames> [[gnu::always_inline]] static Vector<ULONG, Frames> Samples(Vector<ULONG, Frames> words) {
        if constexpr (Wide && kWideHelpers && Frames == 8 && std::is_same_v<Format, Signed32Marker>)
            return MarkerSamplesWide(words);
        else if constexpr (Wide && kWideHelpers && Frames == 16 && std::is_same_v<Format, Signed32Marker>)
            return MarkerSamplesWider(words);
        else
            return Format::FromWord(words);
    }

    template <size_t Frames> [[gnu::always_inline]] VOID Write(const Fetched<Frames>& fetched, size_t i) const {
        using Words = Vector<ULONG, Frames>;
        UCHAR* const at = client + i * frameBytes;
        if constexpr (Channels == 2 && sizeof(Sample) == sizeof(ULONG)) {
            const Words leftSamples = Samples<Frames>(fetched.left);
            const Words rightSamples = Samples<Frames>(fetched.right);
            WriteLanes(at, InterleaveLanes<0, Frames>(leftSamples, rightSamples, std::make_index_sequence<Frames>()));
            WriteLanes(at + sizeof(Words),
                       InterleaveLanes<1, Frames>(leftSamples, rightSamples, std::make_index_sequence<Frames>()));
        } else if constexpr ((narrows || std::is_same_v<Format, Signed16>) && Wide && kWideHelpers && Frames == 16) {
            // (16-bit stereo too: a frame is a word, but its samples are bytes of two.)
            StoreClientSamplesWider<sizeof(Sample), Channels>(at, fetched.left, fetched.right);
        } else if constexpr (narrows) {
            WriteLanes(at, Narrow<Wide, Narrowed, Frames>(Integers(fetched)));
        } else {
            WriteLanes(at, Integers(fetched));
        }
    }

    // Two or four steps of eight frames at once, in the wide build of a narrowing format:
    // their integers are packed together, so each store is a whole vector.
    template <size_t Steps>
        requires(Wide && kWideHelpers && narrows)
    [[gnu::always_inline]] VOID WriteTogether(const Fetched<8> (&fetched)[Steps], size_t i) const {
        UCHAR* const at = client + i * frameBytes;
        if constexpr (std::is_same_v<Format, Signed16> && Channels == 1) {
            // A 16-bit sample is bytes 1 and 2 of its word: picked by a shuffle.
            StoreSampleBytes12Wide(at, fetched[0].left, fetched[1].left);
            if constexpr (Steps == 4)
                StoreSampleBytes12Wide(at + 32, fetched[2].left, fetched[3].left);
        } else if constexpr (std::is_same_v<Format, Unsigned8> && Channels == 2) {
            // An 8-bit sample is byte 2 of its word.
            StoreStereoBytesWide(at, fetched[0], fetched[1]);
            if constexpr (Steps == 4)
                StoreStereoBytesWide(at + 32, fetched[2], fetched[3]);
        } else if constexpr (sizeof(Narrowed) == 2) {
            StoreHalvesWide(at, Integers(fetched[0]), Integers(fetched[1]));
            if constexpr (Steps == 4)
                StoreHalvesWide(at + 32, Integers(fetched[2]), Integers(fetched[3]));
        } else {
            // Mono 8-bit: a sample is byte 2 of its word.
            StoreMonoBytesWide<Steps>(at, fetched, std::make_index_sequence<Steps>());
        }
    }
};

// The planes of a split client, one buffer of 32-bit samples per side; a side not in
// use is neither read nor written. Samples and ring words are both four bytes, so a step
// reads Frames of them from each side's source and writes them, mapped, to its
// destination: client to ring on output, ring to client on input.
template <bool UseLeft, bool UseRight, Transfer Flow> struct SplitSteps {
    template <size_t Frames> using Fetched = PlaneWords<Frames>;

    const UCHAR* leftSource;
    const UCHAR* rightSource;
    UCHAR* leftDestination;
    UCHAR* rightDestination;

    template <size_t Frames> [[gnu::always_inline]] Fetched<Frames> Read(size_t i) const {
        Fetched<Frames> fetched{};
        if constexpr (UseLeft)
            fetched.left = ReadLanes<ULONG, Frames>(leftSource + i * RING_WORD_BYTES);
        if constexpr (UseRight)
            fetched.right = ReadLanes<ULONG, Frames>(rightSource + i * RING_WORD_BYTES);
        return fetched;
    }

    template <typename Words> [[gnu::always_inline]] static Words Map(Words words) {
        if constexpr (Flow == Transfer::ToRing)
            return Signed32::ToWord(words);
        else
            return Signed32::FromWord(words);
    }

    template <size_t Frames> [[gnu::always_inline]] VOID Write(const Fetched<Frames>& fetched, size_t i) const {
        if constexpr (UseLeft)
            WriteLanes(leftDestination + i * RING_WORD_BYTES, Map(fetched.left));
        if constexpr (UseRight)
            WriteLanes(rightDestination + i * RING_WORD_BYTES, Map(fetched.right));
    }
};
static_assert(sizeof(LONG) == RING_WORD_BYTES);

// ---- 24-bit samples --------------------------------------------------------------------------
// Three-byte samples have no integer type; the compiler does not vectorise their steps
// in the baseline build and only some of them in the wide one. With 32-byte vectors a
// step of eight frames goes through byte shuffles of each 16-byte lane, which turn four
// packed samples into four words (bits 24-31 clear, as the frame-by-frame form leaves
// them) and back. No step reads or writes a byte outside its own frames.

// Spreads the four samples in bytes 0-11 of lane 0 and in bytes 4-15 of lane 1 into
// four words each.
[[maybe_unused, gnu::target("avx2")]] __m256i SpreadMono24(__m256i packed) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1,
                                            7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
    return _mm256_shuffle_epi8(packed, spread);
}

// Loads the 16 bytes at first into lane 0 and those at second into lane 1.
[[maybe_unused, gnu::target("avx2")]] __m256i LoadLanes(const UCHAR* first, const UCHAR* second) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
}

// Eight mono or stereo frames of packed samples from step on, as words of both planes.
[[maybe_unused, gnu::target("avx2")]] PlaneWords<8> SpreadMono24Wide(const UCHAR* step) {
    // Frames 0-3 from the step's start, frames 4-7 from its last 16 bytes.
    const auto words = reinterpret_cast<Vector<ULONG, 8>>(SpreadMono24(LoadLanes(step, step + 8)));
    return {words, words};
}

[[maybe_unused, gnu::target("avx2")]] PlaneWords<8> SpreadStereo24Wide(const UCHAR* step) {
    // Each lane holds two frames, L R L R, in bytes 0-11 (or 4-15 for the step's last
    // lane); the shuffle orders them L L R R.
    const __m256i split = _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                                           6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1);
    const __m256i splitLastAtFour = _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1, 4,
                                                     5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15, -1);
    const __m256i first = _mm256_shuffle_epi8(LoadLanes(step, step + 12), split);                  // 0 1 | 2 3
    const __m256i second = _mm256_shuffle_epi8(LoadLanes(step + 24, step + 32), splitLastAtFour); // 4 5 | 6 7
    // The 64-bit halves in frame order: 0-1, 2-3, 4-5, 6-7.
    return {reinterpret_cast<Vector<ULONG, 8>>(_mm256_permute4x64_epi64(_mm256_unpacklo_epi64(first, second), 0xD8)),
            reinterpret_cast<Vector<ULONG, 8>>(_mm256_permute4x64_epi64(_mm256_unpackhi_epi64(first, second), 0xD8))};
}

// Packs the eight words of a vector into its bytes 0-23 (three bytes each, in order);
// bytes 24-31 are not used.
[[maybe_unused, gnu::target("avx2")]] __m256i PackWords24(__m256i words) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    // Each lane's twelve bytes, then the two lanes' next to each other.
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack),
                                       _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Stores bytes 0-23 of a vector.
[[maybe_unused, gnu::target("avx2")]] VOID Store24(UCHAR* at, __m256i packed) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(packed, 1));
}

// Stores bytes 0-23 of first and then bytes 0-23 of second: 48 bytes.
[[maybe_unused, gnu::target("avx2")]] VOID Store48(UCHAR* at, __m256i first, __m256i second) {
    // Bytes 0-7 of second after first's 24, then its bytes 8-23.
    const __m256i firstWhole = _mm256_blend_epi32(first, _mm256_permute4x64_epi64(second, 0x00), 0xC0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), firstWhole);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(second, 0x09)));
}

// Eight frames of mono words (two steps: sixteen) or of stereo words as packed samples at at.
[[maybe_unused, gnu::target("avx2")]] VOID PackMono24Wide(UCHAR* at, Vector<ULONG, 8> words) {
    Store24(at, PackWords24(reinterpret_cast<__m256i>(words)));
}

[[maybe_unused, gnu::target("avx2")]] VOID PackMono24Wide(UCHAR* at, Vector<ULONG, 8> first, Vector<ULONG, 8> second) {
    Store48(at, PackWords24(reinterpret_cast<__m256i>(first)), PackWords24(reinterpret_cast<__m256i>(second)));
}

[[maybe_unused, gnu::target("avx2")]] VOID PackStereo24Wide(UCHAR* at, Vector<ULONG, 8> left, Vector<ULONG, 8> right) {
    // Words in the order 0 1 4 5 2 3 6 7, so that interleaving the low and the high
    // halves of each lane gives frames 0-3 and frames 4-7.
    const __m256i leftWords = _mm256_permute4x64_epi64(reinterpret_cast<__m256i>(left), 0xD8);
    const __m256i rightWords = _mm256_permute4x64_epi64(reinterpret_cast<__m256i>(right), 0xD8);
    Store48(at, PackWords24(_mm256_unpacklo_epi32(leftWords, rightWords)),
            PackWords24(_mm256_unpackhi_epi32(leftWords, rightWords)));
}

// With byte permutes across a whole 32-byte vector (from one or two sources), a step of
// eight 24-bit frames takes one permute per 32 bytes it produces, where the in-lane
// shuffles above take two to four operations: eight samples to eight words, sixteen words
// to 48 bytes. The permutes' tables map each output byte to its input byte, in the order
// the frame-by-frame form reads and writes them; a word's byte 3 is cleared by the
// permute's zeroing mask. Loads and stores stay within the step's own bytes.

// Output byte i of words from packed samples: byte i % 4 of the sample of frame i / 4,
// found frameBytes x (i / 4) + sampleOffset bytes into the packed frames that begin
// `from` bytes into the permute's source (byte 3, cleared by the mask, reads byte 0).
constexpr int SpreadByte24(int i, int frameBytes, int sampleOffset, int from = 0) {
    return i % 4 == 3 ? 0 : from + frameBytes * (i / 4) + sampleOffset + i % 4;
}
// Eight words: of mono frames, and the left and right words of stereo frames.
constexpr auto kSpreadMono24 = ByteTable([](int i) { return SpreadByte24(i, 3, 0); });
constexpr auto kSpreadLeft24 = ByteTable([](int i) { return SpreadByte24(i, 6, 0); });
constexpr auto kSpreadRight24 = ByteTable([](int i) { return SpreadByte24(i, 6, 3); });
constexpr __mmask32 kWordLowBytes = 0x77777777;
// (The unmasked single-source permute leaves gcc's headers an uninitialised operand.)
constexpr __mmask32 kEveryByte = 0xFFFFFFFF;

// Packed byte j of words: byte j % 3 of word j / 3; words 8-15 come from the second source
// (index 32 on). Mono: output bytes 0-31 and 32-47 of sixteen words. Stereo: packed byte
// j of frame j / 6, its left (j % 6 under 3) or right sample.
constexpr int PackedMonoByte(int j) { return j < 24 ? 4 * (j / 3) + j % 3 : 32 + 4 * ((j - 24) / 3) + (j - 24) % 3; }
constexpr auto kPackMono24 = ByteTable([](int i) { return PackedMonoByte(i); });
constexpr auto kPackMono24High = ByteTable([](int i) { return PackedMonoByte(i + 32); });
constexpr int PackedStereoByte(int j) { return (j % 6 < 3 ? 0 : 32) + 4 * (j / 6) + j % 3; }
constexpr auto kPackStereo24 = ByteTable([](int i) { return PackedStereoByte(i); });
constexpr auto kPackStereo24High = ByteTable([](int i) { return PackedStereoByte(i + 32); });

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] __m256i LoadTable(const std::array<char, 32>& table) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.data()));
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<8> SpreadMono24Permute(const UCHAR* step) {
    const __m256i packed = _mm256_maskz_loadu_epi8(0x00FFFFFF, step);
    const auto words =
        reinterpret_cast<Vector<ULONG, 8>>(_mm256_maskz_permutexvar_epi8(kWordLowBytes, LoadTable(kSpreadMono24), packed));
    return {words, words};
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<8> SpreadStereo24Permute(const UCHAR* step) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(step));
    const __m256i high = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(step + 32)));
    return {reinterpret_cast<Vector<ULONG, 8>>(
                _mm256_maskz_permutex2var_epi8(kWordLowBytes, low, LoadTable(kSpreadLeft24), high)),
            reinterpret_cast<Vector<ULONG, 8>>(
                _mm256_maskz_permutex2var_epi8(kWordLowBytes, low, LoadTable(kSpreadRight24), high))};
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID PackMono24Permute(UCHAR* at, Vector<ULONG, 8> words) {
    Store24(at, _mm256_maskz_permutexvar_epi8(kEveryByte, LoadTable(kPackMono24), reinterpret_cast<__m256i>(words)));
}

// Writes the 48 bytes that two permutes pick from the 64 bytes of a and b.
[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID Store48Permuted(UCHAR* at, __m256i a, __m256i b,
                                                                        const std::array<char, 32>& low,
                                                                        const std::array<char, 32>& high) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_permutex2var_epi8(a, LoadTable(low), b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32),
                     _mm256_castsi256_si128(_mm256_permutex2var_epi8(a, LoadTable(high), b)));
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID PackMono24Permute(UCHAR* at, Vector<ULONG, 8> first,
                                                                         Vector<ULONG, 8> second) {
    Store48Permuted(at, reinterpret_cast<__m256i>(first), reinterpret_cast<__m256i>(second), kPackMono24,
                    kPackMono24High);
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID PackStereo24Permute(UCHAR* at, Vector<ULONG, 8> left,
                                                                           Vector<ULONG, 8> right) {
    Store48Permuted(at, reinterpret_cast<__m256i>(left), reinterpret_cast<__m256i>(right), kPackStereo24,
                    kPackStereo24High);
}

// Steps of sixteen 24-bit frames with 64-byte permutes (from one source, or two that
// together hold 128 bytes), for runs of more than 32 frames: the same permutes per step as
// eight frames take with 32 bytes, so half as many for a run, and half as many stores.
// Sixteen stereo frames are 96 bytes, read as their first 64 and their last 64 (which
// overlap); sixteen mono frames are 48, read with a load that leaves out what follows.
// Table index j of two sources selects byte j of the first (j < 64) or byte j - 64 of the
// second; the stereo tables' source byte b (of the 96) is byte b of the first or, from 64
// on, byte b - 32 of the second.
constexpr int StereoSourceByte(int b) { return b < 64 ? b : 64 + (b - 32); }
// (Mono: a word's byte 3 is byte 63 of the masked load, which is zero.)
constexpr auto kSpreadMono24Wider = ByteTable<64>([](int i) { return i % 4 == 3 ? 63 : SpreadByte24(i, 3, 0); });
constexpr auto kSpreadLeft24Wider = ByteTable<64>([](int i) { return StereoSourceByte(SpreadByte24(i, 6, 0)); });
constexpr auto kSpreadRight24Wider = ByteTable<64>([](int i) { return StereoSourceByte(SpreadByte24(i, 6, 3)); });
constexpr __mmask64 kWordLowBytesWider = 0x7777777777777777;
constexpr __mmask64 kEveryByteWider = ~__mmask64{0};
// The bytes of sixteen mono frames.
constexpr __mmask64 kMonoFrames24 = (__mmask64{1} << 48) - 1;

// Packed byte j of sixteen words (mono), or of sixteen frames of left words (the first
// source) and right words (the second): bytes 0-63, then 64-95 of stereo.
constexpr auto kPackMono24Wider = ByteTable<64>([](int j) { return j < 48 ? 4 * (j / 3) + j % 3 : 0; });
constexpr int PackedStereoByteWider(int j) { return (j % 6 < 3 ? 0 : 64) + 4 * (j / 6) + j % 3; }
constexpr auto kPackStereo24Wider = ByteTable<64>([](int j) { return PackedStereoByteWider(j); });
constexpr auto kPackStereo24WiderHigh =
    ByteTable<64>([](int j) { return j < 32 ? PackedStereoByteWider(j + 64) : 0; });

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<16> SpreadMono24Wider(const UCHAR* step) {
    const __m512i packed = _mm512_maskz_loadu_epi8(kMonoFrames24, step);
    const auto words = reinterpret_cast<Vector<ULONG, 16>>(
        _mm512_maskz_permutexvar_epi8(kEveryByteWider, LoadTable(kSpreadMono24Wider), packed));
    return {words, words};
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] PlaneWords<16> SpreadStereo24Wider(const UCHAR* step) {
    const __m512i first = _mm512_loadu_si512(step);
    const __m512i last = _mm512_loadu_si512(step + 32);
    return {reinterpret_cast<Vector<ULONG, 16>>(
                _mm512_maskz_permutex2var_epi8(kWordLowBytesWider, first, LoadTable(kSpreadLeft24Wider), last)),
            reinterpret_cast<Vector<ULONG, 16>>(
                _mm512_maskz_permutex2var_epi8(kWordLowBytesWider, first, LoadTable(kSpreadRight24Wider), last))};
}

// Two steps of sixteen stereo frames, a batch of 32 (192 bytes), read as three 64-byte
// loads, which do not cross a cache line where the batch starts on one: the first step's
// bytes are bytes 0-95 of the first two, the second's bytes 32-127 of the last two, so
// its tables are the first's plus 32.
constexpr auto kSpreadLeft24Second = ByteTable<64>([](int i) { return SpreadByte24(i, 6, 0, 32); });
constexpr auto kSpreadRight24Second = ByteTable<64>([](int i) { return SpreadByte24(i, 6, 3, 32); });
constexpr auto kSpreadLeft24First = ByteTable<64>([](int i) { return SpreadByte24(i, 6, 0); });
constexpr auto kSpreadRight24First = ByteTable<64>([](int i) { return SpreadByte24(i, 6, 3); });

struct StereoBatch24 {
    PlaneWords<16> first;
    PlaneWords<16> second;
};

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] Vector<ULONG, 16> SpreadWords24(__m512i low, const std::array<char, 64>& table,
                                                                              __m512i high) {
    return reinterpret_cast<Vector<ULONG, 16>>(_mm512_maskz_permutex2var_epi8(kWordLowBytesWider, low, LoadTable(table), high));
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] StereoBatch24 SpreadStereo24Batch(const UCHAR* batch) {
    const __m512i a = _mm512_loadu_si512(batch);
    const __m512i b = _mm512_loadu_si512(batch + 64);
    const __m512i c = _mm512_loadu_si512(batch + 128);
    return {{SpreadWords24(a, kSpreadLeft24First, b), SpreadWords24(a, kSpreadRight24First, b)},
            {SpreadWords24(b, kSpreadLeft24Second, c), SpreadWords24(b, kSpreadRight24Second, c)}};
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID PackMono24Wider(UCHAR* at, Vector<ULONG, 16> words) {
    const __m512i packed =
        _mm512_maskz_permutexvar_epi8(kEveryByteWider, LoadTable(kPackMono24Wider), reinterpret_cast<__m512i>(words));
    _mm512_mask_storeu_epi8(at, kMonoFrames24, packed);
}

[[maybe_unused, gnu::target(SAMPLECONV_PERMUTES)]] VOID PackStereo24Wider(UCHAR* at, Vector<ULONG, 16> left,
                                                                         Vector<ULONG, 16> right) {
    const __m512i l = reinterpret_cast<__m512i>(left);
    const __m512i r = reinterpret_cast<__m512i>(right);
    _mm512_storeu_si512(at, _mm512_permutex2var_epi8(l, LoadTable(kPackStereo24Wider), r));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 64),
                        _mm512_maskz_extracti64x4_epi64(0xF, _mm512_permutex2var_epi8(l, LoadTable(kPackStereo24WiderHigh), r), 0));
}

// Packed 24-bit client frames into both planes, and back. In the wide build a step of
// eight frames goes through the byte shuffles above, or the byte permutes where the
// processor has them (two steps of mono input are packed together into 48 bytes);
// shorter steps, and every step of the baseline build, go frame by frame.
template <size_t Channels, bool Wide, bool Permutes> struct ClientToRingSteps24 {
    static constexpr size_t frameBytes = Packed24::Bytes * Channels;
    template <size_t Frames> using Fetched = PlaneWords<Frames>;

    const UCHAR* client;
    UCHAR* left;
    UCHAR* right;

    template <size_t Frames> [[gnu::always_inline]] Fetched<Frames> Read(size_t i) const {
        const UCHAR* const at = client + i * frameBytes;
        if constexpr (Permutes && kWideHelpers && Frames == 16) {
            return Channels == 2 ? SpreadStereo24Wider(at) : SpreadMono24Wider(at);
        } else if constexpr (Permutes && kWideHelpers && Frames == 8) {
            return Channels == 2 ? SpreadStereo24Permute(at) : SpreadMono24Permute(at);
        } else if constexpr (Wide && kWideHelpers && Frames == 8) {
            return Channels == 2 ? SpreadStereo24Wide(at) : SpreadMono24Wide(at);
        } else {
            UCHAR words[2][Frames * RING_WORD_BYTES];
            for (size_t k = 0; k < Frames; ++k) {
                const ULONG leftWord = Packed24::ToWord(at + k * frameBytes);
                WriteLanes(words[0] + k * RING_WORD_BYTES, leftWord);
                WriteLanes(words[1] + k * RING_WORD_BYTES,
                           Channels == 2 ? Packed24::ToWord(at + k * frameBytes + Packed24::Bytes) : leftWord);
            }
            return {ReadLanes<ULONG, Frames>(words[0]), ReadLanes<ULONG, Frames>(words[1])};
        }
    }

    template <size_t Frames> [[gnu::always_inline]] VOID Write(const Fetched<Frames>& fetched, size_t i) const {
        WriteLanes(left + i * RING_WORD_BYTES, fetched.left);
        WriteLanes(right + i * RING_WORD_BYTES, fetched.right);
    }

    // A batch of 32 stereo frames from frame i on, in the build with byte permutes.
    [[gnu::always_inline]] StereoBatch24 ReadBatch(size_t i) const
        requires(Permutes && kWideHelpers && Channels == 2)
    {
        return SpreadStereo24Batch(client + i * frameBytes);
    }
};

template <size_t Channels, bool Wide, bool Permutes> struct RingToClientSteps24 : FromRingSteps<Channels> {
    using FromRingSteps<Channels>::client;
    template <size_t Frames> using Fetched = PlaneWords<Frames>;
    static constexpr size_t frameBytes = Packed24::Bytes * Channels;

    template <size_t Frames> [[gnu::always_inline]] VOID Write(const Fetched<Frames>& fetched, size_t i) const {
        UCHAR* const at = client + i * frameBytes;
        if constexpr (Permutes && kWideHelpers && Frames == 16 && Channels == 2) {
            PackStereo24Wider(at, fetched.left, fetched.right);
        } else if constexpr (Permutes && kWideHelpers && Frames == 16) {
            PackMono24Wider(at, fetched.left);
        } else if constexpr (Permutes && kWideHelpers && Frames == 8 && Channels == 2) {
            PackStereo24Permute(at, fetched.left, fetched.right);
        } else if constexpr (Permutes && kWideHelpers && Frames == 8) {
            PackMono24Permute(at, fetched.left);
        } else if constexpr (Wide && kWideHelpers && Frames == 8 && Channels == 2) {
            PackStereo24Wide(at, fetched.left, fetched.right);
        } else if constexpr (Wide && kWideHelpers && Frames == 8) {
            PackMono24Wide(at, fetched.left);
        } else {
            for (size_t k = 0; k < Frames; ++k) {
                Packed24::FromWord(fetched.left[k], at + k * frameBytes);
                if constexpr (Channels == 2)
                    Packed24::FromWord(fetched.right[k], at + k * frameBytes + Packed24::Bytes);
            }
        }
    }

    template <size_t Steps>
        requires(Wide && kWideHelpers && Channels == 1)
    [[gnu::always_inline]] VOID WriteTogether(const Fetched<8> (&fetched)[Steps], size_t i) const {
        UCHAR* const at = client + i * frameBytes;
        if constexpr (Permutes) {
            PackMono24Permute(at, fetched[0].left, fetched[1].left);
            if constexpr (Steps == 4)
                PackMono24Permute(at + 16 * frameBytes, fetched[2].left, fetched[3].left);
        } else {
            PackMono24Wide(at, fetched[0].left, fetched[1].left);
            if constexpr (Steps == 4)
                PackMono24Wide(at + 16 * frameBytes, fetched[2].left, fetched[3].left);
        }
    }
};


// ---- the two builds ----------------------------------------------------------------------------
// Every converter's frames move in two builds of the same code: for the baseline processor
// (16-byte vectors) and with 32-byte vectors (AVX2). A call takes the wide build when
// SampleConvertWideVectors is set; both give the same results bit for bit. Every converter
// but a clang build's mono 16-bit output has a third, the wide build with byte permutes and
// 64-byte vectors, which it takes when SampleConvertBytePermutes is set as well: a run of
// sixteen frames is one step of sixteen there, the 24-bit forms use the permutes, and most
// forms go sixteen frames a step through longer runs too (see Interleaved::widerSteps).
//
// A converter first picks its build (a flag compared in memory, a jump) and goes on to
// that build's whole call (ConvertBaseline, ConvertWide, ConvertPermutes): it reads the
// plane size, checks the ring position and the count, writes both positions back and
// moves a run of sixteen frames, the usual one at the smallest block size, in its own
// steps. Any other run it hands, with a jump, to its build's routine that moves it
// (Move), and a transfer that does not fit in one run to its build's ring walk
// (SeveralRuns). So the usual call costs the choice, the checks, the two positions and
// the steps, and saves no register.

template <typename Converter, typename... Args> [[gnu::noinline]] VOID MoveBaseline(Args... args) {
    Converter::template Move<false>(args...);
}

template <typename Converter, typename... Args> [[gnu::noinline, gnu::target("avx2")]] VOID MoveWide(Args... args) {
    Converter::template Move<true>(args...);
}

// The wide build with byte permutes, for the converters that use them (24-bit samples).
template <typename Converter, typename... Args> [[gnu::noinline, gnu::target(SAMPLECONV_PERMUTES)]] VOID MovePermutes(Args... args) {
    Converter::template Move<true, true>(args...);
}

template <typename Converter, typename... Args> [[gnu::noinline]] VOID SeveralRunsBaseline(Args... args) {
    Converter::template SeveralRuns<false>(args...);
}

template <typename Converter, typename... Args>
[[gnu::noinline, gnu::target("avx2")]] VOID SeveralRunsWide(Args... args) {
    Converter::template SeveralRuns<true>(args...);
}

template <typename Converter, typename... Args>
[[gnu::noinline, gnu::target(SAMPLECONV_PERMUTES)]] VOID SeveralRunsPermutes(Args... args) {
    Converter::template SeveralRuns<true, true>(args...);
}

// The whole call of a converter in each build: its checks, its positions and the steps
// of its usual run, in one routine, so that the usual call is the converter's choice of
// build (one jump) and this routine; other runs go on to the build's run mover or ring
// walk (a jump each).
template <typename Kind, typename... Args> [[gnu::noinline]] VOID ConvertBaseline(Args... args) {
    Kind::template Convert<false, false>(args...);
}

template <typename Kind, typename... Args> [[gnu::noinline, gnu::target("avx2")]] VOID ConvertWide(Args... args) {
    Kind::template Convert<true, false>(args...);
}

template <typename Kind, typename... Args>
[[gnu::noinline, gnu::target(SAMPLECONV_PERMUTES)]] VOID ConvertPermutes(Args... args) {
    Kind::template Convert<true, true>(args...);
}

// The flags, read as a converter's first act (a compare with memory and a branch).
[[gnu::always_inline]] inline bool WideBuildRuns() { return SampleConvertWideVectors != FALSE; }

[[gnu::always_inline]] inline bool BytePermutesRun() { return SampleConvertBytePermutes != FALSE; }

// A converter's choice of build, its first act. A converter with a byte-permute build
// takes it on its flag alone (set only where the wide build runs as well), so its usual
// call tests one flag; that build is laid out as the straight path.
template <typename Kind, typename... Args> [[gnu::always_inline]] inline VOID ConvertInBuild(Args... args) {
    if constexpr (Kind::bytePermutes) {
        if (__builtin_expect(BytePermutesRun(), 1))
            return ConvertPermutes<Kind>(args...);
    }
    if (WideBuildRuns())
        ConvertWide<Kind>(args...);
    else
        ConvertBaseline<Kind>(args...);
}

// The run mover of a given build, from within that build.
template <bool Wide, bool Permutes, typename Converter, typename... Args>
[[gnu::always_inline]] inline VOID MoveInBuild(Args... args) {
    if constexpr (Permutes)
        MovePermutes<Converter>(args...);
    else if constexpr (Wide)
        MoveWide<Converter>(args...);
    else
        MoveBaseline<Converter>(args...);
}

// The ring walk of a given build, from within that build.
template <bool Wide, bool Permutes, typename Converter, typename... Args>
[[gnu::always_inline]] inline VOID SeveralRunsInBuild(Args... args) {
    if constexpr (Permutes)
        SeveralRunsPermutes<Converter>(args...);
    else if constexpr (Wide)
        SeveralRunsWide<Converter>(args...);
    else
        SeveralRunsBaseline<Converter>(args...);
}

// ---- whole converters ------------------------------------------------------------------------

// The length of a straight run as the bytes it takes in one plane: what a converter hands
// its run mover, so that only the one value stays live from its checks on.
struct RunBytes {
    size_t bytes;
};

// A transfer that goes round the ring more than once, or starts outside the plane: the
// ring walk's loop, in a routine of its own, so that a transfer of two runs (the usual
// one across the plane's end) saves no registers for the loop.
struct WholeWalk {};

// A transfer of two runs, up to the plane's end and on from the ring base, one of them
// sixteen frames or longer: in a routine of its own, so that two shorter runs (a pass of
// the smallest block size across the plane's end) take no register saves and no loop.
struct TwoRuns {
    size_t planeBytes;
};

// A straight run of under sixteen frames.
struct UnderSixteen {
    size_t frames;
};

// A straight run of sixteen frames, the usual one at the smallest block size, which its
// converter hands its run mover as this tag alone.
struct SixteenFrames {};

template <typename Format, size_t Channels>
constexpr size_t FrameBytes = sizeof(typename Format::Sample) * Channels;
template <size_t Channels> constexpr size_t FrameBytes<Packed24, Channels> = Channels* Packed24::Bytes;

// The checks of a transfer's usual case, one run: the run, bytes long from the ring
// position offset bytes into the plane, ends at or before the plane's end. So the position
// lies inside the plane too: a position below the ring base gives an offset beyond any
// plane, whose end either lies beyond it as well or wraps round (which the first check
// sees); a position at the plane's end passes only with no frames, where the ring walk
// would move none either and leave the position at the ring base, as one run does.
// Everything else takes the ring walk, where RingOffset restarts a position outside the
// plane at the base. End is the run's end in any case; room, for one run, the bytes from
// there to the plane's end (the position after the run is the ring base when they are
// fewer than a word, as PositionAfter has it).
[[gnu::always_inline]] inline bool OneRun(size_t offset, size_t bytes, size_t planeBytes, size_t& end, size_t& room) {
    return __builtin_expect(!__builtin_add_overflow(offset, bytes, &end), 1) &&
           __builtin_expect(!__builtin_sub_overflow(planeBytes, end, &room), 1);
}

template <typename Format, size_t Channels, Transfer Flow> struct Interleaved {
    static constexpr size_t frameBytes = FrameBytes<Format, Channels>;
    static constexpr bool packed24 = std::is_same_v<Format, Packed24>;
    // The forms whose runs of more than 32 frames go sixteen frames a step (64-byte vectors)
    // in the build with byte permutes, chosen by measurement on a processor with full-width
    // 64-byte units: every form but the mono 16-bit output (no faster), and the 24-bit ones
    // only with their own permutes of sixteen frames (not in a clang build, see
    // kWideHelpers). A step's cost there goes mostly with its stores, whatever their width,
    // so the forms that store whole planes or whole 32-bit frames gain most: a pass of
    // block 16 takes about a third less time in stereo.
    static constexpr bool widerSteps =
        (!packed24 || kWideHelpers) && !(Flow == Transfer::ToRing && Channels == 1 && std::is_same_v<Format, Signed16>);
    // A run of sixteen frames, the usual one at the smallest block size, is one step of
    // sixteen in that build for every form (the mono 16-bit output too: one widening load
    // and shift for both planes instead of two), where the call's fixed cost is most of it.
    static constexpr bool sixteenStep = widerSteps || kWideHelpers;
    static constexpr bool bytePermutes = packed24 || widerSteps || sixteenStep;

    // Frames frames between the client at client and the ring word at ring (a straight run).
    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(PUCHAR client, PUCHAR ring, size_t planeBytes, RunBytes run) {
        Move<Wide, Permutes>(client, ring, planeBytes, run.bytes / RING_WORD_BYTES);
    }

    // A run of exactly sixteen frames (one pass at the smallest block size): its two steps
    // with nothing to choose.
    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(PUCHAR client, PUCHAR ring, size_t planeBytes, SixteenFrames) {
        WithSteps<Wide, Permutes>(client, ring, planeBytes, [](const auto& steps) __attribute__((always_inline)) {
            MoveSixteen<Permutes && sixteenStep>(steps, 0);
        });
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(PUCHAR client, PUCHAR ring, size_t planeBytes, UnderSixteen run) {
        WithSteps<Wide, Permutes>(client, ring, planeBytes, [run](const auto& steps) __attribute__((always_inline)) {
            MoveUnderSixteen(steps, run.frames);
        });
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(PUCHAR client, PUCHAR ring, size_t planeBytes, size_t frames) {
        WithSteps<Wide, Permutes>(client, ring, planeBytes, [frames](const auto& steps) __attribute__((always_inline)) {
            MoveInSteps<Permutes && widerSteps>(steps, frames);
        });
    }

    // Calls move with the steps of this format and direction between client and ring.
    template <bool Wide, bool Permutes, typename How>
    [[gnu::always_inline]] static VOID WithSteps(PUCHAR client, PUCHAR ring, size_t planeBytes, How move) {
        if constexpr (Flow == Transfer::ToRing && packed24)
            move(ClientToRingSteps24<Channels, Wide, Permutes>{client, ring, ring + planeBytes});
        else if constexpr (Flow == Transfer::ToRing)
            move(ClientToRingSteps<Format, Channels, Wide>{client, ring, ring + planeBytes});
        else if constexpr (packed24)
            move(RingToClientSteps24<Channels, Wide, Permutes>{{ring, ring + planeBytes, client}});
        else
            move(RingToClientSteps<Format, Channels, Wide>{{ring, ring + planeBytes, client}});
    }

    // A whole call in one build (see ConvertInBuild). A count of sixteen frames, the usual
    // one at the smallest block size, goes its own way from the start, where it is a
    // constant throughout.
    template <bool Wide, bool Permutes>
    [[gnu::always_inline]] static VOID Convert(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
        if (__builtin_expect(Count != 16, 0))
            return ConvertCount<Wide, Permutes>(Source, Destination, RingBase, Count);
        PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
        PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
        constexpr size_t runBytes = 16 * RING_WORD_BYTES;
        const LONG blockBytes = BlockBytes;
        // A plane shorter than the run (none in use) takes the general way.
        if (__builtin_expect(blockBytes < static_cast<LONG>(runBytes), 0))
            return ConvertCount<Wide, Permutes>(Source, Destination, RingBase, Count);
        const size_t planeBytes = static_cast<size_t>(blockBytes);
        const PUCHAR ring = *ringPosition;
        const size_t offset = BytesAfter(ring, RingBase);
        // One run: the run fits between the position and the plane's end (a position
        // outside the plane, below the ring base included, gives an offset beyond the
        // last start); room is then what is left after it (as OneRun has it).
        const size_t lastStart = planeBytes - runBytes;
        if (__builtin_expect(offset > lastStart, 0))
            return SeveralRunsInBuild<Wide, Permutes, Interleaved>(Source, Destination, RingBase, offset,
                                                                   offset + runBytes, planeBytes);
        // Less than a word of room after the run: offset beyond lastStart less a word (as
        // signed numbers, both under 2^31: lastStart may be under a word).
        const bool wraps = static_cast<ptrdiff_t>(offset) >
                           static_cast<ptrdiff_t>(lastStart) - static_cast<ptrdiff_t>(RING_WORD_BYTES);
        *ringPosition = wraps ? RingBase : ring + runBytes;
        const PUCHAR client = *clientPosition;
        *clientPosition = client + 16 * frameBytes;
        Move<Wide, Permutes>(client, ring, planeBytes, SixteenFrames{});
    }

    // Any count, the same way.
    template <bool Wide, bool Permutes>
    [[gnu::always_inline]] static VOID ConvertCount(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase,
                                                    ULONG Count) {
        const size_t planeBytes = PlaneBytes();
        if (planeBytes < RING_WORD_BYTES)
            return;
        PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
        PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
        const size_t frames = Count;
        const PUCHAR ring = *ringPosition;
        const size_t offset = BytesAfter(ring, RingBase);
        size_t end, room;
        if (!OneRun(offset, frames * RING_WORD_BYTES, planeBytes, end, room))
            return SeveralRunsInBuild<Wide, Permutes, Interleaved>(Source, Destination, RingBase, offset, end,
                                                                   planeBytes);
        // The positions are written before the frames move (the caller's positions never
        // lie in the data); the ring position first, so that its operands are done with
        // before the client's position is read.
        *ringPosition = room < RING_WORD_BYTES ? RingBase : ring + frames * RING_WORD_BYTES;
        const PUCHAR client = *clientPosition;
        *clientPosition = client + frames * frameBytes;
        // The count goes on in the form that is still in a register: the frames, or for a
        // client frame of one word its bytes, which the client position took as well.
        if constexpr (frameBytes == RING_WORD_BYTES)
            MoveInBuild<Wide, Permutes, Interleaved>(client, ring, planeBytes, RunBytes{frames * RING_WORD_BYTES});
        else
            MoveInBuild<Wide, Permutes, Interleaved>(client, ring, planeBytes, frames);
    }

    // The ring position's offset, the run's end (offset plus the count's ring bytes) and the
    // plane size as the converter found them (a position outside the plane restarts at
    // the ring base).
    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase,
                                                   size_t foundOffset, size_t foundEnd, size_t planeBytes) {
        PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
        PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
        const PUCHAR client = *clientPosition;
        // (Exact in unsigned arithmetic whatever the offset.)
        const ULONG Count = static_cast<ULONG>((foundEnd - foundOffset) / RING_WORD_BYTES);
        const size_t offset = foundOffset < planeBytes ? foundOffset : 0;
        const size_t toEnd = (planeBytes - offset) / RING_WORD_BYTES;
        const size_t fromBase = static_cast<size_t>(Count) - toEnd;
        if (fromBase <= planeBytes / RING_WORD_BYTES) {
            // The usual case: up to the plane's end, then on from the ring base.
            if (toEnd >= 16 || fromBase >= 16)
                return SeveralRunsInBuild<Wide, Permutes, Interleaved>(Source, Destination, RingBase, Count, offset,
                                                             TwoRuns{planeBytes});
            *ringPosition = PositionAfter(RingBase, fromBase * RING_WORD_BYTES, planeBytes);
            *clientPosition = client + static_cast<size_t>(Count) * frameBytes;
            Move<Wide, Permutes>(client, RingBase + offset, planeBytes, UnderSixteen{toEnd});
            Move<Wide, Permutes>(client + toEnd * frameBytes, RingBase, planeBytes, UnderSixteen{fromBase});
            return;
        }
        SeveralRunsInBuild<Wide, Permutes, Interleaved>(Source, Destination, RingBase, Count, WholeWalk{});
    }

    // The ring offset inside the plane.
    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase,
                                                   ULONG Count, size_t offset, TwoRuns runs) {
        const size_t planeBytes = runs.planeBytes;
        PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
        PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
        const PUCHAR client = *clientPosition;
        const size_t toEnd = (planeBytes - offset) / RING_WORD_BYTES;
        const size_t fromBase = static_cast<size_t>(Count) - toEnd;
        *ringPosition = PositionAfter(RingBase, fromBase * RING_WORD_BYTES, planeBytes);
        *clientPosition = client + static_cast<size_t>(Count) * frameBytes;
        Move<Wide, Permutes>(client, RingBase + offset, planeBytes, toEnd);
        Move<Wide, Permutes>(client + toEnd * frameBytes, RingBase, planeBytes, fromBase);
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase,
                                                   ULONG Count, WholeWalk) {
        const size_t planeBytes = PlaneBytes();
        PUCHAR* const clientPosition = Flow == Transfer::ToRing ? Source : Destination;
        PUCHAR* const ringPosition = Flow == Transfer::ToRing ? Destination : Source;
        const PUCHAR client = *clientPosition;
        const size_t offset = RingOffset(*ringPosition, RingBase, planeBytes);
        *ringPosition = WalkRuns(RingBase, offset, planeBytes, Count,
                                 [=](PUCHAR ring, size_t first, size_t frames) __attribute__((always_inline)) {
                                     Move<Wide, Permutes>(client + first * frameBytes, ring, planeBytes, frames);
                                 });
        *clientPosition = client + static_cast<size_t>(Count) * frameBytes;
    }
};

// A split converter's side buffers are const LONG for output and LONG for input.
template <bool UseLeft, bool UseRight, Transfer Flow, typename Sample> struct Split {
    using Bytes = std::conditional_t<std::is_const_v<Sample>, const UCHAR, UCHAR>;
    // Plain 32-bit lane steps, sixteen frames at a time in the build with byte permutes.
    static constexpr bool bytePermutes = true;

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(Sample* Left, Sample* Right, PUCHAR ring, size_t planeBytes,
                                            size_t frames) {
        WithSteps(Left, Right, ring, planeBytes, [frames](const auto& steps) __attribute__((always_inline)) {
            MoveInSteps<Permutes>(steps, frames);
        });
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(Sample* Left, Sample* Right, PUCHAR ring, size_t planeBytes,
                                            SixteenFrames) {
        WithSteps(Left, Right, ring, planeBytes,
                  [](const auto& steps) __attribute__((always_inline)) { MoveSixteen<Permutes>(steps, 0); });
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID Move(Sample* Left, Sample* Right, PUCHAR ring, size_t planeBytes,
                                            UnderSixteen run) {
        WithSteps(Left, Right, ring, planeBytes,
                  [run](const auto& steps) __attribute__((always_inline)) { MoveUnderSixteen(steps, run.frames); });
    }

    // Calls move with the steps between the side buffers and the ring.
    template <typename How>
    [[gnu::always_inline]] static VOID WithSteps(Sample* Left, Sample* Right, PUCHAR ring, size_t planeBytes,
                                                 How move) {
        // A side not in use may have no buffer at all.
        Bytes* const left = UseLeft ? reinterpret_cast<Bytes*>(Left) : nullptr;
        Bytes* const right = UseRight ? reinterpret_cast<Bytes*>(Right) : nullptr;
        if constexpr (Flow == Transfer::ToRing)
            move(SplitSteps<UseLeft, UseRight, Flow>{left, right, ring, ring + planeBytes});
        else
            move(SplitSteps<UseLeft, UseRight, Flow>{ring, ring + planeBytes, left, right});
    }

    // A whole call in one build (see ConvertInBuild).
    template <bool Wide, bool Permutes>
    [[gnu::always_inline]] static VOID Convert(Sample* Left, Sample* Right, PUCHAR RingPosition, ULONG Count,
                                               PUCHAR RingBase) {
        const LONG blockBytes = BlockBytes;
        const size_t offset = BytesAfter(RingPosition, RingBase);
        // Sixteen frames, the usual count at the smallest block size, as a constant (see
        // Interleaved::Convert).
        constexpr size_t runBytes = 16 * RING_WORD_BYTES;
        if (__builtin_expect(Count == 16 && blockBytes >= static_cast<LONG>(runBytes), 1)) {
            if (__builtin_expect(offset > static_cast<size_t>(blockBytes) - runBytes, 0))
                return SeveralRunsInBuild<Wide, Permutes, Split>(Left, Right, RingPosition, Count, RingBase);
            return Move<Wide, Permutes>(Left, Right, RingPosition, static_cast<size_t>(blockBytes), SixteenFrames{});
        }
        if (blockBytes < static_cast<LONG>(RING_WORD_BYTES))
            return;
        const size_t planeBytes = static_cast<size_t>(blockBytes);
        const size_t frames = Count;
        size_t end, room;
        if (!OneRun(offset, frames * RING_WORD_BYTES, planeBytes, end, room))
            return SeveralRunsInBuild<Wide, Permutes, Split>(Left, Right, RingPosition, Count, RingBase);
        MoveInBuild<Wide, Permutes, Split>(Left, Right, RingPosition, planeBytes, frames);
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(Sample* Left, Sample* Right, PUCHAR RingPosition, ULONG Count,
                                                   PUCHAR RingBase) {
        const size_t planeBytes = PlaneBytes();
        const size_t offset = RingOffset(RingPosition, RingBase, planeBytes);
        const size_t toEnd = (planeBytes - offset) / RING_WORD_BYTES;
        const size_t fromBase = static_cast<size_t>(Count) - toEnd;
        if (fromBase <= planeBytes / RING_WORD_BYTES) {
            // The usual case: up to the plane's end, then on from the ring base.
            if (toEnd >= 16 || fromBase >= 16)
                return SeveralRunsInBuild<Wide, Permutes, Split>(Left, Right, RingPosition, Count, RingBase,
                                                       TwoRuns{planeBytes});
            Move<Wide, Permutes>(Left, Right, RingBase + offset, planeBytes, UnderSixteen{toEnd});
            Move<Wide, Permutes>(UseLeft ? Left + toEnd : nullptr, UseRight ? Right + toEnd : nullptr, RingBase, planeBytes,
                       UnderSixteen{fromBase});
            return;
        }
        SeveralRunsInBuild<Wide, Permutes, Split>(Left, Right, RingPosition, Count, RingBase, WholeWalk{});
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(Sample* Left, Sample* Right, PUCHAR RingPosition, ULONG Count,
                                                   PUCHAR RingBase, TwoRuns runs) {
        const size_t planeBytes = runs.planeBytes;
        const size_t offset = RingOffset(RingPosition, RingBase, planeBytes);
        const size_t toEnd = (planeBytes - offset) / RING_WORD_BYTES;
        const size_t fromBase = static_cast<size_t>(Count) - toEnd;
        Move<Wide, Permutes>(Left, Right, RingBase + offset, planeBytes, toEnd);
        Move<Wide, Permutes>(UseLeft ? Left + toEnd : nullptr, UseRight ? Right + toEnd : nullptr, RingBase, planeBytes,
                   fromBase);
    }

    template <bool Wide, bool Permutes = false>
    [[gnu::always_inline]] static VOID SeveralRuns(Sample* Left, Sample* Right, PUCHAR RingPosition, ULONG Count,
                                                   PUCHAR RingBase, WholeWalk) {
        const size_t planeBytes = PlaneBytes();
        const size_t offset = RingOffset(RingPosition, RingBase, planeBytes);
        WalkRuns(RingBase, offset, planeBytes, Count,
                 [=](PUCHAR ring, size_t first, size_t frames) __attribute__((always_inline)) {
                     Move<Wide, Permutes>(UseLeft ? Left + first : nullptr, UseRight ? Right + first : nullptr, ring,
                                planeBytes, frames);
                 });
    }
};

template <typename Kind, typename... Args> [[gnu::always_inline]] inline VOID Converter(Args... args) {
    ConvertInBuild<Kind>(args...);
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
    Converter<Interleaved<Unsigned8, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Unsigned8, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed16, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed16, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Packed24, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Packed24, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32, 1, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID OutStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32, 2, Transfer::ToRing>>(Source, Destination, RingBase, Count);
}

VOID InMono8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Unsigned8, 1, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                         Count);
}

VOID InStereo8(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Unsigned8, 2, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                         Count);
}

VOID InMono16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed16, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo16(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed16, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Packed24, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo24(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Packed24, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32, 1, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InStereo32(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32, 2, Transfer::FromRing>>(Source, Destination, RingBase, Count);
}

VOID InMono32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32Marker, 1, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                              Count);
}

VOID InStereo32Marker(PUCHAR* Source, PUCHAR* Destination, PUCHAR RingBase, ULONG Count) {
    Converter<Interleaved<Signed32Marker, 2, Transfer::FromRing>>(Source, Destination, RingBase,
                                                                              Count);
}

VOID OutPair32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    Converter<Split<true, true, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                           RingBase);
}

VOID OutLeft32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    Converter<Split<true, false, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                            RingBase);
}

VOID OutRight32(const LONG* Left, const LONG* Right, PUCHAR RingPosition, ULONG Count, PUCHAR RingBase) {
    Converter<Split<false, true, Transfer::ToRing, const LONG>>(Left, Right, RingPosition, Count,
                                                                            RingBase);
}

VOID InPair32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    Converter<Split<true, true, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
                                                                       RingBase);
}

VOID InLeft32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    Converter<Split<true, false, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
                                                                        RingBase);
}

VOID InRight32(PUCHAR RingPosition, PLONG Left, PLONG Right, ULONG Count, PUCHAR RingBase) {
    Converter<Split<false, true, Transfer::FromRing, LONG>>(Left, Right, RingPosition, Count,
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
