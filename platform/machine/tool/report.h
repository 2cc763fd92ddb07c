// What the machine tool reports of a running machine: the cards' states as
// the driver tells them to a user program, the device names the driver
// published, and what each simulated card is doing.
#pragma once

#include <machine/machine.h>

#include <string>

namespace machine::tool {

// The card states read from the driver-wide device through the system-call
// boundary, as a user program reads them; when the driver offers no such
// device, what plug-and-play knows of each slot.
std::string CardStatesReport(Machine& machine, const std::u16string& service);

// The volatile "Devices" keys under the service's "Parameters" key and
// under each "Parameters\CardN".
std::string PublishedNamesReport(const std::u16string& service);

// Each card's DMA, clock and interrupt as the card itself sees them.
std::string CardsReport(Machine& machine);

} // namespace machine::tool
