// The wave device client's kicks on the emulated PC (virtual clock): a
// client kicks the channel only when it may not run, and a stream goes on
// when the driver resets its channel on its own (a change of the block size
// resets every channel of every card), with buffers of the stream at the
// driver or with none there.
#include "machine_test.h"

#include "wave_client.h"
#include "wave_signals.h"

#include <card/signals.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

namespace {

using waveclient::StreamResult;

constexpr ULONG kRate = 48000;
constexpr ULONG kBlockSamples = 16;
constexpr ULONG kBufferFrames = 480; // 10 ms
constexpr char kDriverDevice[] = "\\\\.\\hcx824Sys000";
constexpr DWORD kWriteParameter = 0xC210E04C;
constexpr LONG kParamBlockSize = 13;

// Writes the block size the cards already run at through the driver-wide
// device, as the manager does: the driver stops every card, resets every
// channel (giving back every buffer it holds) and starts the cards again.
std::string ResetEveryChannel() {
    HANDLE device = CreateFileA(kDriverDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return "the driver-wide device did not open";
    const LONG request[4] = {kParamBlockSize, 0, static_cast<LONG>(kBlockSamples), 0};
    LONG reply[4] = {};
    DWORD returned = 0;
    const BOOL done =
        DeviceIoControl(device, kWriteParameter, const_cast<LONG*>(request), sizeof request, reply, sizeof reply,
                        &returned, nullptr);
    CloseHandle(device);
    if (!done)
        return "the block size request failed (error " + std::to_string(GetLastError()) + ")";
    return reply[0] == 1 ? std::string{} : "the driver answered the block size with " + std::to_string(reply[0]);
}

class WaveClientKicks : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(stateDirectory_);
        const std::filesystem::path settings = stateDirectory_ / "block.reg";
        std::ofstream(settings) << "REGEDIT4\r\n\r\n"
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]"
                                   "\r\n\"DmaNumBlocks\"=dword:00000010\r\n";
        machine::CardSettings card;
        card.outputs = {{card::PhysicalOutput::Analog, played_}};
        std::vector<machine::CardSettings> cards;
        cards.push_back(std::move(card));
        ASSERT_NO_FATAL_FAILURE(Boot(std::move(cards), {settings}));
    }

    // Plays `buffers` buffers of the frame counter through card 0's first
    // wave-out device, `queued` at a time; the source runs `atBuffer` when
    // it fills that buffer (counted from 1). Also gives the emulated
    // milliseconds the stream took from its open to its last buffer back.
    StreamResult Play(ULONG buffers, ULONG queued, ULONG atBuffer, const std::function<void()>& atThatBuffer,
                      DWORD timeoutMs, DWORD* tookMs) {
        StreamResult result;
        AsUserProgram([&] {
            waveclient::CounterFrames counter(buffers * kBufferFrames);
            ULONG filled = 0;
            const DWORD start = GetTickCount();
            result = waveclient::PlayStream(
                waveclient::WaveDeviceName(0, false, 0), {kRate, 2, 3},
                [&](BYTE* buffer, ULONG bytes) {
                    if (++filled == atBuffer)
                        atThatBuffer();
                    return counter(buffer, bytes);
                },
                {kBufferFrames, queued, timeoutMs});
            *tookMs = GetTickCount() - start;
        });
        return result;
    }

    std::shared_ptr<card::MemoryCapture> played_ = std::make_shared<card::MemoryCapture>();
};

// The driver resets the channel while it holds three of the stream's four
// buffers: they come back asking for an acknowledgement, and the buffers
// queued after that kick the channel, so the stream goes on at once.
TEST_F(WaveClientKicks, AStreamGoesOnAtOnceAfterTheDriverResetItsChannel) {
    if (IsSkipped())
        return;
    std::string reset = "not reset";
    DWORD took = 0;
    // Buffer 8 is filled when the seventh has come back: three are at the driver.
    const StreamResult result = Play(30, 4, 8, [&] { reset = ResetEveryChannel(); }, 2000, &took);
    ASSERT_EQ(reset, "");
    ASSERT_TRUE(result.Ok()) << result.error;
    EXPECT_EQ(result.buffers, 30u);
    // 30 buffers of 10 ms; a stream left waiting for a kick would wait for
    // its whole time-out of 2 s first.
    EXPECT_LT(took, 30u * 10 + 500) << "the stream stood still after the reset";
}

// The driver resets the channel while the stream's only buffer is with the
// client: no message tells it, and the buffer it queues then waits for a
// kick. After a whole time-out without a buffer back the client kicks once,
// and the stream goes on.
TEST_F(WaveClientKicks, AStreamWhoseChannelWasResetWithoutItsBuffersGoesOnAfterOneTimeOut) {
    if (IsSkipped())
        return;
    std::string reset = "not reset";
    DWORD took = 0;
    const StreamResult result = Play(12, 1, 5, [&] { reset = ResetEveryChannel(); }, 200, &took);
    ASSERT_EQ(reset, "");
    ASSERT_TRUE(result.Ok()) << result.error;
    EXPECT_EQ(result.buffers, 12u);
    EXPECT_LT(took, 12u * 10 + 200 + 300) << "the stream stood still for more than one time-out";
}

} // namespace
