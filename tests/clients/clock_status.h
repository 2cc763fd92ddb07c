// A user program's look at the cards' clocks, as the manager shows them: the
// clock status the driver-wide device reports for a card (each clock source's
// validity and measured rate), the wait a user makes before opening an input
// that runs on the sync bus, and the order in which a card's programs open
// their streams when one of them records from the bus.
//
// It runs in a thread of an emulated user process and uses only the Win32
// functions.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

namespace waveclient {

// One clock source as a card's clock status shows it.
struct ClockSourceStatus {
    bool read = false; // the driver answered the request
    bool valid = false;
    LONG rate = 0; // the last measured rate, in Hz
};

// The sync-bus source of card `card` in its clock status, read through the
// driver-wide device `device`.
ClockSourceStatus ReadSyncBusStatus(HANDLE device, unsigned card);

// Waits until cards first..last (inclusive) all show the sync bus valid at
// `rate`, looking every 5 ms for at most `looks` looks. Each card's clock
// monitor measures the bus on its own turn, and an input synced to the bus
// opens only at the rate last measured, so a user who has just set the
// master's rate waits for this before opening such an input. Returns an empty
// string once they do, else what the last look showed.
std::string WaitForSyncBusAt(unsigned first, unsigned last, LONG rate, unsigned looks = 200);

// The order of a card's programs when one of them records from a TDM input.
// A card that does not drive the sync bus moves its clock onto the bus when
// its first TDM input opens, and the driver moves a card's clock only while
// none of the card's channels runs: a TDM input opened after another stream
// of that card has started is refused (-62, the clock cannot switch now). So
// on such a card one TDM recorder goes first and tells the order OnTheBus once
// it records (and again when it ends, whatever happened, so that nobody waits
// for ever); the card's other programs WaitForTheBus before they open. The
// master's TDM inputs run on its own clock: its programs never wait.
class SyncBusOpenOrder {
public:
    // The wave-in device of the first TDM input (after the analog and AES inputs).
    static constexpr unsigned kFirstTdmInput = 2;

    SyncBusOpenOrder(unsigned cards, unsigned master);
    // Returns once the card's first TDM recorder records (at once for the
    // master), looking every millisecond of machine time.
    void WaitForTheBus(unsigned card) const;
    void OnTheBus(unsigned card);

private:
    unsigned cards_;
    std::unique_ptr<std::atomic<bool>[]> onTheBus_;
};

} // namespace waveclient
