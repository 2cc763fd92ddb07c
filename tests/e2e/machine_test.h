// Fixture of the whole-stack scenarios: an emulated PC with simulated cards and
// the real driver in a state directory of the test's own, booted by the test,
// shut down (and checked for what the driver left behind) at its end, and user
// programs run as fresh processes.
#pragma once

#include <machine/machine.h>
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
        stateDirectory_ = std::filesystem::temp_directory_path() /
                          ("hcx824-e2e-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(stateDirectory_);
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
        machine_ = std::make_unique<machine::Machine>(std::move(config));
        const machine::BootResult result = machine_->Boot();
        ASSERT_TRUE(result.ok) << result.error;
    }
    // Shuts the machine down (its registry is saved) and checks that the driver left nothing behind.
    void ShutDown() {
        if (machine_ && machine_->Running()) {
            const machine::ShutdownReport report = machine_->Shutdown();
            EXPECT_TRUE(report.Clean()) << report.Describe();
        }
        machine_.reset();
    }

    // Runs body as the main thread of a fresh user process of a standard user, which ends after it.
    template <typename Body> void AsUserProgram(Body body) {
        PEPROCESS process = ntemu::CreateUserProcess({});
        {
            ntemu::EmulatedThread user(process, body);
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
};
