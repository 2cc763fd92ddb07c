// Tests of a card's device power changes against the simulated card, which
// loses its registers in D3: the polling is held once by the sleep states and
// let go once on every way back to D0, after the card's registers are back.
#include "engine_card_test.h"
#include "adapterpower.h"
#include "enginehooks.h"

#include <string>

namespace {

class AdapterPowerOnTheCardTest : public EngineCardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
        saved_ = EngineHooks;
        current_ = this;
        EngineHooks.SuspendCardPolling = [](TCardObject*) {
            current_->events_ += 'S';
            current_->Observe().clear_register_log();
        };
        EngineHooks.ResumeCardPolling = [](TCardObject*) {
            // 'R' when the card's registers hold their shadows again by now.
            current_->events_ += current_->RegistersRestored() ? 'R' : 'r';
        };
        // A register the engine keeps a value in, to see the loss and the restore.
        WriteRegister(CardRegister(Card(), REG_OUTPUT_TYPE), 0x2);
        InitAdapterPower(&power_);
    }
    void TearDown() override {
        EngineHooks = saved_;
        current_ = nullptr;
        EngineCardTest::TearDown();
    }

    bool RegistersRestored() {
        const TRegisterEntry& entry = Card()->Registers[REG_OUTPUT_TYPE];
        return Observe().register_value(ModelRegister(REG_OUTPUT_TYPE)->Offset) == entry.Shadow;
    }
    // The machine's side of a power change: the card loses its registers in D3.
    void ChangeTo(LONG state) {
        ChangeAdapterPowerState(Card(), &power_, state);
        if (power_.DeviceState == ADAPTER_POWER_D3 && state == ADAPTER_POWER_D3)
            Sim().knobs().lose_registers(true);
    }

    static inline AdapterPowerOnTheCardTest* current_ = nullptr;
    TEngineHooks saved_{};
    TAdapterPower power_{};
    std::string events_;
};

TEST_F(AdapterPowerOnTheCardTest, EveryWayBackToD0LetsThePollingGoOnceAfterTheRestore) {
    // S: polling held, R: let go with the card's registers back, r: let go on a silent card.
    const struct {
        std::vector<LONG> states; // device states 1 (D0) to 4 (D3), from D0
        const char* events;
    } cases[] = {
        {{4, 1}, "SR"},
        {{4, 2, 1}, "SR"}, // D3 to D1 to D0 leaves no card unpolled
        {{2, 1}, ""}, // D1 holds nothing
        {{3, 1}, "SR"},
        {{3, 4, 1}, "SR"},
        {{4, 3, 2, 1}, "SR"},
        {{2, 4, 2, 3, 1}, "SR"},
        {{4, 1, 4, 1}, "SRSR"},
        {{3, 1, 2, 1}, "SR"},
        {{2}, ""},
        {{1}, ""},
        {{4, 4, 4}, "S"},
        {{4, 0, 5, 1}, "SR"}, // states outside D0-D3 change nothing
    };
    for (const auto& c : cases) {
        std::string trace;
        for (LONG state : c.states)
            trace += std::to_string(state - 1) + " ";
        SCOPED_TRACE("D" + trace);
        events_.clear();
        for (LONG state : c.states)
            ChangeTo(state);
        EXPECT_EQ(events_, c.events);
        ChangeTo(ADAPTER_POWER_D0); // back for the next case
        EXPECT_EQ(power_.DeviceState, ADAPTER_POWER_D0);
        EXPECT_EQ(power_.PollingSuspended, 0);
    }
}

TEST_F(AdapterPowerOnTheCardTest, AStateOutsideD0ToD3LeavesTheCurrentOne) {
    ChangeTo(4);
    ChangeTo(7);
    EXPECT_EQ(power_.DeviceState, ADAPTER_POWER_D3);
    ChangeTo(0);
    EXPECT_EQ(power_.DeviceState, ADAPTER_POWER_D3);
}

} // namespace
