// Audio from user programs through the driver's wave devices on the emulated
// PC, on the virtual clock: a WAV file played through a wave-out device comes
// out of the card's output bit-exact through the unity mixer path, a signal on
// an input arrives in the recording client's buffers, at every block size and
// rate; underruns and overruns recover, positions follow the card's clock, a
// client that dies mid-stream leaves nothing behind, and four cards stream on
// every channel at once.
#include "machine_test.h"

#include <card/wav_file.h>
#include <ntemu/io.h>
#include <ntemu/pool.h>

#include "clock_status.h"
#include "wave_client.h"
#include "wave_signals.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
using waveclient::PcmFormat;
using waveclient::StreamOptions;
using waveclient::StreamResult;
using waveclient::TestSignal;
using waveclient::WaveStream;

constexpr ULONGLONG kMillisecond = 10'000;

// What a card's physical outputs gave, captured in memory.
struct CardOutputs {
    std::shared_ptr<card::MemoryCapture> analog = std::make_shared<card::MemoryCapture>();
    std::shared_ptr<card::MemoryCapture> aes = std::make_shared<card::MemoryCapture>();
};

// The 24-bit sample the card plays for a client sample of the width: the
// narrower forms carry only the top bits.
std::int32_t Played(std::int32_t sample, ULONG bytesPerSample) {
    switch (bytesPerSample) {
    case 1:
        return sample & ~0xFFFF;
    case 2:
        return sample & ~0xFF;
    default:
        return sample;
    }
}

// Compares what the output played with the client's samples: the capture
// from its first sound on holds them exactly, then silence.
::testing::AssertionResult HeardExactly(const std::vector<std::int32_t>& left, const std::vector<std::int32_t>& right,
                                        const std::vector<std::int32_t>& samples, ULONG channels, ULONG bytesPerSample) {
    std::size_t start = 0;
    while (start < left.size() && left[start] == 0 && right[start] == 0)
        ++start;
    const std::size_t frames = samples.size() / channels;
    if (left.size() - start < frames)
        return ::testing::AssertionFailure() << "the output played " << left.size() - start << " of " << frames
                                             << " frames (capture of " << left.size() << " from " << start << ")";
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::int32_t wantLeft = Played(samples[frame * channels], bytesPerSample);
        const std::int32_t wantRight = Played(samples[frame * channels + channels - 1], bytesPerSample);
        if (left[start + frame] != wantLeft || right[start + frame] != wantRight) {
            // Where the sound goes on after a gap, and with which of the client's frames.
            std::size_t resume = start + frame;
            while (resume < left.size() && left[resume] == 0 && right[resume] == 0)
                ++resume;
            std::size_t goesOnWith = frames;
            for (std::size_t other = 0; other < frames && resume < left.size(); ++other)
                if (Played(samples[other * channels], bytesPerSample) == left[resume]) {
                    goesOnWith = other;
                    break;
                }
            return ::testing::AssertionFailure()
                   << "frame " << frame << " played " << left[start + frame] << "/" << right[start + frame]
                   << " for " << wantLeft << "/" << wantRight << " (" << resume - start - frame
                   << " frames of silence, then client frame " << goesOnWith << ")";
        }
    }
    for (std::size_t frame = start + frames; frame < left.size(); ++frame)
        if (left[frame] != 0 || right[frame] != 0)
            return ::testing::AssertionFailure() << "sound " << frame - start - frames << " frames after the end";
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult HeardExactly(const card::MemoryCapture& capture, const std::vector<std::int32_t>& samples,
                                        ULONG channels, ULONG bytesPerSample) {
    return HeardExactly(capture.left(), capture.right(), samples, channels, bytesPerSample);
}

// Breaks in a 24-bit stereo recording of the card's frame counter (0: nothing was lost).
std::size_t CounterBreaks(const std::vector<BYTE>& data) {
    waveclient::CounterRun run;
    run.Add(data.data(), data.size());
    return run.Breaks();
}

// Gives the client frames buffer by buffer, telling `filled` how many buffers
// it has filled so far (a program follows another's progress by it).
waveclient::FrameSource FramesOf(const std::vector<BYTE>& bytes, std::function<void(std::size_t)> filled) {
    auto offset = std::make_shared<std::size_t>(0);
    auto buffers = std::make_shared<std::size_t>(0);
    return [&bytes, offset, buffers, filled](BYTE* buffer, ULONG length) {
        filled(++*buffers);
        const auto given = static_cast<ULONG>(std::min<std::size_t>(length, bytes.size() - *offset));
        std::memcpy(buffer, bytes.data() + *offset, given);
        *offset += given;
        return given;
    };
}

class WaveStreamScenario : public MachineTest {
protected:
    // Boots the cards with a capture on their analog and AES outputs and the
    // frame counter on their analog inputs; every card gets the block size
    // and the clock mode that allows rates up to 192 kHz. With
    // card0DrivesSyncBus card 0 is the sync-bus master, so the TDM inputs of
    // every card have the sync bus's clock to run on. A file sink given
    // replaces the memory capture of the first card's AES output.
    void BootCards(unsigned cards, ULONG blockSamples, bool card0DrivesSyncBus = false,
                   std::shared_ptr<card::SignalSink> aesOfFirstCard = nullptr) {
        fs::create_directories(stateDirectory_);
        const fs::path settings = stateDirectory_ / "audio.reg";
        std::ofstream reg(settings);
        reg << "REGEDIT4\r\n";
        for (unsigned card = 0; card < cards; ++card) {
            char values[128];
            std::snprintf(values, sizeof values, "\"DmaNumBlocks\"=dword:%08lx\r\n\"ClockMode\"=dword:00000001\r\n",
                          static_cast<unsigned long>(blockSamples));
            reg << "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card" << card
                << "]\r\n"
                << values;
            // The master's internal clock goes back to 192 kHz once none of its
            // channels holds it (the probe below plays at 48 kHz), so the bus
            // has one rate while the scenario streams.
            if (card == 0 && card0DrivesSyncBus)
                reg << "\"SyncBusMaster\"=dword:00000001\r\n\"csrc0_csrcDefaultRate\"=dword:0002ee00\r\n"
                       "\"csrc0_csrcKeepLastRate\"=dword:00000000\r\n";
        }
        reg.close();
        std::vector<machine::CardSettings> settingsOfCards(cards);
        // Each card's own captures (assign() would copy one pair to every card).
        outputs_.clear();
        outputs_.resize(cards);
        for (unsigned card = 0; card < cards; ++card) {
            settingsOfCards[card].analogInput = card::make_frame_counter();
            settingsOfCards[card].outputs = {{card::PhysicalOutput::Analog, outputs_[card].analog},
                                             {card::PhysicalOutput::Aes, outputs_[card].aes}};
        }
        if (aesOfFirstCard)
            settingsOfCards[0].outputs[1].second = std::move(aesOfFirstCard);
        ASSERT_NO_FATAL_FAILURE(Boot(std::move(settingsOfCards), {settings}));
        // A short stream through card 0's first wave-out device: every scenario
        // starts on a machine whose transfer has moved buffers once.
        StreamResult probe;
        AsUserProgram([&] {
            probe = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {48000, 2, 3},
                                           std::vector<BYTE>(64 * 6), {64, 1, 500});
        });
        ASSERT_EQ(probe.error, "") << "the probe stream did not play";
    }

    // Waits as a user waits before opening a TDM input on the sync bus:
    // until every card but the master shows the bus valid at the rate.
    void WaitForSyncBusAt(unsigned cards, LONG rate) {
        std::string shown;
        AsUserProgram([&] { shown = waveclient::WaitForSyncBusAt(1, cards - 1, rate); });
        ASSERT_EQ(shown, "") << "the cards did not measure the sync bus at " << rate << " Hz";
    }

    // Runs body as the main thread of a user process of its own, in parallel
    // with the other programs started so; Join waits for all of them.
    void StartProgram(std::function<void()> body) {
        PEPROCESS process = ntemu::CreateUserProcess({});
        processes_.push_back(process);
        programs_.emplace_back(process, std::move(body));
    }
    void JoinPrograms() {
        for (auto& program : programs_)
            program.join();
        programs_.clear();
        for (PEPROCESS process : processes_)
            ntemu::EndProcess(process, STATUS_SUCCESS);
        processes_.clear();
    }
    void TearDown() override {
        JoinPrograms();
        MachineTest::TearDown();
    }

    // Lets the cards play out what is still on their way to the outputs and
    // brings the captures up to now.
    void Settle() {
        machine_->RunFor(20 * kMillisecond);
        for (unsigned card = 0; card < outputs_.size(); ++card)
            machine_->CardIn(static_cast<int>(card))->observe().catch_up();
    }
    // Empties the captures of everything played until now.
    void ClearCaptures() {
        for (unsigned card = 0; card < outputs_.size(); ++card) {
            machine_->CardIn(static_cast<int>(card))->observe().catch_up();
            outputs_[card].analog->clear();
            outputs_[card].aes->clear();
        }
    }

    std::vector<CardOutputs> outputs_;
    std::vector<PEPROCESS> processes_;
    std::vector<ntemu::EmulatedThread> programs_;
};

// ---- playing and recording ---------------------------------------------------------------------

TEST_F(WaveStreamScenario, AWavFilePlayedThroughAWaveOutDeviceComesOutOfTheCardBitExact) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    // The file as a user has it, read with the tool's reader.
    const fs::path file = stateDirectory_ / "played.wav";
    const std::vector<std::int32_t> signal = TestSignal(4800, 2, 7);
    {
        card::WavWriter writer(file.string(), 48000, 2);
        writer.write(signal.data(), signal.size());
    }
    const card::WavData wav = card::read_wav_file(file.string());
    ASSERT_EQ(wav.samples, signal);

    ClearCaptures();
    StreamResult played;
    AsUserProgram([&] {
        played = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {48000, 2, 3},
                                        waveclient::PackSamples(wav.samples, 3), {480, 4});
    });
    ASSERT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
    EXPECT_EQ(played.frames, 4800u);
    EXPECT_EQ(played.buffers, 10u);
    EXPECT_EQ(played.position, 4800u) << "every frame of every buffer is counted once";
    Settle();
    EXPECT_TRUE(HeardExactly(*outputs_[0].analog, signal, 2, 3));
    EXPECT_NEAR(outputs_[0].analog->last_frame_rate(), 48000.0, 1.0);
    // Wave-out 1 is the AES output's channel: nothing of it reached the analog output.
    for (const std::int32_t sample : outputs_[0].aes->left())
        ASSERT_EQ(sample, 0);
}

// Every client sample width, mono and stereo: a mono client's sample plays on
// both sides, a narrower one with its top bits.
TEST_F(WaveStreamScenario, EverySampleWidthMonoAndStereoPlaysAsTheCardTakesIt) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    for (ULONG bytes = 1; bytes <= 4; ++bytes) {
        for (ULONG channels = 1; channels <= 2; ++channels) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(channels) + " channel(s)");
            const std::vector<std::int32_t> signal = TestSignal(1200, channels, 100 + bytes * 2 + channels);
            ClearCaptures();
            StreamResult played;
            AsUserProgram([&] {
                played = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {48000, channels, bytes},
                                                waveclient::PackSamples(signal, bytes), {256, 3});
            });
            ASSERT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
            Settle();
            EXPECT_TRUE(HeardExactly(*outputs_[0].analog, signal, channels, bytes));
        }
    }
}

// The card idles at its own rate until a stream sets another: a file capture
// of the output says the rate the sound was played at, and holds the sound.
TEST_F(WaveStreamScenario, AFileCaptureOfAPlayedStreamSaysTheRateItWasPlayedAt) {
    const fs::path file = stateDirectory_ / "aes.wav";
    auto capture = std::make_shared<card::WavFileCapture>(file.string());
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16, false, capture));
    if (IsSkipped())
        return;
    machine_->RunFor(50 * kMillisecond);
    const std::vector<std::int32_t> signal = TestSignal(9600, 2, 5);
    StreamResult played;
    AsUserProgram([&] {
        played = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 1), {96000, 2, 3},
                                        waveclient::PackSamples(signal, 3), {960, 4});
    });
    ASSERT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
    Settle();
    machine_->RunFor(50 * kMillisecond);
    machine_->CardIn(0)->observe().catch_up();
    capture->close();
    ASSERT_EQ(capture->error(), "");
    ASSERT_EQ(capture->files(), std::vector<std::string>{file.string()}) << "one rate of sound, one file";
    const card::WavData wav = card::read_wav_file(file.string());
    EXPECT_EQ(wav.sample_rate, 96000u);
    std::vector<std::int32_t> left, right;
    for (std::size_t sample = 0; sample + 1 < wav.samples.size(); sample += 2) {
        left.push_back(wav.samples[sample]);
        right.push_back(wav.samples[sample + 1]);
    }
    EXPECT_TRUE(HeardExactly(left, right, signal, 2, 3)) << "the file holds the whole stream, then silence";
}

TEST_F(WaveStreamScenario, ASignalOnTheAnalogInputArrivesWholeInTheRecordingClientsBuffers) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    StreamResult recorded;
    AsUserProgram([&] {
        recorded = waveclient::RecordFrames(waveclient::WaveDeviceName(0, true, 0), {48000, 2, 3}, 9600, {500, 4});
    });
    ASSERT_TRUE(recorded.Ok()) << recorded.error << " open status " << recorded.open.status;
    ASSERT_EQ(recorded.frames, 9600u);
    EXPECT_GE(recorded.buffers, 20u);
    EXPECT_GE(recorded.position, 9600u);
    waveclient::CounterRun run;
    run.Add(recorded.data.data(), recorded.data.size());
    EXPECT_EQ(run.Breaks(), 0u) << "first break at frame " << (run.Where().empty() ? 0 : run.Where()[0]);
    const std::vector<std::int32_t> samples = waveclient::UnpackSamples(recorded.data.data(), 6, 3);
    EXPECT_NE(samples[0], 0) << "the counter, not silence";
}

class WaveStreamBlockSizes : public WaveStreamScenario, public ::testing::WithParamInterface<ULONG> {};

// One card at a block size plays on its analog output (wave-out 0) and its
// AES output (wave-out 1) and records its analog input, all at once, at each
// rate: each played stream comes out of its output bit-exact, whole and
// without a gap, every played frame is counted, the card runs at that rate
// and the recorded frames arrive unbroken.
TEST_P(WaveStreamBlockSizes, PlaysBitExactOnBothOutputsAndRecordsAtEveryRate) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, GetParam()));
    if (IsSkipped())
        return;
    for (const ULONG rate : {44100u, 48000u, 96000u, 192000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const ULONG frames = rate / 20; // 50 ms
        const std::vector<std::int32_t> analogSignal = TestSignal(frames, 2, rate);
        const std::vector<std::int32_t> aesSignal = TestSignal(frames, 2, rate + 1);
        const ULONG bufferFrames = rate / 200; // 5 ms
        // The card moves a channel's data a half ring a pass, and buffers
        // come back only once played: a client keeps a ring and a buffer more
        // queued (at block 96 a ring is longer than four 5 ms buffers).
        const ULONG ringFrames = GetParam() * 16;
        const ULONG bufferCount = std::max(4u, (ringFrames + bufferFrames - 1) / bufferFrames + 2);
        ClearCaptures();
        StreamResult analog, aes, recorded;
        StartProgram([&] {
            analog = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {rate, 2, 3},
                                            waveclient::PackSamples(analogSignal, 3), {bufferFrames, bufferCount});
        });
        StartProgram([&] {
            aes = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 1), {rate, 2, 3},
                                         waveclient::PackSamples(aesSignal, 3), {bufferFrames, bufferCount});
        });
        StartProgram([&] {
            recorded = waveclient::RecordFrames(waveclient::WaveDeviceName(0, true, 0), {rate, 2, 3}, frames,
                                                {bufferFrames, bufferCount});
        });
        JoinPrograms();
        ASSERT_TRUE(analog.Ok()) << analog.error << " open status " << analog.open.status;
        ASSERT_TRUE(aes.Ok()) << aes.error << " open status " << aes.open.status;
        ASSERT_TRUE(recorded.Ok()) << recorded.error << " open status " << recorded.open.status;
        EXPECT_EQ(analog.position, frames);
        EXPECT_EQ(aes.position, frames);
        Settle();
        EXPECT_NEAR(outputs_[0].analog->last_frame_rate(), rate, 1.0);
        EXPECT_NEAR(outputs_[0].aes->last_frame_rate(), rate, 1.0);
        EXPECT_TRUE(HeardExactly(*outputs_[0].analog, analogSignal, 2, 3)) << "the analog output";
        EXPECT_TRUE(HeardExactly(*outputs_[0].aes, aesSignal, 2, 3)) << "the AES output";
        EXPECT_EQ(recorded.frames, frames);
        EXPECT_EQ(CounterBreaks(recorded.data), 0u);
    }
}

// Opens that change card 0's rate (each mutes card 0's analog output around
// the change and lets it settle) go on while a stream plays on card 1 with
// only 20 ms queued: the stream on card 1 comes out whole and bit-exact, its
// next buffers queued as the others come back.
TEST_F(WaveStreamScenario, AStreamOnOneCardPlaysUnbrokenWhileOpensChangeAnotherCardsRate) {
    ASSERT_NO_FATAL_FAILURE(BootCards(2, 16));
    if (IsSkipped())
        return;
    constexpr ULONG kRate = 48000;
    constexpr ULONG kFrames = kRate * 3 / 10; // 300 ms
    constexpr ULONG kBufferFrames = kRate / 200; // 5 ms
    constexpr ULONG kBufferCount = 4;
    const std::vector<std::int32_t> signal = TestSignal(kFrames, 2, 5);
    const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
    ClearCaptures();
    std::atomic<bool> playing{false}, over{false};
    StreamResult played;
    StartProgram([&] {
        played = waveclient::PlayStream(waveclient::WaveDeviceName(1, false, 0), {kRate, 2, 3},
                                        FramesOf(bytes,
                                                 [&](std::size_t filled) {
                                                     // Going once every buffer is queued and the first came back.
                                                     if (filled > kBufferCount)
                                                         playing = true;
                                                 }),
                                        {kBufferFrames, kBufferCount});
        playing = true;
        over = true;
    });
    struct Change {
        ULONG asked;
        LONG status;
        ULONG running;
    };
    std::vector<Change> changes;
    StartProgram([&] {
        while (!playing)
            Sleep(1);
        for (ULONG rate = 96000; !over; rate = rate == 96000 ? 48000 : 96000) {
            waveclient::WaveStream stream;
            Change change{rate, stream.Open(waveclient::WaveDeviceName(0, false, 0), false, {rate, 2, 3}, 16, 1).status,
                          0};
            DWORD returned = 0;
            stream.Request(IOCTL_WAVE_GET_CLOCK_RATE, nullptr, 0, &change.running, sizeof(change.running), &returned);
            stream.Close();
            changes.push_back(change);
            Sleep(20);
        }
    });
    JoinPrograms();
    ASSERT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
    EXPECT_EQ(played.position, kFrames);
    ASSERT_GE(changes.size(), 4u) << "card 0's rate changed while card 1 played";
    for (const Change& change : changes) {
        EXPECT_EQ(change.status, 1) << "the open at " << change.asked << " Hz";
        EXPECT_EQ(change.running, change.asked) << "card 0 runs at the rate its open asked";
    }
    Settle();
    EXPECT_TRUE(HeardExactly(*outputs_[1].analog, signal, 2, 3)) << "card 1's analog output";
}

// At block 96 a stream that starts a stopped engine waits for the engine's
// first block, half a ring (16 ms at 48 kHz). In each of a few rounds a stream
// on card 1 starts, and one on card 0 starts card 0's engine while card 1's
// starts and queues its buffers (its client keeps a ring and two buffers
// queued): every stream comes out whole and bit-exact.
TEST_F(WaveStreamScenario, AStreamOnOneCardPlaysUnbrokenWhenAnotherCardsEngineStartsAlongside) {
    constexpr ULONG kBlock = 96;
    ASSERT_NO_FATAL_FAILURE(BootCards(2, kBlock));
    if (IsSkipped())
        return;
    constexpr int kRounds = 6;
    constexpr ULONG kRate = 48000;
    constexpr ULONG kFrames = kRate / 10; // 100 ms
    constexpr ULONG kBufferFrames = kRate / 200; // 5 ms
    constexpr ULONG kRingFrames = kBlock * 16;
    constexpr ULONG kBufferCount = (kRingFrames + kBufferFrames - 1) / kBufferFrames + 2;
    const std::vector<std::int32_t> signal = TestSignal(kFrames, 2, 9);
    const std::vector<std::int32_t> other = TestSignal(kFrames, 2, 10);
    const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClearCaptures();
        // Set when card 1's client fills its first buffer: card 0's stream
        // opens and starts while card 1's engine starts.
        std::atomic<bool> started{false};
        StreamResult played, alongside;
        StartProgram([&] {
            played = waveclient::PlayStream(waveclient::WaveDeviceName(1, false, 0), {kRate, 2, 3},
                                            FramesOf(bytes, [&](std::size_t) { started = true; }),
                                            {kBufferFrames, kBufferCount});
            started = true;
        });
        StartProgram([&] {
            while (!started)
                Sleep(1);
            alongside = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {kRate, 2, 3},
                                               waveclient::PackSamples(other, 3), {kBufferFrames, kBufferCount});
        });
        JoinPrograms();
        ASSERT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
        ASSERT_TRUE(alongside.Ok()) << alongside.error << " open status " << alongside.open.status;
        EXPECT_EQ(played.position, kFrames);
        Settle();
        EXPECT_TRUE(HeardExactly(*outputs_[1].analog, signal, 2, 3)) << "card 1's analog output";
        EXPECT_TRUE(HeardExactly(*outputs_[0].analog, other, 2, 3)) << "card 0's analog output";
    }
}

std::string BlockName(const ::testing::TestParamInfo<ULONG>& info) {
    return "Block" + std::to_string(info.param);
}
INSTANTIATE_TEST_SUITE_P(Blocks, WaveStreamBlockSizes, ::testing::Values(2u, 16u, 96u), BlockName);

// ---- underrun, overrun, positions ---------------------------------------------------------------

// An application that keeps its device open and idle between two sounds
// loses nothing of the second: both come out whole, silence between them.
TEST_F(WaveStreamScenario, AnOutputThatRanDryPlaysItsNextBuffersWhole) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    const std::vector<std::int32_t> first = TestSignal(960, 2, 1), second = TestSignal(1440, 2, 2);
    ClearCaptures();
    std::string failure;
    ULONG positionAfterFirst = 0, positionAfterSecond = 0;
    AsUserProgram([&] {
        WaveStream stream;
        const waveclient::OpenResult open =
            stream.Open(waveclient::WaveDeviceName(0, false, 0), false, {48000, 2, 3}, 1440, 2);
        if (open.status != 1) {
            failure = "open: " + open.error;
            return;
        }
        auto play = [&](const std::vector<std::int32_t>& signal) {
            const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
            std::memcpy(stream.Data(0), bytes.data(), bytes.size());
            if (!stream.Queue(0, static_cast<ULONG>(bytes.size())) || stream.WaitReturned(2000) != 0)
                failure = "the buffer did not come back: " + stream.Error();
        };
        play(first);
        positionAfterFirst = stream.Position();
        Sleep(300); // many rings' worth of idle, started output
        play(second);
        positionAfterSecond = stream.Position();
        if (stream.Close() != 1)
            failure = "close: " + stream.Error();
    });
    ASSERT_EQ(failure, "");
    EXPECT_EQ(positionAfterFirst, 960u);
    EXPECT_GE(positionAfterSecond, 960u + 1440u);
    Settle();

    const std::vector<std::int32_t> left = outputs_[0].analog->left();
    const auto sound = [&](std::size_t from) {
        return static_cast<std::size_t>(std::find_if(left.begin() + from, left.end(), [](std::int32_t s) { return s != 0; }) -
                                        left.begin());
    };
    const std::size_t firstStart = sound(0);
    ASSERT_LT(firstStart + 960, left.size());
    for (std::size_t frame = 0; frame < 960; ++frame)
        ASSERT_EQ(left[firstStart + frame], first[2 * frame]) << "first sound, frame " << frame;
    const std::size_t secondStart = sound(firstStart + 960);
    ASSERT_LT(secondStart, left.size()) << "the second sound was never heard";
    EXPECT_GT(secondStart - firstStart - 960, 48u * 250) << "silence while the output was idle";
    ASSERT_LE(secondStart + 1440, left.size()) << "the second sound was cut";
    for (std::size_t frame = 0; frame < 1440; ++frame)
        ASSERT_EQ(left[secondStart + frame], second[2 * frame]) << "second sound, frame " << frame;
}

// A recording whose client gives no buffer for a while loses what came
// meanwhile and goes on with whole, current halves of the ring: each buffer
// after the gap holds one unbroken run of the input. Between its rounds the
// client takes every buffer back before it queues them again; that loses
// nothing, before the gap or after it.
TEST_F(WaveStreamScenario, AnInputThatOverranRecordsUnbrokenAgainOnceBuffersCome) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    std::string failure;
    std::vector<std::vector<BYTE>> before, after;
    AsUserProgram([&] {
        WaveStream stream;
        const waveclient::OpenResult open =
            stream.Open(waveclient::WaveDeviceName(0, true, 0), true, {48000, 2, 3}, 600, 2);
        if (open.status != 1) {
            failure = "open: " + open.error;
            return;
        }
        for (std::size_t buffer = 0; buffer < 2; ++buffer)
            stream.Queue(buffer, stream.BufferBytes());
        bool requeue = false;
        auto roundOfBuffers = [&](std::vector<std::vector<BYTE>>& into) {
            if (requeue)
                for (std::size_t buffer = 0; buffer < 2; ++buffer)
                    stream.Queue(buffer, stream.BufferBytes());
            requeue = true;
            for (int returned = 0; returned < 2; ++returned) {
                const int buffer = stream.WaitReturned(2000);
                if (buffer < 0) {
                    failure = "a buffer did not come back";
                    return;
                }
                into.emplace_back(stream.Data(buffer), stream.Data(buffer) + stream.BytesDone(buffer));
            }
        };
        stream.Start();
        roundOfBuffers(before);
        roundOfBuffers(before);
        Sleep(100); // no buffer: the card goes on recording into its ring
        roundOfBuffers(after);
        roundOfBuffers(after);
        stream.Stop();
        if (stream.Close() != 1)
            failure = "close: " + stream.Error();
    });
    ASSERT_EQ(failure, "");
    std::vector<BYTE> afterGap;
    for (const auto& buffer : after) {
        EXPECT_EQ(buffer.size(), 600u * 6) << "every buffer comes back full";
        EXPECT_EQ(CounterBreaks(buffer), 0u) << "a buffer after the overrun holds one run of the input";
        afterGap.insert(afterGap.end(), buffer.begin(), buffer.end());
    }
    EXPECT_EQ(CounterBreaks(afterGap), 0u) << "the buffers after the overrun follow each other";
    std::vector<BYTE> beforeGap;
    for (const auto& buffer : before)
        beforeGap.insert(beforeGap.end(), buffer.begin(), buffer.end());
    EXPECT_EQ(CounterBreaks(beforeGap), 0u) << "the buffers before the overrun follow each other";
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    const std::int32_t lastBefore = waveclient::UnpackSamples(before.back().data() + before.back().size() - 6, 3, 3)[0];
    const std::int32_t firstAfter = waveclient::UnpackSamples(after.front().data(), 3, 3)[0];
    EXPECT_GT(firstAfter - lastBefore, 48 * 90) << "the frames of the gap are lost, not replayed";
}

// The position a client reads moves on with the frames the card has played.
TEST_F(WaveStreamScenario, ThePositionAClientReadsAdvancesWithTheCardsClock) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    card::Card* card = machine_->CardIn(0);
    std::string failure;
    std::vector<std::pair<ULONG, std::uint64_t>> samples; // (position, card frames)
    AsUserProgram([&] {
        WaveStream stream;
        if (stream.Open(waveclient::WaveDeviceName(0, false, 0), false, {48000, 2, 3}, 4800, 4).status != 1) {
            failure = "open";
            return;
        }
        for (std::size_t buffer = 0; buffer < 4; ++buffer)
            stream.Queue(buffer, stream.BufferBytes());
        for (int step = 0; step < 6; ++step) {
            Sleep(50);
            samples.emplace_back(stream.Position(), card->observe().dma().frames_transferred);
        }
        stream.Reset();
        if (stream.Close() != 1)
            failure = "close: " + stream.Error();
    });
    ASSERT_EQ(failure, "");
    // The card runs 16 x 16 frames of ring: the position lags the card by at
    // most a ring and never runs ahead of what was played.
    for (std::size_t step = 1; step < samples.size(); ++step) {
        const auto positionStep = static_cast<std::int64_t>(samples[step].first - samples[step - 1].first);
        const auto cardStep = static_cast<std::int64_t>(samples[step].second - samples[step - 1].second);
        EXPECT_NEAR(positionStep, cardStep, 256) << "step " << step;
        EXPECT_NEAR(static_cast<double>(cardStep), 2400.0, 256.0) << "50 ms of the card at 48 kHz";
    }
}

// ---- hostile and heavy clients ------------------------------------------------------------------

// A player that dies by a fault of its own in mid-stream: the machine ends
// its process, the driver gives back its pending requests and every block
// of pool it took for the stream, and the channel opens again at once.
TEST_F(WaveStreamScenario, AClientKilledMidStreamLeavesNothingAndTheChannelOpensAgain) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1, 16));
    if (IsSkipped())
        return;
    machine_->RunFor(50 * kMillisecond);
    const SIZE_T poolBefore = ntemu::PoolBytesInUse(NonPagedPool);
    std::atomic<int> buffersBack{0};
    PEPROCESS doomed = ntemu::CreateUserProcess({});
    {
        ntemu::EmulatedThread player(doomed, [&] {
            // The process dies without unwinding, so what its stream holds in
            // user memory stays behind as a killed process's memory would;
            // kept reachable here, it is not a leak of the host.
            static WaveStream* killedStream;
            killedStream = new WaveStream;
            WaveStream& stream = *killedStream;
            if (stream.Open(waveclient::WaveDeviceName(0, false, 0), false, {48000, 2, 3}, 480, 4).status != 1)
                return;
            for (std::size_t buffer = 0; buffer < 4; ++buffer)
                stream.Queue(buffer, stream.BufferBytes());
            for (int round = 0; round < 8; ++round) {
                const int buffer = stream.WaitReturned(2000);
                if (buffer < 0)
                    return;
                ++buffersBack;
                stream.Queue(static_cast<std::size_t>(buffer), stream.BufferBytes());
            }
            volatile ULONG_PTR bad = 0x10; // the stream is open, four buffers queued
            *reinterpret_cast<volatile ULONG*>(bad) = 1;
        });
        player.join();
    }
    EXPECT_EQ(buffersBack.load(), 8);
    EXPECT_EQ(PsGetProcessExitStatus(doomed), STATUS_ACCESS_VIOLATION);
    ntemu::EndProcess(doomed, STATUS_ACCESS_VIOLATION);
    machine_->RunFor(1000 * kMillisecond); // the driver's clean-up work runs
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    EXPECT_EQ(ntemu::PoolBytesInUse(NonPagedPool), poolBefore) << "the stream's client and buffer nodes are freed";

    StreamResult again;
    const std::vector<std::int32_t> signal = TestSignal(960, 2, 3);
    AsUserProgram([&] {
        again = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 0), {48000, 2, 3},
                                       waveclient::PackSamples(signal, 3), {480, 2});
    });
    ASSERT_TRUE(again.Ok()) << again.error << " open status " << again.open.status;
    EXPECT_EQ(again.position, 960u);
}

// A card that does not drive the sync bus moves its clock onto the bus for
// its first TDM input, and only while none of its channels runs. A player of
// that card that streams before the input opens gets the open refused with
// -62 (the recorders of a run where every program of a card starts at once
// meet it when a player happens to go first). With the open order the player
// waits, though it starts well before the recorder, and both streams go
// through.
TEST_F(WaveStreamScenario, ATdmInputOpensOnACardOffTheBusOnlyBeforeTheCardRunsAndTheOpenOrderWaitsForIt) {
    constexpr ULONG kRate = 192000;
    constexpr ULONG kFrames = kRate / 20; // 50 ms
    constexpr ULONG kBufferFrames = 960;
    constexpr unsigned kSlave = 1;
    constexpr unsigned kTdm = waveclient::SyncBusOpenOrder::kFirstTdmInput;
    ASSERT_NO_FATAL_FAILURE(BootCards(2, 16, true));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(WaitForSyncBusAt(2, kRate));

    waveclient::OpenResult refused;
    bool playerRan = false;
    AsUserProgram([&] {
        WaveStream player;
        if (player.Open(waveclient::WaveDeviceName(kSlave, false, 0), false, {kRate, 2, 3}, kBufferFrames, 4)
                .status != 1)
            return;
        for (std::size_t buffer = 0; buffer < player.BufferCount(); ++buffer)
            player.Queue(buffer, player.BufferBytes());
        playerRan = player.WaitReturned(2000) >= 0;
        WaveStream tdm;
        refused = tdm.Open(waveclient::WaveDeviceName(kSlave, true, kTdm), true, {kRate, 2, 3}, kBufferFrames, 4);
    });
    ASSERT_TRUE(playerRan) << "the player streamed";
    EXPECT_EQ(refused.status, -62) << refused.error;

    waveclient::SyncBusOpenOrder order(2, 0);
    StreamResult played, recorded;
    StartProgram([&] {
        order.WaitForTheBus(kSlave);
        played = waveclient::PlayFrames(waveclient::WaveDeviceName(kSlave, false, 0), {kRate, 2, 3},
                                        std::vector<BYTE>(kFrames * 6), {kBufferFrames, 4});
    });
    machine_->RunFor(50 * kMillisecond); // long enough for the player to stream, were it not held
    StartProgram([&] {
        recorded = waveclient::RecordStream(
            waveclient::WaveDeviceName(kSlave, true, kTdm), {kRate, 2, 3}, kFrames,
            [&](const BYTE*, ULONG) { order.OnTheBus(kSlave); }, {kBufferFrames, 4});
        order.OnTheBus(kSlave);
    });
    JoinPrograms();
    EXPECT_TRUE(played.Ok()) << played.error << " open status " << played.open.status;
    EXPECT_TRUE(recorded.Ok()) << recorded.error << " open status " << recorded.open.status;
    EXPECT_EQ(recorded.frames, kFrames);
}

// Four cards at 192 kHz with a block of 2 samples, every wave device of every
// card streaming at once (eight players and six recorders a card; card 0 drives
// the sync bus, whose clock the TDM inputs run on): each output counts every
// frame it was given as played, each input records without losing one. A
// quarter second of virtual time; the streaming benchmark runs the full
// minute (./test runs it once).
TEST_F(WaveStreamScenario, FourCardsStreamOnEveryChannelAt192kHzWithBlocksOfTwoWithoutLosingAFrame) {
    constexpr unsigned kCards = 4;
    constexpr ULONG kRate = 192000;
    constexpr ULONG kFrames = kRate / 4; // 250 ms of virtual time per stream
    constexpr ULONG kBufferFrames = 960;  // 5 ms
    // Every wave-in device: the analog and AES inputs, then the four TDM inputs.
    constexpr unsigned kRecorders = 6;
    ASSERT_NO_FATAL_FAILURE(BootCards(kCards, 2, true));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(WaitForSyncBusAt(kCards, kRate));
    const std::vector<std::int32_t> signal = TestSignal(kFrames, 2, 11);
    const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
    std::vector<StreamResult> played(kCards * 8), recorded(kCards * kRecorders);
    // The master's programs all start at once and stream while the other
    // cards' clocks move onto the bus, each when its first TDM recorder opens.
    waveclient::SyncBusOpenOrder order(kCards, 0);
    ClearCaptures();
    for (unsigned card = 0; card < kCards; ++card) {
        for (unsigned device = 0; device < 8; ++device)
            StartProgram([&, card, device] {
                order.WaitForTheBus(card);
                played[card * 8 + device] = waveclient::PlayFrames(waveclient::WaveDeviceName(card, false, device),
                                                                   {kRate, 2, 3}, bytes, {kBufferFrames, 4});
            });
        for (unsigned device = 0; device < kRecorders; ++device)
            StartProgram([&, card, device] {
                const std::string name = waveclient::WaveDeviceName(card, true, device);
                StreamResult& result = recorded[card * kRecorders + device];
                if (device != waveclient::SyncBusOpenOrder::kFirstTdmInput) {
                    order.WaitForTheBus(card);
                    result = waveclient::RecordFrames(name, {kRate, 2, 3}, kFrames, {kBufferFrames, 4});
                    return;
                }
                result = waveclient::RecordStream(
                    name, {kRate, 2, 3}, kFrames, [&, card](const BYTE*, ULONG) { order.OnTheBus(card); },
                    {kBufferFrames, 4});
                order.OnTheBus(card);
            });
    }
    JoinPrograms();
    Settle();
    for (unsigned card = 0; card < kCards; ++card) {
        SCOPED_TRACE("card " + std::to_string(card));
        for (unsigned device = 0; device < 8; ++device) {
            const StreamResult& result = played[card * 8 + device];
            ASSERT_TRUE(result.Ok()) << "wave-out " << device << ": " << result.error << " open status "
                                     << result.open.status;
            EXPECT_EQ(result.position, kFrames) << "wave-out " << device;
        }
        for (unsigned device = 0; device < kRecorders; ++device) {
            const StreamResult& result = recorded[card * kRecorders + device];
            ASSERT_TRUE(result.Ok()) << "wave-in " << device << ": " << result.error << " open status "
                                     << result.open.status << " value " << result.open.value;
            EXPECT_EQ(result.frames, kFrames) << "wave-in " << device;
        }
        EXPECT_EQ(CounterBreaks(recorded[card * kRecorders].data), 0u) << "the analog input's recording";
        EXPECT_NEAR(outputs_[card].analog->last_frame_rate(), kRate, 1.0);
        // Wave-out 0 plays on the analog output, wave-out 1 on the AES output: whole, without a break.
        EXPECT_TRUE(HeardExactly(*outputs_[card].analog, signal, 2, 3)) << "the analog output";
        EXPECT_TRUE(HeardExactly(*outputs_[card].aes, signal, 2, 3)) << "the AES output";
    }
}

} // namespace
