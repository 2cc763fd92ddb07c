// A kernel-streaming capture pin when things go wrong under it: its card
// pulled while a read is pending and the pin closed only after, and a read
// that no card will ever fill, which the client gives up on within its bound
// instead of waiting for ever. After each, the machine's shutdown checks
// that the driver unloads and left no pool block, mapping or DMA adapter.
#include "machine_test.h"

#include <card/card_knobs.h>
#include <card/signals.h>
#include <ntemu/io.h>

#include <windows.h>

#include "ks_client.h"
#include "wave_signals.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kBlockAlign = 8; // two 24-bit samples in 4-byte containers
constexpr ULONG kBytesPerSecond = kRate * kBlockAlign;

class KsCapturePinTest : public MachineTest {
protected:
    void BootOneCard() {
        std::vector<machine::CardSettings> settings(1);
        settings[0].analogInput = card::make_frame_counter();
        ASSERT_NO_FATAL_FAILURE(Boot(std::move(settings)));
    }

    // Runs body in a user program with card 0's first capture pin connected
    // at 48 kHz and paused; the pin and its filter are closed after it.
    // created_ is what the connection gave; the handle counts are the
    // program's before the filter opened and after both were closed.
    template <typename Body> void WithPausedCapturePin(Body body) {
        AsUserProgram([&] {
            PEPROCESS process = PsGetCurrentProcess();
            handlesBefore_ = ntemu::CountProcessHandles(process);
            {
                ksclient::Filter filter;
                ksclient::Pin pin;
                created_ = filter.Open(ksclient::FilterLink(KSCATEGORY_CAPTURE, u"hcx824000"));
                std::vector<UCHAR> format;
                if (NT_SUCCESS(created_))
                    created_ = filter.Intersect(2, ksclient::AudioRange(2, 24, 24, kRate, kRate), &format);
                if (NT_SUCCESS(created_))
                    created_ = pin.Create(filter, 2, format);
                if (NT_SUCCESS(created_))
                    created_ = pin.SetState(KSSTATE_PAUSE);
                if (NT_SUCCESS(created_))
                    body(pin);
            }
            handlesAfter_ = ntemu::CountProcessHandles(process);
        });
    }

    NTSTATUS created_ = STATUS_UNSUCCESSFUL;
    ULONG handlesBefore_ = 0;
    ULONG handlesAfter_ = 0;
};

TEST_F(KsCapturePinTest, APinClosedAfterItsCardWasPulledLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(BootOneCard());
    NTSTATUS started = STATUS_UNSUCCESSFUL, running = STATUS_UNSUCCESSFUL, read = STATUS_SUCCESS;
    std::vector<UCHAR> recorded(1);
    PDRIVER_OBJECT driver = machine_->DriverObject();
    ASSERT_NE(driver, nullptr);
    ObReferenceObject(driver);
    BOOLEAN unloadWaited = FALSE;
    WithPausedCapturePin([&](ksclient::Pin& pin) {
        // A second of frames: the read still waits when the card goes.
        started = pin.StartRead(kBytesPerSecond);
        running = pin.SetState(KSSTATE_RUN);
        machine_->PullCard(0);
        // The driver's last card went, but its pin and filter are still open.
        unloadWaited = ntemu::IoDriverUnloadWaitsForFiles(driver);
        // The client closes its pin only after its card went, then hears how its read ended.
        pin.Close();
        read = pin.FinishRead(&recorded);
    });
    EXPECT_TRUE(unloadWaited) << "the driver stays loaded for the closes of its open files";
    EXPECT_EQ(ntemu::IoWaitForDriverUnload(driver), STATUS_SUCCESS) << "and unloads clean after the last";
    ObDereferenceObject(driver);
    ASSERT_EQ(created_, STATUS_SUCCESS);
    EXPECT_EQ(started, STATUS_PENDING);
    EXPECT_EQ(running, STATUS_SUCCESS);
    // The card recorded nothing: the read must not claim a second of (silent) frames.
    EXPECT_EQ(read, STATUS_CANCELLED) << "the read still pending at the close ends cancelled";
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(handlesAfter_, handlesBefore_) << "the pin's, the filter's and the request's handles went";
    // The shutdown in TearDown checks that the driver unloads and left nothing behind.
}

// A read the card had begun when its pin was stopped ends with what the
// card recorded into it, and nothing it did not: the frames are the input's
// counter without a break, and there are fewer of them than were asked for.
TEST_F(KsCapturePinTest, AReadCutShortByAStopKeepsWhatTheCardRecordedAndNoMore) {
    ASSERT_NO_FATAL_FAILURE(BootOneCard());
    NTSTATUS started = STATUS_UNSUCCESSFUL, running = STATUS_UNSUCCESSFUL, read = STATUS_UNSUCCESSFUL;
    std::vector<UCHAR> recorded;
    WithPausedCapturePin([&](ksclient::Pin& pin) {
        started = pin.StartRead(kBytesPerSecond);
        running = pin.SetState(KSSTATE_RUN);
        Sleep(100);
        pin.SetState(KSSTATE_STOP);
        read = pin.FinishRead(&recorded);
    });
    ASSERT_EQ(created_, STATUS_SUCCESS);
    EXPECT_EQ(started, STATUS_PENDING);
    EXPECT_EQ(running, STATUS_SUCCESS);
    EXPECT_EQ(read, STATUS_SUCCESS);
    ASSERT_GT(recorded.size(), 0u) << "the part the card recorded is kept";
    EXPECT_LE(recorded.size(), kBytesPerSecond / 5) << "about a tenth of a second was recorded, not the whole second";
    EXPECT_EQ(recorded.size() % kBlockAlign, 0u);
    // The 24 significant bits of each container, packed as the counter's run reads them.
    std::vector<BYTE> packed;
    for (std::size_t i = 0; i + 4 <= recorded.size(); i += 4)
        packed.insert(packed.end(), recorded.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      recorded.begin() + static_cast<std::ptrdiff_t>(i) + 4);
    waveclient::CounterRun run;
    run.Add(packed.data(), packed.size());
    EXPECT_EQ(run.Frames(), recorded.size() / kBlockAlign);
    EXPECT_EQ(run.Breaks(), 0u) << "every byte kept was recorded";
}

// A read on a pin that will never fill it: the client gives up on it after
// its bound of the machine's time, reports STATUS_IO_TIMEOUT, and the close
// of the pin still ends the request, so nothing is left.
struct SilentPinCase {
    const char* name;
    bool dmaNeverStarts; // else the pin is never set to RUN
};

class KsSilentPinTest : public KsCapturePinTest, public ::testing::WithParamInterface<SilentPinCase> {};

TEST_P(KsSilentPinTest, AReadFailsWithinTheClientsBoundInsteadOfHanging) {
    ASSERT_NO_FATAL_FAILURE(BootOneCard());
    if (GetParam().dmaNeverStarts)
        machine_->CardIn(0)->knobs().configure([](card::CardConditions& c) { c.dma_start_ignored = true; });
    NTSTATUS started = STATUS_UNSUCCESSFUL, read = STATUS_SUCCESS, recorded = STATUS_SUCCESS;
    DWORD waitedMs = 0;
    WithPausedCapturePin([&](ksclient::Pin& pin) {
        started = pin.StartRead(kBlockAlign * 480);
        if (GetParam().dmaNeverStarts && !NT_SUCCESS(pin.SetState(KSSTATE_RUN)))
            return;
        const DWORD before = GetTickCount();
        read = pin.FinishRead();
        waitedMs = GetTickCount() - before;
        if (GetParam().dmaNeverStarts) {
            // A whole recording gives up the same way, and stops its pin.
            std::vector<UCHAR> data;
            recorded = pin.Record(kBlockAlign * 4800, kBlockAlign * 480, 4, &data).status;
        }
        pin.Close();
    });
    ASSERT_EQ(created_, STATUS_SUCCESS);
    EXPECT_EQ(started, STATUS_PENDING);
    EXPECT_EQ(read, STATUS_IO_TIMEOUT);
    EXPECT_GE(waitedMs, ksclient::kRequestBoundMs);
    EXPECT_LT(waitedMs, ksclient::kRequestBoundMs + 1000) << "given up on at its bound";
    if (GetParam().dmaNeverStarts) {
        EXPECT_EQ(recorded, STATUS_IO_TIMEOUT);
    }
    EXPECT_EQ(handlesAfter_, handlesBefore_) << "the request given up on ended with the pin's close";
}

INSTANTIATE_TEST_SUITE_P(Pins, KsSilentPinTest,
                         ::testing::Values(SilentPinCase{"NeverSetToRun", false},
                                           SilentPinCase{"OnACardWhoseTransfersNeverStart", true}),
                         [](const ::testing::TestParamInfo<SilentPinCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
