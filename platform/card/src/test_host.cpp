// The test machine: virtual clock with an ordered event queue, a RAM buffer and interrupt lines.
#include "card/test_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace card {

class TestMachine::Slot : public CardHost {
public:
    Slot(TestMachine& machine, int line) : machine_(machine), line_(line) {}

    Ticks now() override { return machine_.now_; }
    EventHandle schedule_at(Ticks when, std::function<void()> action) override {
        return machine_.schedule_at(when, std::move(action));
    }
    void cancel(EventHandle event) override { machine_.cancel(event); }

    bool read_ram(std::uint64_t physical, void* data, std::size_t length) override {
        const std::uint8_t* source = machine_.ram(physical, length);
        if (!source)
            return false;
        std::memcpy(data, source, length);
        return true;
    }
    bool write_ram(std::uint64_t physical, const void* data, std::size_t length) override {
        std::uint8_t* target = machine_.ram(physical, length);
        if (!target)
            return false;
        std::memcpy(target, data, length);
        return true;
    }
    void* map_ram(std::uint64_t physical, std::size_t length) override {
        return machine_.ram(physical, length);
    }

    void set_interrupt_line(bool asserted) override { machine_.set_line(*this, line_, asserted); }

private:
    TestMachine& machine_;
    int line_;
};

TestMachine::TestMachine(std::size_t ram_bytes, std::uint64_t ram_base)
    : ram_(ram_bytes), ram_base_(ram_base) {}

TestMachine::~TestMachine() = default;

CardHost& TestMachine::slot(int line) {
    slots_.push_back(std::make_unique<Slot>(*this, line));
    this->line(line);
    return *slots_.back();
}

EventHandle TestMachine::schedule_at(Ticks when, std::function<void()> action) {
    const EventHandle handle = next_sequence_++;
    const EventKey key{std::max(when, now_), handle};
    // Nodes of events that ran or were cancelled are used again: a card reschedules its block
    // event every block, and the queue then costs no allocation.
    if (spare_events_.empty()) {
        events_.emplace(key, std::move(action));
    } else {
        auto node = std::move(spare_events_.back());
        spare_events_.pop_back();
        node.key() = key;
        node.mapped() = std::move(action);
        events_.insert(std::move(node));
    }
    if (spare_keys_.empty()) {
        event_keys_.emplace(handle, key);
    } else {
        auto node = std::move(spare_keys_.back());
        spare_keys_.pop_back();
        node.key() = handle;
        node.mapped() = key;
        event_keys_.insert(std::move(node));
    }
    return handle;
}

void TestMachine::cancel(EventHandle event) {
    const auto found = event_keys_.find(event);
    if (found == event_keys_.end())
        return;
    auto node = events_.extract(found->second);
    node.mapped() = nullptr; // what the action holds goes now, as an erase would let it go
    spare_events_.push_back(std::move(node));
    spare_keys_.push_back(event_keys_.extract(found));
}

bool TestMachine::run_next_event() {
    if (events_.empty())
        return false;
    auto node = events_.extract(events_.begin());
    const EventKey key = node.key();
    auto action = std::move(node.mapped());
    node.mapped() = nullptr;
    spare_events_.push_back(std::move(node));
    spare_keys_.push_back(event_keys_.extract(key.second));
    now_ = std::max(now_, key.first);
    action();
    return true;
}

void TestMachine::run_until(Ticks until) {
    while (!events_.empty() && events_.begin()->first.first <= until)
        run_next_event();
    now_ = std::max(now_, until);
}

std::uint8_t* TestMachine::ram(std::uint64_t physical, std::size_t length) {
    if (physical < ram_base_ || length > ram_.size() || physical - ram_base_ > ram_.size() - length)
        return nullptr;
    return ram_.data() + (physical - ram_base_);
}

std::uint32_t TestMachine::read32(std::uint64_t physical) {
    const std::uint8_t* p = ram(physical, 4);
    if (!p)
        throw std::out_of_range("read outside the test machine's RAM");
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

void TestMachine::write32(std::uint64_t physical, std::uint32_t value) {
    std::uint8_t* p = ram(physical, 4);
    if (!p)
        throw std::out_of_range("write outside the test machine's RAM");
    std::memcpy(p, &value, 4);
}

std::uint64_t TestMachine::allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t start = (ram_used_ + alignment - 1) / alignment * alignment;
    if (start + bytes > ram_.size())
        throw std::length_error("test machine RAM exhausted");
    ram_used_ = start + bytes;
    std::memset(ram_.data() + start, 0, bytes);
    return ram_base_ + start;
}

TestMachine::Line& TestMachine::line(int index) {
    return lines_[index];
}

void TestMachine::connect_interrupt(int line, Isr isr) {
    this->line(line).handlers.push_back(std::move(isr));
}

void TestMachine::disconnect_interrupts(int line) {
    this->line(line).handlers.clear();
}

bool TestMachine::line_asserted(int line) const {
    const auto found = lines_.find(line);
    return found != lines_.end() && !found->second.asserting.empty();
}

std::uint64_t TestMachine::interrupt_dispatches(int line) const {
    const auto found = lines_.find(line);
    return found == lines_.end() ? 0 : found->second.dispatches;
}

std::uint64_t TestMachine::unclaimed_interrupts(int line) const {
    const auto found = lines_.find(line);
    return found == lines_.end() ? 0 : found->second.unclaimed;
}

void TestMachine::set_line(const Slot& slot, int line, bool asserted) {
    auto& state = this->line(line);
    const auto found = std::find(state.asserting.begin(), state.asserting.end(), &slot);
    if (asserted && found == state.asserting.end())
        state.asserting.push_back(&slot);
    else if (!asserted && found != state.asserting.end())
        state.asserting.erase(found);
    if (asserted)
        dispatch_interrupts();
}

// Runs the handlers of every asserted line, like a PIC delivering a level interrupt: a pass calls
// each handler of the line in order; while the line stays asserted and some handler claimed it,
// another pass follows. A pass that nobody claims leaves the line to the next assertion (a storm
// in real hardware; counted here). Assertions raised inside a handler are served by the loop.
void TestMachine::dispatch_interrupts() {
    if (dispatching_)
        return;
    dispatching_ = true;
    constexpr int kMaxPasses = 64;
    bool served = true;
    for (int round = 0; served && round < kMaxPasses; ++round) {
        served = false;
        for (auto& [index, state] : lines_) {
            if (state.asserting.empty())
                continue;
            ++state.dispatches;
            bool claimed = false;
            // A handler may connect or disconnect handlers: the pass runs on a copy, kept in a
            // buffer of its own so that a pass allocates nothing once the buffer is grown.
            dispatch_handlers_.assign(state.handlers.begin(), state.handlers.end());
            for (const auto& handler : dispatch_handlers_)
                claimed = handler() || claimed;
            if (!claimed) {
                ++state.unclaimed;
                continue;
            }
            served = true;
        }
    }
    dispatching_ = false;
}

} // namespace card
