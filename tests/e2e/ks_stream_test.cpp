// Kernel streaming through the driver's WavePci filters on the emulated PC,
// as Windows' audio stack would use them: the client finds every card's
// filters through their device interfaces, reads a filter's pins, nodes and
// ranges, sets the volume and mute nodes and hears their events, and plays
// a stream through a card's render pin to its output while another card
// plays too.
#include "machine_test.h"

#include <card/card_registers.h>
#include <card/signals.h>
#include <ntemu/io.h>
#include <ntemu/syscall.h>

#include <windows.h>

#include "ks_client.h"
#include "wave_client.h"
#include "wave_signals.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace {

constexpr ULONGLONG kMillisecond = 10'000;

class KsStreamScenario : public MachineTest {
protected:
    void BootCards(unsigned cards) {
        std::vector<machine::CardSettings> settings(cards);
        outputs_.clear();
        aes_.clear();
        for (unsigned card = 0; card < cards; ++card) {
            outputs_.push_back(std::make_shared<card::MemoryCapture>());
            aes_.push_back(std::make_shared<card::MemoryCapture>());
            settings[card].analogInput = card::make_frame_counter();
            settings[card].outputs = {{card::PhysicalOutput::Analog, outputs_.back()},
                                      {card::PhysicalOutput::Aes, aes_.back()}};
        }
        ASSERT_NO_FATAL_FAILURE(Boot(std::move(settings)));
    }
    void Settle() {
        machine_->RunFor(20 * kMillisecond);
        for (unsigned card = 0; card < outputs_.size(); ++card)
            machine_->CardIn(static_cast<int>(card))->observe().catch_up();
    }
    void ClearCaptures() {
        for (unsigned card = 0; card < outputs_.size(); ++card) {
            machine_->CardIn(static_cast<int>(card))->observe().catch_up();
            outputs_[card]->clear();
            aes_[card]->clear();
        }
    }

    std::vector<std::shared_ptr<card::MemoryCapture>> outputs_; // the analog outputs
    std::vector<std::shared_ptr<card::MemoryCapture>> aes_;
};

// The played stereo signal is in the capture whole, frame for frame, as the
// card plays 16-bit samples (their top 16 of 24 bits) through the unity mixer path.
::testing::AssertionResult HeardWhole(const card::MemoryCapture& capture, const std::vector<std::int32_t>& signal) {
    const std::vector<std::int32_t> left = capture.left(), right = capture.right();
    const std::size_t frames = signal.size() / 2, from = 0;
    const auto played = [](std::int32_t sample) { return sample & ~0xFF; };
    for (std::size_t start = 0; start + (frames - from) <= left.size(); ++start) {
        if (left[start] != played(signal[2 * from]) || right[start] != played(signal[2 * from + 1]))
            continue;
        for (std::size_t f = from; f < frames; ++f) {
            const std::size_t at = start + f - from;
            if (left[at] != played(signal[2 * f]) || right[at] != played(signal[2 * f + 1]))
                return ::testing::AssertionFailure() << "frame " << f << " played " << left[at] << "/" << right[at];
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the signal is not in the " << left.size()
                                         << " frames captured";
}

// The subdevice of bank 0's first channel pair on the card.
std::u16string FirstFilterOf(int card) {
    return card == 0 ? u"hcx824000" : u"hcx824100";
}

// Plays the signal, 16-bit stereo at `rate`, through the first render pin of the card from the
// calling user thread, in requests of `requestBytes` with four queued. `created` (when given) gets
// the pin's create status; it stays as it was when the filter does not open or the format does not
// intersect.
ksclient::StreamStats PlayThroughFirstRenderPin(int card, ULONG rate, const std::vector<std::int32_t>& signal,
                                                ULONG requestBytes, NTSTATUS* created = nullptr) {
    ksclient::Filter filter;
    if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, FirstFilterOf(card)))))
        return {};
    std::vector<UCHAR> format;
    if (!NT_SUCCESS(filter.Intersect(0, ksclient::AudioRange(2, 16, 16, rate, rate), &format)))
        return {};
    ksclient::Pin pin;
    const NTSTATUS status = pin.Create(filter, 0, format);
    if (created)
        *created = status;
    if (!NT_SUCCESS(status))
        return {};
    const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 2);
    return pin.Play(std::vector<UCHAR>(bytes.begin(), bytes.end()), requestBytes, 4);
}

// Runs body(card) for cards 0 and 1 at once, each in a user process of its own.
template <typename Body> void OnTwoCardsAtOnce(Body body) {
    std::vector<PEPROCESS> processes;
    std::vector<ntemu::EmulatedThread> threads;
    for (int card = 0; card < 2; ++card) {
        PEPROCESS process = ntemu::CreateUserProcess({});
        processes.push_back(process);
        threads.emplace_back(process, [&body, card] { body(card); });
    }
    for (ntemu::EmulatedThread& thread : threads)
        thread.join();
    for (PEPROCESS process : processes)
        ntemu::EndProcess(process, STATUS_SUCCESS);
}

TEST_F(KsStreamScenario, EveryCardOffersItsFiltersAndAFilterShowsItsPinsNodesAndRanges) {
    ASSERT_NO_FATAL_FAILURE(BootCards(2));
    std::vector<std::u16string> render, capture, audio;
    std::u16string card1Bank3;
    ULONG pins = 0;
    std::vector<GUID> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    std::vector<KSDATARANGE_AUDIO> renderRanges, captureRanges;
    ULONG flow = 0, communication = 0;
    AsUserProgram([&] {
        render = ksclient::FilterLinks(KSCATEGORY_RENDER);
        capture = ksclient::FilterLinks(KSCATEGORY_CAPTURE);
        audio = ksclient::FilterLinks(KSCATEGORY_AUDIO);
        card1Bank3 = ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824132");
        ksclient::Filter filter;
        if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824010"))))
            return;
        pins = filter.PinCount();
        nodes = filter.NodeTypes();
        connections = filter.Connections();
        renderRanges = filter.AudioRanges(0);
        captureRanges = filter.AudioRanges(2);
        flow = filter.PinValue(0, KSPROPERTY_PIN_DATAFLOW);
        communication = filter.PinValue(0, KSPROPERTY_PIN_COMMUNICATION);
    });
    EXPECT_EQ(render.size(), 16u) << "eight channel pairs with outputs on each card";
    EXPECT_EQ(capture.size(), 12u) << "banks 0, 1 and 3 record";
    EXPECT_EQ(audio.size(), 16u);
    EXPECT_FALSE(card1Bank3.empty());
    ASSERT_EQ(pins, 4u);
    EXPECT_EQ(flow, static_cast<ULONG>(KSPIN_DATAFLOW_IN));
    EXPECT_EQ(communication, static_cast<ULONG>(KSPIN_COMMUNICATION_SINK));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(nodes[0], KSNODETYPE_VOLUME));
    EXPECT_TRUE(IsEqualGUID(nodes[1], KSNODETYPE_MUTE));
    EXPECT_TRUE(IsEqualGUID(nodes[2], KSNODETYPE_DEV_SPECIFIC));
    EXPECT_EQ(connections.size(), 5u);
    ASSERT_EQ(renderRanges.size(), 2u);
    EXPECT_EQ(renderRanges[0].MinimumSampleFrequency, 32000u) << "bank 1 renders from 32 kHz";
    EXPECT_EQ(renderRanges[0].MaximumSampleFrequency, 192000u);
    ASSERT_EQ(captureRanges.size(), 1u);
    EXPECT_EQ(captureRanges[0].MinimumSampleFrequency, 28000u);
    EXPECT_EQ(captureRanges[0].MaximumSampleFrequency, 212000u);
}

TEST_F(KsStreamScenario, VolumeAndMuteNodesAnswerAndSignalTheirChanges) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    NTSTATUS setStatus = STATUS_UNSUCCESSFUL;
    LONG level = 0;
    BOOL muted = FALSE;
    DWORD signalled = WAIT_TIMEOUT;
    NTSTATUS badChannel = STATUS_SUCCESS;
    AsUserProgram([&] {
        ksclient::Filter filter;
        if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824000"))))
            return;
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        KSEVENTDATA data{};
        filter.EnableControlChange(0, event, &data);
        setStatus = filter.SetLevel(0, -1, 30 << 16);
        signalled = WaitForSingleObject(event, 1000);
        filter.GetLevel(0, 1, &level);
        filter.SetMute(1, -1, TRUE);
        filter.GetMute(1, 0, &muted);
        badChannel = filter.SetLevel(0, 2, 0);
        filter.DisableEvent(data);
        CloseHandle(event);
    });
    EXPECT_EQ(setStatus, STATUS_SUCCESS);
    EXPECT_EQ(signalled, WAIT_OBJECT_0) << "the volume node's control-change event";
    EXPECT_NEAR(level, 30 << 16, 65536 / 8);
    EXPECT_TRUE(muted);
    EXPECT_FALSE(NT_SUCCESS(badChannel)) << "the node has no channel 2";
}

// A node's control-change event is set when the node's value changes, not
// when the value it already has is set again, and never for the other node.
TEST_F(KsStreamScenario, EachNodeSignalsItsOwnChangesAndNotASetOfTheValueItHas) {
    struct NodeChange {
        const char* name;
        ULONG node;
        bool mute;
        LONG value; // differs from the node's value after the start
        LONG other;
    };
    const NodeChange changes[] = {
        {"volume", 0, false, 30 << 16, 20 << 16},
        {"mute", 1, true, TRUE, FALSE},
    };
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    for (const NodeChange& change : changes) {
        SCOPED_TRACE(change.name);
        struct {
            NTSTATUS enabled[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
            bool changed = false, otherNodeQuiet = false, sameAgainQuiet = false, changedBack = false;
            LONG readBack = 0;
        } seen;
        AsUserProgram([&] {
            ksclient::Filter filter;
            if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824000"))))
                return;
            // The events are set while the set request runs, so each is
            // looked at without waiting once the request has returned.
            HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                                CreateEventW(nullptr, FALSE, FALSE, nullptr)};
            KSEVENTDATA data[2]{};
            for (ULONG node = 0; node < 2; ++node)
                seen.enabled[node] = filter.EnableControlChange(node, events[node], &data[node]);
            const auto set = [&](LONG value) {
                if (change.mute)
                    filter.SetMute(change.node, -1, value);
                else
                    filter.SetLevel(change.node, -1, value);
                return WaitForSingleObject(events[change.node], 0) == WAIT_OBJECT_0;
            };
            seen.changed = set(change.value);
            seen.otherNodeQuiet = WaitForSingleObject(events[1 - change.node], 0) == WAIT_TIMEOUT;
            seen.sameAgainQuiet = !set(change.value);
            if (change.mute) {
                BOOL muted = FALSE;
                filter.GetMute(change.node, 0, &muted);
                seen.readBack = muted;
            } else {
                filter.GetLevel(change.node, 0, &seen.readBack);
            }
            seen.changedBack = set(change.other);
            for (ULONG node = 0; node < 2; ++node) {
                filter.DisableEvent(data[node]);
                CloseHandle(events[node]);
            }
        });
        EXPECT_EQ(seen.enabled[0], STATUS_SUCCESS);
        EXPECT_EQ(seen.enabled[1], STATUS_SUCCESS);
        EXPECT_TRUE(seen.changed) << "a new value signals the node's event";
        EXPECT_TRUE(seen.otherNodeQuiet) << "the other node's event stays unset";
        EXPECT_TRUE(seen.sameAgainQuiet) << "the value the node has, set again, signals nothing";
        EXPECT_NEAR(seen.readBack, change.value, 65536 / 8) << "the value was set";
        EXPECT_TRUE(seen.changedBack) << "the next change signals again";
    }
}

TEST_F(KsStreamScenario, TwoCardsPlayThroughTheirRenderPinsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(BootCards(2));
    for (ULONG rate : {44100u, 48000u, 96000u}) {
        SCOPED_TRACE(rate);
        const std::vector<std::int32_t> signals[2] = {waveclient::TestSignal(rate / 10, 2, 3 + rate),
                                                      waveclient::TestSignal(rate / 10, 2, 4 + rate)};
        ClearCaptures();
        ksclient::StreamStats stats[2];
        NTSTATUS created[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        OnTwoCardsAtOnce([&](int card) {
            stats[card] = PlayThroughFirstRenderPin(card, rate, signals[card], rate / 100 * 4, &created[card]);
        });
        Settle();
        for (int card = 0; card < 2; ++card) {
            SCOPED_TRACE(card);
            ASSERT_EQ(created[card], STATUS_SUCCESS);
            EXPECT_EQ(stats[card].status, STATUS_SUCCESS);
            EXPECT_EQ(stats[card].bytes, signals[card].size() * 2);
            EXPECT_EQ(stats[card].requests, 10u);
            EXPECT_TRUE(HeardWhole(*outputs_[card], signals[card]));
            EXPECT_NEAR(outputs_[card]->last_frame_rate(), rate, 1.0);
        }
    }
}

TEST_F(KsStreamScenario, AKernelStreamingStreamAndAWaveDeviceStreamPlayOnOneCardAtOnce) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    const std::vector<std::int32_t> ksSignal = waveclient::TestSignal(4800, 2, 21);
    const std::vector<std::int32_t> waveSignal = waveclient::TestSignal(4800, 2, 22);
    ClearCaptures();
    ksclient::StreamStats ks;
    waveclient::StreamResult wave;
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    PEPROCESS ksProcess = ntemu::CreateUserProcess({});
    PEPROCESS waveProcess = ntemu::CreateUserProcess({});
    {
        ntemu::EmulatedThread ksPlayer(ksProcess,
                                       [&] { ks = PlayThroughFirstRenderPin(0, 48000, ksSignal, 1920, &created); });
        // Wave-out 1 is the AES output's channel.
        ntemu::EmulatedThread wavePlayer(waveProcess, [&] {
            wave = waveclient::PlayFrames(waveclient::WaveDeviceName(0, false, 1), {48000, 2, 2},
                                          waveclient::PackSamples(waveSignal, 2), {480, 4});
        });
        ksPlayer.join();
        wavePlayer.join();
    }
    ntemu::EndProcess(ksProcess, STATUS_SUCCESS);
    ntemu::EndProcess(waveProcess, STATUS_SUCCESS);
    Settle();
    ASSERT_EQ(created, STATUS_SUCCESS);
    EXPECT_EQ(ks.bytes, ksSignal.size() * 2);
    ASSERT_TRUE(wave.Ok()) << wave.error;
    EXPECT_TRUE(HeardWhole(*outputs_[0], ksSignal)) << "the kernel-streaming stream on the analog output";
    EXPECT_TRUE(HeardWhole(*aes_[0], waveSignal)) << "the wave-device stream on the AES output";
}

// Plays the signal through card 0's first render filter at 48 kHz; the bytes moved.
ULONGLONG PlayOnCard0(const std::vector<std::int32_t>& signal) {
    ULONGLONG moved = 0;
    machine::testing::RunAsUserProcess({}, [&] { moved = PlayThroughFirstRenderPin(0, 48000, signal, 1920).bytes; });
    return moved;
}

TEST_F(KsStreamScenario, ACardThatLostItsRegistersInStandbyPlaysAgainAfterResume) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::int32_t> signal = waveclient::TestSignal(2400, 2, 40 + round);
        ClearCaptures();
        EXPECT_EQ(PlayOnCard0(signal), signal.size() * 2);
        Settle();
        EXPECT_TRUE(HeardWhole(*outputs_[0], signal));
        machine_->Suspend(); // D3: the card loses its registers
        machine_->RunFor(10 * kMillisecond);
        machine_->Resume();
        machine_->RunFor(10 * kMillisecond);
    }
}

TEST_F(KsStreamScenario, ACapturePinRecordsTheCardsInputWithoutABreak) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    constexpr ULONG kFrames = 4800;
    std::vector<UCHAR> recorded;
    ksclient::StreamStats stats;
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    ULONG blockAlign = 0;
    AsUserProgram([&] {
        ksclient::Filter filter;
        if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_CAPTURE, u"hcx824000"))))
            return;
        std::vector<UCHAR> format;
        if (!NT_SUCCESS(filter.Intersect(2, ksclient::AudioRange(2, 24, 24, 48000, 48000), &format)))
            return;
        blockAlign = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data())
                         ->WaveFormatExt.Format.nBlockAlign;
        ksclient::Pin pin;
        created = pin.Create(filter, 2, format);
        if (!NT_SUCCESS(created))
            return;
        stats = pin.Record(kFrames * blockAlign, 480 * blockAlign, 4, &recorded);
    });
    ASSERT_EQ(created, STATUS_SUCCESS);
    ASSERT_EQ(blockAlign, 8u) << "24 bits in 4-byte containers";
    EXPECT_EQ(stats.status, STATUS_SUCCESS);
    ASSERT_EQ(recorded.size(), kFrames * 8u);
    // The 24 significant bits of each container, packed as the counter's run reads them.
    std::vector<BYTE> packed;
    for (std::size_t i = 0; i < recorded.size(); i += 4)
        packed.insert(packed.end(), recorded.begin() + i + 1, recorded.begin() + i + 4);
    waveclient::CounterRun run;
    run.Add(packed.data(), packed.size());
    EXPECT_EQ(run.Frames(), kFrames);
    EXPECT_EQ(run.Breaks(), 0u);
}

// A card input that plays an interleaved stereo signal over and over.
class LoopedInput : public card::SignalSource {
public:
    explicit LoopedInput(std::vector<std::int32_t> samples) : samples_(std::move(samples)) {}
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = samples_[2 * next_];
            right[i] = samples_[2 * next_ + 1];
            next_ = (next_ + 1) % (samples_.size() / 2);
        }
    }

private:
    const std::vector<std::int32_t> samples_;
    std::size_t next_ = 0;
};

// The recording (24-bit samples in the top of 4-byte containers) holds the
// looped signal sample for sample from its first frame on, without a break:
// the first recorded frame is found in the signal, and every frame after it
// must be the signal's next one.
::testing::AssertionResult RecordedWhole(const std::vector<UCHAR>& recorded, const std::vector<std::int32_t>& loop) {
    const std::size_t loopFrames = loop.size() / 2, frames = recorded.size() / 8;
    const auto sample = [&](std::size_t frame, int side) {
        std::int32_t container;
        std::memcpy(&container, recorded.data() + 8 * frame + 4 * side, 4);
        return container >> 8;
    };
    if (frames == 0)
        return ::testing::AssertionFailure() << "nothing recorded";
    std::size_t at = 0;
    while (at < loopFrames && (loop[2 * at] != sample(0, 0) || loop[2 * at + 1] != sample(0, 1)))
        ++at;
    if (at == loopFrames)
        return ::testing::AssertionFailure() << "the first frame recorded, " << sample(0, 0) << "/" << sample(0, 1)
                                             << ", is not in the input's signal";
    for (std::size_t frame = 1; frame < frames; ++frame) {
        at = (at + 1) % loopFrames;
        if (sample(frame, 0) != loop[2 * at] || sample(frame, 1) != loop[2 * at + 1])
            return ::testing::AssertionFailure() << "frame " << frame << " recorded " << sample(frame, 0) << "/"
                                                 << sample(frame, 1) << ", the input gave " << loop[2 * at] << "/"
                                                 << loop[2 * at + 1];
    }
    return ::testing::AssertionSuccess();
}

class KsRecordOnTwoCardsTest : public KsStreamScenario, public ::testing::WithParamInterface<ULONG> {};

TEST_P(KsRecordOnTwoCardsTest, EachCardsCapturePinRecordsItsInputBitExactWhileTheOtherRecords) {
    const ULONG rate = GetParam();
    // A loop of a prime number of frames, so that no block of the card's ring
    // lines up with it, and another signal on each card.
    const std::vector<std::int32_t> loops[2] = {waveclient::TestSignal(7919, 2, 5 + rate),
                                                waveclient::TestSignal(7919, 2, 6 + rate)};
    std::vector<machine::CardSettings> settings(2);
    for (int card = 0; card < 2; ++card)
        settings[card].analogInput = std::make_shared<LoopedInput>(loops[card]);
    ASSERT_NO_FATAL_FAILURE(Boot(std::move(settings)));

    const ULONG frames = rate / 5; // 200 ms, the loop more than once
    struct Recorder {
        NTSTATUS created = STATUS_UNSUCCESSFUL;
        ULONG blockAlign = 0;
        bool metTheOther = false;
        ULONG64 started = 0, ended = 0; // interrupt time around the recording
        ksclient::StreamStats stats;
        std::vector<UCHAR> recorded;
    } recorders[2];
    OnTwoCardsAtOnce([&](int card) {
        Recorder& recorder = recorders[card];
        ksclient::Filter filter;
        ksclient::Pin pin;
        std::vector<UCHAR> format;
        if (NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_CAPTURE, FirstFilterOf(card)))) &&
            NT_SUCCESS(filter.Intersect(2, ksclient::AudioRange(2, 24, 24, rate, rate), &format))) {
            recorder.blockAlign = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data())
                                      ->WaveFormatExt.Format.nBlockAlign;
            recorder.created = pin.Create(filter, 2, format);
        }
        // Both pins start recording together: each says it is ready and
        // waits for the other (a bounded wait, so a failed open ends the test).
        HANDLE ready[2] = {CreateEventW(nullptr, TRUE, FALSE, u"KsRecorderReady0"),
                           CreateEventW(nullptr, TRUE, FALSE, u"KsRecorderReady1")};
        SetEvent(ready[card]);
        recorder.metTheOther = WaitForSingleObject(ready[1 - card], 5000) == WAIT_OBJECT_0;
        if (NT_SUCCESS(recorder.created) && recorder.blockAlign == 8 && recorder.metTheOther) {
            ntdll::NtQueryInterruptTime(&recorder.started);
            recorder.stats = pin.Record(frames * 8, rate / 100 * 8, 4, &recorder.recorded);
            ntdll::NtQueryInterruptTime(&recorder.ended);
        }
        CloseHandle(ready[0]);
        CloseHandle(ready[1]);
    });

    for (int card = 0; card < 2; ++card) {
        SCOPED_TRACE(card);
        const Recorder& recorder = recorders[card];
        ASSERT_EQ(recorder.created, STATUS_SUCCESS);
        ASSERT_EQ(recorder.blockAlign, 8u) << "24 bits in 4-byte containers";
        ASSERT_TRUE(recorder.metTheOther);
        EXPECT_EQ(recorder.stats.status, STATUS_SUCCESS);
        EXPECT_EQ(recorder.stats.requests, 20u);
        ASSERT_EQ(recorder.recorded.size(), frames * 8u);
        EXPECT_TRUE(RecordedWhole(recorder.recorded, loops[card]));
        EXPECT_EQ(recorder.stats.last.PlayOffset, frames * 8u) << "the position counts the frames recorded";
        // The card ran at the pin's rate: 200 ms of frames took 200 ms, and
        // a little more to start.
        const double seconds = static_cast<double>(recorder.ended - recorder.started) / 1e7;
        EXPECT_GE(seconds, 0.2);
        EXPECT_LT(seconds, 0.21);
    }
    EXPECT_LT(std::max(recorders[0].started, recorders[1].started),
              std::min(recorders[0].ended, recorders[1].ended))
        << "the two pins recorded at the same time";
}

INSTANTIATE_TEST_SUITE_P(Rates, KsRecordOnTwoCardsTest, ::testing::Values(44100u, 48000u, 96000u),
                         [](const ::testing::TestParamInfo<ULONG>& info) { return std::to_string(info.param) + "Hz"; });

// The largest magnitude of the left channel's samples.
std::int32_t Peak(const std::vector<std::int32_t>& samples) {
    std::int32_t peak = 0;
    for (std::int32_t sample : samples)
        peak = std::max(peak, sample < 0 ? -sample : sample);
    return peak;
}

TEST_F(KsStreamScenario, TheVolumeAndMuteNodesChangeWhatTheCardPlays) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    const std::vector<std::int32_t> signal = waveclient::TestSignal(2400, 2, 77);
    // Sets the nodes, then plays the signal; what the analog output gave.
    const auto playWith = [&](LONG level, BOOL mute) {
        ClearCaptures();
        AsUserProgram([&] {
            ksclient::Filter filter;
            if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824000"))))
                return;
            filter.SetLevel(0, -1, level);
            filter.SetMute(1, -1, mute);
        });
        EXPECT_EQ(PlayOnCard0(signal), signal.size() * 2);
        Settle();
        return outputs_[0]->left();
    };
    const std::int32_t unity = Peak(playWith(36 << 16, FALSE)); // 36 dB is the volume's top: unity gain
    ASSERT_GT(unity, 0);
    EXPECT_EQ(Peak(playWith(36 << 16, TRUE)), 0) << "muted";
    // 30 dB: a gain of 7023 of 32768.
    const double quieter = static_cast<double>(Peak(playWith(30 << 16, FALSE))) / unity;
    EXPECT_NEAR(quieter, 7023.0 / 32768.0, 0.01);
}

} // namespace

// ---- device power states in any order ----------------------------------------------------------

namespace {

struct PowerOrder {
    const char* name;
    std::vector<DEVICE_POWER_STATE> states; // after the D0 the card starts in
};

void PrintTo(const PowerOrder& order, std::ostream* out) {
    *out << order.name;
}

class KsPowerOrderTest : public KsStreamScenario, public ::testing::WithParamInterface<PowerOrder> {
protected:
    // True when the card's polling ran through the next 60 ms: it selects
    // the peak meter words (every 20th tick of the 1-ms poll), which nothing
    // else on an idle card writes.
    bool Polled() {
        card::Card& card = *machine_->CardIn(0);
        card.observe().catch_up();
        card.observe().clear_register_log();
        machine_->RunFor(60 * kMillisecond);
        card.observe().catch_up();
        return !card.observe().register_writes(card::reg::kPeakIndex).empty();
    }
};

const PowerOrder kPowerOrders[] = {
    {"D0_D1_D0", {PowerDeviceD1, PowerDeviceD0}},
    {"D0_D2_D0", {PowerDeviceD2, PowerDeviceD0}},
    {"D0_D3_D0", {PowerDeviceD3, PowerDeviceD0}},
    {"D0_D3_D1_D0", {PowerDeviceD3, PowerDeviceD1, PowerDeviceD0}},
    {"D0_D1_D3_D0", {PowerDeviceD1, PowerDeviceD3, PowerDeviceD0}},
    {"D0_D2_D3_D1_D0", {PowerDeviceD2, PowerDeviceD3, PowerDeviceD1, PowerDeviceD0}},
    {"D0_D3_D2_D0", {PowerDeviceD3, PowerDeviceD2, PowerDeviceD0}},
    {"D0_D0", {PowerDeviceD0}},
    {"D0_D3_D0_D2_D1_D0_D1_D0", {PowerDeviceD3, PowerDeviceD0, PowerDeviceD2, PowerDeviceD1, PowerDeviceD0,
                                 PowerDeviceD1, PowerDeviceD0}},
};

TEST_P(KsPowerOrderTest, EveryReturnToD0PollsTheCardAgainAndAStreamPlaysBitExact) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    machine_->CardIn(0)->observe().set_register_log_capacity(1 << 16);
    ASSERT_TRUE(Polled()) << "polled after the start";
    bool slept = false; // D2 or D3 since the last D0: the polling is held
    int round = 0;
    for (DEVICE_POWER_STATE state : GetParam().states) {
        SCOPED_TRACE(std::string("to D") + std::to_string(state - 1) + ", step " + std::to_string(round));
        ASSERT_EQ(machine_->SetDevicePower(0, state), STATUS_SUCCESS);
        if (state == PowerDeviceD2 || state == PowerDeviceD3)
            slept = true;
        if (state != PowerDeviceD0) {
            EXPECT_EQ(Polled(), !slept) << (slept ? "polled while asleep" : "unpolled in D1 from D0");
            ++round;
            continue;
        }
        slept = false;
        EXPECT_TRUE(Polled()) << "the polling runs again";
        // A card left without its registers cannot play: the stream's
        // requests would never come back.
        ASSERT_NE(machine_->CardIn(0)->observe().register_value(card::reg::kDmaAddress), 0u)
            << "the card's registers are back";
        const std::vector<std::int32_t> signal = waveclient::TestSignal(1200, 2, 60 + round);
        ClearCaptures();
        EXPECT_EQ(PlayOnCard0(signal), signal.size() * 2);
        Settle();
        EXPECT_TRUE(HeardWhole(*outputs_[0], signal)) << "the card plays after the return to D0";
        ++round;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, KsPowerOrderTest, ::testing::ValuesIn(kPowerOrders),
                         [](const ::testing::TestParamInfo<PowerOrder>& info) { return info.param.name; });

} // namespace
