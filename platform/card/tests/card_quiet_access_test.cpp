// The shortcuts of register accesses: quiet accesses (peak index and data, plain reads) at one
// instant, and reads of any register while the clocks stay settled and the block events set.
// A machine with them answers every access, raises every interrupt and moves every frame exactly
// as the machine without them, while the driver-like poll below mixes quiet accesses with status
// and counter reads, a new rate and a transfer started and stopped, between instants at which
// frames fall due.
#include "card/card.h"
#include "card/card_buses.h"
#include "card/card_registers.h"
#include "card/test_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace card {
namespace {

struct Step {
    Ticks time;
    std::uint32_t offset;
    std::uint32_t value;
    bool operator==(const Step&) const = default;
};

struct PollRun {
    std::vector<Step> reads;
    std::vector<Ticks> interrupts;
    std::vector<std::size_t> pending; // events on the machine clock after each poll
    std::vector<std::uint64_t> frames; // frames transferred per card at the end
    std::uint64_t quiet_accesses = 0;
    std::uint64_t settled_accesses = 0;
    std::uint64_t caught_up_reads = 0;
};

constexpr std::uint32_t kRingBytes = 0x60000;

PollRun run_poll(bool shortcut) {
    TestMachine machine{16u << 20};
    CardBuses buses;
    buses.set_quiet_access_shortcut(shortcut);
    std::vector<std::unique_ptr<Card>> cards;
    PollRun run;
    const double rates[] = {48000.0, 44100.0};
    for (int line = 0; line < 2; ++line) {
        cards.push_back(std::make_unique<Card>(machine.slot(line), buses, CardConfig{}));
        Card& card = *cards.back();
        machine.connect_interrupt(line, [&run, &machine, &card] {
            run.interrupts.push_back(machine.now());
            return (card.read_register(reg::kStatus) & 0x4900u) != 0;
        });
        // Playback words that grow along each plane, so that a peak word tells how far the
        // card has played since it was last read.
        const std::uint64_t ring = machine.allocate(kRingBytes);
        for (std::uint32_t word = 0; word < kRingBytes / 4; ++word)
            machine.write32(ring + word * 4u, ((word % 256u) + 1u) << 12);
        card.write_register(reg::kRateWord, std::uint32_t(std::lround(rates[line] * 33554432.0 / 1e7)));
        card.write_register(reg::kClockSelect, reg::kSelectInternal);
        card.write_register(reg::kClockMode, 1);
        card.write_register(reg::kDmaAddress, std::uint32_t(ring));
        card.write_register(reg::kDmaInit, reg::kDmaInitDone);
        card.write_register(reg::kBlockSize, 16);
        card.write_register(reg::kLevelRange, 0x5u + std::uint32_t(line));
        if (line == 0) // the second card stays idle: its frame clock runs without a transfer
            card.write_register(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
    }

    auto read = [&](Card& card, std::uint32_t offset) {
        run.reads.push_back({machine.now(), offset, card.read_register(offset)});
    };
    for (int step = 0; step < 400; ++step) {
        machine.run_for(397 + (step % 11) * 131); // ticks; frames fall due between the polls
        for (std::size_t c = 0; c < cards.size(); ++c) {
            Card* card = cards[c].get();
            for (std::uint32_t word = 4; word < 8; ++word) {
                card->write_register(reg::kPeakIndex, word);
                read(*card, reg::kPeakIndex);
            }
            read(*card, reg::kLevelRange);
            if (step % 7 == 3)
                read(*card, reg::kStatus);
            if (step % 5 == 1) {
                read(*card, reg::kRateWord);      // frequency count
                read(*card, reg::kConverterPort); // period count
                read(*card, reg::kFirmwarePort);  // TDM lock
            }
            if (step % 13 == 5) {
                // At this very instant the running card takes a new rate and the idle one starts
                // or stops its transfer: the quiet accesses after it must see the new clock and
                // the new block events.
                if (c == 0)
                    card->write_register(reg::kRateWord, std::uint32_t(std::lround(
                                                             (step % 26 == 5 ? 96000.0 : 48000.0) * 33554432.0 / 1e7)));
                else
                    card->write_register(reg::kDmaControl, step % 26 == 5 ? reg::kDmaStart | reg::kDmaRun : 0);
                card->write_register(reg::kPeakIndex, 4);
                read(*card, reg::kPeakIndex);
            }
        }
        run.pending.push_back(machine.pending_events());
    }
    for (auto& card : cards)
        run.frames.push_back(card->observe().dma().frames_transferred);
    run.quiet_accesses = buses.quiet_accesses();
    run.settled_accesses = buses.settled_accesses();
    run.caught_up_reads = buses.caught_up_reads();
    return run;
}

TEST(CardQuietAccessTest, ThePollAnswersAndInterruptsAlikeWithAndWithoutTheShortcuts) {
    const PollRun full = run_poll(false);
    const PollRun fast = run_poll(true);
    EXPECT_EQ(full.quiet_accesses, 0u);
    EXPECT_EQ(full.settled_accesses, 0u);
    EXPECT_EQ(full.caught_up_reads, 0u);
    // Most of the poll's accesses come after another one at the same instant; the status and
    // counter reads, and the interrupt routine's status reads, take the settled shortcut, and
    // those at an instant already caught up to skip the catch-up.
    EXPECT_GT(fast.quiet_accesses, fast.reads.size());
    EXPECT_GT(fast.settled_accesses, full.interrupts.size());
    EXPECT_GT(fast.caught_up_reads, full.interrupts.size());
    ASSERT_EQ(full.reads.size(), fast.reads.size());
    for (std::size_t i = 0; i < full.reads.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(full.reads[i], fast.reads[i]);
    }
    EXPECT_EQ(full.interrupts, fast.interrupts);
    EXPECT_EQ(full.pending, fast.pending);
    EXPECT_EQ(full.frames, fast.frames);
    EXPECT_GT(full.frames[0], 0u);
    EXPECT_FALSE(full.interrupts.empty());
}

// A card taken off the machine leaves its sync-bus slave without a clock. That hold changes
// the clocks without rescheduling, so the slave's next read must not take the settled
// shortcut: with or without the shortcuts the slave's block event is gone after the read, and
// no interrupt comes after the master's removal.
TEST(CardQuietAccessTest, AReadAfterACardLeavesTheMachineReschedulesTheOthers) {
    for (bool shortcuts : {false, true}) {
        SCOPED_TRACE(shortcuts ? "with the shortcuts" : "without them");
        TestMachine machine{16u << 20};
        CardBuses buses;
        buses.set_quiet_access_shortcut(shortcuts);
        std::vector<std::unique_ptr<Card>> cards;
        std::vector<Ticks> slave_interrupts;
        for (int line = 0; line < 2; ++line) {
            cards.push_back(std::make_unique<Card>(machine.slot(line), buses, CardConfig{}));
            Card& card = *cards.back();
            machine.connect_interrupt(line, [&, line] {
                if (line == 1)
                    slave_interrupts.push_back(machine.now());
                return (cards[std::size_t(line)]->read_register(reg::kStatus) & 0x4900u) != 0;
            });
            const std::uint64_t ring = machine.allocate(kRingBytes);
            card.write_register(reg::kRateWord, std::uint32_t(std::lround(48000.0 * 33554432.0 / 1e7)));
            card.write_register(reg::kClockSelect, line == 0 ? reg::kSelectInternal : reg::kSelectSyncBus);
            if (line == 0)
                card.write_register(reg::kSyncControl, reg::kSyncDriveBus);
            card.write_register(reg::kClockMode, 1);
            card.write_register(reg::kDmaAddress, std::uint32_t(ring));
            card.write_register(reg::kDmaInit, reg::kDmaInitDone);
            card.write_register(reg::kBlockSize, 16);
            card.write_register(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
        }
        machine.run_for(kTicksPerSecond / 100);
        ASSERT_FALSE(slave_interrupts.empty());
        ASSERT_EQ(machine.pending_events(), 2u); // each card's next block event
        machine.disconnect_interrupts(0);
        cards[0].reset();
        const Ticks removed = machine.now();
        cards[1]->read_register(reg::kStatus);
        EXPECT_EQ(machine.pending_events(), 0u);
        machine.run_for(kTicksPerSecond / 100);
        EXPECT_LE(slave_interrupts.back(), removed);
        EXPECT_EQ(cards[1]->observe().clock().frame_rate, 0.0);
    }
}

} // namespace
} // namespace card
