// A small machine for tests of the card: its own virtual clock with an event queue, a RAM
// buffer at a physical base address, and level-sensitive interrupt lines with handlers that run
// synchronously when a line is asserted. Single-threaded: everything runs on the caller's thread.
#pragma once

#include "card/card_host.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace card {

class TestMachine {
public:
    static constexpr std::uint64_t kDefaultRamBase = 0x0010'0000;
    static constexpr std::size_t kDefaultRamBytes = 8u << 20;

    explicit TestMachine(std::size_t ram_bytes = kDefaultRamBytes, std::uint64_t ram_base = kDefaultRamBase);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // The host interface of one card slot whose interrupt is wired to `line`. Several slots may
    // share a line (the line is the OR of their outputs).
    CardHost& slot(int line);

    // ---- clock ----
    Ticks now() const { return now_; }
    // Runs every event due up to `until` in time order, then the clock stands at `until`.
    void run_until(Ticks until);
    void run_for(Ticks duration) { run_until(now_ + duration); }
    // Runs the next event (the clock jumps to it). False when none is pending.
    bool run_next_event();
    std::size_t pending_events() const { return events_.size(); }
    // Schedules a test action on the same queue as the card's events.
    EventHandle schedule_at(Ticks when, std::function<void()> action);
    void cancel(EventHandle event);

    // ---- RAM ----
    std::uint64_t ram_base() const { return ram_base_; }
    std::size_t ram_size() const { return ram_.size(); }
    // A host pointer to the byte at `physical`; nullptr outside RAM.
    std::uint8_t* ram(std::uint64_t physical, std::size_t length = 1);
    std::uint32_t read32(std::uint64_t physical);
    void write32(std::uint64_t physical, std::uint32_t value);
    // A zeroed, aligned block of RAM (bump allocation, never freed); returns its physical address.
    std::uint64_t allocate(std::size_t bytes, std::size_t alignment = 4096);

    // ---- interrupts ----
    // An interrupt service routine: returns true when it recognised the interrupt as its own.
    using Isr = std::function<bool()>;
    void connect_interrupt(int line, Isr isr);
    void disconnect_interrupts(int line);
    bool line_asserted(int line) const;
    // Handler passes run and passes in which no handler claimed the interrupt.
    std::uint64_t interrupt_dispatches(int line) const;
    std::uint64_t unclaimed_interrupts(int line) const;

private:
    class Slot;
    struct Line {
        std::vector<const Slot*> asserting; // slots holding the line asserted, each once
        std::vector<Isr> handlers;
        std::uint64_t dispatches = 0;
        std::uint64_t unclaimed = 0;
    };
    using EventKey = std::pair<Ticks, std::uint64_t>;

    void set_line(const Slot& slot, int line, bool asserted);
    void dispatch_interrupts();
    Line& line(int index);

    Ticks now_ = 0;
    std::uint64_t next_sequence_ = 1;
    std::map<EventKey, std::function<void()>> events_;
    std::map<EventHandle, EventKey> event_keys_;
    std::vector<std::map<EventKey, std::function<void()>>::node_type> spare_events_;
    std::vector<std::map<EventHandle, EventKey>::node_type> spare_keys_;
    std::vector<Isr> dispatch_handlers_;
    std::vector<std::uint8_t> ram_;
    std::uint64_t ram_base_;
    std::size_t ram_used_ = 0;
    std::map<int, Line> lines_;
    std::vector<std::unique_ptr<Slot>> slots_;
    bool dispatching_ = false;
};

} // namespace card
