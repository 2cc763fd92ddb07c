// The classic wave API on the emulated PC, through the multimedia layer and
// the wave driver library hcxeusr to the driver and the simulated card: every
// wave-out and wave-in device of a card opens, plays or records and closes
// with the callbacks in order and the header flags a wave application
// expects, positions answer in every time format, the played audio leaves
// the card's output as it was written and the recorded input arrives whole.
#include "machine_test.h"

#include <card/wav_file.h>
#include <win32emu/shell.h>
#include <winmmemu/wave_drivers.h>

#include <mmsystem.h>

#include "wave_client.h"
#include "wave_signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// Opens a device of the wave API with the function callback that logs into
// `log`; the open's answer.
MMRESULT OpenLogged(HWAVEOUT* wave, UINT device, const WAVEFORMATEX& format, CallbackLog& log) {
    return waveOutOpen(wave, device, &format, reinterpret_cast<DWORD_PTR>(&WaveProc),
                       reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION);
}
MMRESULT OpenLogged(HWAVEIN* wave, UINT device, const WAVEFORMATEX& format, CallbackLog& log) {
    return waveInOpen(wave, device, &format, reinterpret_cast<DWORD_PTR>(&WaveProc),
                      reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION);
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

// Writes a signal of 24-bit stereo frames to the device in buffers of
// kBufferFrames, each prepared and written in turn.
void WriteSignal(HWAVEOUT wave, const std::vector<std::int32_t>& signal,
                 std::vector<std::unique_ptr<Buffer>>& buffers) {
    const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
    const std::size_t bufferBytes = kBufferFrames * kBlockAlign;
    for (std::size_t offset = 0; offset < bytes.size(); offset += bufferBytes) {
        buffers.push_back(std::make_unique<Buffer>(bufferBytes));
        std::memcpy(buffers.back()->data.data(), bytes.data() + offset, bufferBytes);
        ASSERT_EQ(waveOutPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
}

// Waits, on the machine's clock, until the log has seen `count` buffers done
// or the scenario's time-out has passed.
void WaitForDone(CallbackLog& log, std::size_t count) {
    const DWORD start = GetTickCount();
    while (log.Done() < count && GetTickCount() - start < kWaitMs)
        WaitForSingleObject(log.doneEvent, 100);
}

// What the analog output played of a signal: from the first sounding frame
// to the last, where that first frame sits in the signal, and whether the
// run follows the signal frame by frame (repeating it, for a loop).
struct HeardRun {
    std::size_t frames = 0;      // sounding frames, first to last
    std::size_t startFrame = 0;  // the signal's frame heard first
    ::testing::AssertionResult exact = ::testing::AssertionSuccess();
};
HeardRun HearSignal(const card::MemoryCapture& capture, const std::vector<std::int32_t>& signal) {
    HeardRun run;
    const std::vector<std::int32_t> left = capture.left(), right = capture.right();
    const std::size_t signalFrames = signal.size() / 2;
    std::size_t first = 0;
    while (first < left.size() && left[first] == 0 && right[first] == 0)
        ++first;
    std::size_t end = left.size();
    while (end > first && left[end - 1] == 0 && right[end - 1] == 0)
        --end;
    if (first == end) {
        run.exact = ::testing::AssertionFailure() << "the output played nothing";
        return run;
    }
    while (run.startFrame < signalFrames &&
           (signal[2 * run.startFrame] != left[first] || signal[2 * run.startFrame + 1] != right[first]))
        ++run.startFrame;
    if (run.startFrame == signalFrames) {
        run.exact = ::testing::AssertionFailure() << "the first frame heard is none of the signal's";
        return run;
    }
    run.frames = end - first;
    for (std::size_t i = 0; i < run.frames; ++i) {
        const std::size_t at = (run.startFrame + i) % signalFrames;
        if (left[first + i] != signal[2 * at] || right[first + i] != signal[2 * at + 1]) {
            run.exact = ::testing::AssertionFailure() << "frame " << i << " of the heard run differs";
            return run;
        }
    }
    return run;
}

class ClassicWaveScenario : public MachineTest {
protected:
    // One card with captures on its analog and AES outputs and the frame
    // counter on its analog input; the wave driver library is the "wave"
    // alias of the multimedia layer.
    void BootCard(const std::string& cardValues = {}) {
        fs::create_directories(stateDirectory_);
        const fs::path settings = stateDirectory_ / "classic.reg";
        std::ofstream reg(settings);
        reg << "REGEDIT4\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\r\n"
            << "\"wave\"=\"hcxeusr.dll\"\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\hcx824\\Parameters\\Card0]\r\n"
            << "\"DmaNumBlocks\"=dword:00000010\r\n\"ClockMode\"=dword:00000001\r\n"
            << cardValues;
        reg.close();
        machine::CardSettings card;
        card.analogInput = card::make_frame_counter();
        card.outputs = {{card::PhysicalOutput::Analog, analog_}, {card::PhysicalOutput::Aes, aes_}};
        for (unsigned tdm = 0; tdm < 4; ++tdm)
            card.outputs.emplace_back(card::PhysicalOutput(unsigned(card::PhysicalOutput::Tdm0) + tdm),
                                      captures_.at("TDM " + std::to_string(tdm)));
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
    // Every output of the card that can be captured, by name.
    std::map<std::string, std::shared_ptr<card::MemoryCapture>> captures_{
        {"analog", analog_},
        {"AES", aes_},
        {"TDM 0", std::make_shared<card::MemoryCapture>()},
        {"TDM 1", std::make_shared<card::MemoryCapture>()},
        {"TDM 2", std::make_shared<card::MemoryCapture>()},
        {"TDM 3", std::make_shared<card::MemoryCapture>()}};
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
            const DWORD kinds[] = {CALLBACK_FUNCTION, CALLBACK_EVENT, CALLBACK_THREAD, CALLBACK_WINDOW, CALLBACK_NULL};
            const DWORD kind = kinds[id % 5];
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
            HWND window = nullptr;
            if (kind == CALLBACK_WINDOW) {
                WNDCLASSA windowClass{};
                windowClass.lpfnWndProc = DefWindowProcA;
                windowClass.lpszClassName = "ClassicWaveWindow";
                RegisterClassA(&windowClass);
                window = CreateWindowExA(0, "ClassicWaveWindow", "wave", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                         nullptr);
                ASSERT_NE(window, nullptr);
                callback = reinterpret_cast<DWORD_PTR>(window);
            }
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
                } else if (kind == CALLBACK_THREAD || kind == CALLBACK_WINDOW) {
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
            MMTIME smpte{TIME_SMPTE, {}};
            ASSERT_EQ(waveOutGetPosition(wave, &smpte, sizeof smpte), MMSYSERR_NOERROR);
            EXPECT_EQ(smpte.u.smpte.fps, 25);
            EXPECT_EQ(smpte.u.smpte.hour * 3600000u + smpte.u.smpte.min * 60000u + smpte.u.smpte.sec * 1000u +
                          smpte.u.smpte.frame * 40u,
                      ms.u.ms / 40 * 40)
                << "the same time in hours, minutes, seconds and 40 ms frames";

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
            if (kind == CALLBACK_THREAD || kind == CALLBACK_WINDOW) {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    posted.push_back(message.message);
                    EXPECT_EQ(message.hwnd, window) << "posted to the window, or to the thread";
                }
                EXPECT_EQ(posted, (std::vector<UINT>{MM_WOM_OPEN, MM_WOM_DONE, MM_WOM_DONE, MM_WOM_DONE,
                                                     MM_WOM_CLOSE}));
            }
            CloseHandle(event);
            if (window != nullptr)
                DestroyWindow(window);
        }
    });
}

// The card's settings that make it the sync bus's master at 48 kHz, so that
// the four TDM inputs (which follow the bus's clock) have a clock to run on.
const char* const kSyncBusMasterAt48k = "\"SyncBusMaster\"=dword:00000001\r\n"
                                        "\"csrc0_csrcDefaultRate\"=dword:0000bb80\r\n"
                                        "\"csrc0_csrcKeepLastRate\"=dword:00000000\r\n";

// Every wave-in device records two buffers on a card that masters the sync
// bus: the analog and AES inputs and the four TDM inputs on the bus's clock.
// Wave-in 0 hears the card's frame counter on the analog input, unbroken,
// and every buffer comes back full.
TEST_F(ClassicWaveScenario, EveryWaveInDeviceRecordsAndTheAnalogInputArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(BootCard(kSyncBusMasterAt48k));
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        for (UINT id = 0; id < 6; ++id) {
            SCOPED_TRACE("wave-in " + std::to_string(id));
            CallbackLog log;
            HWAVEIN wave = nullptr;
            const MMRESULT opened = OpenLogged(&wave, id, format, log);
            ASSERT_EQ(opened, MMSYSERR_NOERROR);
            std::vector<std::unique_ptr<Buffer>> buffers;
            for (int i = 0; i < 2; ++i) {
                buffers.push_back(std::make_unique<Buffer>(kBufferFrames * kBlockAlign));
                ASSERT_EQ(waveInPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                ASSERT_EQ(waveInAddBuffer(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                EXPECT_NE(buffers.back()->header.dwFlags & WHDR_INQUEUE, 0u) << "queued";
            }
            ASSERT_EQ(waveInStart(wave), MMSYSERR_NOERROR);
            WaitForDone(log, 2);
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

// On a card that masters the sync bus, with its first TDM output put on the
// bus (mixer output 2, the "Out_TdmOnBus" value), what wave-out 4 plays goes
// out on bus channel 0 and comes back in on wave-in 2: the recording holds
// the played signal whole and bit for bit.
TEST_F(ClassicWaveScenario, ATdmOutputPlayedOnTheBusIsRecordedByItsTdmInputBitExact) {
    ASSERT_NO_FATAL_FAILURE(BootCard(std::string(kSyncBusMasterAt48k) + "\"Out_TdmOnBus_2\"=dword:00000001\r\n"));
    constexpr DWORD kPlayed = 3 * kBufferFrames;
    constexpr int kRecordBuffers = 8;
    const std::vector<std::int32_t> signal = waveclient::TestSignal(kPlayed, 2, 61);
    std::vector<std::int32_t> recorded;
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog inLog, outLog;
        HWAVEIN in = nullptr;
        ASSERT_EQ(OpenLogged(&in, 2, format, inLog), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<Buffer>> inBuffers;
        for (int i = 0; i < kRecordBuffers; ++i) {
            inBuffers.push_back(std::make_unique<Buffer>(kBufferFrames * kBlockAlign));
            ASSERT_EQ(waveInPrepareHeader(in, &inBuffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(in, &inBuffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
        HWAVEOUT out = nullptr;
        ASSERT_EQ(OpenLogged(&out, 4, format, outLog), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<Buffer>> outBuffers;
        ASSERT_NO_FATAL_FAILURE(WriteSignal(out, signal, outBuffers));
        WaitForDone(inLog, inBuffers.size());
        ASSERT_EQ(inLog.Done(), inBuffers.size());
        ASSERT_EQ(outLog.Done(), outBuffers.size());
        for (auto& buffer : outBuffers)
            ASSERT_EQ(waveOutUnprepareHeader(out, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
        for (auto& buffer : inBuffers) {
            const std::vector<std::int32_t> samples =
                waveclient::UnpackSamples(buffer->data.data(), buffer->header.dwBytesRecorded, 3);
            recorded.insert(recorded.end(), samples.begin(), samples.end());
            ASSERT_EQ(waveInUnprepareHeader(in, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    });
    std::size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0)
        ++first;
    first -= first % 2;
    ASSERT_GE(recorded.size() - first, signal.size()) << "the whole signal came back (from frame " << first / 2 << ")";
    const std::vector<std::int32_t> heard(recorded.begin() + first, recorded.begin() + first + signal.size());
    EXPECT_EQ(heard, signal) << "bit for bit, from its first frame";
    for (std::size_t i = first + signal.size(); i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], 0) << "silence after the signal, sample " << i;
}

// Without a card mastering the sync bus the four TDM inputs have no clock:
// each open is refused with the driver's "no lock" (-53) as a refused
// format, no stream is made and no callback comes.
TEST_F(ClassicWaveScenario, WithoutASyncBusMasterTheTdmInputsRefuseToOpen) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        for (UINT id = 2; id < 6; ++id) {
            SCOPED_TRACE("wave-in " + std::to_string(id));
            CallbackLog log;
            HWAVEIN wave = nullptr;
            EXPECT_EQ(OpenLogged(&wave, id, format, log), static_cast<MMRESULT>(WAVERR_BADFORMAT));
            EXPECT_EQ(wave, nullptr);
            std::lock_guard guard(log.lock);
            EXPECT_TRUE(log.messages.empty());
        }
    });
}

// Recording with the posted callback kinds: the thread, or a window of it,
// gets MM_WIM_OPEN, MM_WIM_DATA for each buffer with the header in lParam,
// done and full, then MM_WIM_CLOSE.
TEST_F(ClassicWaveScenario, RecordingTellsAThreadOrAWindowOfItsBuffers) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        MSG probe;
        PeekMessageA(&probe, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue exists
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.lpszClassName = "ClassicWaveInWindow";
        RegisterClassA(&windowClass);
        HWND window = CreateWindowExA(0, "ClassicWaveInWindow", "wave", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                      nullptr);
        ASSERT_NE(window, nullptr);
        for (const DWORD kind : {CALLBACK_THREAD, CALLBACK_WINDOW}) {
            SCOPED_TRACE(kind == CALLBACK_THREAD ? "thread" : "window");
            const DWORD_PTR callback =
                kind == CALLBACK_THREAD ? GetCurrentThreadId() : reinterpret_cast<DWORD_PTR>(window);
            HWAVEIN wave = nullptr;
            ASSERT_EQ(waveInOpen(&wave, 1, &format, callback, 0, kind), MMSYSERR_NOERROR);
            Buffer first(kBufferFrames * kBlockAlign), second(kBufferFrames * kBlockAlign);
            for (Buffer* buffer : {&first, &second}) {
                ASSERT_EQ(waveInPrepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                ASSERT_EQ(waveInAddBuffer(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            }
            ASSERT_EQ(waveInStart(wave), MMSYSERR_NOERROR);
            std::vector<UINT> posted;
            std::vector<LPWAVEHDR> headers;
            auto take = [&] {
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                    EXPECT_EQ(message.hwnd, kind == CALLBACK_WINDOW ? window : nullptr);
                    posted.push_back(message.message);
                    if (message.message == MM_WIM_DATA) {
                        auto* header = reinterpret_cast<LPWAVEHDR>(message.lParam);
                        headers.push_back(header);
                        EXPECT_EQ(header->dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
                        EXPECT_EQ(header->dwBytesRecorded, kBufferFrames * kBlockAlign);
                    }
                }
            };
            const DWORD start = GetTickCount();
            while (headers.size() < 2 && GetTickCount() - start < kWaitMs) {
                take();
                Sleep(5);
            }
            ASSERT_EQ(waveInStop(wave), MMSYSERR_NOERROR);
            for (Buffer* buffer : {&first, &second})
                ASSERT_EQ(waveInUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInClose(wave), MMSYSERR_NOERROR);
            take();
            EXPECT_EQ(posted, (std::vector<UINT>{MM_WIM_OPEN, MM_WIM_DATA, MM_WIM_DATA, MM_WIM_CLOSE}));
            EXPECT_EQ(headers, (std::vector<LPWAVEHDR>{&first.header, &second.header}));
        }
        DestroyWindow(window);
    });
}

// A recording application queues each buffer again the moment it is
// handed back (as a recorder does): the driver takes every add, and the
// frame counter of the analog input runs on unbroken through all of them.
TEST_F(ClassicWaveScenario, ABufferQueuedAgainTheMomentItComesBackIsTaken) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HWAVEIN wave = nullptr;
        ASSERT_EQ(waveInOpen(&wave, 0, &format, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
                  MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<Buffer>> buffers;
        for (int i = 0; i < 2; ++i) {
            buffers.push_back(std::make_unique<Buffer>(240 * kBlockAlign));
            ASSERT_EQ(waveInPrepareHeader(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveInAddBuffer(wave, &buffers.back()->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInStart(wave), MMSYSERR_NOERROR);
        waveclient::CounterRun run;
        std::size_t next = 0, taken = 0;
        const DWORD start = GetTickCount();
        while (taken < 20 && GetTickCount() - start < kWaitMs) {
            Buffer& buffer = *buffers[next];
            if (!(buffer.header.dwFlags & WHDR_DONE)) {
                WaitForSingleObject(event, 50);
                continue;
            }
            run.Add(buffer.data.data(), buffer.header.dwBytesRecorded);
            ++taken;
            ASSERT_EQ(waveInAddBuffer(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR) << "buffer " << taken;
            next = (next + 1) % buffers.size();
        }
        EXPECT_EQ(taken, 20u);
        EXPECT_EQ(run.Breaks(), 0u);
        ASSERT_EQ(waveInReset(wave), MMSYSERR_NOERROR);
        for (auto& buffer : buffers) {
            EXPECT_EQ(buffer->header.dwFlags & WHDR_INQUEUE, 0u) << "the reset handed it back";
            ASSERT_EQ(waveInUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInClose(wave), MMSYSERR_NOERROR);
        CloseHandle(event);
    });
}

// The wave library's private message that routes a wave-out device's output
// (a playback pair 0-7, 20 for the output's own playback).
constexpr UINT kWaveOutSetRoute = 0x400B;
constexpr DWORD kRouteOwnPlayback = 20;

// Every wave-out device plays a signal through the unity mixer path: the
// output it plays on holds the whole signal bit for bit, from its first
// frame to its last, without a gap, and silence after it; every other
// captured output stays silent. The application closes the moment its last
// buffer is back, so a tail still on its way would be cut. Wave-out 2 and 3
// have no jack of their own: the analog output is routed to their playback
// pair while they play.
TEST_F(ClassicWaveScenario, EveryWaveOutDevicePlaysTheWholeStreamBitExact) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    const std::vector<std::string> outputOf = {"analog", "AES", "analog", "analog", "TDM 0", "TDM 1", "TDM 2", "TDM 3"};
    for (UINT device = 0; device < 8; ++device) {
        SCOPED_TRACE("wave-out " + std::to_string(device));
        const bool routed = device == 2 || device == 3;
        const std::vector<std::int32_t> signal = waveclient::TestSignal(2400, 2, 31 + device);
        machine_->CardIn(0)->observe().catch_up();
        for (auto& capture : captures_)
            capture.second->clear();
        AsWaveApplication([&] {
            const WAVEFORMATEX format = Pcm24Stereo();
            CallbackLog log;
            HWAVEOUT analog = nullptr;
            if (routed) {
                ASSERT_EQ(waveOutOpen(&analog, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
                ASSERT_EQ(waveOutMessage(analog, kWaveOutSetRoute, device, 0), MMSYSERR_NOERROR);
            }
            HWAVEOUT wave = nullptr;
            ASSERT_EQ(OpenLogged(&wave, device, format, log), MMSYSERR_NOERROR);
            std::vector<std::unique_ptr<Buffer>> buffers;
            ASSERT_NO_FATAL_FAILURE(WriteSignal(wave, signal, buffers));
            WaitForDone(log, buffers.size());
            ASSERT_EQ(log.Done(), buffers.size());
            for (auto& buffer : buffers)
                waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR));
            ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
            if (routed) {
                Sleep(20); // played out before the route goes back
                ASSERT_EQ(waveOutMessage(analog, kWaveOutSetRoute, kRouteOwnPlayback, 0), MMSYSERR_NOERROR);
                ASSERT_EQ(waveOutClose(analog), MMSYSERR_NOERROR);
            }
        });
        machine_->RunFor(20 * 10'000);
        machine_->CardIn(0)->observe().catch_up();
        std::vector<std::string> sounding;
        for (auto& [name, capture] : captures_) {
            const std::vector<std::int32_t> left = capture->left(), right = capture->right();
            for (std::size_t i = 0; i < left.size(); ++i)
                if (left[i] != 0 || right[i] != 0) {
                    sounding.push_back(name);
                    break;
                }
        }
        ASSERT_EQ(sounding, std::vector<std::string>{outputOf[device]}) << "the device's output alone sounds";
        const HeardRun heard = HearSignal(*captures_.at(outputOf[device]), signal);
        EXPECT_TRUE(heard.exact);
        EXPECT_EQ(heard.startFrame, 0u) << "the head: from the signal's first frame";
        EXPECT_EQ(heard.frames, 2400u) << "the tail: to its last, nothing after it";
    }
}

// A header written with WHDR_BEGINLOOP and WHDR_ENDLOOP plays dwLoops times,
// one pass right after the other, and comes back once, after the last.
TEST_F(ClassicWaveScenario, ALoopedHeaderPlaysItsPassesWithoutAGap) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    constexpr DWORD kFrames = 2400;
    constexpr DWORD kLoops = 4;
    const std::vector<std::int32_t> signal = waveclient::TestSignal(kFrames, 2, 57);
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog log;
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(OpenLogged(&wave, 0, format, log), MMSYSERR_NOERROR);
        Buffer buffer(kFrames * kBlockAlign);
        const std::vector<BYTE> bytes = waveclient::PackSamples(signal, 3);
        std::memcpy(buffer.data.data(), bytes.data(), bytes.size());
        buffer.header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        buffer.header.dwLoops = kLoops;
        ASSERT_EQ(waveOutPrepareHeader(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        WaitForDone(log, 1);
        ASSERT_EQ(log.Done(), 1u);
        EXPECT_EQ(buffer.header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
        MMTIME position{TIME_SAMPLES, {}};
        ASSERT_EQ(waveOutGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
        EXPECT_GE(position.u.sample, kLoops * kFrames) << "every pass played";
        ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        std::lock_guard guard(log.lock);
        EXPECT_EQ(log.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_CLOSE}));
    });
    machine_->RunFor(20 * 10'000);
    machine_->CardIn(0)->observe().catch_up();
    // From the first frame heard to the last, the passes follow each other
    // frame by frame: four whole passes, no gap.
    const HeardRun heard = HearSignal(*analog_, signal);
    EXPECT_TRUE(heard.exact);
    EXPECT_EQ(heard.startFrame, 0u) << "the first pass from its first frame";
    EXPECT_EQ(heard.frames, kLoops * kFrames) << "four whole passes, nothing after them";
}

// A header written while a loop plays follows the loop's last pass: the
// output plays the passes and then it, in that order, and the two come back
// in that order too.
TEST_F(ClassicWaveScenario, AHeaderWrittenDuringALoopPlaysAfterIt) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    constexpr DWORD kFrames = 2400;
    constexpr DWORD kLoops = 3;
    const std::vector<std::int32_t> looped = waveclient::TestSignal(kFrames, 2, 71);
    const std::vector<std::int32_t> after = waveclient::TestSignal(kFrames, 2, 72);
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog log;
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(OpenLogged(&wave, 0, format, log), MMSYSERR_NOERROR);
        Buffer loop(kFrames * kBlockAlign), next(kFrames * kBlockAlign);
        const std::vector<BYTE> loopBytes = waveclient::PackSamples(looped, 3);
        const std::vector<BYTE> nextBytes = waveclient::PackSamples(after, 3);
        std::memcpy(loop.data.data(), loopBytes.data(), loopBytes.size());
        std::memcpy(next.data.data(), nextBytes.data(), nextBytes.size());
        loop.header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        loop.header.dwLoops = kLoops;
        for (Buffer* buffer : {&loop, &next}) {
            ASSERT_EQ(waveOutPrepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        EXPECT_NE(next.header.dwFlags & WHDR_INQUEUE, 0u);
        WaitForDone(log, 2);
        ASSERT_EQ(log.Done(), 2u);
        {
            std::lock_guard guard(log.lock);
            EXPECT_EQ(log.doneHeaders, (std::vector<LPWAVEHDR>{&loop.header, &next.header}));
        }
        for (Buffer* buffer : {&loop, &next})
            ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
    });
    machine_->RunFor(20 * 10'000);
    machine_->CardIn(0)->observe().catch_up();
    std::vector<std::int32_t> expected;
    for (DWORD pass = 0; pass < kLoops; ++pass)
        expected.insert(expected.end(), looped.begin(), looped.end());
    expected.insert(expected.end(), after.begin(), after.end());
    const HeardRun heard = HearSignal(*analog_, expected);
    EXPECT_TRUE(heard.exact) << "the passes, then the header written after them";
    EXPECT_EQ(heard.startFrame, 0u);
    EXPECT_EQ(heard.frames, (kLoops + 1) * kFrames) << "every pass and the later header whole";
}

// An endless loop plays until WODM_BREAKLOOP, which ends it after the pass
// that plays (the pass queued behind it to keep the loop gapless plays
// too), or until a reset, which hands the header back at once.
TEST_F(ClassicWaveScenario, AnEndlessLoopEndsWithBreakLoopOrReset) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    constexpr DWORD kFrames = 960;
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        for (const bool useReset : {false, true}) {
            SCOPED_TRACE(useReset ? "reset" : "break loop");
            CallbackLog log;
            HWAVEOUT wave = nullptr;
            ASSERT_EQ(OpenLogged(&wave, 1, format, log), MMSYSERR_NOERROR);
            Buffer buffer(kFrames * kBlockAlign);
            buffer.header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
            buffer.header.dwLoops = 0xFFFFFFFF;
            ASSERT_EQ(waveOutPrepareHeader(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            // Let it play five passes.
            MMTIME position{TIME_SAMPLES, {}};
            const DWORD start = GetTickCount();
            do {
                Sleep(2);
                ASSERT_EQ(waveOutGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
            } while (position.u.sample < 5 * kFrames && GetTickCount() - start < kWaitMs);
            ASSERT_GE(position.u.sample, 5 * kFrames);
            EXPECT_EQ(log.Done(), 0u) << "still looping";
            const DWORD at = position.u.sample;
            if (useReset)
                ASSERT_EQ(waveOutReset(wave), MMSYSERR_NOERROR);
            else
                ASSERT_EQ(waveOutBreakLoop(wave), MMSYSERR_NOERROR);
            const DWORD waitStart = GetTickCount();
            while (log.Done() < 1 && GetTickCount() - waitStart < kWaitMs)
                WaitForSingleObject(log.doneEvent, 100);
            ASSERT_EQ(log.Done(), 1u);
            EXPECT_EQ(buffer.header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
            if (!useReset) {
                ASSERT_EQ(waveOutGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
                EXPECT_LE(position.u.sample, at + 2 * kFrames) << "ended within the pass after the current one";
            }
            ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        }
    });
}

// An application that ends with streams still open and buffers queued:
// the library resets and closes them as the multimedia layer lets it go, the
// buffers come back done before the close callbacks, and the driver is left
// with nothing (the fixture's shutdown checks it).
TEST_F(ClassicWaveScenario, StreamsLeftOpenAtTheEndAreResetAndClosed) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsUserProgram([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog played, recorded;
        HWAVEOUT out = nullptr;
        HWAVEIN in = nullptr;
        ASSERT_EQ(OpenLogged(&out, 0, format, played), MMSYSERR_NOERROR);
        ASSERT_EQ(OpenLogged(&in, 0, format, recorded), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutPause(out), MMSYSERR_NOERROR);
        Buffer first(kBufferFrames * kBlockAlign), second(kBufferFrames * kBlockAlign), third(kBufferFrames * kBlockAlign);
        for (Buffer* buffer : {&first, &second}) {
            ASSERT_EQ(waveOutPrepareHeader(out, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(out, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(waveInPrepareHeader(in, &third.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &third.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(out), static_cast<MMRESULT>(WAVERR_STILLPLAYING)) << "buffers are queued";

        winmmemu::DetachProcess();
        EXPECT_EQ(played.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_DONE, WOM_CLOSE}));
        EXPECT_EQ(recorded.messages, (std::vector<UINT>{WIM_OPEN, WIM_DATA, WIM_CLOSE}));
        for (Buffer* buffer : {&first, &second, &third})
            EXPECT_EQ(buffer->header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
    });
}

// A refused open shows the card's message box only when the card's settings
// ask for it: the TDM input without a bus clock refuses the rate, and with
// "MsgRate" set the user reads the device and the rate it asked for.
TEST_F(ClassicWaveScenario, ARefusedRateIsToldInABoxOnlyWhenTheCardsSettingsAskForIt) {
    for (const bool tell : {false, true}) {
        SCOPED_TRACE(tell ? "MsgRate 1" : "MsgRate 0");
        win32emu::ResetShellRecords();
        ASSERT_NO_FATAL_FAILURE(BootCard(std::string("\"MsgRate\"=dword:0000000") + (tell ? "1" : "0") + "\r\n"));
        AsWaveApplication([] {
            const WAVEFORMATEX format = Pcm24Stereo();
            HWAVEIN wave = nullptr;
            EXPECT_EQ(waveInOpen(&wave, 2, &format, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(WAVERR_BADFORMAT));
        });
        ShutDown();
        const std::vector<win32emu::MessageBoxCall> boxes = win32emu::MessageBoxCalls();
        ASSERT_EQ(boxes.size(), tell ? 1u : 0u);
        if (tell) {
            const std::string text(boxes[0].text.begin(), boxes[0].text.end());
            EXPECT_NE(text.find("48000"), std::string::npos) << text;
            EXPECT_NE(text.find("9-10"), std::string::npos) << "the device's name: " << text;
        }
    }
}

// Pause holds the stream where it is (no buffer comes back, the position
// stands), restart lets it play on; the volume set is the volume read.
TEST_F(ClassicWaveScenario, PauseHoldsTheStreamRestartPlaysOnAndTheVolumeReadsBack) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    AsWaveApplication([] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog log;
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(OpenLogged(&wave, 0, format, log), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutSetVolume(wave, 0x40004000), MMSYSERR_NOERROR);
        DWORD volume = 0;
        ASSERT_EQ(waveOutGetVolume(wave, &volume), MMSYSERR_NOERROR);
        EXPECT_EQ(volume, 0x40004000u);
        ASSERT_EQ(waveOutSetVolume(wave, 0xFFFFFFFF), MMSYSERR_NOERROR);

        // Three buffers of 100 ms; the pause comes once the first is back.
        constexpr DWORD kLong = 4800;
        Buffer first(kLong * kBlockAlign), second(kLong * kBlockAlign), third(kLong * kBlockAlign);
        for (Buffer* buffer : {&first, &second, &third}) {
            ASSERT_EQ(waveOutPrepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(waveOutWrite(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        DWORD start = GetTickCount();
        while (log.Done() < 1 && GetTickCount() - start < kWaitMs)
            WaitForSingleObject(log.doneEvent, 100);
        ASSERT_EQ(waveOutPause(wave), MMSYSERR_NOERROR);
        const std::size_t doneAtPause = log.Done();
        ASSERT_LT(doneAtPause, 3u);
        // What the card's ring still held plays out; then the position stands.
        Sleep(50);
        MMTIME before{TIME_SAMPLES, {}}, after{TIME_SAMPLES, {}};
        ASSERT_EQ(waveOutGetPosition(wave, &before, sizeof before), MMSYSERR_NOERROR);
        Sleep(300); // three buffers' time on the machine's clock
        ASSERT_EQ(waveOutGetPosition(wave, &after, sizeof after), MMSYSERR_NOERROR);
        EXPECT_EQ(after.u.sample, before.u.sample) << "paused";
        EXPECT_EQ(log.Done(), doneAtPause);
        EXPECT_NE(third.header.dwFlags & WHDR_INQUEUE, 0u);

        ASSERT_EQ(waveOutRestart(wave), MMSYSERR_NOERROR);
        start = GetTickCount();
        while (log.Done() < 3 && GetTickCount() - start < kWaitMs)
            WaitForSingleObject(log.doneEvent, 100);
        EXPECT_EQ(log.Done(), 3u) << "played on after the restart";
        ASSERT_EQ(waveOutGetPosition(wave, &after, sizeof after), MMSYSERR_NOERROR);
        EXPECT_GE(after.u.sample, 3 * kLong);
        for (Buffer* buffer : {&first, &second, &third})
            ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
    });
}

// A device paused before anything was written does not start when buffers
// come: nothing plays, nothing comes back and the position stands at 0 until
// waveOutRestart, after which the buffers play whole from their first frame.
TEST_F(ClassicWaveScenario, APauseBeforeTheFirstWriteHoldsTheStreamUntilRestart) {
    ASSERT_NO_FATAL_FAILURE(BootCard());
    const std::vector<std::int32_t> signal = waveclient::TestSignal(3 * kBufferFrames, 2, 43);
    AsWaveApplication([&] {
        const WAVEFORMATEX format = Pcm24Stereo();
        CallbackLog log;
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(OpenLogged(&wave, 0, format, log), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutPause(wave), MMSYSERR_NOERROR);
        std::vector<std::unique_ptr<Buffer>> buffers;
        ASSERT_NO_FATAL_FAILURE(WriteSignal(wave, signal, buffers));
        Sleep(100); // three buffers' time and more on the machine's clock
        MMTIME position{TIME_SAMPLES, {}};
        ASSERT_EQ(waveOutGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
        EXPECT_EQ(position.u.sample, 0u) << "paused before it began";
        EXPECT_EQ(log.Done(), 0u);
        machine_->CardIn(0)->observe().catch_up();
        const std::vector<std::int32_t> left = analog_->left();
        EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](std::int32_t sample) { return sample == 0; }))
            << "nothing played while paused";

        ASSERT_EQ(waveOutRestart(wave), MMSYSERR_NOERROR);
        WaitForDone(log, buffers.size());
        ASSERT_EQ(log.Done(), buffers.size());
        ASSERT_EQ(waveOutGetPosition(wave, &position, sizeof position), MMSYSERR_NOERROR);
        EXPECT_EQ(position.u.sample, 3 * kBufferFrames);
        for (auto& buffer : buffers)
            ASSERT_EQ(waveOutUnprepareHeader(wave, &buffer->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
    });
    machine_->RunFor(20 * 10'000);
    machine_->CardIn(0)->observe().catch_up();
    const HeardRun heard = HearSignal(*analog_, signal);
    EXPECT_TRUE(heard.exact);
    EXPECT_EQ(heard.startFrame, 0u);
    EXPECT_EQ(heard.frames, 3 * kBufferFrames);
}

} // namespace
