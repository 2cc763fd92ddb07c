// The machine-level buses that link the cards of one machine: the sync bus (one card drives its
// frame clock, the others may run on it) and the TDM bus (four stereo channels clocked by the
// sync bus). One object per machine; every card attaches to it.
#pragma once

#include "card/signals.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace card {

class Machine;

struct SyncBusState {
    std::uint32_t drivers = 0; // cards that drive the bus
    int master_slot = -1;      // the single driver, -1 with none or several
    bool clock_present = false;
    double frame_rate = 0.0;
};

struct TdmChannelState {
    int driver_slot = -1; // the card whose output reaches the channel, -1 when undriven
    bool external_source = false;
    std::uint64_t contentions = 0; // frames in which a second card tried to drive it
};

struct TdmBusState {
    bool clock_present = false;
    double frame_rate = 0.0;
    std::uint32_t latency_frames = 1;
    TdmChannelState channels[4];
};

class CardBuses {
public:
    static constexpr unsigned kTdmChannels = 4;
    static constexpr std::uint32_t kMaxTdmLatency = 256;

    CardBuses();
    ~CardBuses();
    CardBuses(const CardBuses&) = delete;
    CardBuses& operator=(const CardBuses&) = delete;

    SyncBusState sync_bus() const;
    TdmBusState tdm_bus() const;

    // Knobs: frames from a card's TDM output to the receivers (1-256; default 1).
    void set_tdm_latency(std::uint32_t frames);
    // An external device driving a TDM bus channel (cards driving the channel win over it).
    void connect_tdm_source(unsigned channel, std::shared_ptr<SignalSource> source);

    // The shortcuts of register accesses (on by default): quiet accesses at one instant, reads
    // while the clocks stay settled and the block events set, and reads at an instant the cards
    // are caught up to; how many accesses took each: tests compare the machine with them and
    // without them.
    void set_quiet_access_shortcut(bool on);
    std::uint64_t quiet_accesses() const;
    std::uint64_t settled_accesses() const;
    std::uint64_t caught_up_reads() const;

    std::shared_ptr<Machine> machine() const { return machine_; }

private:
    std::shared_ptr<Machine> machine_;
};

} // namespace card
