// The stream instances of the wave devices (see streams.h).
#include "streams.h"

#include "drvdefs.h"
#include "libconn.h"

#include <array>
#include <atomic>

namespace hcxeusr {
namespace {

// One generation per card slot, counted up each time the card's devices
// close; generation 0 is never handed out, so a default tie is dead.
std::array<std::atomic<std::uint32_t>, drvdefs::CardSlotCount> gCardGenerations{};

bool ValidSlot(std::int32_t slot) {
    return slot >= 0 && slot < drvdefs::CardSlotCount;
}

std::uint32_t CurrentGeneration(std::int32_t slot) {
    return gCardGenerations[static_cast<std::size_t>(slot)].load() + 1;
}

} // namespace

void ResetAndCloseAllStreams() {
    // not built yet: there are no stream instances to reset and close.
}

StreamCardTie TieStreamToCardRow(std::int32_t row) {
    const std::int32_t slot = SlotOfCardRow(row);
    if (!ValidSlot(slot))
        return {};
    return {slot, CurrentGeneration(slot)};
}

bool StreamCardGone(const StreamCardTie& tie) {
    return !ValidSlot(tie.Slot) || tie.Generation != CurrentGeneration(tie.Slot);
}

void MarkStreamsOfCardDead(std::int32_t slot) {
    if (ValidSlot(slot))
        ++gCardGenerations[static_cast<std::size_t>(slot)];
}

} // namespace hcxeusr
