// Fixture of the whole-stack scenarios: an emulated PC with simulated cards and
// the real driver in a state directory of the test's own, booted by the test,
// shut down (and checked for what the driver left behind) at its end, and user
// programs run as fresh processes.
#pragma once

#include <machine/machine.h>
#include <machine/testing.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(machine::MachineLibraryDirectory() / "libhcx824.so"))
            GTEST_SKIP() << "the driver library is not built";
        stateDirectory_ = machine::testing::FreshStateDirectory(
            std::string("e2e-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        ShutDown();
        if (!stateDirectory_.empty())
            std::filesystem::remove_all(stateDirectory_);
    }

    // Boots with the cards in slots 0, 1, ...; the registry files are
    // applied before plug-and-play, as regedit would.
    void Boot(std::vector<machine::CardSettings> cards, std::vector<std::filesystem::path> registryImports = {}) {
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.cards = std::move(cards);
        config.registryImports = std::move(registryImports);
        machine::testing::BootMachine(machine_, std::move(config));
    }
    // Shuts the machine down (its registry is saved) and checks that the driver left nothing behind.
    void ShutDown() { machine::testing::ShutDownMachine(machine_); }

    // Runs body as the main thread of a fresh user process of a standard user, which ends after it.
    template <typename Body> void AsUserProgram(Body body) {
        machine::testing::RunAsUserProcess({}, std::move(body));
    }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
};
