// Frequency steps scheduled on the word-clock and AES inputs: each step sets the input's rate at
// its machine time, through the machine so every card is caught up first.
#include "card_core.h"

#include "machine.h"

namespace card {

void CardCore::schedule_frequency_steps(bool word_clock, std::vector<FrequencyStep> steps) {
    std::weak_ptr<CardCore> weak = self_;
    for (const FrequencyStep& step : steps) {
        const double hz = step.hz;
        step_events_.push_back(host_.schedule_at(step.at, [weak, word_clock, hz] {
            if (auto core = weak.lock())
                core->machine().access(*core, [&](Ticks) {
                    if (word_clock)
                        core->set_word_clock(hz);
                    else
                        core->set_aes_rate(hz);
                });
        }));
    }
}

void CardCore::cancel_step_events() {
    for (EventHandle event : step_events_)
        host_.cancel(event);
    step_events_.clear();
}

} // namespace card
