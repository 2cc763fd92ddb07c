// The fixture of scenarios that run on the emulated PC with one card and the
// real driver: a fresh state directory per run, a booted machine, and a
// shutdown at the end that must find nothing left behind.
#pragma once

#include <machine/machine.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

class OneCardMachineTest : public ::testing::Test {
protected:
    // A word for the state directory of the scenario.
    virtual std::string StateName() const = 0;

    void SetUp() override {
        if (!std::filesystem::exists(machine::MachineLibraryDirectory() / "libhcx824.so"))
            GTEST_SKIP() << "the driver library is not built";
        stateDirectory_ = std::filesystem::temp_directory_path() /
                          ("hcx824-e2e-" + StateName() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(stateDirectory_);
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.cards.resize(1);
        machine_ = std::make_unique<machine::Machine>(std::move(config));
        const machine::BootResult result = machine_->Boot();
        ASSERT_TRUE(result.ok) << result.error;
    }

    void TearDown() override {
        if (machine_ && machine_->Running()) {
            const machine::ShutdownReport report = machine_->Shutdown();
            EXPECT_TRUE(report.Clean()) << report.Describe();
        }
        machine_.reset();
        if (!stateDirectory_.empty())
            std::filesystem::remove_all(stateDirectory_);
    }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
};
