// Two runs of the whole machine on the virtual clock with the same cards,
// signals and settings repeat each other: the same interrupts and DPCs at the
// same emulated instants on the same processors, and the same samples on the
// captured outputs, bit for bit.
#include <card/signals.h>
#include <machine/machine.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace machine;
namespace fs = std::filesystem;

constexpr ULONGLONG kMillisecond = 10'000;
constexpr unsigned kCards = 4;

struct RunResult {
    std::vector<ntemu::DispatchRecord> trace;
    std::vector<std::vector<std::int32_t>> captured; // per card and output side: left, right
    bool clean = false;
    std::string shutdown;
};

class DeterminismTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(MachineLibraryDirectory() / "libhcx824.so"))
            GTEST_SKIP() << "the driver library is not built";
    }

    // A fresh machine of kCards cards with a sine on each card's analog input
    // (another frequency per card), their analog and AES outputs captured,
    // run for `length` of emulated time.
    static RunResult RunOnce(const std::string& name, ULONGLONG length) {
        const fs::path state = fs::temp_directory_path() /
                               ("hcx824-e2e-determinism-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(state);
        MachineConfig config;
        config.stateDirectory = state;
        config.clock = ntemu::ClockMode::Virtual;
        config.traceDispatch = true;
        std::vector<std::shared_ptr<card::MemoryCapture>> captures;
        for (unsigned slot = 0; slot < kCards; ++slot) {
            CardSettings card;
            card.analogInput = card::make_sine_dbfs(997.0 + 250.0 * slot, -6.0);
            for (card::PhysicalOutput output : {card::PhysicalOutput::Analog, card::PhysicalOutput::Aes}) {
                captures.push_back(std::make_shared<card::MemoryCapture>());
                card.outputs.emplace_back(output, captures.back());
            }
            config.cards.push_back(std::move(card));
        }
        RunResult run;
        {
            Machine machine(std::move(config));
            const BootResult boot = machine.Boot();
            EXPECT_TRUE(boot.ok) << boot.error;
            if (!boot.ok)
                return run;
            machine.RunUntil(length);
            // Taken before the shutdown: the driver's stop waits for its
            // running DPCs by stalling in a loop, as many times as the host
            // lets the DPC's thread take to finish.
            run.trace = ntemu::DispatchTrace();
            for (const auto& capture : captures) {
                run.captured.push_back(capture->left());
                run.captured.push_back(capture->right());
            }
            const ShutdownReport report = machine.Shutdown();
            run.clean = report.Clean();
            run.shutdown = report.Describe();
        }
        fs::remove_all(state);
        return run;
    }
};

// The first difference of two traces, for the failure message.
std::string FirstDifference(const std::vector<ntemu::DispatchRecord>& a,
                            const std::vector<ntemu::DispatchRecord>& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (!(a[i] == b[i]))
            return "record " + std::to_string(i) + ": " + ntemu::FormatDispatchRecord(a[i]) + " / " +
                   ntemu::FormatDispatchRecord(b[i]);
    return "lengths " + std::to_string(a.size()) + " / " + std::to_string(b.size());
}

TEST_F(DeterminismTest, TwoVirtualClockRunsGiveTheSameTraceAndTheSameCapturedOutputs) {
    const RunResult first = RunOnce("first", 400 * kMillisecond);
    const RunResult second = RunOnce("second", 400 * kMillisecond);
    ASSERT_TRUE(first.clean) << first.shutdown;
    ASSERT_TRUE(second.clean) << second.shutdown;

    // The runs did something worth comparing: the cards' interrupts and the driver's DPCs.
    size_t interrupts = 0, dpcs = 0;
    for (const auto& record : first.trace)
        (record.kind == ntemu::DispatchRecord::Kind::Interrupt ? interrupts : dpcs)++;
    EXPECT_GT(interrupts, 0u);
    EXPECT_GT(dpcs, 100u);
    ASSERT_EQ(first.captured.size(), 2u * 2u * kCards);
    for (const auto& side : first.captured)
        EXPECT_GT(side.size(), 1000u);

    EXPECT_TRUE(first.trace == second.trace) << FirstDifference(first.trace, second.trace);
    for (size_t i = 0; i < first.captured.size(); ++i)
        EXPECT_TRUE(first.captured[i] == second.captured[i]) << "capture " << i << " differs";
}

} // namespace
