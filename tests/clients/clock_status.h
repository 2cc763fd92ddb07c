// A user program's look at the cards' clocks, as the manager shows them: the
// clock status the driver-wide device reports for a card (each clock source's
// validity and measured rate), and the wait a user makes before opening an
// input that runs on the sync bus.
//
// It runs in a thread of an emulated user process and uses only the Win32
// functions.
#pragma once

#include <windows.h>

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

} // namespace waveclient
