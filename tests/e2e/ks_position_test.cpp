// Kernel-streaming positions over a long run on the emulated PC: a render
// pin plays for an hour of virtual time, and the position the client reads
// after every request follows the card's own frame clock without drift.
#include "machine_test.h"

#include <card/card.h>
#include <ntemu/syscall.h>

#include <windows.h>

#include "ks_client.h"

#include <algorithm>
#include <vector>

namespace {

// An hour of virtual time, in requests of a second, costs about 10 s of real
// time in the plain build and about 50 s under the address sanitizer, whose
// build runs the first ten minutes of it instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr ULONG kMinutes = 10;
#else
constexpr ULONG kMinutes = 60;
#endif

class KsPositionScenario : public MachineTest {};

// A reading of the client: when, and the position then.
struct PositionReading {
    ULONG64 time = 0; // interrupt time, 100 ns
    KSAUDIO_POSITION position{};
};

TEST_F(KsPositionScenario, ARunningPinsPositionFollowsTheCardsFrameClockWithoutDriftForAnHour) {
    ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(1)));
    constexpr ULONG kRate = 44100; // a frame is no whole number of 100-ns units
    constexpr ULONG kReadingsInFiveMinutes = 300; // a request of a second each
    NTSTATUS created = STATUS_UNSUCCESSFUL;
    ULONG blockAlign = 0;
    ULONGLONG total = 0;
    ksclient::StreamStats stats;
    std::vector<PositionReading> readings;
    AsUserProgram([&] {
        ksclient::Filter filter;
        if (!NT_SUCCESS(filter.Open(ksclient::FilterLink(KSCATEGORY_RENDER, u"hcx824000"))))
            return;
        std::vector<UCHAR> format;
        if (!NT_SUCCESS(filter.Intersect(0, ksclient::AudioRange(2, 16, 16, kRate, kRate), &format)))
            return;
        blockAlign = reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(format.data())
                         ->WaveFormatExt.Format.nBlockAlign;
        ksclient::Pin pin;
        created = pin.Create(filter, 0, format);
        if (!NT_SUCCESS(created))
            return;
        total = ULONGLONG{kRate} * 60 * kMinutes * blockAlign;
        readings.reserve(kReadingsInFiveMinutes * kMinutes / 5);
        // The position is read right after each request came back; the time
        // is read with it (no virtual time passes in between).
        stats = pin.StreamUnkept(true, total, kRate * blockAlign, 3, [&](const ksclient::StreamStats& now) {
            PositionReading reading;
            ntdll::NtQueryInterruptTime(&reading.time);
            reading.position = now.last;
            readings.push_back(reading);
            return true;
        });
    });
    ASSERT_EQ(created, STATUS_SUCCESS);
    ASSERT_EQ(blockAlign, 4u);
    EXPECT_EQ(stats.status, STATUS_SUCCESS);
    EXPECT_EQ(stats.bytes, total);
    ASSERT_EQ(readings.size(), size_t{kReadingsInFiveMinutes} * kMinutes / 5);
    // The card's frame clock: its internal oscillator at the rate its rate
    // word gives, within a few parts per million of 44100 Hz.
    const double cardRate = machine_->CardIn(0)->observe().clock().frame_rate;
    ASSERT_NEAR(cardRate, kRate, kRate * 5e-6);

    // The frames the card clocked since the first reading, less the frames
    // the position moved: the position's lag behind the card, in frames.
    const auto lag = [&](const PositionReading& reading) {
        const double clocked = static_cast<double>(reading.time - readings[0].time) * cardRate / 1e7;
        const double moved =
            static_cast<double>(reading.position.PlayOffset - readings[0].position.PlayOffset) / blockAlign;
        return clocked - moved;
    };
    // Readings fall at every phase of the card's blocks, and at some the
    // request's end meets a block's end, so that every five minutes have
    // readings of the least lag: that least lag stays within half a frame of
    // the first five minutes' for the whole run (no frame gained or lost
    // against the card's clock). Elsewhere a reading lags by less than the
    // card's block and the frames the DPC was still moving when the client
    // read it: never by 10 ms.
    double leastAtFirst = 0;
    for (ULONG window = 0; window < kMinutes / 5; ++window) {
        SCOPED_TRACE("minutes " + std::to_string(5 * window) + " to " + std::to_string(5 * window + 5));
        double least = 1e18, most = -1e18;
        for (ULONG i = window * kReadingsInFiveMinutes; i < (window + 1) * kReadingsInFiveMinutes; ++i) {
            const KSAUDIO_POSITION& position = readings[i].position;
            if (i > 0) {
                ASSERT_GT(position.PlayOffset, readings[i - 1].position.PlayOffset) << "reading " << i;
            }
            ASSERT_LE(position.PlayOffset, position.WriteOffset) << "played beyond what was given, reading " << i;
            least = std::min(least, lag(readings[i]));
            most = std::max(most, lag(readings[i]));
        }
        if (window == 0)
            leastAtFirst = least;
        EXPECT_NEAR(least, leastAtFirst, 0.5);
        EXPECT_LT(most - least, kRate / 100.0);
    }
    EXPECT_EQ(readings.back().position.PlayOffset, total) << "the last request played out whole";
    EXPECT_EQ(readings.back().position.WriteOffset, total);
}

} // namespace
