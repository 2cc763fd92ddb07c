// wavetool: devices, playing and recording through the classic wave API.
// Buffers of 100 ms go round a ring of four headers; the device sets an
// event for each buffer it is done with.
#include "wave_tool.h"

#include <card/wav_file.h>

#include <windows.h>
#include <mmsystem.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace wavetool {
namespace {

// Four buffers of 100 ms keep at most 400 ms queued at the device.
constexpr int kBuffers = 4;
constexpr DWORD kBufferMilliseconds = 100;
constexpr DWORD kRecordRate = 48000;
constexpr WORD kRecordChannels = 2;

// Falls back to the bare number when the wave API has no text for the code.
std::string ErrorText(MMRESULT result) {
    char text[MAXERRORLENGTH] = "";
    if (waveOutGetErrorTextA(result, text, sizeof text) != MMSYSERR_NOERROR)
        std::snprintf(text, sizeof text, "error %u", result);
    return text;
}

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A device by its id or its name; writes why when there is none.
std::optional<UINT> DeviceOf(const std::string& device, bool output, std::FILE* out) {
    const UINT count = output ? waveOutGetNumDevs() : waveInGetNumDevs();
    const char* kind = output ? "wave-out" : "wave-in";
    // An argument of digits alone is taken as an id and never tried as a name.
    if (!device.empty() && std::all_of(device.begin(), device.end(), [](unsigned char c) { return std::isdigit(c); })) {
        // The comparison comes before the narrowing to UINT: "4294967296" would otherwise turn
        // into device 0 where unsigned long has 64 bits.
        const unsigned long id = std::strtoul(device.c_str(), nullptr, 10);
        if (id < count)
            return static_cast<UINT>(id);
        std::fprintf(out, "there is no %s device %s (%u devices)\n", kind, device.c_str(), count);
        return std::nullopt;
    }
    // Devices are tried in id order, so the lowest id wins when two share a name. One whose
    // capabilities cannot be read keeps an empty name here.
    for (UINT id = 0; id < count; ++id) {
        CHAR name[MAXPNAMELEN] = "";
        if (output) {
            WAVEOUTCAPSA caps{};
            if (waveOutGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR)
                std::memcpy(name, caps.szPname, sizeof name);
        } else {
            WAVEINCAPSA caps{};
            if (waveInGetDevCapsA(id, &caps, sizeof caps) == MMSYSERR_NOERROR)
                std::memcpy(name, caps.szPname, sizeof name);
        }
        // Guarantees a terminator even if the driver filled the whole name field.
        name[MAXPNAMELEN - 1] = 0;
        if (Upper(name) == Upper(device))
            return id;
    }
    std::fprintf(out, "there is no %s device named \"%s\"\n", kind, device.c_str());
    return std::nullopt;
}

// Derives the frame size and byte rate from the other values: 24-bit stereo at 48000 Hz gives 6
// bytes per frame and 288000 bytes a second.
WAVEFORMATEX PcmFormat(DWORD rate, WORD channels, WORD bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// 24-bit samples (in int32) to and from the PCM bytes of the format.
void ToPcm(const std::int32_t* samples, size_t count, WORD bits, char* bytes) {
    // `count` is in samples, not frames, so the caller multiplies by the channels and provides
    // count * bits / 8 bytes. Sample 0x123456 becomes the bytes 56 34 12 in 24-bit PCM, and the
    // value 0x1234 in 16-bit, where the low byte is dropped.
    for (size_t index = 0; index < count; ++index) {
        const std::int32_t sample = samples[index];
        if (bits == 24) {
            bytes[3 * index] = static_cast<char>(sample);
            bytes[3 * index + 1] = static_cast<char>(sample >> 8);
            bytes[3 * index + 2] = static_cast<char>(sample >> 16);
        } else {
            const auto value = static_cast<std::int16_t>(sample >> 8);
            std::memcpy(bytes + 2 * index, &value, 2);
        }
    }
}

// Widens PCM bytes to the 24-bit scale whatever the width of the source; a trailing partial sample
// is left out.
std::vector<std::int32_t> FromPcm(const char* bytes, size_t length, WORD bits) {
    std::vector<std::int32_t> samples;
    const size_t width = bits / 8;
    for (size_t at = 0; at + width <= length; at += width) {
        if (bits == 24) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes + at);
            std::int32_t sample = b[0] | (b[1] << 8) | (b[2] << 16);
            // Extends the sign from bit 23: the bytes FF FF FF read as 16777215, and subtracting
            // 16777216 gives -1.
            if (sample & 0x800000)
                sample -= 0x1000000;
            samples.push_back(sample);
        } else {
            std::int16_t value;
            std::memcpy(&value, bytes + at, 2);
            // Multiplying by 256 puts the value on the 24-bit scale, so -1 becomes -256.
            samples.push_back(static_cast<std::int32_t>(value) * 256);
        }
    }
    return samples;
}

// The progress line: rewritten in place on a terminal, one line per
// second (and the last) otherwise.
class Progress {
public:
    // Keeps both pointers without owning them, so the stream and the verb must outlive the object.
    Progress(std::FILE* out, const char* verb, double total) : out_(out), verb_(verb), total_(total) {
        terminal_ = isatty(fileno(out)) != 0;
    }
    void Show(double done, bool last) {
        const int second = static_cast<int>(done);
        // Off a terminal, a call within the second already shown prints nothing: after 1.0, the
        // calls for 1.1 to 1.9 are skipped. The last call gets through regardless.
        if (!terminal_ && !last && second == lastSecond_)
            return;
        lastSecond_ = second;
        std::fprintf(out_, "%s%s %.1f s of %.1f s", terminal_ ? "\r" : "", verb_, done, total_);
        if (!terminal_ || last)
            std::fprintf(out_, "\n");
        // On a terminal the line has no newline until the end, so it would stay in the stream's
        // buffer without a flush.
        std::fflush(out_);
    }

private:
    std::FILE* out_;
    const char* verb_;
    double total_;
    bool terminal_ = false;
    int lastSecond_ = -1;
};

// The ring of buffers a device goes round, each prepared with the prepare
// call of its direction.
struct Ring {
    // The headers point into these vectors, so they must not be resized, and the ring must stay in
    // place until its headers are unprepared.
    std::vector<char> data[kBuffers];
    WAVEHDR headers[kBuffers] = {};

    template <typename Handle, typename PrepareFunction>
    Ring(Handle wave, PrepareFunction prepare, size_t bytesPerBuffer) {
        for (int index = 0; index < kBuffers; ++index) {
            data[index].resize(bytesPerBuffer);
            headers[index].lpData = data[index].data();
            headers[index].dwBufferLength = static_cast<DWORD>(bytesPerBuffer);
            prepare(wave, &headers[index], sizeof(WAVEHDR));
        }
    }
};

// A null pointer means the caller gave no way to stop the run.
bool Stopped(const std::atomic<bool>* stop) {
    return stop && stop->load();
}

// A device that cannot be queried gets its error in place of its capabilities, and the listing
// goes on and still answers 0.
int List(std::FILE* out) {
    const UINT outputs = waveOutGetNumDevs();
    const UINT inputs = waveInGetNumDevs();
    std::fprintf(out, "%u wave-out device(s), %u wave-in device(s)\n", outputs, inputs);
    for (UINT id = 0; id < outputs; ++id) {
        WAVEOUTCAPSA caps{};
        const MMRESULT result = waveOutGetDevCapsA(id, &caps, sizeof caps);
        // The version holds the major number in its high byte and the minor in its low byte:
        // 0x0100 prints as 1.0.
        if (result != MMSYSERR_NOERROR)
            std::fprintf(out, "  wave-out %u: %s\n", id, ErrorText(result).c_str());
        else
            std::fprintf(out, "  wave-out %u: \"%s\", %u channel(s), formats 0x%08X, support 0x%04X, version %u.%u\n",
                         id, caps.szPname, caps.wChannels, caps.dwFormats, caps.dwSupport,
                         caps.vDriverVersion >> 8, caps.vDriverVersion & 0xFF);
    }
    for (UINT id = 0; id < inputs; ++id) {
        WAVEINCAPSA caps{};
        const MMRESULT result = waveInGetDevCapsA(id, &caps, sizeof caps);
        if (result != MMSYSERR_NOERROR)
            std::fprintf(out, "  wave-in %u: %s\n", id, ErrorText(result).c_str());
        else
            std::fprintf(out, "  wave-in %u: \"%s\", %u channel(s), formats 0x%08X, version %u.%u\n", id,
                         caps.szPname, caps.wChannels, caps.dwFormats, caps.vDriverVersion >> 8,
                         caps.vDriverVersion & 0xFF);
    }
    return 0;
}

// Opens the device in 24-bit PCM, else in 16-bit; the format it took is left in `format`.
template <typename Handle, typename OpenFunction>
MMRESULT OpenPcm(OpenFunction open, Handle* handle, UINT device, DWORD rate, WORD channels, HANDLE event,
                 WAVEFORMATEX& format) {
    MMRESULT result = WAVERR_BADFORMAT;
    // Only a refused format leads to the next width. Another error, such as a device in use, ends
    // the loop at once and is returned, so the caller reports the real cause.
    for (WORD bits : {WORD{24}, WORD{16}}) {
        format = PcmFormat(rate, channels, bits);
        result = open(handle, device, &format, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT);
        if (result != WAVERR_BADFORMAT)
            break;
    }
    return result;
}

// Reads the file, finds and opens the device, then keeps the ring filled until the frames are
// queued and played, or `stop` is set. From the opening onwards, teardown has a fixed order:
// unprepare the headers, close the device, close the event.
int Play(const std::string& device, const std::string& file, std::FILE* out, const std::atomic<bool>* stop) {
    card::WavData wav;
    try {
        wav = card::read_wav_file(file);
    } catch (const std::exception& failure) {
        std::fprintf(out, "cannot play %s: %s\n", file.c_str(), failure.what());
        return 1;
    }
    // Both values are divisors further down.
    if (wav.channels == 0 || wav.sample_rate == 0) {
        std::fprintf(out, "cannot play %s: no audio in it\n", file.c_str());
        return 1;
    }
    const std::optional<UINT> id = DeviceOf(device, true, out);
    if (!id)
        return 1;
    // An auto-reset event: signals that arrive before a wait merge into one, so a wake-up may
    // stand for several finished buffers. That is why the loop looks at all four headers instead
    // of counting signals.
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HWAVEOUT wave = nullptr;
    WAVEFORMATEX format{};
    const MMRESULT opened = OpenPcm(waveOutOpen, &wave, *id, wav.sample_rate, wav.channels, done, format);
    if (opened != MMSYSERR_NOERROR) {
        std::fprintf(out, "cannot open wave-out device %u for %u Hz, %u channel(s): %s\n", *id, wav.sample_rate,
                     wav.channels, ErrorText(opened).c_str());
        CloseHandle(done);
        return 1;
    }
    const size_t frames = wav.samples.size() / wav.channels;
    // 8000 Hz gives 800 frames per buffer. Below 10 Hz the division gives 0, and the minimum of 1
    // keeps the loop advancing.
    const size_t framesPerBuffer = std::max<size_t>(1, wav.sample_rate * kBufferMilliseconds / 1000);
    std::fprintf(out, "playing %s (%zu frames, %u Hz, %u channel(s)) on wave-out device %u in %u-bit PCM\n",
                 file.c_str(), frames, wav.sample_rate, wav.channels, *id, format.wBitsPerSample);
    // Sized by the format the device accepted: 800 frames of 16-bit stereo take 3200 bytes.
    Ring ring(wave, waveOutPrepareHeader, framesPerBuffer * format.nBlockAlign);
    WAVEHDR (&headers)[kBuffers] = ring.headers;
    // In this loop WHDR_DONE means that a buffer may be filled. It is set after preparing, since
    // no buffer has been returned by the device yet.
    for (WAVEHDR& header : headers)
        header.dwFlags |= WHDR_DONE; // free for the first round
    Progress progress(out, "played", static_cast<double>(frames) / wav.sample_rate);
    size_t next = 0;     // the next frame to queue
    int failures = 0;
    for (;;) {
        bool queued = false;
        for (WAVEHDR& header : headers) {
            if (!(header.dwFlags & WHDR_DONE) || next >= frames || Stopped(stop))
                continue;
            // The last buffer may be shorter, and dwBufferLength below is set to match, so no
            // stale bytes from an earlier round are played.
            const size_t count = std::min(framesPerBuffer, frames - next);
            ToPcm(wav.samples.data() + next * wav.channels, count * wav.channels, format.wBitsPerSample,
                  header.lpData);
            header.dwBufferLength = static_cast<DWORD>(count * format.nBlockAlign);
            // Cleared before the write; clearing it afterwards could wipe out the mark of a buffer
            // the device had already finished.
            header.dwFlags &= ~WHDR_DONE;
            const MMRESULT written = waveOutWrite(wave, &header, sizeof(WAVEHDR));
            if (written != MMSYSERR_NOERROR) {
                std::fprintf(out, "the device refused a buffer: %s\n", ErrorText(written).c_str());
                ++failures;
                // Acts as the end of the file: nothing more is queued, buffers already accepted
                // play out, and the run answers 1.
                next = frames;
                break;
            }
            next += count;
            queued = true;
        }
        const bool busy = std::any_of(std::begin(headers), std::end(headers),
                                      [](const WAVEHDR& header) { return header.dwFlags & WHDR_INQUEUE; });
        MMTIME time{};
        time.wType = TIME_SAMPLES;
        // The driver may answer in another time format than the one asked for and says so in
        // wType, so that is checked again. The position is capped at the file's length.
        if (waveOutGetPosition(wave, &time, sizeof time) == MMSYSERR_NOERROR && time.wType == TIME_SAMPLES)
            progress.Show(std::min<double>(time.u.sample, frames) / wav.sample_rate, false);
        // Leaves only when no buffer is with the device and none is to follow. After a stop,
        // nothing new is queued and the loop ends once the queued buffers are back.
        if (!busy && (next >= frames || Stopped(stop)))
            break;
        // Waits only when this pass queued nothing. The one-second limit makes the loop look at
        // `stop` and the headers again even without a signal.
        if (!queued)
            WaitForSingleObject(done, 1000);
    }
    if (Stopped(stop))
        waveOutReset(wave);
    progress.Show(static_cast<double>(std::min(next, frames)) / wav.sample_rate, true);
    // Headers must be unprepared while the device is open and before the ring's memory goes.
    for (WAVEHDR& header : headers)
        waveOutUnprepareHeader(wave, &header, sizeof(WAVEHDR));
    // The result is kept so that the event can be closed first; the event has to outlive the
    // device, which signals it.
    const MMRESULT closed = waveOutClose(wave);
    CloseHandle(done);
    if (closed != MMSYSERR_NOERROR) {
        std::fprintf(out, "closing the device failed: %s\n", ErrorText(closed).c_str());
        return 1;
    }
    std::fprintf(out, Stopped(stop) ? "stopped\n" : "done\n");
    return failures ? 1 : 0;
}

int Record(const std::string& device, const std::string& file, const std::string& seconds, std::FILE* out,
           const std::atomic<bool>* stop) {
    char* end = nullptr;
    const double duration = std::strtod(seconds.c_str(), &end);
    // strtod leaves `end` at the first character it could not use, so "ten" and "1s" are refused.
    // Writing !(duration > 0) rather than duration <= 0 also refuses NaN.
    if (seconds.empty() || *end || !(duration > 0) || duration > 3600) {
        std::fprintf(out, "a recording lasts more than 0 and at most 3600 seconds, not \"%s\"\n", seconds.c_str());
        return 1;
    }
    const std::optional<UINT> id = DeviceOf(device, false, out);
    if (!id)
        return 1;
    // Optional so that it can be constructed inside the try block and still live to the end. The
    // file is opened only after the duration and device have been accepted.
    std::optional<card::WavWriter> writer;
    try {
        writer.emplace(file, kRecordRate, kRecordChannels);
    } catch (const std::exception& failure) {
        std::fprintf(out, "cannot write %s: %s\n", file.c_str(), failure.what());
        return 1;
    }
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HWAVEIN wave = nullptr;
    WAVEFORMATEX format{};
    const MMRESULT opened = OpenPcm(waveInOpen, &wave, *id, kRecordRate, kRecordChannels, done, format);
    if (opened != MMSYSERR_NOERROR) {
        std::fprintf(out, "cannot open wave-in device %u for %u Hz, %u channel(s): %s\n", *id, kRecordRate,
                     kRecordChannels, ErrorText(opened).c_str());
        CloseHandle(done);
        writer->close();
        return 1;
    }
    const size_t frames = static_cast<size_t>(duration * kRecordRate);
    // 4800 frames, or 19200 bytes in 16-bit stereo.
    const size_t framesPerBuffer = kRecordRate * kBufferMilliseconds / 1000;
    std::fprintf(out, "recording %.1f s from wave-in device %u into %s in %u-bit PCM\n", duration, *id,
                 file.c_str(), format.wBitsPerSample);
    Ring ring(wave, waveInPrepareHeader, framesPerBuffer * format.nBlockAlign);
    WAVEHDR (&headers)[kBuffers] = ring.headers;
    // The whole ring is queued before waveInStart, so the device has somewhere to put the first
    // samples.
    for (WAVEHDR& header : headers)
        waveInAddBuffer(wave, &header, sizeof(WAVEHDR));
    Progress progress(out, "recorded", duration);
    waveInStart(wave);
    size_t recorded = 0;
    int turn = 0; // buffers come back in the order they were added
    while (recorded < frames && !Stopped(stop)) {
        WAVEHDR& header = headers[turn];
        // After a wake-up or a timeout the loop condition runs again, so a stop is noticed within
        // about a second even if no buffer arrives.
        if (!(header.dwFlags & WHDR_DONE)) {
            WaitForSingleObject(done, 1000);
            continue;
        }
        // A buffer may come back partly filled, and the last one is cut to the length asked for:
        // 0.25 s is 12000 frames, taken as 4800, 4800 and 2400.
        const size_t count = std::min<size_t>(header.dwBytesRecorded / format.nBlockAlign, frames - recorded);
        const std::vector<std::int32_t> samples =
            FromPcm(header.lpData, count * format.nBlockAlign, format.wBitsPerSample);
        writer->write(samples.data(), samples.size());
        recorded += count;
        progress.Show(static_cast<double>(recorded) / kRecordRate, false);
        // The samples have been written by now, so the device may overwrite the buffer. The mark
        // is cleared before queueing; otherwise the next round could take the old contents for new
        // ones.
        header.dwFlags &= ~WHDR_DONE;
        if (recorded < frames)
            waveInAddBuffer(wave, &header, sizeof(WAVEHDR));
        turn = (turn + 1) % kBuffers;
    }
    // Hands back the buffers still queued, which is needed before they can be unprepared and the
    // device closed.
    waveInReset(wave);
    progress.Show(static_cast<double>(recorded) / kRecordRate, true);
    for (WAVEHDR& header : headers)
        waveInUnprepareHeader(wave, &header, sizeof(WAVEHDR));
    const MMRESULT closed = waveInClose(wave);
    CloseHandle(done);
    // Closed before the device's result is checked, so the file is finished even when closing the
    // device failed.
    writer->close();
    if (closed != MMSYSERR_NOERROR) {
        std::fprintf(out, "closing the device failed: %s\n", ErrorText(closed).c_str());
        return 1;
    }
    std::fprintf(out, "%s %s (%zu frames)\n", Stopped(stop) ? "stopped; wrote" : "wrote", file.c_str(), recorded);
    return 0;
}

} // namespace

// Each command needs its exact number of arguments, and anything else gets the usage line and a 1.
// `stop` does not reach the listing, which does not wait on a device's buffers.
int Run(const std::vector<std::string>& arguments, std::FILE* out, const std::atomic<bool>* stop) {
    if (arguments.size() == 1 && arguments[0] == "list")
        return List(out);
    if (arguments.size() == 3 && arguments[0] == "play")
        return Play(arguments[1], arguments[2], out, stop);
    if (arguments.size() == 4 && arguments[0] == "record")
        return Record(arguments[1], arguments[2], arguments[3], out, stop);
    std::fprintf(out, "usage: wavetool list | play DEVICE FILE.wav | record DEVICE FILE.wav SECONDS\n");
    return 1;
}

} // namespace wavetool
