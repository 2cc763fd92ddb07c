// The fixture of the driver connection's whole-stack tests: an emulated PC
// with simulated cards and the real driver in a state directory of the test's
// own, user programs run as fresh processes, and the connection's messages
// collected instead of shown.
#pragma once

#include "drvconn.h"

#include <machine/machine.h>
#include <machine/testing.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace connection_test {

namespace fs = std::filesystem;
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(machine::MachineLibraryDirectory() / "libhcx824.so"))
            GTEST_SKIP() << "the driver library is not built";
        stateDirectory_ = fs::temp_directory_path() /
                          ("hcx824-connection-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(stateDirectory_);
        drvconn::SetMessageBoxShow([this](std::unique_ptr<Msgtext::MessageBoxRequest> request) {
            shown_.push_back(Msgtext::AnsiToUtf8(request->Text));
            return true;
        });
    }

    void TearDown() override {
        drvconn::SetMessageBoxShow(nullptr);
        machine::testing::ShutDownMachine(machine_);
        if (!stateDirectory_.empty())
            fs::remove_all(stateDirectory_);
    }

    void Boot(std::vector<machine::CardSettings> cards) {
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.cards = std::move(cards);
        machine::testing::BootMachine(machine_, std::move(config));
    }
    void Boot(unsigned cards) { Boot(std::vector<machine::CardSettings>(cards)); }

    // Runs body as the main thread of a fresh user process.
    void AsUserProgram(const std::function<void()>& body, bool administrator = false) {
        ntemu::ProcessOptions options;
        options.isAdministrator = administrator;
        PEPROCESS process = ntemu::CreateUserProcess(options);
        {
            ntemu::EmulatedThread user(process, body);
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }

    fs::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
    std::vector<std::string> shown_;
};

} // namespace connection_test
