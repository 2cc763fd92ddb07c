// The classic wave API while cards start and go, and with two applications on
// one card: the device counts follow the cards, a stream of a removed card
// fails cleanly and gives back its buffers, a card inserted later is offered
// without restarting the application, nothing is left behind in the process
// or the kernel, and killing one application leaves the other playing.
#include "machine_test.h"

#include <ntemu/objects.h>
#include <winmmemu/wave_drivers.h>

#include <mmsystem.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define HCX_KILLED_HEAP_NOT_LEAKS 1
#endif

namespace {

// A killed process leaves the blocks it allocated where they are: on the
// card's platform its heap goes with it, here the host's heap cannot tell the
// killed application's blocks (the library's queued buffer requests) from the
// machine's, so they are not reported as the machine's leaks.
struct KilledHeapNotLeaks {
#ifdef HCX_KILLED_HEAP_NOT_LEAKS
    KilledHeapNotLeaks() { __lsan_disable(); }
    ~KilledHeapNotLeaks() { __lsan_enable(); }
#endif
};

namespace fs = std::filesystem;

constexpr DWORD kRate = 48000;
constexpr WORD kBlockAlign = 6;                   // 24-bit stereo
constexpr DWORD kBufferBytes = 480 * kBlockAlign; // 10 ms
constexpr DWORD kWaitMs = 5000;

WAVEFORMATEX Pcm24Stereo() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = kRate;
    format.nBlockAlign = kBlockAlign;
    format.nAvgBytesPerSec = kRate * kBlockAlign;
    format.wBitsPerSample = 24;
    return format;
}

// One playing stream with its buffers; its callback counts what came back.
class Player {
public:
    explicit Player(std::size_t buffers)
        : data_(buffers, std::vector<char>(kBufferBytes)), headers_(buffers) {
        done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (std::size_t i = 0; i < buffers; ++i) {
            headers_[i].lpData = data_[i].data();
            headers_[i].dwBufferLength = kBufferBytes;
        }
    }
    ~Player() {
        if (done_)
            CloseHandle(done_);
    }
    // The player's process was killed: its handles went with it.
    void Abandon() { done_ = nullptr; }

    MMRESULT Open(UINT device) {
        WAVEFORMATEX format = Pcm24Stereo();
        return waveOutOpen(&wave_, device, &format, reinterpret_cast<DWORD_PTR>(&Player::Callback),
                           reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    }
    // Prepares and writes header i; the write's answer.
    MMRESULT Write(std::size_t i) {
        if (!(headers_[i].dwFlags & WHDR_PREPARED) &&
            waveOutPrepareHeader(wave_, &headers_[i], sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
            return MMSYSERR_ERROR;
        return waveOutWrite(wave_, &headers_[i], sizeof(WAVEHDR));
    }
    // Waits until count buffers in all have come back.
    bool WaitDone(std::size_t count) {
        while (Done() < count)
            if (WaitForSingleObject(done_, kWaitMs) != WAIT_OBJECT_0)
                return false;
        return true;
    }
    std::size_t Done() {
        std::lock_guard guard(lock_);
        return done_count_;
    }
    bool Queued(std::size_t i) const { return (headers_[i].dwFlags & WHDR_INQUEUE) != 0; }
    std::vector<UINT> Messages() {
        std::lock_guard guard(lock_);
        return messages_;
    }
    // Reset, unprepare every header, close.
    MMRESULT Finish() {
        waveOutReset(wave_);
        for (WAVEHDR& header : headers_)
            if (header.dwFlags & WHDR_PREPARED)
                waveOutUnprepareHeader(wave_, &header, sizeof header);
        return waveOutClose(wave_);
    }
    HWAVEOUT Handle() const { return wave_; }

private:
    static void CALLBACK Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
        auto* player = reinterpret_cast<Player*>(instance);
        std::lock_guard guard(player->lock_);
        player->messages_.push_back(message);
        if (message == WOM_DONE) {
            ++player->done_count_;
            SetEvent(player->done_);
        }
    }

    std::vector<std::vector<char>> data_;
    std::vector<WAVEHDR> headers_;
    HWAVEOUT wave_ = nullptr;
    HANDLE done_ = nullptr;
    std::mutex lock_;
    std::vector<UINT> messages_;
    std::size_t done_count_ = 0;
};

class WaveCardsScenario : public MachineTest {
protected:
    // cards running cards; the wave driver library is the "wave" alias.
    void BootCards(unsigned cards) {
        fs::create_directories(stateDirectory_);
        const fs::path settings = stateDirectory_ / "wave.reg";
        std::ofstream reg(settings);
        reg << "REGEDIT4\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\r\n"
            << "\"wave\"=\"hcxeusr.dll\"\r\n";
        reg.close();
        ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(cards), {settings}));
    }
    template <typename Body> void AsWaveApplication(Body body) {
        AsUserProgram([&] {
            body();
            winmmemu::DetachProcess();
        });
    }
};

TEST_F(WaveCardsScenario, CardsThatGoAndComeWhileAnApplicationRunsAreFollowedAndLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(BootCards(2));
    AsWaveApplication([this] {
        ASSERT_EQ(waveOutGetNumDevs(), 16u);
        ASSERT_EQ(waveInGetNumDevs(), 12u);
        PEPROCESS process = PsGetCurrentProcess();

        {
            Player gone(4);
            ASSERT_EQ(gone.Open(8), MMSYSERR_NOERROR) << "wave-out device 0 of card 1";
            const ULONG handlesWithStream = ntemu::CountProcessHandles(process);
            ASSERT_EQ(gone.Write(0), MMSYSERR_NOERROR);
            ASSERT_EQ(gone.Write(1), MMSYSERR_NOERROR);

            machine_->PullCard(1);
            EXPECT_EQ(waveOutGetNumDevs(), 8u) << "card 1's devices went";
            EXPECT_EQ(waveInGetNumDevs(), 6u);
            EXPECT_TRUE(gone.WaitDone(2)) << "the queued buffers come back as done";
            EXPECT_NE(gone.Write(2), MMSYSERR_NOERROR) << "a stream of a removed card fails cleanly";
            EXPECT_EQ(gone.Finish(), MMSYSERR_NOERROR) << "and closes";
            EXPECT_EQ(gone.Messages().back(), static_cast<UINT>(WOM_CLOSE));
            EXPECT_LT(ntemu::CountProcessHandles(process), handlesWithStream) << "the stream's handles went";
        }
        const ULONG handlesWithoutStream = ntemu::CountProcessHandles(process);

        ASSERT_EQ(machine_->InsertCard(machine::CardSettings{}, 1), 1);
        EXPECT_EQ(waveOutGetNumDevs(), 16u) << "the card inserted later is there without a restart";
        EXPECT_EQ(waveInGetNumDevs(), 12u);
        {
            Player again(2);
            ASSERT_EQ(again.Open(8), MMSYSERR_NOERROR);
            ASSERT_EQ(again.Write(0), MMSYSERR_NOERROR);
            ASSERT_EQ(again.Write(1), MMSYSERR_NOERROR);
            EXPECT_TRUE(again.WaitDone(2));
            EXPECT_EQ(again.Finish(), MMSYSERR_NOERROR);
        }
        // The card's device handles came back with it (14 of them).
        EXPECT_EQ(ntemu::CountProcessHandles(process), handlesWithoutStream + 14);
    });
}

// Two applications play on one card; the first is killed while its stream
// still plays (seven buffers queued, its library's threads waiting), and the
// other plays on and closes in order. Every thread of the killed process ends,
// also one waiting for its messages, so the machine's clock moves on.
TEST_F(WaveCardsScenario, TwoApplicationsPlayOnOneCardAndKillingOneLeavesTheOtherPlaying) {
    ASSERT_NO_FATAL_FAILURE(BootCards(1));
    PEPROCESS victim = ntemu::CreateUserProcess({});
    PEPROCESS survivor = ntemu::CreateUserProcess({});
    // The killed application's buffers stay where its process left them.
    std::optional<Player> killed;
    std::atomic<bool> victimPlaying{false}, survivorPlaying{false}, victimKilled{false};
    ntemu::EmulatedThread starting(victim, [&] {
        [[maybe_unused]] const KilledHeapNotLeaks untracked;
        killed.emplace(8);
        ASSERT_EQ(killed->Open(0), MMSYSERR_NOERROR);
        for (std::size_t i = 0; i < 8; ++i)
            ASSERT_EQ(killed->Write(i), MMSYSERR_NOERROR);
        ASSERT_TRUE(killed->WaitDone(1));
        victimPlaying = true; // its stream plays on with seven buffers queued
    });
    ntemu::EmulatedThread playing(survivor, [&] {
        Player player(4);
        ASSERT_EQ(player.Open(1), MMSYSERR_NOERROR);
        std::size_t written = 0;
        for (; written < 4; ++written)
            ASSERT_EQ(player.Write(written), MMSYSERR_NOERROR);
        ASSERT_TRUE(player.WaitDone(1));
        survivorPlaying = true;
        while (!victimKilled)
            Sleep(1);
        // Twelve more buffers after the kill, each header written again as it comes back.
        for (; written < 16; ++written) {
            ASSERT_TRUE(player.WaitDone(written - 3)) << written;
            ASSERT_EQ(player.Write(written % 4), MMSYSERR_NOERROR) << written;
        }
        EXPECT_TRUE(player.WaitDone(16));
        EXPECT_EQ(player.Finish(), MMSYSERR_NOERROR);
        const std::vector<UINT> messages = player.Messages();
        EXPECT_EQ(messages.front(), static_cast<UINT>(WOM_OPEN));
        EXPECT_EQ(messages.back(), static_cast<UINT>(WOM_CLOSE));
        winmmemu::DetachProcess();
    });
    starting.join();
    // Killed while both play, the survivor's writes still to come.
    while (!survivorPlaying) {
        LARGE_INTEGER interval;
        interval.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    ntemu::EndProcess(victim, STATUS_ACCESS_VIOLATION);
    victimKilled = true;
    playing.join();
    EXPECT_TRUE(victimPlaying);
    if (killed)
        killed->Abandon();
    ntemu::EndProcess(survivor, STATUS_SUCCESS);
}

} // namespace
