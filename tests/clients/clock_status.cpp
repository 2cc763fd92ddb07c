// The cards' clock status read through the driver-wide device, the wait for
// the sync bus's rate and the order of the programs of a card on the bus.
#include "clock_status.h"

#include <cstddef>

namespace waveclient {

namespace {

constexpr char kDriverDevice[] = "\\\\.\\hcx824Sys000";
constexpr DWORD kReadParameter = 0xC210E048;
constexpr LONG kParamClockStatus = 8;
// Index into ClockStatusReply::Sources, which has the entries 0 to 4.
constexpr unsigned kSyncBusSource = 3;
constexpr DWORD kLookStepMs = 5;

// The parameter reply (result, length) with the clock status block.
struct ClockStatusEntry {
    LONG Valid, Rate, NominalRate, Term;
    // Zero fills the entry up to a multiple of four: 4 * 4 + 1 + 3 = 20 bytes.
    UCHAR Mode, Zero[3];
};
struct ClockStatusReply {
    LONG Result, Length;
    LONG CurrentSource, SyncBusMaster, SyncBusClock;
    ClockStatusEntry Sources[5];
};
static_assert(sizeof(ClockStatusEntry) == 20);
// Three LONGs and five entries make 12 + 5 * 20 = 112 bytes, behind the 8 of Result and Length.
static_assert(sizeof(ClockStatusReply) == 8 + 112 && offsetof(ClockStatusReply, Sources) == 8 + 12);

} // namespace

ClockSourceStatus ReadSyncBusStatus(HANDLE device, unsigned card) {
    LONG request[2] = {kParamClockStatus, static_cast<LONG>(card)};
    ClockStatusReply reply{};
    DWORD returned = 0;
    ClockSourceStatus status;
    // The size must match exactly; otherwise the default status goes back, with read still false.
    if (!DeviceIoControl(device, kReadParameter, request, sizeof request, &reply, sizeof reply, &returned, nullptr) ||
        returned != sizeof reply || reply.Result != 1)
        return status;
    status.read = true;
    status.valid = reply.Sources[kSyncBusSource].Valid != 0;
    status.rate = reply.Sources[kSyncBusSource].Rate;
    return status;
}

std::string WaitForSyncBusAt(unsigned first, unsigned last, LONG rate, unsigned looks) {
    HANDLE device = CreateFileA(kDriverDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return "the driver-wide device did not open";
    std::string shown;
    for (unsigned look = 0; look < looks; ++look) {
        // Each look starts afresh, so a complaint from an earlier look does not survive a good
        // one.
        shown.clear();
        // The look ends at the first card that is not ready, so the text names only the lowest
        // such card.
        for (unsigned card = first; card <= last && shown.empty(); ++card) {
            const ClockSourceStatus bus = ReadSyncBusStatus(device, card);
            if (!bus.read)
                shown = "card " + std::to_string(card) + " gave no clock status";
            else if (!bus.valid || bus.rate != rate)
                shown = "card " + std::to_string(card) + " shows the sync bus " + (bus.valid ? "valid" : "invalid") +
                        " at " + std::to_string(bus.rate) + " Hz";
        }
        if (shown.empty())
            break;
        // With the default of 200 looks the sleeps add up to about one second.
        Sleep(kLookStepMs);
    }
    CloseHandle(device);
    return shown;
}

SyncBusOpenOrder::SyncBusOpenOrder(unsigned cards, unsigned master)
    : cards_(cards), onTheBus_(new std::atomic<bool>[cards]) {
    // Only the master starts as being on the bus. The flags are stored one by one here, before any
    // program can wait on them.
    for (unsigned card = 0; card < cards; ++card)
        onTheBus_[card] = card == master;
}

void SyncBusOpenOrder::WaitForTheBus(unsigned card) const {
    // The range test comes before the index, so a card number outside the array returns at once.
    while (card < cards_ && !onTheBus_[card])
        Sleep(1);
}

void SyncBusOpenOrder::OnTheBus(unsigned card) {
    // A flag is never taken back, so telling it a second time changes nothing.
    if (card < cards_)
        onTheBus_[card] = true;
}

} // namespace waveclient
