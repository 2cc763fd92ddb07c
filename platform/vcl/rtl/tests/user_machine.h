// A test fixture for user-mode code that needs the emulated PC's registry: a
// machine without cards or drivers in a fresh state directory, whose test bodies
// run as the main thread of a user process of a standard user, and which can be
// restarted with the registry it saved. Also a fresh temporary directory for files.
#pragma once

#include <machine/machine.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace vcltest {

inline std::filesystem::path FreshDirectory(const std::string& purpose) {
    static std::atomic<int> counter{0};
    const auto directory = std::filesystem::temp_directory_path() /
                           ("hcx824-" + purpose + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(++counter));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

class UserMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateDirectory_ = FreshDirectory("vcl-machine");
        Boot();
    }

    void TearDown() override {
        ShutDown();
        std::filesystem::remove_all(stateDirectory_);
    }

    // Runs body as the main thread of a fresh user process (of an
    // administrator when asked); an exception that escapes the body fails the test.
    void AsUser(const std::function<void()>& body, bool administrator = false) {
        ntemu::ProcessOptions options;
        options.isAdministrator = administrator;
        PEPROCESS process = ntemu::CreateUserProcess(options);
        {
            ntemu::EmulatedThread user(process, [&body] {
                try {
                    body();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "exception in the user program: " << e.what();
                }
            });
            user.join();
        }
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }

    // Shuts the machine down (saving its registry) and boots it again.
    void Restart() {
        ShutDown();
        Boot();
    }

    const std::filesystem::path& StateDirectory() const { return stateDirectory_; }

private:
    void Boot() {
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory_;
        config.drivers.clear();
        machine_ = std::make_unique<machine::Machine>(std::move(config));
        const machine::BootResult result = machine_->Boot();
        ASSERT_TRUE(result.ok) << result.error;
    }

    void ShutDown() {
        if (machine_ && machine_->Running()) {
            const machine::ShutdownReport report = machine_->Shutdown();
            EXPECT_TRUE(report.Clean()) << report.Describe();
        }
        machine_.reset();
    }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<machine::Machine> machine_;
};

} // namespace vcltest
