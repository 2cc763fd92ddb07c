// The stream instances of the wave devices.
#pragma once

#include <cstdint>

namespace hcxeusr {

// not built yet: resets every open stream of every card row (but control
// streams) and closes it with its close callback, then empties the lists.
void ResetAndCloseAllStreams();

// The card a stream was opened on, as the card tables held it at the open.
// A card change closes the devices of every card in the tables (the driver
// asks for that before it starts or removes a card), which ends their
// streams in the driver; the rows may then hold other cards. A stream whose
// card was closed since its open is dead: later calls on it must fail
// without a request, whatever device its row holds now.
struct StreamCardTie {
    std::int32_t Slot = -1;
    std::uint32_t Generation = 0;
};
// The tie of a stream opened now on a device of card row row (the caller
// holds the card tables' lock); a row not in use gives a tie that is dead.
StreamCardTie TieStreamToCardRow(std::int32_t row);
bool StreamCardGone(const StreamCardTie& tie);
// Every stream tied to the card in slot slot is dead from now on. Called for
// each card row as the card devices close.
void MarkStreamsOfCardDead(std::int32_t slot);

} // namespace hcxeusr
