// Real-time ratio of the simulated card: cards at 192 kHz on the test machine with every DMA
// channel enabled, signals on every input (analog, AES, four TDM bus channels), all outputs
// captured nowhere, the mixing program loaded with a full mix of every source into the master
// rows, and an interrupt routine that reads the status like the driver's. Each iteration runs one
// virtual second, the real-time baseline: "realtime_x" is virtual seconds per second of the
// benchmark thread's processor time (steady on a loaded machine), "wall_realtime_x" the same per
// wall-clock second, "core_percent" the processor time as a share of real time. The goal at
// block 2 (a block event every 16 frames): realtime_x at least 50 for one card, and four cards
// under 10 % of a core. "stagger" starts the cards a few frames apart, so that their block
// boundaries cut the frames they process together on the TDM bus into short chunks. "tdm_out"
// says what the TDM bus carries: 0 external devices on every channel, 1 card 0's four TDM
// outputs, 2 nothing (the machine's streaming load: every card on the bus's clock, no channel
// driven, so every TDM input is silent).
#include "card/card.h"
#include "card/card_registers.h"
#include "card/test_host.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace card {
namespace {

std::uint16_t address_word(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
    return std::uint16_t((a * 4096 + b * 256 + c * 16 + d * 4 + e) & 0xFFFF);
}

// ClockMode 1: two mix rows (master L/R) summing all 23 sources each into mix slots 0 and 1,
// the analog and AES outputs playing the master, every other output its own playback.
std::vector<std::pair<std::int16_t, std::uint16_t>> full_mix_program() {
    std::vector<std::pair<std::int16_t, std::uint16_t>> program(256, {0, 0});
    for (unsigned r = 0; r < 2; ++r) {
        for (unsigned i = 0; i < 8; ++i) {
            program[r * 24 + i] = {1000, address_word(2 * i + r, 4, 0, 0, 0)};
            program[r * 24 + 8 + i] = {1000, address_word(i, 15, 0, 0, 0)};
        }
        for (unsigned i = 8; i < 15; ++i)
            program[r * 24 + 8 + i] = {1000, address_word(i, 15, 0, 0, 0)};
        program[r * 24 + 23] = {1000, address_word(15, 15, r, 3, 3)}; // store into slot r
    }
    for (unsigned o = 0; o < 8; ++o) {
        const bool master = o < 2;
        const unsigned kind = master ? 2 : 4;
        const unsigned left = master ? 0 : 2 * o;
        program[48 + 15 - 2 * o] = {6000, address_word(left, kind, 2 * o, 2, 3)};
        program[48 + 14 - 2 * o] = {6000, address_word(left + 1, kind, 2 * o + 1, 2, 3)};
    }
    return program;
}

void send_converter_word(Card& card, std::uint32_t select, std::uint8_t address, std::uint8_t data) {
    const std::uint32_t word = 0xA000u | std::uint32_t(address) << 8 | data;
    for (int b = 15; b >= 0; --b) {
        const std::uint32_t line = select | (word >> b & 1u);
        card.write_register(reg::kConverterPort, line);
        card.write_register(reg::kConverterPort, line | reg::kConverterClock);
    }
    card.write_register(reg::kConverterPort, 0);
}

struct BenchMachine {
    TestMachine machine{64u << 20};
    CardBuses buses;
    std::vector<std::unique_ptr<Card>> cards;

    enum class Bus { ExternalDevices, CardZeroDrives, Nothing };
    std::uint32_t block_size;

    // stagger_frames: each card starts this many frames (at 192 kHz) after the one before it.
    BenchMachine(int card_count, Bus bus, std::uint32_t block, int stagger_frames) : block_size(block) {
        for (unsigned ch = 0; ch < CardBuses::kTdmChannels && bus == Bus::ExternalDevices; ++ch)
            buses.connect_tdm_source(ch, make_sine(440.0 * (ch + 1), 0.25));
        const bool tdm_outputs = bus == Bus::CardZeroDrives;
        for (int i = 0; i < card_count; ++i) {
            if (i > 0)
                machine.run_for(stagger_frames * kTicksPerSecond / 192000);
            add_card(i, tdm_outputs && i == 0);
        }
    }

    void add_card(int index, bool tdm_outputs) {
        auto card = std::make_unique<Card>(machine.slot(index), buses);
        Card* raw = card.get();
        machine.connect_interrupt(index, [raw] { return (raw->read_register(reg::kStatus) & 0x4900u) != 0; });
        const std::uint64_t ring = machine.allocate(0x60000);
        for (std::uint32_t i = 0; i < 0x60000 / 4; ++i)
            machine.write32(ring + 4 * i, (i * 2654435761u) & 0xFFFFFFu);

        raw->knobs().set_aes_input_rate(192000);
        raw->knobs().connect_input(PhysicalInput::Analog, make_sine(1000.0, 0.5));
        raw->knobs().connect_input(PhysicalInput::Aes, make_sine(2000.0, 0.5));
        for (std::uint8_t reg_index : {4, 5})
            send_converter_word(*raw, 0x04, reg_index, 0x80);
        for (std::uint8_t reg_index : {6, 7})
            send_converter_word(*raw, 0x04, reg_index, 0xFF);

        raw->write_register(reg::kRateWord, std::uint32_t(std::lround(192000 * 33554432.0 / 1e7)));
        raw->write_register(reg::kClockSelect, index == 0 ? reg::kSelectInternal : reg::kSelectSyncBus);
        if (index == 0)
            raw->write_register(reg::kSyncControl, reg::kSyncDriveBus); // the TDM bus runs on it
        raw->write_register(reg::kClockMode, 1);
        raw->write_register(reg::kDspIndex, 0);
        for (const auto& [coefficient, address] : full_mix_program()) {
            raw->write_register(reg::kDspCoefficient, std::uint16_t(coefficient));
            raw->write_register(reg::kDspAddressWord, address);
        }
        raw->write_register(reg::kTdmOutputEnable, tdm_outputs ? 0xF : 0);
        raw->write_register(reg::kInputEnable, 0x3F);
        raw->write_register(reg::kOutputEnable, 0xFF);
        raw->write_register(reg::kDmaAddress, std::uint32_t(ring));
        raw->write_register(reg::kDmaInit, reg::kDmaInitDone);
        raw->write_register(reg::kBlockSize, block_size);
        raw->write_register(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
        cards.push_back(std::move(card));
    }
};

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

void BM_CardsAt192kFullMix(benchmark::State& state) {
    const int card_count = int(state.range(0));
    const auto bus = BenchMachine::Bus(state.range(1));
    const auto block = std::uint32_t(state.range(2));
    const int stagger = int(state.range(3));
    BenchMachine bench(card_count, bus, block, stagger * 3);
    double wall_seconds = 0.0;
    double cpu_seconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = thread_seconds();
        bench.machine.run_for(kTicksPerSecond); // one virtual second per iteration
        cpu_seconds += thread_seconds() - cpu_begin;
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    const double virtual_seconds = double(state.iterations());
    state.counters["realtime_x"] = virtual_seconds / cpu_seconds;
    state.counters["wall_realtime_x"] = virtual_seconds / wall_seconds;
    state.counters["core_percent"] = 100.0 * cpu_seconds / virtual_seconds;
    std::uint64_t blocks = 0;
    for (const auto& card : bench.cards)
        blocks += card->observe().dma().block_events;
    state.counters["blocks"] = double(blocks);
    std::string label;
    if (block == 2)
        label = card_count == 1 ? "goal: realtime_x >= 50" : "goal: core_percent < 10";
    else
        label = "block 16, for comparison";
    label += bus == BenchMachine::Bus::CardZeroDrives    ? "; card 0 drives the TDM bus"
             : bus == BenchMachine::Bus::ExternalDevices ? "; external devices drive the TDM bus"
                                                         : "; nothing on the TDM bus";
    state.SetLabel(label);
}
BENCHMARK(BM_CardsAt192kFullMix)
    ->ArgNames({"cards", "tdm_out", "block", "stagger"})
    ->ArgsProduct({{1, 4}, {0, 1}, {2}, {0}})
    ->Args({4, 0, 2, 1})
    ->Args({4, 1, 2, 1})
    ->Args({4, 2, 2, 1})
    ->Args({1, 0, 16, 0})
    ->Args({4, 0, 16, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace
} // namespace card

BENCHMARK_MAIN();
