// The mixing program's TDM loop analysis: whether what a card puts on the TDM bus depends, through
// its mixing program, on what it receives from the bus. Cards on the bus must then run frame by
// frame instead of a chunk at a time.
#include "card_core.h"

namespace card {

// Whether a TDM output that reaches the bus takes, through the mixing program, anything from
// the TDM inputs (directly or through a mix slot). Only then must cards on the bus run frame
// by frame. The program is decoded the way the mixer executes it: rows in order, a row's
// last entry storing the row into a slot, output entries with op bits 2/3.
bool CardCore::tdm_loops_back() {
    const std::uint32_t drives = regs_[reg::kTdmOutputEnable / 4] & 0xFu;
    const auto key = std::make_tuple(dsp_.commit_count(), dsp_.clock_mode(), drives);
    if (loop_back_key_ == key)
        return loop_back_;
    loop_back_key_ = key;

    const auto& program = dsp_.program();
    const unsigned rows = MixerDsp::rows_for_mode(dsp_.clock_mode());
    std::array<bool, MixerDsp::kSlotCount> slot_follows_tdm{};
    auto follows_tdm = [&](const DspAddressFields& f) {
        if (f.kind == MixerDsp::kKindInput)
            return f.source >= 8; // program inputs 8-15 are the TDM inputs
        if (f.kind == MixerDsp::kKindMixSlot)
            return slot_follows_tdm[f.source];
        return false;
    };
    for (unsigned r = 0; r < rows; ++r) {
        bool row_follows_tdm = false;
        for (unsigned column = 0; column < MixerDsp::kRowLength; ++column) {
            const DspEntry& entry = program[r * MixerDsp::kRowLength + column];
            row_follows_tdm =
                row_follows_tdm || (entry.coefficient != 0 && follows_tdm(MixerDsp::decode(entry.address)));
        }
        const DspAddressFields end =
            MixerDsp::decode(program[r * MixerDsp::kRowLength + MixerDsp::kRowLength - 1].address);
        if (end.op_high == 3 && end.op_low == 3)
            slot_follows_tdm[end.destination] = row_follows_tdm;
    }
    loop_back_ = false;
    for (unsigned i = 0; rows > 0 && i < MixerDsp::kOutputEntryCount; ++i) {
        const DspEntry& entry = program[rows * MixerDsp::kRowLength + i];
        const DspAddressFields f = MixerDsp::decode(entry.address);
        const bool output_entry = f.op_high == 2 && f.op_low == 3 && entry.coefficient != 0;
        const bool on_bus = f.destination >= 8 && (drives >> ((f.destination - 8) / 2) & 1u);
        if (output_entry && on_bus && follows_tdm(f))
            loop_back_ = true;
    }
    return loop_back_;
}

} // namespace card
