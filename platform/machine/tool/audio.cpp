// The tool's audio programs: a WAV file played through a wave-out device, a
// wave-in device recorded into a WAV file, each by the wave stream client in
// a user process of its own.
#include "audio.h"

#include <card/wav_file.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include "wave_client.h"

#include <cmath>
#include <cstdio>

namespace machine::tool {

namespace {

// Client buffers of 20 ms, four of them queued: what a wave application uses.
constexpr ULONG kBufferCount = 4;
constexpr ULONG kBufferMilliseconds = 20;
// Client samples of 24 bits: every sample a WAV file holds reaches the card
// with the bits the card plays.
constexpr ULONG kClientBytesPerSample = 3;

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
    default:
        return "refused";
    }
}

std::string Failure(const waveclient::StreamResult& result) {
    if (result.open.status != 1 && result.open.status != 0)
        return "the driver refused the stream with status " + std::to_string(result.open.status) + " (" +
               OpenRefusal(result.open.status) + ")";
    return result.error;
}

} // namespace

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
    double peakDbfs = -INFINITY;

    PEPROCESS process = nullptr;
    ntemu::EmulatedThread thread;

    void Run(const std::atomic<bool>& stop) {
        deviceName = waveclient::WaveDeviceName(card, record, device);
        if (deviceName.empty()) {
            result.error = "the card has published no such device";
            return;
        }
        waveclient::StreamOptions options;
        options.bufferFrames = BufferFrames(rate);
        options.bufferCount = kBufferCount;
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
        if (result.open.status != 1)
            return;
        const std::vector<std::int32_t> samples =
            waveclient::UnpackSamples(result.data.data(), result.data.size(), kClientBytesPerSample);
        std::int32_t peak = 0;
        for (const std::int32_t sample : samples)
            peak = std::max(peak, sample == card::kSampleMin ? card::kSampleMax : std::abs(sample));
        if (peak > 0)
            peakDbfs = 20.0 * std::log10(peak / 8388607.0);
        try {
            card::WavWriter writer(file, rate, 2);
            writer.write(samples.data(), samples.size());
            writer.close();
        } catch (const std::exception& failure) {
            writeError = failure.what();
        }
    }

    std::string Describe() const {
        std::string text = "  card " + std::to_string(card) + (record ? " wave-in " : " wave-out ") +
                           std::to_string(device);
        if (!deviceName.empty())
            text += " (\\\\.\\" + deviceName + ")";
        text += ": ";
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

AudioPrograms::~AudioPrograms() {
    Stop();
}

void AudioPrograms::Start(const ToolOptions& options) {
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
        launch(std::move(program), "hcx824-play.exe");
    }
    for (const RecordRequest& record : options.records) {
        auto program = std::make_unique<Program>();
        program->record = true;
        program->card = record.card;
        program->device = record.device;
        program->file = record.file.string();
        program->rate = record.rate;
        program->wantedFrames = static_cast<ULONG>(record.length100ns * record.rate / 10'000'000ULL);
        launch(std::move(program), "hcx824-record.exe");
    }
}

void AudioPrograms::Stop() {
    stop_ = true;
    for (auto& program : programs_) {
        if (program->thread.joinable())
            program->thread.join();
        if (program->process) {
            ntemu::EndProcess(program->process, STATUS_SUCCESS);
            program->process = nullptr;
        }
    }
}

std::string AudioPrograms::Report() const {
    std::string text = "Audio through the wave devices:\n";
    for (const auto& program : programs_)
        text += program->Describe();
    return text;
}

} // namespace machine::tool
