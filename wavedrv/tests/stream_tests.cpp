// The library's streams against the real driver, driven through its wave
// messages: positions in every time format, the open-status table with its
// message boxes, the format query, event names taken by another process, and
// the races the library guards against (a buffer that comes back before its
// add returns, a stray signal of the driver's event, a buffer the driver
// cancels).
#include "library_fixture.h"

#include "streams.h"
#include "wavemsg.h"

#include <waveioctl.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace hcxeusr_test {
namespace {

using hcxeusr::HandleDriverMessage;
using hcxeusr::StreamInstance;

constexpr DWORD kWaitMs = 5000;

WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bytes) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = static_cast<WORD>(channels * bytes);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.wBitsPerSample = static_cast<WORD>(8 * bytes);
    return format;
}

// The callbacks of one stream, in order, with the header flags at each done.
struct Callbacks {
    std::mutex lock;
    std::vector<UINT> messages;
    std::vector<DWORD> doneFlags;
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ~Callbacks() { CloseHandle(done); }
    std::size_t Done() {
        std::lock_guard guard(lock);
        return doneFlags.size();
    }
    bool WaitDone(std::size_t count) {
        const DWORD start = GetTickCount();
        while (Done() < count && GetTickCount() - start < kWaitMs)
            WaitForSingleObject(done, 50);
        return Done() >= count;
    }
};

void CALLBACK Record(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR) {
    auto* callbacks = reinterpret_cast<Callbacks*>(instance);
    std::lock_guard guard(callbacks->lock);
    callbacks->messages.push_back(message);
    if (message == WOM_DONE || message == WIM_DATA) {
        callbacks->doneFlags.push_back(reinterpret_cast<LPWAVEHDR>(parameter1)->dwFlags);
        SetEvent(callbacks->done);
    }
}

// One stream opened through the library's wave-out messages.
struct OutStream {
    WAVEFORMATEX format = Pcm(48000, 2, 3);
    WAVEOPENDESC desc{};
    DWORD_PTR instance = 0;
    Callbacks callbacks;

    DWORD Open(UINT device, DWORD flags = CALLBACK_FUNCTION) {
        desc.hWave = reinterpret_cast<HWAVE>(static_cast<ULONG_PTR>(0x10001));
        desc.lpFormat = &format;
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
        desc.dwInstance = reinterpret_cast<DWORD_PTR>(&callbacks);
        return hcxeusr::WaveOutMessage(device, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                                       reinterpret_cast<DWORD_PTR>(&desc), flags);
    }
    DWORD Send(UINT message, DWORD_PTR parameter1 = 0, DWORD_PTR parameter2 = 0) {
        return hcxeusr::WaveOutMessage(0, message, instance, parameter1, parameter2);
    }
    StreamInstance& Instance() { return *reinterpret_cast<StreamInstance*>(instance); }
};

struct Buffer {
    std::vector<BYTE> data;
    WAVEHDR header{};
    explicit Buffer(std::size_t bytes) : data(bytes) {
        header.lpData = reinterpret_cast<CHAR*>(data.data());
        header.dwBufferLength = static_cast<DWORD>(bytes);
    }
    DWORD_PTR Address() { return reinterpret_cast<DWORD_PTR>(&header); }
};

class StreamTest : public LibraryTest {
protected:
    void TearDown() override {
        hcxeusr::SetAddBufferSentHook(nullptr);
        hcxeusr::SetStreamNotifyStartHook(nullptr);
        LibraryTest::TearDown();
    }
    static void Enable() { ASSERT_EQ(HandleDriverMessage(1, nullptr, DRV_ENABLE, 0, 0), 1); }
};

TEST(PositionTest, EveryTimeFormatTellsTheSameSampleCount) {
    struct Case {
        UINT type;
        std::uint32_t samples, rate, blockAlign;
        UINT answeredType;
        DWORD value;                                  // ms, samples or bytes
        std::array<BYTE, 5> smpte;                    // hour, minute, second, frame, fps
    };
    const Case cases[] = {
        {TIME_MS, 48000, 48000, 6, TIME_MS, 1000, {}},
        {TIME_MS, 24, 48000, 6, TIME_MS, 1, {}},        // 0.5 ms rounds up
        {TIME_MS, 23, 48000, 6, TIME_MS, 0, {}},
        {TIME_SAMPLES, 12345, 44100, 4, TIME_SAMPLES, 12345, {}},
        {TIME_BYTES, 1000, 48000, 6, TIME_BYTES, 6000, {}},
        {TIME_BYTES, 1000, 96000, 8, TIME_BYTES, 8000, {}},
        {TIME_SMPTE, 3723456, 1000, 2, TIME_SMPTE, 0, {1, 2, 3, 11, 25}},
        {TIME_SMPTE, 48000 * 61 + 24000, 48000, 6, TIME_SMPTE, 0, {0, 1, 1, 12, 25}},
        {TIME_TICKS, 777, 48000, 6, TIME_SAMPLES, 777, {}},
        {TIME_MIDI, 5, 48000, 6, TIME_SAMPLES, 5, {}},
        {TIME_MS, 100, 0, 6, TIME_MS, 0, {}}, // a device without a rate answers 0 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.samples));
        drvdefs::StreamFormatRequest format{};
        format.SampleRate = c.rate;
        format.BlockAlign = c.blockAlign;
        MMTIME time{};
        time.wType = c.type;
        hcxeusr::FillPosition(c.samples, format, time);
        EXPECT_EQ(time.wType, c.answeredType);
        if (c.answeredType == TIME_SMPTE) {
            EXPECT_EQ(time.u.smpte.hour, c.smpte[0]);
            EXPECT_EQ(time.u.smpte.min, c.smpte[1]);
            EXPECT_EQ(time.u.smpte.sec, c.smpte[2]);
            EXPECT_EQ(time.u.smpte.frame, c.smpte[3]);
            EXPECT_EQ(time.u.smpte.fps, c.smpte[4]);
        } else {
            EXPECT_EQ(time.u.ms, c.value);
        }
    }
}

TEST_F(StreamTest, TheOpenStatusTableGivesTheResultAndTheBoxTheCardsSettingsAskFor) {
    Boot(1);
    struct Case {
        std::int32_t status;
        bool rateBoxes, conflictBoxes;
        DWORD result;
        bool box;
    };
    const Case cases[] = {
        {-53, false, false, WAVERR_BADFORMAT, false}, {-53, true, false, WAVERR_BADFORMAT, true},
        {-61, true, false, WAVERR_BADFORMAT, true},   {-51, false, true, WAVERR_BADFORMAT, false},
        {-55, false, false, MMSYSERR_ERROR, false},   {-55, false, true, MMSYSERR_ERROR, true},
        {-5, false, true, MMSYSERR_ERROR, true},      {-63, true, false, MMSYSERR_ERROR, false},
        {-57, false, false, MMSYSERR_ERROR, true},    {-49, false, false, MMSYSERR_ERROR, true},
        {-50, true, true, MMSYSERR_ALLOCATED, false}, {-17, false, false, MMSYSERR_ERROR, true},
    };
    std::size_t shown = 0;
    AsUserProgram([&] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        devtab::DeviceRecord& device = devtab::WaveOutRecord(0, 0);
        drvdefs::StreamFormatRequest format{1, 2, 44100, 3, 6, 0};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.status));
            {
                std::lock_guard lock(hcxeusr::SettingsLock());
                hcxeusr::Library().Settings.Cards[0].MsgRate = c.rateBoxes ? 1 : 0;
                hcxeusr::Library().Settings.Cards[0].MsgDevConflict = c.conflictBoxes ? 1 : 0;
            }
            device.Format.SampleRate = 48000;
            EXPECT_EQ(hcxeusr::MapOpenStatus(device, c.status, format), c.result);
            if (c.box && c.status == -53) {
                EXPECT_EQ(device.Format.SampleRate, 44100u) << "the rate box tells the requested rate";
            }
            // Each box has shown before the next status (the thread shows one at a time).
            shown += c.box ? 1 : 0;
            const DWORD start = GetTickCount();
            while (win32emu::MessageBoxCalls().size() < shown && GetTickCount() - start < kWaitMs)
                Sleep(1);
        }
    });
    std::size_t expected = 0;
    for (const Case& c : cases)
        expected += c.box ? 1 : 0;
    const std::vector<win32emu::MessageBoxCall> boxes = win32emu::MessageBoxCalls();
    ASSERT_EQ(boxes.size(), expected);
    // The first box is the rate text with the rate the stream asked for.
    const std::string first(boxes.front().text.begin(), boxes.front().text.end());
    EXPECT_NE(first.find("44100"), std::string::npos) << first;
}

TEST_F(StreamTest, AFormatQueryOpensNothingAndARefusedFormatIsBadFormat) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream query;
        EXPECT_EQ(query.Open(0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
        EXPECT_EQ(query.instance, 0u) << "nothing opened";
        EXPECT_TRUE(devtab::WaveOutRecord(0, 0).Streams.empty());
        EXPECT_EQ(devtab::WaveOutRecord(0, 0).FormatSet, 0);
        OutStream mute;
        mute.format.nChannels = 0;
        EXPECT_EQ(mute.Open(0), static_cast<DWORD>(WAVERR_BADFORMAT));
        OutStream odd;
        odd.format = Pcm(48000, 2, 5); // five bytes a sample: no bank takes it
        EXPECT_EQ(odd.Open(0), static_cast<DWORD>(WAVERR_BADFORMAT));
        EXPECT_EQ(query.Open(8), static_cast<DWORD>(MMSYSERR_BADDEVICEID)) << "one card: eight devices";
        EXPECT_EQ(hcxeusr::WaveOutMessage(0, WODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&query.desc), 0),
                  static_cast<DWORD>(MMSYSERR_INVALPARAM))
            << "no instance variable";
    });
}

// Another process owns the first name of wave-out 0's ready event: the
// stream takes the next counter and still plays.
TEST_F(StreamTest, AnEventNameAnotherProcessHoldsIsPassedOver) {
    Boot(1);
    HANDLE held = nullptr;
    PEPROCESS other = ntemu::CreateUserProcess({});
    {
        ntemu::EmulatedThread thread(other, [&] { held = CreateEventA(nullptr, FALSE, FALSE, "usrEvRdyhcx824100"); });
        thread.join();
    }
    ASSERT_NE(held, nullptr);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream stream;
        ASSERT_EQ(stream.Open(0), MMSYSERR_NOERROR);
        const std::u16string ready(stream.Instance().Area.ReadyEventName);
        const std::u16string ack(stream.Instance().Area.AckEventName);
        EXPECT_EQ(ready, u"usrEvRdyhcx824101");
        EXPECT_EQ(ack, u"usrEvAckhcx824100");
        EXPECT_EQ(stream.Send(WODM_CLOSE), MMSYSERR_NOERROR);
    });
    ntemu::EndProcess(other, STATUS_SUCCESS);
}

// A buffer short enough to come back while its add request is still
// returning: the completion must find the header queued already, and the
// header must end done, not queued for ever.
TEST_F(StreamTest, ABufferThatComesBackBeforeItsAddReturnsEndsDone) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream stream;
        ASSERT_EQ(stream.Open(0), MMSYSERR_NOERROR);
        Buffer buffer(64 * 6);
        ASSERT_EQ(stream.Send(WODM_PREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(buffer.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED));
        // The buffer plays out and comes back before the add returns.
        std::atomic<bool> cameBack{false};
        hcxeusr::SetAddBufferSentHook([&](StreamInstance&) {
            hcxeusr::WaveCommand(*stream.Instance().Device, IOCTL_WAVEOUT_KICK);
            cameBack = stream.callbacks.WaitDone(1);
        });
        EXPECT_EQ(stream.Send(WODM_WRITE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        hcxeusr::SetAddBufferSentHook(nullptr);
        ASSERT_TRUE(cameBack);
        EXPECT_EQ(buffer.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
        {
            std::lock_guard guard(stream.callbacks.lock);
            EXPECT_EQ(stream.callbacks.doneFlags, std::vector<DWORD>{WHDR_PREPARED | WHDR_DONE});
        }
        // A header the driver refuses (never prepared with it) keeps its flags.
        Buffer stranger(64 * 6);
        stranger.header.dwFlags = WHDR_PREPARED | WHDR_DONE;
        stranger.header.dwBytesRecorded = 17;
        EXPECT_EQ(stream.Send(WODM_WRITE, stranger.Address(), sizeof(WAVEHDR)), MMSYSERR_ERROR);
        EXPECT_EQ(stranger.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE)) << "rolled back";
        EXPECT_EQ(stranger.header.dwBytesRecorded, 17u);

        EXPECT_EQ(stream.Send(WODM_UNPREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(stream.Send(WODM_CLOSE), MMSYSERR_NOERROR);
    });
}

// The driver's event signalled once more without a new message: the buffer
// already handed back is not handed back again.
TEST_F(StreamTest, AStraySignalOfTheDriversEventDeliversNothingTwice) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream stream;
        ASSERT_EQ(stream.Open(0), MMSYSERR_NOERROR);
        Buffer buffer(64 * 6);
        ASSERT_EQ(stream.Send(WODM_PREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(stream.Send(WODM_WRITE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_TRUE(stream.callbacks.WaitDone(1));
        // Requeue it and signal the driver's event while the driver has no message for it.
        ASSERT_EQ(stream.Send(WODM_PAUSE), MMSYSERR_NOERROR);
        ASSERT_EQ(stream.Send(WODM_WRITE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        char name[WAVE_EVENT_NAME_CHARS + 1] = {};
        for (int i = 0; i < WAVE_EVENT_NAME_CHARS; ++i)
            name[i] = static_cast<char>(stream.Instance().Area.KernelEventName[i]);
        HANDLE kernel = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        ASSERT_NE(kernel, nullptr) << name;
        char readyName[WAVE_EVENT_NAME_CHARS + 1] = {};
        for (int i = 0; i < WAVE_EVENT_NAME_CHARS; ++i)
            readyName[i] = static_cast<char>(stream.Instance().Area.ReadyEventName[i]);
        HANDLE ready = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, readyName);
        ASSERT_NE(ready, nullptr) << readyName;
        const std::uint32_t before = stream.Instance().MessagesDelivered;
        // The ready event still stands from the first message: take it, so
        // that the thread's answer to the stray signal shows.
        WaitForSingleObject(ready, 0);
        SetEvent(kernel);
        ASSERT_EQ(WaitForSingleObject(ready, kWaitMs), WAIT_OBJECT_0) << "the thread took the signal";
        SetEvent(ready); // as the thread left it, for the driver's next message
        CloseHandle(ready);
        EXPECT_EQ(stream.Instance().MessagesDelivered, before);
        EXPECT_EQ(stream.callbacks.Done(), 1u) << "the first buffer's done only";
        EXPECT_NE(buffer.header.dwFlags & WHDR_INQUEUE, 0u) << "the requeued buffer is still the driver's";
        CloseHandle(kernel);
        ASSERT_EQ(stream.Send(WODM_RESET), MMSYSERR_NOERROR);
        EXPECT_TRUE(stream.callbacks.WaitDone(2));
        EXPECT_EQ(stream.Send(WODM_UNPREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(stream.Send(WODM_CLOSE), MMSYSERR_NOERROR);
    });
}

// The card's devices close under a paused stream with queued buffers (the
// card went): the driver cancels the buffers without a message, and they
// still come back to the application as done, before the close callback.
TEST_F(StreamTest, BuffersTheDriverCancelsComeBackDone) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream stream;
        ASSERT_EQ(stream.Open(0), MMSYSERR_NOERROR);
        ASSERT_EQ(stream.Send(WODM_PAUSE), MMSYSERR_NOERROR);
        Buffer first(480 * 6), second(480 * 6);
        for (Buffer* buffer : {&first, &second}) {
            ASSERT_EQ(stream.Send(WODM_PREPARE, buffer->Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
            ASSERT_EQ(stream.Send(WODM_WRITE, buffer->Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        {
            std::unique_lock lock(hcxeusr::CardTableLock());
            hcxeusr::CloseAllCardDevices();
        }
        ASSERT_TRUE(stream.callbacks.WaitDone(2));
        EXPECT_EQ(first.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
        EXPECT_EQ(second.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
        Buffer later(480 * 6);
        later.header.dwFlags = WHDR_PREPARED;
        EXPECT_EQ(stream.Send(WODM_WRITE, later.Address(), sizeof(WAVEHDR)), static_cast<DWORD>(MMSYSERR_NODRIVER));
        MMTIME time{TIME_SAMPLES, {}};
        EXPECT_EQ(stream.Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof time),
                  static_cast<DWORD>(MMSYSERR_NODRIVER));
        EXPECT_EQ(stream.Send(WODM_UNPREPARE, first.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(stream.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        std::lock_guard guard(stream.callbacks.lock);
        EXPECT_EQ(stream.callbacks.messages, (std::vector<UINT>{WOM_OPEN, WOM_DONE, WOM_DONE, WOM_CLOSE}));
    });
}

// A device already streaming refuses a second open as allocated, without a
// message box, and the first stream plays on.
TEST_F(StreamTest, ASecondOpenOfABusyDeviceIsAllocatedWithoutABox) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream first, second;
        ASSERT_EQ(first.Open(2), MMSYSERR_NOERROR);
        EXPECT_EQ(second.Open(2), static_cast<DWORD>(MMSYSERR_ALLOCATED));
        EXPECT_EQ(second.instance, 0u);
        EXPECT_EQ(devtab::WaveOutRecord(0, 2).Streams.size(), 1u);
        Buffer buffer(64 * 6);
        ASSERT_EQ(first.Send(WODM_PREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(first.Send(WODM_WRITE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_TRUE(first.callbacks.WaitDone(1));
        EXPECT_EQ(first.Send(WODM_UNPREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(first.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        EXPECT_TRUE(devtab::WaveOutRecord(0, 2).Streams.empty());
    });
    EXPECT_TRUE(win32emu::MessageBoxCalls().empty());
}

// The control format opens a stream that moves no audio: its buffer and
// transport messages are not supported, the device's format stays as the
// last audio stream left it, and its close works.
TEST_F(StreamTest, AControlFormatStreamMovesNoAudioAndLeavesTheDevicesFormat) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        devtab::DeviceRecord& device = devtab::WaveOutRecord(0, 0);
        {
            OutStream audio;
            ASSERT_EQ(audio.Open(0), MMSYSERR_NOERROR);
            EXPECT_EQ(device.FormatSet, -1);
            EXPECT_EQ(device.Format.SampleRate, 48000u);
            ASSERT_EQ(audio.Send(WODM_CLOSE), MMSYSERR_NOERROR);
            EXPECT_EQ(device.FormatSet, 0);
        }
        device.FormatSet = -1; // as a stream of another process might have left it
        struct {
            WAVEFORMATEX format;
            char extra[5];
        } control{};
        control.format = Pcm(44100, 2, 2);
        control.format.cbSize = 4;
        std::memcpy(control.extra, "CTRL", 5);
        OutStream stream;
        stream.format = control.format;
        stream.desc.lpFormat = &control.format;
        stream.desc.hWave = reinterpret_cast<HWAVE>(static_cast<ULONG_PTR>(0x10002));
        stream.desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Record);
        stream.desc.dwInstance = reinterpret_cast<DWORD_PTR>(&stream.callbacks);
        ASSERT_EQ(hcxeusr::WaveOutMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&stream.instance),
                                          reinterpret_cast<DWORD_PTR>(&stream.desc), CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(stream.Instance().ControlOpen, -1);
        EXPECT_EQ(device.Format.SampleRate, 48000u) << "the control open leaves the format";
        Buffer buffer(64 * 4);
        MMTIME time{TIME_SAMPLES, {}};
        for (const auto& [message, parameter] :
             {std::pair{WODM_PREPARE, buffer.Address()}, std::pair{WODM_WRITE, buffer.Address()},
              std::pair{WODM_UNPREPARE, buffer.Address()}, std::pair{WODM_PAUSE, DWORD_PTR{0}},
              std::pair{WODM_RESTART, DWORD_PTR{0}}, std::pair{WODM_RESET, DWORD_PTR{0}},
              std::pair{WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time)}})
            EXPECT_EQ(stream.Send(message, parameter, sizeof(WAVEHDR)), static_cast<DWORD>(MMSYSERR_NOTSUPPORTED))
                << message;
        ASSERT_EQ(stream.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        EXPECT_EQ(device.FormatSet, -1) << "a control close leaves FormatSet";
        std::lock_guard guard(stream.callbacks.lock);
        EXPECT_EQ(stream.callbacks.messages, (std::vector<UINT>{WOM_OPEN, WOM_CLOSE}));
    });
}

// The private and value messages: their results, the volume support gate
// of each bank, a reply never written through a null pointer, and unknown
// messages not supported.
TEST_F(StreamTest, PrivateMessagesAnswerAsTheirDevicesBankAllows) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        OutStream out;
        ASSERT_EQ(out.Open(0), MMSYSERR_NOERROR);
        DWORD value = 0xDEADBEEF;
        const auto valueAt = reinterpret_cast<DWORD_PTR>(&value);
        EXPECT_EQ(out.Send(WODM_GETVOLUME, valueAt), MMSYSERR_NOERROR);
        EXPECT_NE(value, 0xDEADBEEFu) << "the volume was read";
        EXPECT_EQ(out.Send(WODM_GETVOLUME, 0), static_cast<DWORD>(MMSYSERR_INVALPARAM)) << "nowhere to write";
        EXPECT_EQ(out.Send(hcxeusr::WODM_GET_CLOCK_RATE, valueAt), MMSYSERR_NOERROR);
        EXPECT_EQ(value, 48000u);
        value = 0xDEADBEEF;
        EXPECT_EQ(out.Send(hcxeusr::WODM_GET_DEVNODE, valueAt), MMSYSERR_NOERROR);
        EXPECT_EQ(value, 0u) << "the open's device node";
        EXPECT_EQ(out.Send(hcxeusr::WODM_UNSUPPORTED), static_cast<DWORD>(MMSYSERR_NOMEM));
        EXPECT_EQ(out.Send(hcxeusr::WODM_NOP), MMSYSERR_NOERROR);
        EXPECT_EQ(out.Send(hcxeusr::WODM_ATTACH_METER), MMSYSERR_NOERROR);
        EXPECT_NE(out.Instance().MeterHandle, 0u);
        std::array<DWORD, 3> peaks{};
        EXPECT_EQ(out.Send(hcxeusr::WODM_READ_METER, reinterpret_cast<DWORD_PTR>(peaks.data()), 8),
                  static_cast<DWORD>(MMSYSERR_INVALPARAM))
            << "eight bytes do not hold three peaks";
        EXPECT_EQ(out.Send(hcxeusr::WODM_READ_METER, reinterpret_cast<DWORD_PTR>(peaks.data()), sizeof peaks),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(out.Send(hcxeusr::WODM_RELEASE_METER), MMSYSERR_NOERROR);
        EXPECT_EQ(out.Instance().MeterHandle, 0u);
        EXPECT_EQ(out.Send(WODM_GETPLAYBACKRATE, valueAt), static_cast<DWORD>(MMSYSERR_NOTSUPPORTED));
        EXPECT_EQ(out.Send(0x7777), static_cast<DWORD>(MMSYSERR_NOTSUPPORTED)) << "unknown";
        EXPECT_EQ(out.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        // Without a stream only pitch and volume find their device by id.
        EXPECT_EQ(hcxeusr::WaveOutMessage(1, WODM_GETVOLUME, 0, valueAt, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(hcxeusr::WaveOutMessage(8, WODM_GETVOLUME, 0, valueAt, 0), static_cast<DWORD>(MMSYSERR_INVALPARAM));
        EXPECT_EQ(hcxeusr::WaveOutMessage(0, hcxeusr::WODM_GET_MUTE, 0, valueAt, 0),
                  static_cast<DWORD>(MMSYSERR_INVALPARAM));

        // Wave-in 1 sits in bank 1, whose template has no volume support: gain is not supported there.
        for (const UINT id : {0u, 1u}) {
            SCOPED_TRACE("wave-in " + std::to_string(id));
            WAVEFORMATEX format = Pcm(48000, 2, 3);
            WAVEOPENDESC desc{};
            desc.lpFormat = &format;
            DWORD_PTR instance = 0;
            ASSERT_EQ(hcxeusr::WaveInMessage(id, WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                                             reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_NULL),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(hcxeusr::WaveInMessage(id, hcxeusr::WIDM_GET_GAIN, instance, valueAt, 0),
                      id == 0 ? MMSYSERR_NOERROR : static_cast<DWORD>(MMSYSERR_NOTSUPPORTED));
            EXPECT_NE(hcxeusr::WaveInMessage(id, hcxeusr::WIDM_GET_PITCH, instance, valueAt, 0),
                      static_cast<DWORD>(MMSYSERR_INVALPARAM))
                << "pitch is not gated";
            MMTIME time{TIME_SAMPLES, {}};
            EXPECT_EQ(hcxeusr::WaveInMessage(id, WIDM_GETPOS, instance, 0, 0), static_cast<DWORD>(MMSYSERR_ERROR))
                << "no time record";
            EXPECT_EQ(hcxeusr::WaveInMessage(id, WIDM_GETPOS, instance, reinterpret_cast<DWORD_PTR>(&time), 12),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(hcxeusr::WaveInMessage(id, WIDM_CLOSE, instance, 0, 0), MMSYSERR_NOERROR);
        }
        EXPECT_EQ(hcxeusr::WaveInMessage(0, WIDM_START, 0, 0, 0), static_cast<DWORD>(MMSYSERR_INVALPARAM))
            << "no stream";
    });
}

} // namespace
} // namespace hcxeusr_test

namespace hcxeusr_test {
namespace {

// The stream's thread does not start after the driver opened the stream:
// the open answers no memory with the thread's message box, the stream is
// closed in the driver again (the device opens at once afterwards) and the
// instance is gone.
TEST_F(StreamTest, AStreamWhoseThreadDoesNotStartIsClosedAndFreed) {
    Boot(1);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        hcxeusr::SetStreamNotifyStartHook([] { return false; });
        OutStream failed;
        EXPECT_EQ(failed.Open(0), static_cast<DWORD>(MMSYSERR_NOMEM));
        hcxeusr::SetStreamNotifyStartHook(nullptr);
        EXPECT_EQ(failed.instance, 0u) << "the client's variable is cleared";
        EXPECT_TRUE(devtab::WaveOutRecord(0, 0).Streams.empty());
        {
            std::lock_guard guard(failed.callbacks.lock);
            EXPECT_TRUE(failed.callbacks.messages.empty()) << "no open callback";
        }
        OutStream next;
        ASSERT_EQ(next.Open(0), MMSYSERR_NOERROR) << "the driver's channel was closed again";
        EXPECT_EQ(next.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        const DWORD start = GetTickCount();
        while (win32emu::MessageBoxCalls().empty() && GetTickCount() - start < kWaitMs)
            Sleep(1);
    });
    EXPECT_EQ(win32emu::MessageBoxCalls().size(), 1u) << "the thread's message box";
}

} // namespace
} // namespace hcxeusr_test

namespace hcxeusr_test {
namespace {

// Two cards: the counts double, and the last wave-out id is the second
// card's last device, which plays on that card.
TEST_F(StreamTest, DeviceIdsRunOverEveryCardRow) {
    Boot(2);
    AsUserProgram([] {
        ASSERT_NO_FATAL_FAILURE(Enable());
        EXPECT_EQ(hcxeusr::WaveOutMessage(0, WODM_GETNUMDEVS, 0, 0, 0), 16u);
        EXPECT_EQ(hcxeusr::WaveInMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 12u);
        OutStream last;
        ASSERT_EQ(last.Open(15), MMSYSERR_NOERROR);
        EXPECT_EQ(last.Instance().Device, &devtab::WaveOutRecord(1, 7));
        EXPECT_EQ(last.Instance().Tie.Slot, 1) << "the second card's";
        Buffer buffer(64 * 6);
        ASSERT_EQ(last.Send(WODM_PREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(last.Send(WODM_WRITE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_TRUE(last.callbacks.WaitDone(1));
        EXPECT_EQ(last.Send(WODM_UNPREPARE, buffer.Address(), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(last.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        OutStream beyond;
        EXPECT_EQ(beyond.Open(16), static_cast<DWORD>(MMSYSERR_BADDEVICEID));
        WAVEOUTCAPSW caps{};
        EXPECT_EQ(hcxeusr::WaveOutMessage(16, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
                  static_cast<DWORD>(MMSYSERR_BADDEVICEID));
        EXPECT_EQ(hcxeusr::WaveOutMessage(15, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps),
                  MMSYSERR_NOERROR);
        EXPECT_NE(caps.szPname[0], 0);
    });
}

} // namespace
} // namespace hcxeusr_test
