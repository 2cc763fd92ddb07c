// The tool's audio programs: a WAV file played through a wave-out device, a
// wave-in device recorded into a WAV file, each by the wave stream client in
// a user process of its own.
#include "audio.h"

#include <card/wav_file.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include "ks_client.h"
#include "wave_client.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace machine::tool {

namespace {

// Client buffers of 20 ms, four of them queued: what a wave application uses.
constexpr ULONG kBufferCount = 4;
constexpr ULONG kBufferMilliseconds = 20;
// Client samples of 24 bits: every sample a WAV file holds reaches the card
// with the bits the card plays.
constexpr ULONG kClientBytesPerSample = 3;

// The division comes last so that no precision is lost early: 44100 Hz gives 44100 * 20 / 1000 =
// 882 frames. The floor of 64 takes over below 3200 Hz.
ULONG BufferFrames(ULONG rate) {
    return std::max<ULONG>(64, rate * kBufferMilliseconds / 1000);
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// What the driver's open statuses mean.
std::string OpenRefusal(LONG status) {
    switch (status) {
    case -1:
        return "no memory";
    case -49:
        return "the channel could not be bound to its clock";
    case -50:
        return "the channel is already open";
    case -51:
    case -52:
    case -53:
    case -54:
        return "the rate conflicts with the card's clock";
    case -57:
        return "the driver's event could not be created";
    case -58:
    case -59:
        return "the client's events could not be used";
    // Failure() prints the number in front of this text, so a status without a case of its own can
    // still be told apart.
    default:
        return "refused";
    }
}

// Any status but 0 and 1 is put down to the driver. With 0 or 1 the answer is the client's own
// error text, and when that is empty Describe() adds nothing to its line.
std::string Failure(const waveclient::StreamResult& result) {
    if (result.open.status != 1 && result.open.status != 0)
        return "the driver refused the stream with status " + std::to_string(result.open.status) + " (" +
               OpenRefusal(result.open.status) + ")";
    return result.error;
}

// Kernel-streaming frames of 10 ms, four queued.
constexpr ULONG kKsFrameMilliseconds = 10;
constexpr ULONG kKsDepth = 4;

// The pin of the filter with the data flow (the one a client connects to).
ULONG StreamingPin(const ksclient::Filter& filter, KSPIN_DATAFLOW flow) {
    // The first pin that meets both conditions wins. The data flow alone is not enough, since a
    // filter can have pins of that direction that take no connection; a communication of SINK
    // marks one that accepts them.
    for (ULONG pin = 0; pin < filter.PinCount(); ++pin)
        if (filter.PinValue(pin, KSPROPERTY_PIN_DATAFLOW) == ULONG(flow) &&
            filter.PinValue(pin, KSPROPERTY_PIN_COMMUNICATION) == ULONG(KSPIN_COMMUNICATION_SINK))
            return pin;
    // RunKs() uses the same value for a filter that did not open, so one test there covers both
    // failures.
    return ULONG(-1);
}

// The cast to unsigned makes a failure status, which is negative, print as its eight hexadecimal
// digits. With the prefix and the terminator that takes 11 of the 16 characters.
std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

} // namespace

// One playback or recording. Start() fills in the request before the thread exists, the thread
// writes the results in Run(), and Describe() reads them. No lock guards the fields, so the
// results may be read only after Stop() has joined the thread. In a recording wav stays null, and
// code shared by both directions must not touch it.
struct AudioPrograms::Program {
    bool record = false;
    unsigned card = 0, device = 0;
    std::string file;
    std::shared_ptr<const card::WavData> wav; // what a player plays
    ULONG rate = 0;
    ULONG wantedFrames = 0;

    std::string deviceName;
    waveclient::StreamResult result;
    std::string writeError; // the recording's WAV file
    // Minus infinity stands for a recording without a sample other than zero; the descriptions
    // test for it with isfinite and print "silence".
    double peakDbfs = -INFINITY;

    PEPROCESS process = nullptr;
    ntemu::EmulatedThread thread;

    // Kernel streaming: the filter's link, the format made and what moved.
    std::string ksFilter;
    std::string ksLink;
    // The bits that carry the sample, while ksContainer counts the bytes it occupies: 24 bits can
    // sit in 4 bytes.
    ULONG ksBits = 0;
    ULONG ksContainer = 0;
    ksclient::StreamStats ksStats;
    ULONG ksFrames = 0;

    // The recording's peak level, and the WAV file written.
    void SaveRecording(const std::vector<std::int32_t>& samples) {
        // The lowest sample counts as kSampleMax and not as its absolute value, because the
        // negative side reaches one step further than the positive one and would give a peak above
        // full scale.
        std::int32_t peak = 0;
        for (const std::int32_t sample : samples)
            peak = std::max(peak, sample == card::kSampleMin ? card::kSampleMax : std::abs(sample));
        // The logarithm of zero is kept out, which leaves peakDbfs at minus infinity for silence.
        // A peak of 4194304 is half of full scale and gives about -6.0 dBFS.
        if (peak > 0)
            peakDbfs = 20.0 * std::log10(peak / 8388607.0);
        // A failed write is kept as text and does not leave the thread as an exception, so the
        // report can still tell how many frames were recorded. The count handed to the writer is
        // in samples, two for each frame.
        try {
            card::WavWriter writer(file, rate, 2);
            writer.write(samples.data(), samples.size());
            writer.close();
        } catch (const std::exception& failure) {
            writeError = failure.what();
        }
    }

    // Finds the filter, connects its render (capture) pin with the format
    // it makes of the file's, and streams.
    void RunKs(const std::atomic<bool>& stop) {
        // Each char becomes one UTF-16 unit, which is right for ASCII names; the link is narrowed
        // the same way for the report.
        const std::u16string name(ksFilter.begin(), ksFilter.end());
        const std::u16string link = ksclient::FilterLink(record ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER, name);
        if (link.empty()) {
            result.error = std::string("the card offers no ") + (record ? "capture" : "render") + " filter " + ksFilter;
            return;
        }
        ksLink.assign(link.begin(), link.end());
        ksclient::Filter filter;
        NTSTATUS status = filter.Open(link);
        // The direction is seen from the filter: a capture pin sends data out of it, a render pin
        // takes data in.
        const ULONG pin = NT_SUCCESS(status) ? StreamingPin(filter, record ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)
                                             : ULONG(-1);
        if (pin == ULONG(-1)) {
            result.error = "the filter could not be opened or has no streaming pin";
            return;
        }
        const ULONG channels = record ? 2 : wav->channels;
        std::vector<UCHAR> format;
        // The rate is passed as both ends of the range, while the bits may lie between 16 and 24.
        // The filter makes the format within that range, so the sample layout has to be read back
        // from the answer. The size check must precede the copy below, which reads a whole
        // structure.
        status = filter.Intersect(pin, ksclient::AudioRange(channels, 16, 24, rate, rate), &format);
        if (!NT_SUCCESS(status) || format.size() < sizeof(KSDATAFORMAT_WAVEFORMATEX)) {
            result.error = "the filter has no format for " + std::to_string(rate) + " Hz (" + Hex(status) + ")";
            return;
        }
        KSDATAFORMAT_WAVEFORMATEX made;
        std::memcpy(&made, format.data(), sizeof(made));
        // Block alignment is the bytes of one frame over all channels: 8 bytes for 2 channels
        // means 4-byte containers.
        ksContainer = made.WaveFormatEx.nBlockAlign / made.WaveFormatEx.nChannels;
        ksBits = made.WaveFormatEx.wBitsPerSample;
        // An extensible format says how many of the container's bits carry the sample.
        if (made.WaveFormatEx.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
            format.size() >= sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
            KSDATAFORMAT_WAVEFORMATEXTENSIBLE extensible;
            std::memcpy(&extensible, format.data(), sizeof(extensible));
            ksBits = extensible.WaveFormatExt.Samples.wValidBitsPerSample;
        }
        // Both conversions below go through one 32-bit word, so a container may hold at most 4
        // bytes. The channel count must match because the samples are copied interleaved, without
        // any mixing.
        if (made.WaveFormatEx.nChannels != channels || ksContainer < 2 || ksContainer > 4) {
            result.error = "the filter's format does not fit the file";
            return;
        }
        ksclient::Pin stream;
        status = stream.Create(filter, pin, format);
        if (!NT_SUCCESS(status)) {
            result.error = "the pin could not be connected (" + Hex(status) + ")";
            return;
        }
        // No wave device is opened on this path, so the success status is set by hand.
        // DescribeKs() takes anything but 1 as a stream that never started and prints
        // result.error.
        result.open.status = 1;
        // At 48000 Hz with 8-byte frames this is 480 * 8 = 3840 bytes. At least one frame is kept
        // for rates under 100 Hz, where the division gives 0.
        const ULONG frameBytes = std::max<ULONG>(1, rate * kKsFrameMilliseconds / 1000) * made.WaveFormatEx.nBlockAlign;
        // Samples sit in the top bits of their containers.
        const int shift = static_cast<int>(ksContainer * 8) - 24;
        if (!record) {
            std::vector<UCHAR> data(wav->samples.size() * ksContainer);
            for (size_t i = 0; i < wav->samples.size(); ++i) {
                // The shift is 8, 0 or -8 for containers of 4, 3 or 2 bytes. The sample 0x123456
                // becomes 0x12345600 in 4 bytes and 0x1234 in 2, which drops its low byte.
                // Multiplying avoids the left shift of a negative number. The copy takes the low
                // bytes of the word, as the little-endian layout has them first.
                const auto word = static_cast<std::uint32_t>(shift >= 0 ? wav->samples[i] * (1 << shift)
                                                                        : wav->samples[i] >> -shift);
                std::memcpy(data.data() + i * ksContainer, &word, ksContainer);
            }
            ksStats = stream.Play(data, frameBytes, kKsDepth, &stop);
            ksFrames = static_cast<ULONG>(ksStats.bytes / made.WaveFormatEx.nBlockAlign);
            return;
        }
        std::vector<UCHAR> data;
        ksStats = stream.Record(size_t(wantedFrames) * made.WaveFormatEx.nBlockAlign, frameBytes, kKsDepth, &data,
                                &stop);
        // Counted from the bytes that arrived, which may be fewer than wanted when the stream was
        // stopped or failed.
        ksFrames = static_cast<ULONG>(data.size() / made.WaveFormatEx.nBlockAlign);
        std::vector<std::int32_t> samples(size_t(ksFrames) * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            // Cleared first, because a container of 2 or 3 bytes fills only part of the word.
            std::int32_t word = 0;
            std::memcpy(&word, data.data() + i * ksContainer, ksContainer);
            // Moving the container's top bit to bit 31 lets the shift back by 8 extend the sign to
            // a 24-bit sample. For 2 bytes, 0x8000 becomes 0x80000000 and then -8388608; for 3
            // bytes, 0xFFFFFF becomes 0xFFFFFF00 and then -1. The left shift is done unsigned so
            // that it cannot overflow.
            word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) << (32 - ksContainer * 8));
            samples[i] = word >> 8;
        }
        SaveRecording(samples);
    }

    std::string DescribeKs() const {
        std::string text = "  card " + std::to_string(card) + " filter " + ksFilter;
        if (!ksLink.empty())
            text += " (" + ksLink + ")";
        text += ": ";
        if (result.open.status != 1)
            return text + (record ? "did not record " : "did not play ") + file + ": " + result.error + "\n";
        const std::string format = std::to_string(ksBits) + " bits in " + std::to_string(ksContainer) + "-byte containers";
        if (!record) {
            // The samples are interleaved, so dividing by the channels gives frames, the unit of
            // ksFrames.
            const auto frames = static_cast<ULONG>(wav->samples.size() / wav->channels);
            text += (ksFrames == frames ? "played " : "played part of ") + file + ", " + std::to_string(rate) +
                    " Hz, " + format + ": " + std::to_string(ksFrames) + " of " + std::to_string(frames) +
                    " frames in " + std::to_string(ksStats.requests) + " stream requests, play position " +
                    std::to_string(ksStats.last.PlayOffset) + " bytes";
        } else {
            char peak[32] = "silence";
            if (std::isfinite(peakDbfs))
                std::snprintf(peak, sizeof peak, "peak %.1f dBFS", peakDbfs);
            text += (ksFrames == wantedFrames ? "recorded " : "recorded part of ") + std::to_string(ksFrames) +
                    " of " + std::to_string(wantedFrames) + " frames at " + std::to_string(rate) + " Hz, " + format +
                    ", into " + file + " in " + std::to_string(ksStats.requests) + " stream requests, " + peak;
            if (!writeError.empty())
                text += "; the file could not be written: " + writeError;
        }
        // Added even to a stream that moved all its frames, since the status can tell of a failure
        // the counts do not show.
        if (!NT_SUCCESS(ksStats.status))
            text += "; the stream ended with " + Hex(ksStats.status);
        return text + "\n";
    }

    // The body of the program's thread. It returns nothing: every outcome goes into the fields for
    // Describe(), and a stream that is asked to stop early still leaves its partial counts there.
    // A filter name selects kernel streaming, an empty one the wave devices.
    void Run(const std::atomic<bool>& stop) {
        if (!ksFilter.empty()) {
            RunKs(stop);
            return;
        }
        deviceName = waveclient::WaveDeviceName(card, record, device);
        if (deviceName.empty()) {
            result.error = "the card has published no such device";
            return;
        }
        waveclient::StreamOptions options;
        options.bufferFrames = BufferFrames(rate);
        options.bufferCount = kBufferCount;
        // The client gets the address of the shared flag and not its value, so a Stop() during the
        // stream can reach it.
        options.stop = &stop;
        waveclient::PcmFormat format;
        format.rate = rate;
        format.bytesPerSample = kClientBytesPerSample;
        if (!record) {
            format.channels = wav->channels;
            result = waveclient::PlayFrames(deviceName, format,
                                            waveclient::PackSamples(wav->samples, kClientBytesPerSample), options);
            return;
        }
        format.channels = 2;
        result = waveclient::RecordFrames(deviceName, format, wantedFrames, options);
        // Without an open stream there is nothing to save, and no WAV file is written.
        if (result.open.status != 1)
            return;
        const std::vector<std::int32_t> samples =
            waveclient::UnpackSamples(result.data.data(), result.data.size(), kClientBytesPerSample);
        SaveRecording(samples);
    }

    std::string Describe() const {
        if (!ksFilter.empty())
            return DescribeKs();
        std::string text = "  card " + std::to_string(card) + (record ? " wave-in " : " wave-out ") +
                           std::to_string(device);
        if (!deviceName.empty())
            text += " (\\\\.\\" + deviceName + ")";
        text += ": ";
        // Used in two places: as the reason when the stream did not open, and at the end of the
        // line for a stream that opened but ran into an error later.
        const std::string failure = Failure(result);
        if (!record) {
            const auto frames = static_cast<ULONG>(wav->samples.size() / wav->channels);
            if (result.open.status != 1)
                return text + "did not play " + file + ": " + failure + "\n";
            text += (result.frames == frames ? "played " : "played part of ") + file + ", " +
                    std::to_string(wav->sample_rate) + " Hz, " + std::to_string(wav->channels) + " channel(s): " +
                    std::to_string(result.frames) + " of " + std::to_string(frames) + " frames (" +
                    Seconds(double(result.frames) / rate) + ") in " + std::to_string(result.buffers) +
                    " buffers, position " + std::to_string(result.position) + " frames";
        } else {
            if (result.open.status != 1)
                return text + "did not record " + file + ": " + failure + "\n";
            char peak[32] = "silence";
            if (std::isfinite(peakDbfs))
                std::snprintf(peak, sizeof peak, "peak %.1f dBFS", peakDbfs);
            text += (result.frames == wantedFrames ? "recorded " : "recorded part of ") +
                    std::to_string(result.frames) + " of " + std::to_string(wantedFrames) + " frames (" +
                    Seconds(double(result.frames) / rate) + ") at " + std::to_string(rate) + " Hz into " + file +
                    " in " + std::to_string(result.buffers) + " buffers, " + peak + ", position " +
                    std::to_string(result.position) + " frames";
            if (!writeError.empty())
                text += "; the file could not be written: " + writeError;
        }
        if (!failure.empty())
            text += "; " + failure;
        return text + "\n";
    }
};

AudioPrograms::AudioPrograms() = default;

// The threads use stop_ and pointers to the programs, so they must be joined before those members
// are destroyed.
AudioPrograms::~AudioPrograms() {
    Stop();
}

void AudioPrograms::Start(const ToolOptions& options) {
    // The process comes first because the thread is created inside it. The thread may run at once,
    // so everything Run() reads must be set before launch is called. It keeps a plain pointer to
    // the program, which stays valid when the unique_ptr moves into programs_ and when that vector
    // grows.
    auto launch = [this](std::unique_ptr<Program> program, const char* image) {
        ntemu::ProcessOptions process;
        process.imageName = image;
        program->process = ntemu::CreateUserProcess(process);
        Program* running = program.get();
        program->thread =
            ntemu::EmulatedThread(program->process, [this, running] { running->Run(stop_); }, image);
        programs_.push_back(std::move(program));
    };
    for (const PlayRequest& play : options.plays) {
        auto program = std::make_unique<Program>();
        program->card = play.card;
        program->device = play.device;
        program->file = play.file.string();
        program->wav = play.wav;
        program->rate = play.wav->sample_rate;
        program->ksFilter = play.ksFilter;
        launch(std::move(program), play.ksFilter.empty() ? "hcx824-play.exe" : "hcx824-ksplay.exe");
    }
    for (const RecordRequest& record : options.records) {
        auto program = std::make_unique<Program>();
        program->record = true;
        program->card = record.card;
        program->device = record.device;
        program->file = record.file.string();
        program->rate = record.rate;
        // Multiplying before dividing keeps parts of a second: 2,500,000 units of 100 ns at 48000
        // Hz give 12000 frames.
        program->wantedFrames = static_cast<ULONG>(record.length100ns * record.rate / 10'000'000ULL);
        program->ksFilter = record.ksFilter;
        launch(std::move(program), record.ksFilter.empty() ? "hcx824-record.exe" : "hcx824-ksrecord.exe");
    }
}

void AudioPrograms::Stop() {
    // The flag is raised before the first join, so that all streams wind down together and not one
    // after another. It is not lowered again, so programs started afterwards would see it already
    // set.
    stop_ = true;
    for (auto& program : programs_) {
        if (program->thread.joinable())
            program->thread.join();
        if (program->process) {
            // Ended only once its thread is joined. Clearing the pointer, like the joinable test
            // above, lets Stop() run a second time from the destructor.
            ntemu::EndProcess(program->process, STATUS_SUCCESS);
            program->process = nullptr;
        }
    }
}

// Takes no lock, so it belongs after Stop(), when no thread writes the results any more.
std::string AudioPrograms::Report() const {
    std::string text = "Audio through the wave devices and kernel streaming:\n";
    for (const auto& program : programs_)
        text += program->Describe();
    return text;
}

} // namespace machine::tool
