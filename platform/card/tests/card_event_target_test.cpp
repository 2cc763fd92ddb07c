// The numbers a card's events on the machine clock carry: each leads to its card while the card
// lives and to nothing once the card or its number is gone, also when a later card takes over
// the place the number's card held.
#include "card/test_host.h"
#include "card_core.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace card::testing {
namespace {

struct Core {
    std::shared_ptr<CardCore> core;
    std::unique_ptr<CardEventTarget> target;
};

Core make_core(TestMachine& machine) {
    Core made;
    made.core = std::make_shared<CardCore>(machine.slot(0), std::make_shared<Machine>(), PciIdentity{},
                                           CardConditions{});
    made.target = std::make_unique<CardEventTarget>();
    made.target->attach(made.core);
    return made;
}

TEST(CardEventTargetTest, ANumberLeadsToItsOwnCardOnlyWhileTheCardAndTheNumberLive) {
    TestMachine machine;
    // More cards at once than fill one block of the table, then every other one gone and as
    // many new ones in their places: each live number finds its own card, no old one a card.
    std::vector<Core> cores;
    for (int i = 0; i < 600; ++i)
        cores.push_back(make_core(machine));
    std::vector<std::uint64_t> gone;
    for (std::size_t i = 0; i < cores.size(); i += 2) {
        gone.push_back(cores[i].target->id());
        cores[i].target.reset();
        cores[i].core.reset();
    }
    for (std::size_t i = 0; i < cores.size(); i += 2)
        cores[i] = make_core(machine);

    for (const Core& c : cores) {
        EXPECT_NE(c.target->id(), 0u);
        EXPECT_EQ(CardEventTarget::find(c.target->id()), c.core);
    }
    for (std::uint64_t id : gone)
        EXPECT_EQ(CardEventTarget::find(id), nullptr) << "number " << id << " of a card gone";

    // A card that is gone while its number still lives: nothing.
    const std::uint64_t id = cores[1].target->id();
    cores[1].core.reset();
    EXPECT_EQ(CardEventTarget::find(id), nullptr);
}

} // namespace
} // namespace card::testing
