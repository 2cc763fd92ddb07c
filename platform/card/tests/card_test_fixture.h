// Shared set-up for the card's tests: a test machine with cards on shared buses, an ISR that
// reads the status like the driver does, and helpers that drive the card only through its
// registers (DMA init, converter words, program load) and its rings in RAM.
#pragma once

#include "card/card.h"
#include "card/card_registers.h"
#include "card/test_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace card::testing {

inline constexpr std::uint32_t kRing = 0x60000;

inline std::uint32_t rate_word(double rate) {
    return std::uint32_t(std::lround(rate * 33554432.0 / 1e7));
}

// Exact instant (ticks, rounded up) of frame count `frames` after `start` on the internal clock.
inline Ticks internal_frames_end(Ticks start, std::uint64_t frames, std::uint32_t word) {
    const unsigned __int128 numerator = (unsigned __int128)frames << 25;
    return start + Ticks((numerator + word - 1) / word);
}

// One card slot: the card, its DMA buffer, and what its ISR saw.
struct CardSlot {
    std::unique_ptr<Card> card;
    int line = 0;
    std::uint64_t ring_address = 0;
    std::vector<std::uint32_t> isr_status; // status read by each ISR call
    std::vector<Ticks> isr_times;
    bool isr_reads_status = true;

    std::uint32_t read(std::uint32_t offset) { return card->read_register(offset); }
    void write(std::uint32_t offset, std::uint32_t value) { card->write_register(offset, value); }
};

class CardTest : public ::testing::Test {
protected:
    TestMachine machine{16u << 20};
    CardBuses buses;
    std::vector<std::unique_ptr<CardSlot>> slots;

    CardSlot& add_card(CardConfig config = {}, int line = -1) {
        auto slot = std::make_unique<CardSlot>();
        slot->line = line < 0 ? int(slots.size()) : line;
        slot->card = std::make_unique<Card>(machine.slot(slot->line), buses, config);
        slot->ring_address = machine.allocate(kRing);
        CardSlot* raw = slot.get();
        machine.connect_interrupt(slot->line, [this, raw] {
            if (!raw->isr_reads_status)
                return false;
            const std::uint32_t status = raw->read(reg::kStatus);
            raw->isr_status.push_back(status);
            raw->isr_times.push_back(machine.now());
            return (status & 0x4900u) != 0;
        });
        slots.push_back(std::move(slot));
        return *slots.back();
    }

    CardSlot& card(std::size_t i = 0) { return *slots.at(i); }

    void TearDown() override {
        for (auto& slot : slots)
            slot->card.reset();
    }

    // The driver's DMA init: R0, R15 bit 1, R3.
    void init_dma(CardSlot& slot, std::uint32_t block_samples = 16) {
        slot.write(reg::kDmaAddress, std::uint32_t(slot.ring_address));
        slot.write(reg::kDmaInit, reg::kDmaInitDone);
        slot.write(reg::kBlockSize, block_samples);
    }

    void use_internal_clock(CardSlot& slot, double rate) {
        slot.write(reg::kRateWord, rate_word(rate));
        slot.write(reg::kClockSelect, reg::kSelectInternal);
    }

    // Internal clock, ClockMode 1, DMA initialised and started; returns the start time.
    Ticks start_card(CardSlot& slot, double rate = 48000, std::uint32_t block_samples = 16, bool run = true) {
        use_internal_clock(slot, rate);
        slot.write(reg::kClockMode, 1);
        init_dma(slot, block_samples);
        const Ticks start = machine.now();
        slot.write(reg::kDmaControl, reg::kDmaStart | (run ? reg::kDmaRun : 0));
        return start;
    }

    // One word on the converter bus, bit by bit as the driver sends it.
    static void send_converter_word(CardSlot& slot, std::uint32_t select, std::uint8_t address,
                                    std::uint8_t data) {
        const bool short_word = (select & 0x04) != 0;
        const std::uint32_t word = short_word ? 0xA000u | std::uint32_t(address) << 8 | data
                                              : 0x200000u | std::uint32_t(address) << 8 | data;
        const int bits = short_word ? 16 : 24;
        slot.write(reg::kConverterPort, 0);
        slot.write(reg::kConverterPort, 0);
        for (int b = bits - 1; b >= 0; --b) {
            const std::uint32_t line = select | (word >> b & 1u);
            slot.write(reg::kConverterPort, line);
            slot.write(reg::kConverterPort, line);
            slot.write(reg::kConverterPort, line | reg::kConverterClock);
            slot.write(reg::kConverterPort, line | reg::kConverterClock);
        }
        slot.write(reg::kConverterPort, 0);
        slot.write(reg::kConverterPort, 0);
    }

    // Analog input gain on and analog output unmuted.
    static void open_analog_codec(CardSlot& slot) {
        send_converter_word(slot, 0x04, 4, 0x80);
        send_converter_word(slot, 0x04, 5, 0x80);
        send_converter_word(slot, 0x04, 6, 0xFF);
        send_converter_word(slot, 0x04, 7, 0xFF);
    }

    static std::uint16_t address_word(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
        return std::uint16_t((a * 4096 + b * 256 + c * 16 + d * 4 + e) & 0xFFFF);
    }

    // A program for ClockMode `mode` in which every matrix output plays its own playback at unity.
    static std::vector<std::pair<std::int16_t, std::uint16_t>> own_playback_program(unsigned mode) {
        std::vector<std::pair<std::int16_t, std::uint16_t>> program(256, {0, 0});
        const unsigned rows = mode == 1 ? 2 : mode == 2 ? 4 : mode == 3 ? 8 : 0;
        for (unsigned r = 0; r < rows; ++r) {
            for (unsigned i = 0; i < 8; ++i) {
                program[r * 24 + i] = {0, address_word(i, 4, 0, 0, 0)};
                program[r * 24 + 8 + i] = {0, address_word(i, 15, 0, 0, 0)};
            }
            for (unsigned i = 8; i < 15; ++i)
                program[r * 24 + 8 + i] = {0, address_word(i, 15, 0, 0, 0)};
            program[r * 24 + 23] = {0, address_word(15, 15, 2, 3, 0)};
        }
        for (unsigned o = 0; o < 8; ++o) {
            program[rows * 24 + 15 - 2 * o] = {8192, address_word(2 * o, 4, 2 * o, 2, 3)};
            program[rows * 24 + 14 - 2 * o] = {8192, address_word(2 * o + 1, 4, 2 * o + 1, 2, 3)};
        }
        return program;
    }

    static void load_program(CardSlot& slot,
                             const std::vector<std::pair<std::int16_t, std::uint16_t>>& program) {
        slot.write(reg::kDspIndex, 0);
        for (const auto& [coefficient, address] : program) {
            slot.write(reg::kDspCoefficient, std::uint16_t(coefficient));
            slot.write(reg::kDspAddressWord, address);
        }
    }

    // Ring word `index` of plane unit `plane` for a block size.
    std::uint64_t plane_address(const CardSlot& slot, std::uint32_t plane, std::uint32_t index,
                                std::uint32_t block_samples = 16) const {
        return slot.ring_address + (std::uint64_t(plane) * block_samples * 16 + index) * 4;
    }
    std::uint32_t ring_word(const CardSlot& slot, std::uint32_t plane, std::uint32_t index,
                            std::uint32_t block_samples = 16) {
        return machine.read32(plane_address(slot, plane, index, block_samples));
    }
    void set_ring_word(const CardSlot& slot, std::uint32_t plane, std::uint32_t index, std::uint32_t value,
                       std::uint32_t block_samples = 16) {
        machine.write32(plane_address(slot, plane, index, block_samples), value);
    }
};

} // namespace card::testing
