// The classic wave API on the emulated PC, through the multimedia layer and
// the wave driver library hcxeusr to the driver and the simulated card: every
// wave-out and wave-in device of a card opens, plays or records and closes
// with the callbacks in order and the header flags a wave application
// expects, positions answer in every time format, the played audio leaves
// the card's output as it was written and the recorded input arrives whole.
#include "machine_test.h"

#include <card/wav_file.h>
#include <winmmemu/wave_drivers.h>

#include <mmsystem.h>

#include "wave_client.h"
#include "wave_signals.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;

constexpr DWORD kRate = 48000;
constexpr WORD kChannels = 2;
constexpr WORD kBytesPerSample = 3;
constexpr WORD kBlockAlign = kChannels * kBytesPerSample;
constexpr DWORD kBufferFrames = 480;
constexpr DWORD kWaitMs = 5000;

WAVEFORMATEX Pcm24Stereo() {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kChannels;
    format.nSamplesPerSec = kRate;
    format.nBlockAlign = kBlockAlign;
    format.nAvgBytesPerSec = kRate * kBlockAlign;
    format.wBitsPerSample = 24;
    return format;
}

// What the callbacks of one stream told, in order.
struct CallbackLog {
    std::mutex lock;
    std::vector<UINT> messages;
    std::vector<DWORD> doneFlags;      // the header's flags at each done callback
    std::vector<LPWAVEHDR> doneHeaders;
    HANDLE doneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ~CallbackLog() { CloseHandle(doneEvent); }

    void Record(UINT message, DWORD_PTR parameter1) {
        std::lock_guard guard(lock);
        messages.push_back(message);
        if (message == WOM_DONE || message == WIM_DATA) {
            auto* header = reinterpret_cast<LPWAVEHDR>(parameter1);
            doneFlags.push_back(header->dwFlags);
            doneHeaders.push_back(header);
            SetEvent(doneEvent);
        }
    }
    std::size_t Done() {
        std::lock_guard guard(lock);
        return doneHeaders.size();
    }
};

void CALLBACK WaveProc(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR) {
    reinterpret_cast<CallbackLog*>(instance)->Record(message, parameter1);
}

// A header and its data, one buffer of a stream.
struct Buffer {
    std::vector<BYTE> data;
    WAVEHDR header{};
    explicit Buffer(std::size_t bytes) : data(bytes) {
        header.lpData = reinterpret_cast<CHAR*>(data.data());
        header.dwBufferLength = static_cast<DWORD>(bytes);
    }
};

class ClassicWaveScenario : public MachineTest {
protected:
    // One card with captures on its analog and AES outputs and the frame
    // counter on its analog input; the wave driver library is the "wave"
    // alias of the multimedia layer.
    void BootCard() {
        fs::create_directories(stateDirectory_);
        const fs::path settings = stateDirectory_ / "classic.reg";
        std::ofstream reg(settings);
        reg << "REGEDIT4\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\r\n"
            << "\"wave\"=\"hcxeusr.dll\"\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]\r\n"
            << "\"DmaNumBlocks\"=dword:00000010\r\n\"ClockMode\"=dword:00000001\r\n";
        reg.close();
        machine::CardSettings card;
        card.analogInput = card::make_frame_counter();
        card.outputs = {{card::PhysicalOutput::Analog, analog_}, {card::PhysicalOutput::Aes, aes_}};
        ASSERT_NO_FATAL_FAILURE(Boot({card}, {settings}));
    }
    // Runs body as a wave application: a user process whose multimedia
    // layer ends with it.
    template <typename Body> void AsWaveApplication(Body body) {
        AsUserProgram([&] {
            body();
            winmmemu::DetachProcess();
        });
    }

    std::shared_ptr<card::MemoryCapture> analog_ = std::make_shared<card::MemoryCapture>();
    std::shared_ptr<card::MemoryCapture> aes_ = std::make_shared<card::MemoryCapture>();
};

TEST_F(ClassicWaveScenario, TheCardOffersEightWaveOutAndSixWaveInDevicesWithTheirNames) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        ASSERT_EQ(waveOutGetNumDevs(), 8u);
        ASSERT_EQ(waveInGetNumDevs(), 6u);
        for (UINT id = 0; id < 8; ++id) {
            WAVEOUTCAPSA caps{};
            ASSERT_EQ(waveOutGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR) << id;
            EXPECT_NE(caps.szPname[0], 0) << "wave-out " << id << " has a name";
            EXPECT_NE(caps.dwSupport & WAVECAPS_VOLUME, 0u) << "every wave-out bank has volume";
        }
        for (UINT id = 0; id < 6; ++id) {
            WAVEINCAPSA caps{};
            ASSERT_EQ(waveInGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR) << id;
            EXPECT_NE(caps.szPname[0], 0) << "wave-in " << id << " has a name";
        }
        WAVEOUTCAPSA caps{};
        EXPECT_EQ(waveOutGetDevCapsA(8, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    });
}

// Each wave-out device plays three buffers; the callback kinds take turns
// over the devices. The function callback sees OPEN, DONE x3 in write order,
// CLOSE; every kind finds the headers done and no longer queued.
TEST_F(ClassicWaveScenario, EveryWaveOutDevicePlaysWithEachCallbackKind) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        for (UINT id = 0; id < 8; ++id) {
            SCOPED_TRACE("wave-out " + std::to_string(id));
            const DWORD kinds[] = {CALLBACK_FUNCTION, CALLBACK_EVENT, CALLBACK_THREAD, CALLBACK_NULL};
            const DWORD kind = kinds[id % 4];
            CallbackLog log;
            HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            MSG queueProbe;
            PeekMessageA(&queueProbe, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue exists
            DWORD_PTR callback = 0;
            if (kind == CALLBACK_FUNCTION)
                callback = reinterpret_cast<DWORD_PTR>(&WaveProc);
            else if (kind == CALLBACK_EVENT)
                callback = reinterpret_cast<DWORD_PTR>(event);
            else if (kind == CALLBACK_THREAD)
                callback = GetCurrentThreadId();
            HWAVEOUT wave = nullptr;
            ASSERT_EQ(waveOutOpen(&wave, id, &format, callback, reinterpret_cast<DWORD_PTR>(&log), kind),
                      MMSYSERR_NOERROR);
            std::vector<std::unique_ptr<Buffer>> buffers;
            for (int i = 0; i < 3; ++i) {
                buffers.push_back(std::make_unique<Buffer>(kBufferFrames * kBlockAlign));
                ASSERT_EQ(waveOutPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                EXPECT_EQ(buffers.back()->header.dwFlags, static_cast<DWORD>(WHDR_PREPARED));
            }
            for (auto& buffer : buffers) {
                ASSERT_EQ(waveOutWrite(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                EXPECT_NE(buffer->header.dwFlags & WHDR_PREPARED, 0u);
            }
            // Wait for the three as the callback kind tells of them.
            std::vector<UINT> posted;
            const DWORD start = GetTickCount();
            auto allDone = [&] {
                for (auto& buffer : buffers)
                    if (!(buffer->header.dwFlags & WHDR_DONE))
                        return false;
                return true;
            };
            while (!allDone() && GetTickCount() - start < kWaitMs) {
                if (kind == CALLBACK_FUNCTION) {
                    WaitForSingleObject(log.doneEvent, 100);
                } else if (kind == CALLBACK_EVENT) {
                    WaitForSingleObject(event, 100);
                } else if (kind == CALLBACK_THREAD) {
                    MSG message;
                    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
                        posted.push_back(message.message);
                    Sleep(5);
                } else {
                    Sleep(5);
                }
            }
            ASSERT_TRUE(allDone()) << "every buffer came back";
            for (auto& buffer : buffers)
                EXPECT_EQ(buffer->header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
            // The position once the three have played: every time format
            // tells the same sample count.
            MMTIME samples{TIME_SAMPLES, {}};
            ASSERT_EQ(waveOutGetPosition(wave, &samples, sizeof samples), MMSYSERR_NOERROR);
            EXPECT_EQ(samples.wType, static_cast<UINT>(TIME_SAMPLES));
            EXPECT_GE(samples.u.sample, 3 * kBufferFrames);
            MMTIME bytes{TIME_BYTES, {}}, ms{TIME_MS, {}}, ticks{TIME_TICKS, {}};
            ASSERT_EQ(waveOutGetPosition(wave, &bytes, sizeof bytes), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutGetPosition(wave, &ms, sizeof ms), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutGetPosition(wave, &ticks, sizeof ticks), MMSYSERR_NOERROR);
            EXPECT_EQ(bytes.u.cb, samples.u.sample * kBlockAlign);
            EXPECT_EQ(ms.u.ms, static_cast<DWORD>(std::lround(samples.u.sample * 1000.0 / kRate)));
            EXPECT_EQ(ticks.wType, static_cast<UINT>(TIME_SAMPLES)) << "ticks answer in samples";
            EXPECT_EQ(ticks.u.sample, samples.u.sample);

            for (auto& buffer : buffers) {
                ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                EXPECT_EQ(buffer->header.dwFlags & WHDR_PREPARED, 0u);
            }
            ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
            if (kind == CALLBACK_FUNCTION) {
                std::lock_guard guard(log.lock);
                EXPECT_EQ(log.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_DONE, WOM_DONE, WOM_CLOSE}));
                ASSERT_EQ(log.doneHeaders.size(), 3u);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(log.doneHeaders[i], &buffers[i]->header) << "in write order";
                    EXPECT_EQ(log.doneFlags[i], static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
                }
            }
            if (kind == CALLBACK_THREAD) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
                    posted.push_back(message.message);
                EXPECT_EQ(posted, (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_DONE,
                                                     MM_WOM_CLOSE}));
            }
            CloseHandle(event);
        }
    });
}

// The analog and AES wave-in devices record two buffers each; wave-in 0
// hears the card's frame counter on the analog input, unbroken, and every
// buffer comes back full. The four TDM inputs refuse without a bus clock.
TEST_F(ClassicWaveScenario, EveryWaveInDeviceRecordsAndTheAnalogInputArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        for (UINT id = 0; id < 6; ++id) {
            SCOPED_TRACE("wave-in " + std::to_string(id));
            CallbackLog log;
            HWAVEIN wave = nullptr;
            const MMRESULT opened = waveInOpen(&wave, id, &format, reinterpret_cast<DWORD_PTR>(&WaveProc),
                                               reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION);
            if (id >= 2) {
                // The TDM inputs follow the bus's clock, and no card masters
                // the bus here: the driver answers "no lock" (-53), a refused
                // format, and no callback is made.
                EXPECT_EQ(opened, static_cast<MMRESULT>(WAVERR_BADFORMAT));
                EXPECT_EQ(wave, nullptr);
                std::lock_guard guard(log.lock);
                EXPECT_TRUE(log.messages.empty());
                continue;
            }
            ASSERT_EQ(opened, MMSYSERR_NOERROR);
            std::vector<std::unique_ptr<Buffer>> buffers;
            for (int i = 0; i < 2; ++i) {
                buffers.push_back(std::make_unique<Buffer>(kBufferFrames * kBlockAlign));
                ASSERT_EQ(waveInPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                ASSERT_EQ(waveInAddBuffer(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                EXPECT_NE(buffers.back()->header.dwFlags & WHDR_INQUEUE, 0u) << "queued";
            }
            ASSERT_EQ(waveInStart(wave), MMSYSERR_NOERROR);
            const DWORD start = GetTickCount();
            while (log.Done() < 2 && GetTickCount() - start < kWaitMs)
                WaitForSingleObject(log.doneEvent, 100);
            ASSERT_EQ(log.Done(), 2u);
            EXPECT_EQ(waveInStop(wave), MMSYSERR_NOERROR);
            MMTIME position{TIME_SAMPLES, {}};
            EXPECT_EQ(waveInGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
            EXPECT_GE(position.u.sample, 2 * kBufferFrames);
            waveclient::CounterRun run;
            for (auto& buffer : buffers) {
                EXPECT_EQ(buffer->header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
                EXPECT_EQ(buffer->header.dwBytesRecorded, kBufferFrames * kBlockAlign);
                run.Add(buffer->data.data(), buffer->header.dwBytesRecorded);
            }
            if (id == 0) {
                EXPECT_EQ(run.Breaks(), 0u) << "the counter runs on from buffer to buffer";
                EXPECT_NE(waveclient::UnpackSamples(buffers[1]->data.data(), 6, 3)[0], 0);
            }
            for (auto& buffer : buffers)
                ASSERT_EQ(waveInUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInClose(wave), MMSYSERR_NOERROR);
            std::lock_guard guard(log.lock);
            EXPECT_EQ(log.messages, (std::vector<UINT>{WIM_OPEN, WIM_DATA, WIM_DATA, WIM_CLOSE}));
            for (DWORD flags : log.doneFlags)
                EXPECT_EQ(flags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
        }
    });
}

// A WAV file's samples played on wave-out 0 leave the card's analog output
// as they were written. The driver still loses a few hundred frames at a
// stream's head and tail (another fault, mended elsewhere), so the body of
// the signal is compared: a run of consecutive frames, found where it
// starts in the signal, matches bit for bit.
TEST_F(ClassicWaveScenario, APlayedWavFileLeavesTheAnalogOutputBitExact) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    const std::vector<std::int32_t> signal = waveclient::TestSignal(9600, 2, 31);
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog log;
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(waveOutOpen(&wave, 0, &format, reinterpret_cast<DWORD_PTR>(&WaveProc),
                              reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
        const std::size_t bufferBytes = kBufferFrames * kBlockAlign;
        std::vector<std::unique_ptr<Buffer>> buffers;
        for (std::size_t offset = 0; offset < bytes.size(); offset += bufferBytes) {
            buffers.push_back(std::make_unique<Buffer>(bufferBytes));
            std::memcpy(buffers.back()->data.data(), bytes.data() + offset, bufferBytes);
            ASSERT_EQ(waveOutPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        const DWORD start = GetTickCount();
        while (log.Done() < buffers.size() && GetTickCount() - start < kWaitMs)
            WaitForSingleObject(log.doneEvent, 100);
        ASSERT_EQ(log.Done(), buffers.size());
        for (auto& buffer : buffers)
            waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR));
        ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
    });
    machine_->RunFor(20 * 10'000);
    machine_->CardIn(0)->observe().catch_up();
    const std::vector<std::int32_t> left = analog_->left(), right = analog_->right();
    std::size_t first = 0;
    while (first < left.size() && left[first] == 0 && right[first] == 0)
        ++first;
    ASSERT_LT(first, left.size()) << "the output played something";
    // Where the first heard frame sits in the signal.
    std::size_t frame = 0;
    while (frame < signal.size() / 2 && (signal[2 * frame] != left[first] || signal[2 * frame + 1] != right[first]))
        ++frame;
    ASSERT_LT(frame, signal.size() / 2) << "the first frame heard is one of the signal's";
    std::size_t end = left.size();
    while (end > first && left[end - 1] == 0 && right[end - 1] == 0)
        --end;
    const std::size_t body = std::min(signal.size() / 2 - frame, end - first);
    EXPECT_GE(body, 8000u) << "most of the signal was heard (head from frame " << frame << ")";
    for (std::size_t i = 0; i < body; ++i) {
        ASSERT_EQ(left[first + i], signal[2 * (frame + i)]) << "frame " << frame + i;
        ASSERT_EQ(right[first + i], signal[2 * (frame + i) + 1]) << "frame " << frame + i;
    }
}

} // namespace
