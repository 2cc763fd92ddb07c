// WAV files as users have them: a table of headers and chunk layouts the reader takes (with the
// samples it gives) or refuses (with the reason), and the writer's files byte by byte.
#include "card/signals.h"
#include "card/wav_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace card {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as RIFF stores numbers: 0xFFFE becomes FE FF.
void add16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

// The low half goes first, so 0x11223344 becomes 44 33 22 11.
void add32(Bytes& b, std::uint32_t v) {
    add16(b, std::uint16_t(v));
    add16(b, std::uint16_t(v >> 16));
}

// Inverse of add32. Each byte is widened before its shift, so a top byte of 0x80 or more does not
// reach the sign bit of an int. There is no bounds check: callers must know that offset + 3 lies
// inside b.
std::uint32_t at32(const Bytes& b, std::size_t offset) {
    return std::uint32_t(b[offset]) | std::uint32_t(b[offset + 1]) << 8 | std::uint32_t(b[offset + 2]) << 16 |
           std::uint32_t(b[offset + 3]) << 24;
}

// Inverse of add16, with the same demand on the caller for offset + 1.
std::uint16_t at16(const Bytes& b, std::size_t offset) {
    return std::uint16_t(b[offset] | b[offset + 1] << 8);
}

// One chunk: its four-character id, its body, and the pad byte an odd body needs.
Bytes chunk(const char* id, const Bytes& body, bool pad = true) {
    Bytes b(id, id + 4);
    // The size field holds the body length alone, without header or pad. A 3-byte body is stored
    // with size 3 but takes 8 + 3 + 1 = 12 bytes.
    add32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    // With pad false an odd body ends the chunk bare, as in a file whose last pad byte was left
    // out.
    if (pad && body.size() % 2)
        b.push_back(0);
    return b;
}

// Joins finished chunks into a file. The RIFF size counts "WAVE" and the chunks with their pads,
// but not the 8 bytes before it: a 24-byte format chunk and a 16-byte data chunk give 4 + 24 + 16
// = 44 in a file of 52 bytes.
Bytes riff(const std::vector<Bytes>& chunks) {
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks)
        body.insert(body.end(), c.begin(), c.end());
    Bytes b = {'R', 'I', 'F', 'F'};
    add32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A 16-byte format chunk body; block_align 0 means channels * whole bytes of `bits`.
Bytes plain_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                   std::uint16_t block_align = 0) {
    // Bits are rounded up to whole bytes, so 12-bit stereo gets 2 * 2 = 4. For 0 bits or 0
    // channels the computed value would be 0 as well, so a test that wants another alignment there
    // has to pass it.
    if (block_align == 0)
        block_align = std::uint16_t(channels * ((bits + 7) / 8));
    Bytes b;
    add16(b, tag);
    add16(b, channels);
    add32(b, rate);
    // Bytes per second: 48000 * 4 = 192000 for 16-bit stereo at 48 kHz.
    add32(b, rate * block_align);
    add16(b, block_align);
    add16(b, bits);
    return b;
}

// A 40-byte WAVE_FORMAT_EXTENSIBLE body; sub_format is the GUID's first two bytes (1 PCM,
// 3 float) before the fixed remainder, which `guid_tail_ok` false spoils.
Bytes extensible_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::uint16_t valid_bits, std::uint16_t sub_format = 1, bool guid_tail_ok = true,
                        std::uint16_t extra = 22) {
    // The 16 plain bytes come first; the 2 + 2 + 4 + 2 + 14 bytes added below bring the body to
    // 40.
    Bytes b = plain_format(0xFFFE, channels, rate, bits);
    // Written as given, while the body keeps its 40 bytes, so a test can make this field disagree
    // with the real length.
    add16(b, extra);
    add16(b, valid_bits);
    add32(b, channels == 2 ? 0x3 : 0x4); // front left and right, or front centre
    add16(b, sub_format);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), std::begin(tail), std::end(tail));
    // Changing one byte at the far end catches a reader that compares only the start of the GUID.
    if (!guid_tail_ok)
        b.back() ^= 0xFF;
    return b;
}

Bytes float_bytes(std::initializer_list<float> values) {
    Bytes b;
    // The bit pattern is stored unchanged, so a NaN or an out-of-range value reaches the reader as
    // it is.
    for (float v : values)
        add32(b, std::bit_cast<std::uint32_t>(v));
    return b;
}

Bytes double_bytes(std::initializer_list<double> values) {
    Bytes b;
    for (double v : values) {
        const auto raw = std::bit_cast<std::uint64_t>(v);
        // Low word first, which together with add32 gives the eight bytes in little-endian order.
        add32(b, std::uint32_t(raw));
        add32(b, std::uint32_t(raw >> 32));
    }
    return b;
}

// Works on a copy of b. When b is a finished RIFF file, the tail lies beyond its RIFF size, which
// is not updated.
Bytes with(Bytes b, const Bytes& tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// The 16-bit values 0x7FFF, 0x8000, 0x0001 and 0xFFFF as two stereo frames. In 24 bits each is
// shifted up by 8, so 1 becomes 0x100 and -1 becomes -0x100. Change both tables together.
const Bytes kStereo16 = {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF};
const std::vector<std::int32_t> kStereo16Samples = {0x7FFF00, -0x800000, 0x100, -0x100};
// An INFO list with one entry of 3 bytes. Its body is 4 + 4 + 4 + 3 = 15 bytes, so the chunk is
// odd and also exercises the skipping of a pad byte.
const Bytes kList = chunk("LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'b', 0});

// One row of the accepting table. The field `what` becomes part of the test's name, so it must be
// unique in the table and consist of letters, digits and underscores.
struct Accepted {
    const char* what;
    Bytes file;
    std::uint16_t channels;
    std::uint16_t bits; // container bits as the reader reports them
    // Interleaved by channel and scaled to 24 bits, whatever width the file has.
    std::vector<std::int32_t> samples;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in a
// failure instead of its raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) {
    *os << c.what;
}

class WavReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(WavReaderAccepts, GivesTheFormatAndTheSamplesIn24Bits) {
    const Accepted& c = GetParam();
    const WavData wav = parse_wav(c.file, "t.wav");
    EXPECT_EQ(wav.channels, c.channels);
    // Each row of the table is built with 48000 Hz, which is why the rate is not a field of
    // Accepted.
    EXPECT_EQ(wav.sample_rate, 48000u);
    EXPECT_EQ(wav.format.bits_per_sample, c.bits);
    EXPECT_EQ(wav.samples, c.samples);
    // The raw bytes keep the container's width. The 12-bit row reports 16 bits, so its 2 samples
    // make 2 * 16 / 8 = 4 bytes.
    EXPECT_EQ(wav.pcm.size(), c.samples.size() * c.bits / 8);
}

// How the expected samples arise: 8-bit data is unsigned around 0x80, so 0x81 gives 0x10000.
// 32-bit integers lose their low byte, so 0x100 gives 1 and 0xFF gives 0. Floats are scaled by
// 8388608 and rounded: 0.1 gives 838860.8, hence 838861. Values beyond full scale are clipped, so
// 2.0 gives 0x7FFFFF, and NaN gives 0. The 12 bits sit at the top of their 16-bit container and
// are converted like 16-bit samples.
INSTANTIATE_TEST_SUITE_P(
    Headers, WavReaderAccepts,
    testing::Values(
        Accepted{"pcm16_stereo", riff({chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("data", kStereo16)}), 2,
                 16, kStereo16Samples},
        Accepted{"pcm8_unsigned_mono",
                 riff({chunk("fmt ", plain_format(1, 1, 48000, 8)), chunk("data", {0x00, 0x80, 0xFF, 0x81})}), 1, 8,
                 {-0x800000, 0, 0x7F0000, 0x10000}},
        Accepted{"pcm24_stereo",
                 riff({chunk("fmt ", plain_format(1, 2, 48000, 24)),
                       chunk("data", {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF})}),
                 2, 24, {0x7FFFFF, -0x800000, 1, -1}},
        Accepted{"pcm32_keeps_top_24_bits",
                 riff({chunk("fmt ", plain_format(1, 2, 48000, 32)),
                       chunk("data", {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF,
                                      0x00, 0x00, 0x00})}),
                 2, 32, {0x7FFFFF, -0x800000, 1, 0}},
        Accepted{"pcm12_in_16_bit_container",
                 riff({chunk("fmt ", plain_format(1, 2, 48000, 12)), chunk("data", {0xF0, 0x7F, 0x00, 0x80})}), 2,
                 16, {0x7FF000, -0x800000}},
        Accepted{"extensible_pcm16",
                 riff({chunk("fmt ", extensible_format(2, 48000, 16, 16)), chunk("data", kStereo16)}), 2, 16,
                 kStereo16Samples},
        Accepted{"extensible_24_valid_in_32",
                 riff({chunk("fmt ", extensible_format(2, 48000, 32, 24)),
                       chunk("data", {0x00, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80})}),
                 2, 32, {0x7FFFFF, -0x800000}},
        Accepted{"extensible_valid_bits_left_unset",
                 riff({chunk("fmt ", extensible_format(2, 48000, 16, 0)), chunk("data", kStereo16)}), 2, 16,
                 kStereo16Samples},
        Accepted{"chunks_before_and_after_the_data",
                 riff({kList, chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("fact", {2, 0, 0, 0}),
                       chunk("data", kStereo16), chunk("cue ", {1, 2, 3}), chunk("id3 ", {9, 9})}),
                 2, 16, kStereo16Samples},
        Accepted{"format_after_the_data",
                 riff({chunk("data", kStereo16), chunk("fmt ", plain_format(1, 2, 48000, 16))}), 2, 16,
                 kStereo16Samples},
        Accepted{"odd_sized_data_with_pad_byte_then_a_chunk",
                 riff({chunk("fmt ", plain_format(1, 1, 48000, 8)), chunk("data", {0x80, 0x81, 0x7F}), kList}), 1,
                 8, {0, 0x10000, -0x10000}},
        Accepted{"pad_byte_missing_at_the_end",
                 riff({chunk("fmt ", plain_format(1, 1, 48000, 8)), chunk("data", {0x80, 0x81, 0x7F}, false)}), 1, 8,
                 {0, 0x10000, -0x10000}},
        Accepted{"float32_scaled_rounded_and_clipped",
                 riff({chunk("fmt ", plain_format(3, 1, 48000, 32)),
                       chunk("data", float_bytes({1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 0.1f, std::bit_cast<float>(0x7FC00000u)}))}),
                 1, 32, {0x7FFFFF, -0x800000, 0x400000, 0x7FFFFF, -0x800000, 838861, 0}},
        Accepted{"extensible_float64",
                 riff({chunk("fmt ", extensible_format(1, 48000, 64, 64, 3)),
                       chunk("data", double_bytes({-0.25, 1.0 / 8388608.0}))}),
                 1, 64, {-0x200000, 1}},
        Accepted{"bytes_after_the_riff_end_ignored",
                 with(riff({chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("data", kStereo16)}),
                      {'T', 'A', 'G', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                 2, 16, kStereo16Samples},
        Accepted{"riff_size_left_unpatched", [] {
                     Bytes b = riff({chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("data", kStereo16)});
                     // Bytes 4 to 7 are the RIFF size. With 0 there the reader still has to find
                     // both chunks, so it may not take the field as the end of the file without
                     // question.
                     std::memset(b.data() + 4, 0, 4);
                     return b;
                 }(),
                 2, 16, kStereo16Samples},
        Accepted{"trailing_zero_padding",
                 with(riff({chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("data", kStereo16)}), {0, 0, 0}), 2,
                 16, kStereo16Samples},
        Accepted{"empty_data", riff({chunk("fmt ", plain_format(1, 2, 48000, 16)), chunk("data", {})}), 2, 16, {}}),
    [](const testing::TestParamInfo<Accepted>& info) { return info.param.what; });

// One row of the refusing table; `what` names the test under the same rules as in Accepted.
struct Refused {
    const char* what;
    Bytes file;
    const char* reason; // part of the message
};

void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.what;
}

class WavReaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(WavReaderRefuses, WithTheFileNameAndTheReason) {
    const Refused& c = GetParam();
    try {
        parse_wav(c.file, "take.wav");
        // Reached only when parse_wav did not throw. FAIL records the failure and returns from the
        // test, and an exception of another type escapes the handler and fails the test too.
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the file name.
        EXPECT_EQ(message.rfind("take.wav: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

// The byte positions in the expected messages rest on these two chunks. The format chunk takes 8 +
// 16 = 24 bytes from byte 12, so the data chunk starts at 36 and, with 8 + 8 bytes, ends at 52.
const Bytes kFormat16 = chunk("fmt ", plain_format(1, 2, 48000, 16));
const Bytes kData16 = chunk("data", kStereo16);

// Some rows break more than one rule, and the expected reason then fixes which check speaks first.
// With 40-bit mono a frame is 5 bytes, which the 8 data bytes do not fill evenly, yet the message
// must name the bit width. The rows with 0 bits or 0 channels pass an alignment of their own, as
// the computed one would be 0. In partial_frame, 6 bytes make one and a half frames of 4.
INSTANTIATE_TEST_SUITE_P(
    Headers, WavReaderRefuses,
    testing::Values(
        Refused{"empty", {}, "not a RIFF/WAVE file"},
        Refused{"not_wave", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '},
                "not a RIFF/WAVE file"},
        Refused{"cut_in_the_data",
                [] {
                    Bytes b = riff({kFormat16, kData16});
                    // The 52-byte file shrinks to 49. The data body starts at byte 44, so 5 of its
                    // promised 8 bytes are left, the two numbers in the message.
                    b.resize(b.size() - 3);
                    return b;
                }(),
                "cut short: the \"data\" chunk at byte 36 holds 8 bytes, the file only 5 more"},
        Refused{"cut_in_a_chunk_header",
                [] {
                    Bytes b = riff({kFormat16, kData16, chunk("LIST", {1, 2})});
                    // The LIST chunk takes 10 bytes from byte 52. Cutting 6 leaves just its
                    // four-character id, half a header, while the RIFF size still covers the lost
                    // bytes.
                    b.resize(b.size() - 6);
                    return b;
                }(),
                "cut short in a chunk header at byte 52"},
        Refused{"cut_in_the_format",
                with(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
                     Bytes(kFormat16.begin(), kFormat16.begin() + 20)),
                "cut short"},
        Refused{"garbage_where_a_chunk_belongs",
                riff({kFormat16, kData16, {0x01, 0x02, 0xFE, 0xFF, 0, 0, 0, 0}}),
                "no chunk header at byte 52"},
        Refused{"no_format", riff({kData16}), "no format chunk"},
        Refused{"no_data", riff({kFormat16, kList}), "no data chunk"},
        Refused{"two_formats", riff({kFormat16, kFormat16, kData16}), "two format chunks"},
        Refused{"two_data_chunks", riff({kFormat16, kData16, kData16}), "two data chunks"},
        Refused{"format_too_short", riff({chunk("fmt ", Bytes(14, 1)), kData16}),
                "format chunk is too short"},
        Refused{"extensible_too_short", riff({chunk("fmt ", plain_format(0xFFFE, 2, 48000, 16)), kData16}),
                "extensible format chunk is too short"},
        Refused{"extensible_extra_size_too_small",
                riff({chunk("fmt ", extensible_format(2, 48000, 16, 16, 1, true, 10)), kData16}),
                "extensible format chunk is too short"},
        Refused{"extensible_foreign_guid",
                riff({chunk("fmt ", extensible_format(2, 48000, 16, 16, 1, false)), kData16}),
                "neither PCM nor IEEE float"},
        Refused{"extensible_adpcm_sub_format",
                riff({chunk("fmt ", extensible_format(2, 48000, 16, 16, 2)), kData16}), "sub-format 0x0002"},
        Refused{"compressed_tag", riff({chunk("fmt ", plain_format(2, 2, 48000, 4, 2)), kData16}),
                "format tag 0x0002 is compressed or unknown"},
        Refused{"mp3_tag", riff({chunk("fmt ", plain_format(0x55, 2, 48000, 0, 4)), kData16}),
                "format tag 0x0055"},
        Refused{"zero_bits", riff({chunk("fmt ", plain_format(1, 2, 48000, 0, 4)), kData16}),
                "PCM samples of 0 bits"},
        Refused{"forty_bits", riff({chunk("fmt ", plain_format(1, 1, 48000, 40)), kData16}),
                "PCM samples of 40 bits"},
        Refused{"extensible_20_bit_container",
                riff({chunk("fmt ", extensible_format(1, 48000, 20, 20)), kData16}), "not whole bytes"},
        Refused{"extensible_valid_bits_above_container",
                riff({chunk("fmt ", extensible_format(2, 48000, 16, 24)), kData16}),
                "24 valid bits do not fit"},
        Refused{"float16", riff({chunk("fmt ", plain_format(3, 2, 48000, 16)), kData16}),
                "IEEE float samples of 16"},
        Refused{"no_channels", riff({chunk("fmt ", plain_format(1, 0, 48000, 16, 2)), kData16}),
                "no channels"},
        Refused{"rate_zero", riff({chunk("fmt ", plain_format(1, 2, 0, 16)), kData16}), "sample rate is 0"},
        Refused{"block_align_wrong", riff({chunk("fmt ", plain_format(1, 2, 48000, 16, 2)), kData16}),
                "block alignment 2 does not match 2 channels of 16 bits"},
        Refused{"partial_frame", riff({kFormat16, chunk("data", {1, 2, 3, 4, 5, 6})}),
                "6 bytes are not whole frames of 4 bytes"}),
    [](const testing::TestParamInfo<Refused>& info) { return info.param.what; });

// Gives each test an empty directory of its own, so tests can reuse plain file names such as
// "w.wav".
class WavFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart, and the test name
        // keeps the tests within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("card_wav_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left a directory under the same name, and its
        // files must not reach this test.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    // Writers and captures are locals of the test bodies, so they are already destroyed when the
    // directory goes.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Only composes the name; nothing is created, which the missing-file test relies on.
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // A file that cannot be opened comes back as an empty vector, not as an error, so callers
    // check the size before they index into it.
    static Bytes file_bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void write_file(const std::string& path, const Bytes& bytes) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    std::filesystem::path dir_;
};

// Full scale, minus full scale, zero, one step of the file's width and the low bits it drops.
TEST_F(WavFileTest, WriterStoresEachWidthAsPcmAndReadsBack) {
    // Six samples, written as three stereo frames. Narrowing drops the low bits and so rounds
    // down: at 8 bits -0x100 becomes -1, stored as 0x7F and read back as -0x10000, while 1 becomes
    // 0, stored as 0x80.
    const std::int32_t samples[] = {0x7FFFFF, -0x800000, 0, 0x10000, -0x100, 0x000001};
    struct Width {
        std::uint16_t bits;
        Bytes data;                     // the data chunk's bytes
        std::vector<std::int32_t> back; // as read back in 24 bits
    };
    // In 32 bits a sample moves up by 8 and the lowest byte is 0: 1 is stored as 00 01 00 00. At
    // 24 and 32 bits the samples therefore come back unchanged.
    const Width widths[] = {
        {8, {0xFF, 0x00, 0x80, 0x81, 0x7F, 0x80}, {0x7F0000, -0x800000, 0, 0x10000, -0x10000, 0}},
        {16,
         {0xFF, 0x7F, 0x00, 0x80, 0, 0, 0, 0x01, 0xFF, 0xFF, 0, 0},
         {0x7FFF00, -0x800000, 0, 0x10000, -0x100, 0}},
        {24,
         {0xFF, 0xFF, 0x7F, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x01, 0, 0xFF, 0xFF, 1, 0, 0},
         {0x7FFFFF, -0x800000, 0, 0x10000, -0x100, 1}},
        {32,
         {0, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0xFF, 0xFF, 0, 1, 0, 0},
         {0x7FFFFF, -0x800000, 0, 0x10000, -0x100, 1}},
    };
    for (const Width& w : widths) {
        // Names the width in each failure message below, since all four widths share the same
        // checks.
        SCOPED_TRACE(w.bits);
        const std::string file = path("w.wav");
        {
            // close() finishes the file, and the block ends the writer's life before the file is
            // read.
            WavWriter writer(file, 44100, 2, w.bits);
            // The count is in samples, not frames: 6 samples are 3 frames of 2 channels.
            writer.write(samples, 6);
            writer.close();
        }
        const Bytes b = file_bytes(file);
        // An ASSERT, because the checks below index into b and must not run on a shorter file. The
        // header is 12 bytes of RIFF, 24 of format chunk and 8 of data chunk header.
        ASSERT_EQ(b.size(), 44 + w.data.size());
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The whole file less its first 8 bytes. No pad byte is added here, as the four data sizes
        // 6, 12, 18 and 24 are all even.
        EXPECT_EQ(at32(b, 4), 36 + w.data.size());
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(at32(b, 16), 16u);
        EXPECT_EQ(at16(b, 20), 1);      // PCM
        EXPECT_EQ(at16(b, 22), 2);      // channels
        EXPECT_EQ(at32(b, 24), 44100u); // rate
        // Multiplying before dividing keeps the result exact: 44100 * 2 * 16 / 8 = 176400 for 16
        // bits.
        EXPECT_EQ(at32(b, 28), 44100u * 2 * w.bits / 8);
        EXPECT_EQ(at16(b, 32), 2 * w.bits / 8);
        EXPECT_EQ(at16(b, 34), w.bits);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(at32(b, 40), w.data.size());
        EXPECT_EQ(Bytes(b.begin() + 44, b.end()), w.data);
        // Reading the file back checks writer and reader against the same table, so an error made
        // alike in both would still show in the bytes above.
        const WavData wav = read_wav_file(file);
        EXPECT_EQ(wav.samples, w.back);
        EXPECT_EQ(wav.pcm, w.data);
    }
}

TEST_F(WavFileTest, WriterPadsAnOddDataChunkAndTakesWholeFramesOnly) {
    const std::string file = path("odd.wav");
    WavWriter writer(file, 8000, 1, 8);
    const std::uint8_t pcm[] = {0x80, 0x90, 0x70};
    // write_pcm takes bytes already in the file's format and counts bytes, where write counts
    // samples.
    writer.write_pcm(pcm, 3);
    writer.close();
    const Bytes b = file_bytes(file);
    // 44 bytes of header, 3 of data and 1 of padding.
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(at32(b, 4), 40u); // the pad byte is counted in the RIFF size
    EXPECT_EQ(at32(b, 40), 3u); // but not in the data size
    EXPECT_EQ(b.back(), 0);
    // The pad byte must not come back as a fourth sample.
    EXPECT_EQ(read_wav_file(file).pcm, Bytes(pcm, pcm + 3));

    // A frame is 4 bytes here. Three samples make one and a half frames and three bytes less than
    // one, so both calls must be refused.
    WavWriter stereo(path("s.wav"), 8000, 2, 16);
    const std::int32_t three[] = {1, 2, 3};
    EXPECT_THROW(stereo.write(three, 3), std::runtime_error);
    EXPECT_THROW(stereo.write_pcm(pcm, 3), std::runtime_error);
}

TEST_F(WavFileTest, WriterRefusesWhatItCannotWrite) {
    // All four refusals come from the constructor, so no writer with unusable settings ever
    // exists. The last shows that missing parent directories are not created.
    EXPECT_THROW(WavWriter(path("a.wav"), 48000, 2, 12), std::runtime_error);
    EXPECT_THROW(WavWriter(path("b.wav"), 48000, 0, 16), std::runtime_error);
    EXPECT_THROW(WavWriter(path("c.wav"), 0, 2, 16), std::runtime_error);
    EXPECT_THROW(WavWriter(path("no/such/dir.wav"), 48000, 2, 16), std::runtime_error);
    // A full disk shows when the header is finished at the latest.
    if (std::filesystem::exists("/dev/full")) {
        // Opening /dev/full succeeds and only writing to it fails, so the constructor stands
        // outside the expectation.
        WavWriter full("/dev/full", 48000, 2, 16);
        const std::int32_t samples[2] = {1, 2};
        // Buffering may hold the error back until close(), so either call may be the one that
        // throws.
        EXPECT_THROW(
            {
                full.write(samples, 2);
                full.close();
            },
            std::runtime_error);
    }
}

TEST_F(WavFileTest, ReaderNamesAFileItCannotOpen) {
    try {
        read_wav_file(path("missing.wav"));
        FAIL();
    } catch (const std::runtime_error& error) {
        // Only the name is checked, since the rest of the message may depend on the system.
        EXPECT_NE(std::string(error.what()).find("missing.wav"), std::string::npos);
    }
}

// A card input is stereo: mono files play on both sides, wider files are refused.
TEST_F(WavFileTest, InputSourceTakesMonoAndStereoAndRefusesMoreChannels) {
    const std::string mono = path("mono.wav");
    // The file holds a single mono sample, 0x7FFF, which becomes 0x7FFF00 in 24 bits.
    write_file(mono, riff({chunk("fmt ", plain_format(1, 1, 48000, 16)), chunk("data", {0xFF, 0x7F})}));
    std::int32_t l[2], r[2];
    // Rendering at the file's own rate keeps the first sample exact. Two frames are asked of a
    // one-frame file, and only frame 0 is checked, so the test sets no rule for what follows the
    // end.
    make_wav_source(mono)->render(l, r, 2, 48000.0);
    EXPECT_EQ(l[0], 0x7FFF00);
    EXPECT_EQ(r[0], 0x7FFF00);

    const std::string six = path("six.wav");
    // The 12 zero bytes are exactly one frame of 6 channels at 2 bytes, so the data size gives no
    // other reason to refuse.
    write_file(six, riff({chunk("fmt ", extensible_format(6, 48000, 16, 16)), chunk("data", Bytes(12, 0))}));
    try {
        make_wav_source(six);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("6 channels"), std::string::npos) << error.what();
    }
}

// A capture that cannot be written stops and says why; the card's processing goes on.
TEST_F(WavFileTest, CaptureOnAFullDiskKeepsTheReason) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    WavFileCapture capture("/dev/full");
    std::vector<std::int32_t> left(5000, 1), right(5000, 2);
    // The loop keeps feeding the capture after the device has begun to refuse data. None of the
    // ten calls may throw, as the failure is reported through error() and not by exception.
    for (int i = 0; i < 10; ++i)
        capture.consume(left.data(), right.data(), left.size(), 48000.0);
    capture.close();
    // The reason must outlast close() and name the file.
    EXPECT_NE(capture.error().find("/dev/full"), std::string::npos) << capture.error();
}

} // namespace
} // namespace card
