// The fixture of the machine's tests: an emulated PC with simulated cards in
// a fresh state directory, with the machine's test driver installed for the
// cards, shut down at the end with the check that nothing was left behind.
#pragma once

#include "registry_key.h"

#include <machine/machine.h>
#include <machine/testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace machine::testing {

inline constexpr char16_t kTestService[] = u"hcxtest";
inline constexpr char16_t kTestServiceKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hcxtest";

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { stateDirectory_ = FreshStateDirectory("machine-test"); }

    void TearDown() override {
        ShutDownMachine(machine_);
        std::filesystem::remove_all(stateDirectory_);
    }

    // A machine with `cards` default cards and the test driver installed
    // with the given "Parameters" values.
    MachineConfig Config(unsigned cards,
                         std::vector<std::pair<std::u16string, ULONG>> parameters = {}) const {
        MachineConfig config;
        config.stateDirectory = stateDirectory_;
        DriverInstallation driver;
        driver.service = kTestService;
        driver.image = "libmachine_test_driver.so";
        driver.parameterDwords = std::move(parameters);
        config.drivers = {driver};
        config.cards.resize(cards);
        return config;
    }

    void Boot(MachineConfig config) { BootMachine(machine_, std::move(config)); }

    Machine& M() { return *machine_; }

    // A value the test driver recorded under its "Parameters\Seen" key.
    std::optional<std::pair<ULONG, std::vector<UCHAR>>> Seen(const std::u16string& name) {
        RegistryKey key;
        if (!NT_SUCCESS(RegistryKey::Open(std::u16string(kTestServiceKey) + u"\\Parameters\\Seen", &key)))
            return std::nullopt;
        return key.Query(name);
    }
    std::optional<ULONG> SeenDword(const std::u16string& name) {
        auto value = Seen(name);
        if (!value || value->second.size() != sizeof(ULONG))
            return std::nullopt;
        ULONG result;
        std::memcpy(&result, value->second.data(), sizeof result);
        return result;
    }

    std::filesystem::path stateDirectory_;
    std::unique_ptr<Machine> machine_;
};

} // namespace machine::testing
