// RIFF/WAVE reading and PCM writing. The reader walks the chunks after the RIFF header, takes the
// format chunk and the data chunk wherever they sit and skips every other chunk (LIST, fact, cue,
// odd-sized ones with their pad byte); whatever does not hold together is refused with the file's
// name and the reason.
#include "card/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace card {

namespace {

// parse_format replaces the extensible tag with the tag of its sub-format, so everything after
// that step only has to tell PCM from float.
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE as stored (the format tag in the first two bytes,
// then the fixed remainder 0000-0010-8000-00AA00389B71).
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::size_t kPlainFormatBytes = 16;
// The 16 plain bytes, a 2-byte count of extra bytes, and the 22 extra bytes that count must at
// least announce.
constexpr std::size_t kExtensibleFormatBytes = 40;
constexpr std::uint16_t kExtensibleExtraBytes = 22;
constexpr std::size_t kHeaderBytes = 44; // RIFF header, 16-byte format chunk, data chunk header
// Both size fields of the format are 32 bits wide; put() keeps the total below this so that
// close() can store them without truncation.
constexpr std::uint64_t kMaxRiffBytes = 0xFFFFFFFFull;

// Built from single bytes, so neither the host's byte order nor the alignment of p matters. Each
// byte is widened first, because shifting a promoted int left by 24 could run into its sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// The width comes from digits and is padded with zeros: hex(0x55, 4) gives 0x0055.
std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// A chunk identifier is four printable characters; anything else is not a chunk header.
bool printable_id(const std::uint8_t* id) {
    return std::all_of(id, id + 4, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

std::string id_text(const std::uint8_t* id) {
    return std::string(reinterpret_cast<const char*>(id), 4);
}

// Every refusal of the reader leaves through this exception. As it never returns, the checks that
// call it need no return of their own.
[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
    throw std::runtime_error(name + ": " + reason);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // file from a broken read. It has to be asked before fclose ends the stream.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        refuse(path, "cannot be read");
    return bytes;
}

// Checks the body of a format chunk and returns the sample layout; rate and channel count go out
// through the references. On return, bits_per_sample is the container size in whole bytes, which
// decode_sample relies on to choose its branch.
WavFormat parse_format(const std::uint8_t* body, std::size_t size, const std::string& name,
                       std::uint32_t& sample_rate, std::uint16_t& channels) {
    if (size < kPlainFormatBytes)
        refuse(name, "the format chunk is too short (" + std::to_string(size) + " bytes)");
    std::uint16_t tag = le16(body);
    channels = le16(body + 2);
    sample_rate = le32(body + 4);
    const std::uint16_t block_align = le16(body + 12);
    const std::uint16_t bits = le16(body + 14);

    WavFormat format;
    format.bits_per_sample = bits;
    format.valid_bits = bits;
    if (tag == kFormatExtensible) {
        // The size test comes first and short-circuits, so the extra-byte count at offset 16 is
        // read only when the chunk really reaches that far.
        if (size < kExtensibleFormatBytes || le16(body + 16) < kExtensibleExtraBytes)
            refuse(name, "the extensible format chunk is too short");
        format.extensible = true;
        format.valid_bits = le16(body + 18);
        format.channel_mask = le32(body + 20);
        // The sub-format GUID starts at offset 24. Its first two bytes are the format tag, so the
        // fixed tail is compared from offset 26 and the tag is taken separately.
        if (std::memcmp(body + 26, kGuidTail, sizeof kGuidTail) != 0)
            refuse(name, "the extensible header's sub-format is neither PCM nor IEEE float");
        tag = le16(body + 24);
        if (tag != kFormatPcm && tag != kFormatFloat)
            refuse(name,
                   "the extensible header's sub-format " + hex(tag, 4) + " is neither PCM nor IEEE float");
        if (format.valid_bits == 0) // some writers leave it unset
            format.valid_bits = bits;
    }

    if (tag == kFormatFloat) {
        format.floating_point = true;
        if (bits != 32 && bits != 64)
            refuse(name,
                   "IEEE float samples of " + std::to_string(bits) + " bits are not taken (only 32 or 64)");
        // A float sample uses its whole container, so a different valid-bits value from an
        // extensible header is overridden.
        format.valid_bits = bits;
    } else if (tag == kFormatPcm) {
        // A plain header may give the significant bits (12, 20) and leave the container implied.
        if (bits == 0 || bits > 32)
            refuse(name, "PCM samples of " + std::to_string(bits) + " bits are not taken (8 to 32)");
        if (format.extensible) {
            if (bits % 8 != 0)
                refuse(name, "a sample container of " + std::to_string(bits) + " bits is not whole bytes");
            if (format.valid_bits > bits)
                refuse(name, std::to_string(format.valid_bits) + " valid bits do not fit a " +
                                 std::to_string(bits) + "-bit sample");
        } else {
            // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 * 8 = 16, and 20 bits give 24.
            // valid_bits keeps the number from the header.
            format.bits_per_sample = std::uint16_t((bits + 7) / 8 * 8);
        }
    } else {
        refuse(name, "format tag " + hex(tag, 4) +
                         " is compressed or unknown; only integer PCM and IEEE float are taken");
    }

    if (channels == 0)
        refuse(name, "the format has no channels");
    if (sample_rate == 0)
        refuse(name, "the sample rate is 0");
    // Tested after the container size is settled, so a plain 12-bit stereo header is measured with
    // its rounded 16-bit container. The product is taken in 32 bits, so a large channel count
    // cannot wrap round to a matching value.
    if (block_align != std::uint32_t(channels) * format.sample_bytes())
        refuse(name, "the block alignment " + std::to_string(block_align) + " does not match " +
                         std::to_string(channels) + " channels of " + std::to_string(format.bits_per_sample) +
                         " bits");
    return format;
}

// Maps -1.0..1.0 to the signed 24-bit range; louder values and infinities end at the limits. NaN
// has to be caught first, because clamp would pass it through and its conversion to an integer is
// undefined.
std::int32_t clip_float(double value) {
    if (std::isnan(value))
        return 0;
    const double scaled = std::nearbyint(std::clamp(value, -1.0, 1.0) * 8388608.0);
    // The range is not symmetric: 1.0 scales to 8388608, one more than 24 bits hold, and becomes
    // 8388607, while -1.0 fits exactly as -8388608.
    return std::int32_t(std::clamp(scaled, -8388608.0, 8388607.0));
}

// Brings every container to one scale, signed 24 bits in an int32, so samples from different
// formats compare directly. p must have a whole sample behind it; no length is checked here.
std::int32_t decode_sample(const std::uint8_t* p, const WavFormat& format) {
    if (format.floating_point) {
        if (format.bits_per_sample == 64) {
            const std::uint64_t raw = le64(p);
            double value;
            std::memcpy(&value, &raw, sizeof value);
            return clip_float(value);
        }
        const std::uint32_t raw = le32(p);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return clip_float(value);
    }
    switch (format.bits_per_sample) {
    case 8:
        // 8-bit WAV samples are unsigned with silence at 128: byte 0 becomes -8388608, 128 becomes
        // 0 and 255 becomes 8323072.
        return (std::int32_t(p[0]) - 128) * 65536;
    case 16:
        return std::int32_t(std::int16_t(le16(p))) * 256;
    case 24:
        // The three bytes are moved to the top of the word so that bit 23 lands on the sign bit,
        // and the shift back down extends it: FF FF FF becomes 0xFFFFFF00 and then -1.
        return std::int32_t((std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16)
                            << 8) >>
               8;
    default:
        // The low 8 bits are dropped here; parse_wav keeps the untouched bytes in wav.pcm.
        return std::int32_t(le32(p)) >> 8;
    }
}

// A signed sample taken as its low 24 bits (bit 23 the sign).
std::int32_t as_24_bits(std::int32_t sample) {
    // Higher bits are discarded, not clipped: 0x00FFFFFF becomes -1 and 0x01000000 becomes 0.
    // Callers wanting saturation must clip beforehand.
    return std::int32_t(std::uint32_t(sample) << 8) >> 8;
}

} // namespace

// Parses a file image held in memory; name serves only the error messages. The result holds
// copies, both decoded samples and raw data bytes, so the caller may release the input afterwards.
WavData parse_wav(std::span<const std::uint8_t> bytes, const std::string& name) {
    const std::size_t size = bytes.size();
    if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        refuse(name, "not a RIFF/WAVE file");
    // Chunks run to the end the RIFF header gives; bytes appended after it are not the file's.
    // A header left unpatched by its writer (0, or more than the file) leaves the file's end.
    const std::uint64_t riff_end = 8 + std::uint64_t(le32(bytes.data() + 4));
    // The RIFF size leaves out its own 8-byte header, hence the 8 added above. A size of 0 gives
    // 8, which is less than the 12 bytes already read, so the file's size is used instead.
    const std::size_t end = riff_end >= 12 && riff_end < size ? std::size_t(riff_end) : size;

    WavData wav;
    bool have_format = false;
    const std::uint8_t* data = nullptr;
    std::size_t data_size = 0;
    for (std::size_t pos = 12; pos < end;) {
        const std::uint8_t* chunk = bytes.data() + pos;
        if (end - pos < 8) {
            if (std::all_of(chunk, bytes.data() + end, [](std::uint8_t c) { return c == 0; }))
                break; // trailing padding
            refuse(name, "cut short in a chunk header at byte " + std::to_string(pos));
        }
        if (!printable_id(chunk))
            refuse(name, "damaged: no chunk header at byte " + std::to_string(pos));
        const std::size_t chunk_size = le32(chunk + 4);
        const std::size_t body = pos + 8;
        // Written as a subtraction so that a huge chunk_size cannot overflow a sum. body never
        // exceeds size, since at least 8 bytes were left before end. The limit is the file's size,
        // so a chunk may run past the RIFF end.
        if (chunk_size > size - body)
            refuse(name, "cut short: the \"" + id_text(chunk) + "\" chunk at byte " + std::to_string(pos) +
                             " holds " + std::to_string(chunk_size) + " bytes, the file only " +
                             std::to_string(size - body) + " more");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (have_format)
                refuse(name, "damaged: two format chunks");
            wav.format = parse_format(chunk + 8, chunk_size, name, wav.sample_rate, wav.channels);
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (data)
                refuse(name, "damaged: two data chunks");
            // Only remembered here, because the format chunk may come later; decoding waits until
            // the loop is done. The pointer also marks the chunk as found, even when it holds 0
            // bytes.
            data = chunk + 8;
            data_size = chunk_size;
        }
        // The pad byte after an odd-sized chunk may be missing at the very end.
        pos = std::min(size, body + chunk_size + (chunk_size & 1));
    }
    if (!have_format)
        refuse(name, "damaged: no format chunk");
    if (!data)
        refuse(name, "damaged: no data chunk");

    const std::size_t frame_bytes = wav.frame_bytes();
    if (data_size % frame_bytes != 0)
        refuse(name, "damaged: the data chunk's " + std::to_string(data_size) +
                         " bytes are not whole frames of " + std::to_string(frame_bytes) + " bytes");
    const std::size_t sample_bytes = wav.format.sample_bytes();
    // Counts single samples over all channels, interleaved as in the file. An empty data chunk
    // passes the frame test and gives empty vectors.
    const std::size_t count = data_size / sample_bytes;
    wav.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        wav.samples[i] = decode_sample(data + i * sample_bytes, wav.format);
    wav.pcm.assign(data, data + data_size);
    return wav;
}

WavData read_wav_file(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    return parse_wav(bytes, path);
}

// ---------------------------------------------------------------------------------------------
// Writing

WavWriter::WavWriter(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                     std::uint16_t bits_per_sample)
    : path_(path), channels_(channels), bytes_per_sample_(std::uint16_t(bits_per_sample / 8)) {
    // The arguments are checked before the file is opened, since opening with "wb" would already
    // have emptied an existing file.
    if (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24 && bits_per_sample != 32)
        throw std::runtime_error("WAV files are written with 8, 16, 24 or 32 bits per sample, not " +
                                 std::to_string(bits_per_sample));
    // The header stores the frame size in 16 bits. With 4-byte samples, 16383 channels make 65532
    // and pass, while 16384 make 65536 and are refused.
    if (channels == 0 || std::uint32_t(channels) * bytes_per_sample_ > 0xFFFF)
        throw std::runtime_error("a WAV file cannot hold " + std::to_string(channels) + " channels");
    if (sample_rate == 0)
        throw std::runtime_error("a WAV file needs a sample rate");
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        throw std::runtime_error("cannot create WAV file " + path + ": " + std::strerror(errno));
    const std::uint16_t frame_bytes = std::uint16_t(channels * bytes_per_sample_);
    std::uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, "RIFF", 4);
    // The sizes written now describe a file without samples: 36 here and 0 in the data chunk.
    // close() puts the final values at offsets 4 and 40.
    put32(header + 4, kHeaderBytes - 8);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, kPlainFormatBytes);
    put16(header + 20, kFormatPcm);
    put16(header + 22, channels);
    put32(header + 24, sample_rate);
    put32(header + 28, sample_rate * frame_bytes);
    put16(header + 32, frame_bytes);
    put16(header + 34, bits_per_sample);
    std::memcpy(header + 36, "data", 4);
    try {
        put(header, sizeof header);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the file has to
        // be closed here.
        std::fclose(file_);
        file_ = nullptr;
        throw;
    }
    // put() has counted the header as data. Without this reset both sizes written by close() would
    // be 44 too large.
    data_bytes_ = 0;
}

WavWriter::~WavWriter() {
    try {
        close();
    } catch (const std::exception&) {
        // A failure to finish the header is reported to a caller that closes explicitly.
    }
}

// Appends bytes and counts them for close(). The limit is tested before writing, with one byte
// held back for a possible pad, so a refused call leaves the file as it was.
void WavWriter::put(const std::uint8_t* bytes, std::size_t size) {
    if (!file_)
        throw std::runtime_error("WAV file " + path_ + " is already closed");
    // The RIFF size field counts everything after itself, the pad byte included.
    if (kHeaderBytes - 8 + data_bytes_ + size + 1 > kMaxRiffBytes)
        throw std::runtime_error("WAV file " + path_ + " would exceed the format's 4 GB");
    if (std::fwrite(bytes, 1, size, file_) != size)
        throw std::runtime_error("cannot write WAV file " + path_ + ": " + std::strerror(errno));
    data_bytes_ += size;
}

// samples counts single values, not frames, and must be a multiple of the channel count. Each
// value is taken as its low 24 bits and cut down or widened to the file's sample size.
void WavWriter::write(const std::int32_t* interleaved, std::size_t samples) {
    if (samples % channels_ != 0)
        throw std::runtime_error("WAV file " + path_ + ": " + std::to_string(samples) +
                                 " samples are not whole frames of " + std::to_string(channels_) +
                                 " channels");
    std::uint8_t buffer[4 * 1024];
    // Sized for the widest sample, 4 bytes, which gives 1024 samples a pass. A pass may end inside
    // a frame; that does no harm because put() simply appends. If a later pass fails, the earlier
    // ones stay written.
    const std::size_t per_pass = sizeof buffer / 4;
    while (samples > 0) {
        const std::size_t n = std::min(samples, per_pass);
        std::uint8_t* out = buffer;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t s = as_24_bits(interleaved[i]);
            switch (bytes_per_sample_) {
            // The reverse of the 8-bit decoding: -8388608 is stored as 0, silence as 128 and
            // 8388607 as 255.
            case 1:
                *out++ = std::uint8_t((s >> 16) + 128);
                break;
            case 2:
                // The low byte is cut off without rounding or dither, so 255 becomes 0 and -1
                // stays -1.
                put16(out, std::uint16_t(s >> 8));
                out += 2;
                break;
            case 3:
                out[0] = std::uint8_t(s);
                out[1] = std::uint8_t(s >> 8);
                out[2] = std::uint8_t(s >> 16);
                out += 3;
                break;
            default:
                // The 24 bits fill the top of the word and the lowest byte is zero, so
                // decode_sample gets the same value back.
                put32(out, std::uint32_t(s) << 8);
                out += 4;
                break;
            }
        }
        put(buffer, std::size_t(out - buffer));
        interleaved += n;
        samples -= n;
    }
}

// Appends bytes that already have the file's encoding, without converting them. Only whole frames
// are checked, 6 bytes for 24-bit stereo; the caller must see to it that sample size and channel
// order match.
void WavWriter::write_pcm(const std::uint8_t* bytes, std::size_t size) {
    const std::size_t frame_bytes = std::size_t(channels_) * bytes_per_sample_;
    if (size % frame_bytes != 0)
        throw std::runtime_error("WAV file " + path_ + ": " + std::to_string(size) +
                                 " bytes are not whole frames of " + std::to_string(frame_bytes) + " bytes");
    put(bytes, size);
}

void WavWriter::close() {
    if (!file_)
        return;
    std::FILE* file = file_;
    // Cleared before anything can fail, so a later close() or the destructor does not touch the
    // stream again, and put() reports the file as closed.
    file_ = nullptr;
    bool ok = true;
    if (data_bytes_ & 1)
        ok = std::fputc(0, file) != EOF;
    std::uint8_t size[4];
    // The RIFF size includes the pad byte and the data size does not: 3 data bytes give 36 + 3 + 1
    // = 40 here and 3 at offset 40.
    put32(size, std::uint32_t(kHeaderBytes - 8 + data_bytes_ + (data_bytes_ & 1)));
    ok = ok && std::fseek(file, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file) == 4;
    put32(size, std::uint32_t(data_bytes_));
    ok = ok && std::fseek(file, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file) == 4;
    // Taken before fclose, which may change errno.
    const int error = errno;
    // fclose stands on the left so that it runs even when an earlier step failed; the other way
    // round, && would skip it and leak the stream.
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        throw std::runtime_error("cannot finish WAV file " + path_ + ": " + std::strerror(error));
}

} // namespace card
