// Fixture of the clock and channel tests against the simulated card: one card
// brought up as the start does it (its clock settings applied), with helpers to
// change its settings slot, measure a source's input and open channels.
#pragma once

#include "engine_card_test.h"
#include "cardup.h"
#include "channels.h"
#include "clock.h"

class ClockOnTheCardTest : public EngineCardTest {
protected:
    void BringUp(machine::CardSettings settings = {}) {
        ASSERT_NO_FATAL_FAILURE(StartMachine({settings}));
        ASSERT_EQ(InitCardHardware(Card()), 1);
        Card()->HardwareStarted = 1;
        Card()->State = 1;
    }

    CardSettings& Slot() { return DriverSettings.Cards[0]; }
    TClockDomain* Domain() { return Card()->ClockDomain; }
    TClockEngine* Engine() { return Card()->ClockEngine; }

    // The slot as changed by the step, applied as a client's settings block is.
    template <typename Change> void ChangeSettings(Change change) {
        SettingsBlock block;
        GetSettingsBlock(Card(), &block);
        change(block.Cards[0]);
        SetSettingsBlock(Card(), &block);
    }

    // One measurement of the source's input by its rate counter, then its rate check.
    LONG Measure(LONG index) {
        TClockSource* source = Source(0, index);
        TRateCounter& counter = Card()->RateCounters[index];
        if (!counter.StartCounter)
            return 0;
        counter.StartCounter(source);
        LONG done = 0;
        for (int step = 0; step < 200 && !done; ++step) {
            Wait(1);
            done = counter.ReadCounter(source);
        }
        EXPECT_EQ(done, 1);
        return source->ReadRate ? source->ReadRate(source) : 0;
    }

    static StreamFormatRequest Pcm(ULONG rate, ULONG channels = 2, ULONG bytes = 2) {
        return {WAVE_FORMAT_PCM, channels, rate, bytes, channels * bytes, 0};
    }

    struct OpenResult {
        LONG result;
        LONG status;
        LONG rate;
    };
    OpenResult Open(TChannel* channel, const StreamFormatRequest& format) {
        OpenResult r{0, 0, -1};
        r.result = OpenChannel(channel, &format, &r.rate, &r.status);
        return r;
    }
    OpenResult Open(TChannel* channel, ULONG rate) { return Open(channel, Pcm(rate)); }

    TChannel* AnalogOut() { return Channel(0, 0, CHANNEL_OUTPUT, 0); }
    TChannel* AnalogIn() { return Channel(0, 0, CHANNEL_INPUT, 0); }
    TChannel* AesOut() { return Channel(0, 1, CHANNEL_OUTPUT, 0); }
    TChannel* AesIn() { return Channel(0, 1, CHANNEL_INPUT, 0); }
    TChannel* TdmIn(LONG i) { return Channel(0, 3, CHANNEL_INPUT, i); }
};
