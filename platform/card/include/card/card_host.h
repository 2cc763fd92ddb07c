// The machine as a card sees it: the clock, machine RAM by physical address and the card's
// interrupt line. The emulated PC implements this interface once per card slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace card {

// Machine time in 100 ns units, the unit of the emulated kernel's clock.
using Ticks = std::int64_t;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
inline constexpr Ticks kTicksPerMillisecond = 10'000;

using EventHandle = std::uint64_t;
inline constexpr EventHandle kNoEvent = 0;

// Rules a host implementation keeps (the card relies on them):
// - now() never goes backwards.
// - An event runs once, at or after its instant, in time order with all other events of the
//   machine. On the virtual clock it runs synchronously at its instant, with now() equal to it.
// - schedule_at() and cancel() never call back into the card. cancel() of an event that already
//   ran, is running or is unknown is a no-op and does not wait for a running callback.
// - The card calls set_interrupt_line() without holding any lock of its own, after its state is
//   updated. The host may run the connected interrupt service routines from inside that call
//   (they read the card's status register re-entrantly). The line is level-sensitive: it stays
//   asserted until the card calls set_interrupt_line(false).
// - The card never calls the host while holding a host lock it got from the host.
class CardHost {
public:
    virtual ~CardHost() = default;

    virtual Ticks now() = 0;
    virtual EventHandle schedule_at(Ticks when, std::function<void()> action) = 0;
    virtual void cancel(EventHandle event) = 0;

    // Machine RAM by physical address. False when the range is not (entirely) RAM.
    virtual bool read_ram(std::uint64_t physical, void* data, std::size_t length) = 0;
    virtual bool write_ram(std::uint64_t physical, const void* data, std::size_t length) = 0;
    // A host pointer for a physical range that is contiguous in the host's memory, or nullptr.
    // The pointer stays valid as long as the RAM exists; the card uses it for bus-master DMA.
    virtual void* map_ram(std::uint64_t physical, std::size_t length) = 0;

    virtual void set_interrupt_line(bool asserted) = 0;
};

} // namespace card
