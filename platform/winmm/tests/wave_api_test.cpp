// The wave API on the test drivers: every callback kind with the order of
// its messages (open, each buffer done in turn, close) and the header
// flags at each; recording; the checks the layer makes before a driver
// sees a call; private messages; error texts; DriverCallback and
// DefDriverProc; the 32-bit cookie fields.
#include "wave_test_support.h"
#include "window_test_support.h"

#include <atomic>
#include <mutex>

namespace w32test {
namespace {

// Fixes the numbering the tests below rely on: FakeA under "wave" comes first, FakeB under "wave1"
// second. With two outputs from each, wave-out ids 0 and 1 are FakeA's, 2 and 3 are FakeB's, and 4
// is the first id that does not exist.
class WaveApiTest : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        AsUser([] { InstallWaveAliases({{"wave", "fakea.dll"}, {"wave1", "fakeb.dll"}}); });
    }
};

// One callback as the application saw it.
struct Seen {
    UINT message;
    DWORD_PTR header; // parameter 1
    // Copied when the callback is seen, because the header changes afterwards: unpreparing it
    // clears WHDR_PREPARED before the test looks at the list.
    DWORD flags;      // that header's flags then
    bool operator==(const Seen&) const = default;
};

// Guards g_seen. A function callback arrives while the test thread sits in its Sleep loop, so the
// list is filled from another thread.
std::mutex g_seenLock;
std::vector<Seen> g_seen;
// The device and instance value of the latest callback. They are atomic because WaveOutProc stores
// them without the lock and PlayThree reads them after the close.
std::atomic<DWORD_PTR> g_device{0};
std::atomic<DWORD_PTR> g_user{0};

// Reads the header's flags at the moment of the call. Open and close carry no header, so their
// parameter 0 is recorded with flags 0 instead of being followed.
void Note(UINT message, DWORD_PTR header) {
    std::lock_guard guard(g_seenLock);
    g_seen.push_back({message, header, header ? reinterpret_cast<LPWAVEHDR>(header)->dwFlags : 0});
}

// The instance value should be the address of a local in PlayThree; storing it whole lets the test
// find a cut to 32 bits. Each call overwrites both values, so the check after the close sees those
// of the last message.
void CALLBACK WaveOutProc(HDRVR device, UINT message, DWORD_PTR user, DWORD_PTR parameter1, DWORD_PTR) {
    g_device = reinterpret_cast<DWORD_PTR>(device);
    g_user = user;
    Note(message, parameter1);
}

LRESULT CALLBACK WaveWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // MM_WOM_OPEN, MM_WOM_CLOSE and MM_WOM_DONE are consecutive numbers, so the range takes
    // exactly these three. They equal WOM_OPEN, WOM_CLOSE and WOM_DONE, which lets one list of
    // expectations serve window, thread and function callbacks.
    if (message >= MM_WOM_OPEN && message <= MM_WOM_DONE) {
        g_device = wParam;
        Note(message, static_cast<DWORD_PTR>(lParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

constexpr int kBuffers = 3;
// Compared for equality, so a WHDR_INQUEUE bit left behind fails the check as surely as a missing
// WHDR_DONE.
constexpr DWORD kDoneFlags = WHDR_DONE | WHDR_PREPARED;

// Plays three buffers through device 0 with the callback kind and returns
// what the application saw of it.
std::vector<Seen> PlayThree(DWORD kind) {
    {
        // The lock ends with this block, before the device is opened. Note takes the same
        // non-recursive mutex, so holding it any longer would block the open callback.
        std::lock_guard guard(g_seenLock);
        g_seen.clear();
    }
    HWND window = nullptr;
    HANDLE event = nullptr;
    DWORD_PTR callback = 0;
    int user = 0; // its address is the instance value (a 64-bit pointer)
    // Each kind reads the callback value differently: a function address, a window handle, a
    // thread id or an event handle. CALLBACK_NULL falls to the default and leaves it 0.
    switch (kind) {
    case CALLBACK_FUNCTION:
        callback = reinterpret_cast<DWORD_PTR>(&WaveOutProc);
        break;
    case CALLBACK_WINDOW: {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = WaveWindow;
        windowClass.lpszClassName = "WaveWindow";
        RegisterClassA(&windowClass);
        window = CreateWindowExA(0, "WaveWindow", "wave", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        callback = reinterpret_cast<DWORD_PTR>(window);
        break;
    }
    case CALLBACK_THREAD: {
        MSG message;
        // A thread gets its message queue with its first message call, and posting to it before
        // that fails. Without this peek the open message could be lost; PM_NOREMOVE leaves
        // anything already queued in place.
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue
        callback = GetCurrentThreadId();
        break;
    }
    case CALLBACK_EVENT:
        // Auto-reset and initially unset: a successful wait uses up the signal. Signals that come
        // before the wait merge into one, so a single wake can stand for several finished buffers.
        event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        callback = reinterpret_cast<DWORD_PTR>(event);
        break;
    default:
        break;
    }
    WAVEFORMATEX format = StereoFormat();
    HWAVEOUT wave = nullptr;
    EXPECT_EQ(waveOutOpen(&wave, 0, &format, callback, reinterpret_cast<DWORD_PTR>(&user), kind),
              MMSYSERR_NOERROR);
    // The headers point into these vectors, so both must stay alive and in place until the stream
    // has given the buffers back. They are locals of the whole function, which outlives the close.
    std::vector<std::vector<char>> data(kBuffers, std::vector<char>(4800));
    WAVEHDR headers[kBuffers] = {};
    for (int index = 0; index < kBuffers; ++index) {
        headers[index].lpData = data[index].data();
        headers[index].dwBufferLength = static_cast<DWORD>(data[index].size());
        EXPECT_EQ(waveOutPrepareHeader(wave, &headers[index], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // Equality, not a bit test: preparing a zeroed header must set WHDR_PREPARED and nothing
        // else.
        EXPECT_EQ(headers[index].dwFlags, static_cast<DWORD>(WHDR_PREPARED));
    }
    for (WAVEHDR& header : headers) {
        EXPECT_EQ(waveOutWrite(wave, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_TRUE(header.dwFlags & WHDR_INQUEUE);
    }
    // Wait for the last buffer in the way the kind allows.
    auto allDone = [&] { return (headers[kBuffers - 1].dwFlags & WHDR_DONE) != 0; };
    std::vector<Seen> pumped;
    // Looking at the last header is enough because buffers finish in the order written. The flag
    // can be set before this thread has taken the matching message, so the loop may end with
    // messages still queued; they are drained after the close.
    while (!allDone()) {
        if (kind == CALLBACK_EVENT) {
            EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
            // An event does not say which buffer it is for, so all headers are scanned at each
            // wake. A buffer already done is noted again: wakes after the first and second buffer
            // give 1, then 1 and 2. The event list therefore has no fixed length, and the caller
            // checks only that it is not empty and what flags it holds.
            for (int index = 0; index < kBuffers; ++index)
                if (headers[index].dwFlags & WHDR_DONE)
                    Note(WOM_DONE, reinterpret_cast<DWORD_PTR>(&headers[index]));
        } else if (kind == CALLBACK_WINDOW || kind == CALLBACK_THREAD) {
            MSG message;
            // GetMessageA returns 0 for WM_QUIT and -1 for an error; both end the wait with a
            // failure instead of looping on a message that was not filled in.
            if (GetMessageA(&message, nullptr, 0, 0) <= 0) {
                ADD_FAILURE() << "the message loop ended";
                break;
            }
            // A message posted to a thread has no window, and DispatchMessageA calls no window
            // procedure for it, so it must be noted here. Messages for the window are noted by
            // WaveWindow during the dispatch, and noting them here too would count them twice.
            if (kind == CALLBACK_THREAD && !message.hwnd) {
                g_device = message.wParam;
                Note(message.message, static_cast<DWORD_PTR>(message.lParam));
            }
            DispatchMessageA(&message);
        } else {
            // Nothing wakes this thread for the function and null kinds, so it polls the flag.
            Sleep(5);
        }
    }
    MMTIME time{};
    time.wType = TIME_BYTES;
    EXPECT_EQ(waveOutGetPosition(wave, &time, sizeof time), MMSYSERR_NOERROR);
    // All three buffers are done, so the position is 3 * 4800 = 14400 bytes. It has to be asked
    // before the close, while the handle is still valid.
    EXPECT_EQ(time.u.cb, 3u * 4800);
    for (WAVEHDR& header : headers)
        EXPECT_EQ(waveOutUnprepareHeader(wave, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
    // The posted messages that remain (the last ones and the close).
    if (kind == CALLBACK_WINDOW || kind == CALLBACK_THREAD) {
        MSG message;
        // Runs after waveOutClose, so that the close message is already in the queue, and before
        // DestroyWindow, so that the window can still receive it. Peeking returns at once when the
        // queue is empty, where GetMessageA would block.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (kind == CALLBACK_THREAD && !message.hwnd)
                Note(message.message, static_cast<DWORD_PTR>(message.lParam));
            DispatchMessageA(&message);
        }
    }
    if (kind == CALLBACK_FUNCTION) {
        // Only the handle's value is compared; the stream behind it is already closed.
        EXPECT_EQ(g_device.load(), reinterpret_cast<DWORD_PTR>(wave));
        EXPECT_EQ(g_user.load(), reinterpret_cast<DWORD_PTR>(&user)) << "the instance value, not truncated";
    }
    if (kind == CALLBACK_WINDOW || kind == CALLBACK_THREAD) {
        EXPECT_EQ(g_device.load(), reinterpret_cast<DWORD_PTR>(wave)) << "wParam is the device handle";
    }
    // The event and the window go after the wave is closed, since the open stream reports to them.
    if (event)
        CloseHandle(event);
    if (window)
        DestroyWindow(window);
    std::vector<Seen> seen;
    {
        std::lock_guard guard(g_seenLock);
        seen = g_seen;
    }
    // Every buffer came back done and prepared, out of the queue.
    for (const WAVEHDR& header : headers)
        EXPECT_EQ(header.dwFlags, static_cast<DWORD>(WHDR_DONE)) << "unprepared at the end";
    return seen;
}

TEST_F(WaveApiTest, EveryCallbackKindSeesOpenEachBufferDoneInTurnAndClose) {
    AsUser([] {
        // These three kinds name the message, so the exact sequence can be checked. Three buffers
        // make five entries: open at 0, done at 1 to 3, close at 4.
        for (DWORD kind : {CALLBACK_FUNCTION, CALLBACK_WINDOW, CALLBACK_THREAD}) {
            const std::vector<Seen> seen = PlayThree(kind);
            ASSERT_EQ(seen.size(), 2u + kBuffers) << "kind " << std::hex << kind;
            EXPECT_EQ(seen.front().message, static_cast<UINT>(WOM_OPEN));
            EXPECT_EQ(seen.back().message, static_cast<UINT>(WOM_CLOSE));
            DWORD_PTR previous = 0;
            for (int index = 1; index <= kBuffers; ++index) {
                EXPECT_EQ(seen[index].message, static_cast<UINT>(WOM_DONE));
                // The headers are elements of one array and were written from the first on, so
                // rising addresses mean the buffers came back in that order. Starting from 0 also
                // makes a null header fail.
                EXPECT_GT(seen[index].header, previous) << "in the order written";
                previous = seen[index].header;
                // Only the function callback runs at the moment of completion. Window and thread
                // messages are read later, some of them after the headers were unprepared, when
                // WHDR_PREPARED is already gone, so their flags have no fixed value.
                if (kind == CALLBACK_FUNCTION) {
                    EXPECT_EQ(seen[index].flags, kDoneFlags) << "done, no longer queued, when called";
                }
            }
        }
        // Without a callback and with an event, the application sees the
        // flags; every buffer comes back.
        EXPECT_TRUE(PlayThree(CALLBACK_NULL).empty());
        const std::vector<Seen> byEvent = PlayThree(CALLBACK_EVENT);
        EXPECT_FALSE(byEvent.empty());
        for (const Seen& seen : byEvent)
            EXPECT_EQ(seen.flags, kDoneFlags);
        // Runs inside the user process, after its last stream is closed, because it ends the
        // drivers loaded for that process.
        winmmemu::DetachProcess();
    });
}

std::vector<std::pair<UINT, DWORD>> g_recorded;
// Parameter 1 is read as a header for WIM_DATA alone. Open and close are recorded with 0 bytes, as
// is a buffer returned empty, so the message number tells them apart.
void CALLBACK WaveInProc(HDRVR, UINT message, DWORD_PTR, DWORD_PTR parameter1, DWORD_PTR) {
    if (message == WIM_DATA)
        g_recorded.emplace_back(message, reinterpret_cast<LPWAVEHDR>(parameter1)->dwBytesRecorded);
    else
        g_recorded.emplace_back(message, 0);
}

// Wave-in device 1 is FakeB's, as FakeA has one input. Two buffers are recorded full; the third is
// queued after the stop, so that nothing but the reset can return it.
TEST_F(WaveApiTest, RecordingFillsTheBuffersInTurnAndResetGivesBackTheRest) {
    g_recorded.clear();
    AsUser([] {
        WAVEFORMATEX format = StereoFormat();
        HWAVEIN wave = nullptr;
        ASSERT_EQ(waveInOpen(&wave, 1, &format, reinterpret_cast<DWORD_PTR>(&WaveInProc), 0, CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        std::vector<char> data[3] = {std::vector<char>(100), std::vector<char>(100), std::vector<char>(100)};
        WAVEHDR headers[3] = {};
        for (int index = 0; index < 3; ++index) {
            headers[index].lpData = data[index].data();
            headers[index].dwBufferLength = 100;
            ASSERT_EQ(waveInPrepareHeader(wave, &headers[index], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        for (int index = 0; index < 2; ++index)
            ASSERT_EQ(waveInAddBuffer(wave, &headers[index], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // Time in which a driver recording too early would fill the first buffer of 100 bytes.
        Sleep(100);
        EXPECT_EQ(headers[0].dwFlags & WHDR_DONE, 0u) << "nothing is recorded before the start";
        ASSERT_EQ(waveInStart(wave), MMSYSERR_NOERROR);
        // Buffers are filled in turn, so the second being done means the first is too.
        while (!(headers[1].dwFlags & WHDR_DONE))
            Sleep(5);
        ASSERT_EQ(waveInStop(wave), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(wave, &headers[2], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        Sleep(100);
        EXPECT_EQ(headers[2].dwFlags & WHDR_DONE, 0u) << "stopped: nothing is recorded";
        // The refused close must leave the stream usable, since the reset and the second close
        // further down work on the same handle.
        EXPECT_EQ(waveInClose(wave), static_cast<MMRESULT>(WAVERR_STILLPLAYING)) << "the third is queued";
        EXPECT_EQ(waveInUnprepareHeader(wave, &headers[2], sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
        ASSERT_EQ(waveInReset(wave), MMSYSERR_NOERROR);
        // WHDR_PREPARED is masked out: the reset marks the buffer done and takes it off the queue,
        // but it stays prepared until the unprepare below.
        EXPECT_EQ(headers[2].dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
        // The bytes count on over the buffers.
        EXPECT_EQ(static_cast<unsigned char>(data[0][99]), 99u);
        // The first buffer holds 0 to 99 and the second goes on with 100, so no byte is lost or
        // repeated where one buffer ends and the next begins.
        EXPECT_EQ(static_cast<unsigned char>(data[1][0]), 100u);
        for (WAVEHDR& header : headers)
            EXPECT_EQ(waveInUnprepareHeader(wave, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInClose(wave), MMSYSERR_NOERROR);
        winmmemu::DetachProcess();
    });
    // The third WIM_DATA has 0 bytes because the reset returned that buffer unfilled. Comparing
    // whole lists checks the order and that no further callback came.
    const std::vector<std::pair<UINT, DWORD>> expected = {
        {WIM_OPEN, 0}, {WIM_DATA, 100}, {WIM_DATA, 100}, {WIM_DATA, 0}, {WIM_CLOSE, 0}};
    EXPECT_EQ(g_recorded, expected);
}

TEST_F(WaveApiTest, TheLayerRefusesBadCallsBeforeADriverSeesThem) {
    AsUser([] {
        WAVEFORMATEX format = StereoFormat();
        WAVEFORMATEX eightBit = format;
        eightBit.wBitsPerSample = 8;
        HWAVEOUT wave = nullptr;
        struct OpenCase {
            const char* what;
            LPHWAVEOUT handle;
            UINT device;
            const WAVEFORMATEX* format;
            DWORD_PTR callback;
            DWORD flags;
            MMRESULT result;
        };
        // Each row departs from a good open in the one point its text names. 0x00040000 lies
        // between CALLBACK_FUNCTION and CALLBACK_EVENT, where no kind is defined. Id 4 is one past
        // the last device. The two eight-bit rows are refused over the format, not by an argument
        // check. The query opens nothing, so it needs no handle and leaves nothing to close.
        const OpenCase opens[] = {
            {"unknown flag", &wave, 0, &format, 0, 0x00800000, MMSYSERR_INVALFLAG},
            {"unknown callback kind", &wave, 0, &format, 1, 0x00040000, MMSYSERR_INVALFLAG},
            {"no window", &wave, 0, &format, 0x1234, CALLBACK_WINDOW, MMSYSERR_INVALPARAM},
            {"no function", &wave, 0, &format, 0, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
            {"no format", &wave, 0, nullptr, 0, CALLBACK_NULL, MMSYSERR_INVALPARAM},
            {"no handle", nullptr, 0, &format, 0, CALLBACK_NULL, MMSYSERR_INVALPARAM},
            {"no such device", &wave, 4, &format, 0, CALLBACK_NULL, MMSYSERR_BADDEVICEID},
            {"format the driver refuses", &wave, 0, &eightBit, 0, CALLBACK_NULL, WAVERR_BADFORMAT},
            {"mapper, format nobody takes", &wave, WAVE_MAPPER, &eightBit, 0, CALLBACK_NULL, WAVERR_BADFORMAT},
            {"query: no handle needed", nullptr, 3, &format, 0, WAVE_FORMAT_QUERY, MMSYSERR_NOERROR},
        };
        for (const OpenCase& open : opens)
            EXPECT_EQ(waveOutOpen(open.handle, open.device, open.format, open.callback, 0, open.flags), open.result)
                << open.what;

        ASSERT_EQ(waveOutOpen(&wave, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        // Starts at a value that is no device id here, so a call that succeeds without storing the
        // id is noticed.
        UINT id = 9;
        EXPECT_EQ(waveOutGetID(wave, &id), MMSYSERR_NOERROR);
        EXPECT_EQ(id, 0u) << "the mapper took the first device";
        std::vector<char> data(64);
        WAVEHDR header{};
        header.lpData = data.data();
        header.dwBufferLength = 64;
        EXPECT_EQ(waveOutWrite(wave, &header, sizeof header), static_cast<MMRESULT>(WAVERR_UNPREPARED));
        // One byte short of the structure is already refused.
        EXPECT_EQ(waveOutPrepareHeader(wave, &header, sizeof header - 1), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
        EXPECT_EQ(waveOutPrepareHeader(wave, nullptr, sizeof header), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
        WAVEHDR empty{};
        EXPECT_EQ(waveOutPrepareHeader(wave, &empty, sizeof empty), static_cast<MMRESULT>(MMSYSERR_INVALPARAM))
            << "no data";
        ASSERT_EQ(waveOutPrepareHeader(wave, &header, sizeof header), MMSYSERR_NOERROR);
        // While paused, the device cannot finish the buffer. That keeps the header queued for sure
        // during the checks below that expect WAVERR_STILLPLAYING.
        ASSERT_EQ(waveOutPause(wave), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(wave, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(wave, &header, sizeof header), static_cast<MMRESULT>(WAVERR_STILLPLAYING))
            << "already queued";
        EXPECT_EQ(waveOutUnprepareHeader(wave, &header, sizeof header), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
        EXPECT_EQ(waveOutClose(wave), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
        MMTIME time{};
        EXPECT_EQ(waveOutGetPosition(wave, &time, sizeof time - 1), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
        // A handle of the other direction, and a made-up one.
        EXPECT_EQ(waveInStart(reinterpret_cast<HWAVEIN>(wave)), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
        EXPECT_EQ(waveOutReset(reinterpret_cast<HWAVEOUT>(0x7FFF1234)), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
        // The layer's own messages go only through their calls.
        EXPECT_EQ(waveOutMessage(wave, WODM_CLOSE, 0, 0), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
        ASSERT_EQ(waveOutReset(wave), MMSYSERR_NOERROR);
        // The reset returns even a paused, unplayed buffer as done, and it is still prepared.
        EXPECT_EQ(header.dwFlags, kDoneFlags);
        EXPECT_EQ(waveOutUnprepareHeader(wave, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(wave), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE)) << "closed";
        winmmemu::DetachProcess();
    });
}

TEST_F(WaveApiTest, PrivateMessagesReachTheDriverWithTheStreamOrByDeviceId) {
    AsUser([] {
        WAVEFORMATEX format = StereoFormat();
        HWAVEOUT wave = nullptr;
        // Device 3 is the second output of the second library, so the driver must be given its own
        // number 1 and not the layer's 3. The answers in this test fit ten times the driver's
        // device number, plus one when a stream goes with the call: 11, 0 and 1.
        ASSERT_EQ(waveOutOpen(&wave, 3, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        DWORD answer = 0;
        EXPECT_EQ(waveOutMessage(wave, DRV_USER + 0x10, reinterpret_cast<DWORD_PTR>(&answer), 0), MMSYSERR_NOERROR);
        EXPECT_EQ(answer, 11u) << "FakeB's device 1, with its stream";
        // A small number in place of a handle is taken as a device id. The answer must change from
        // 11 to 0, which shows that this call too reached the driver.
        EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(2), DRV_USER + 0x10, reinterpret_cast<DWORD_PTR>(&answer), 0),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(answer, 0u) << "FakeB's device 0, no stream";
        EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(4), DRV_USER + 0x10, 0, 0),
                  static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
        HWAVEIN input = nullptr;
        ASSERT_EQ(waveInOpen(&input, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        EXPECT_EQ(waveInMessage(input, DRV_USER + 0x10, reinterpret_cast<DWORD_PTR>(&answer), 0), MMSYSERR_NOERROR);
        EXPECT_EQ(answer, 1u);
        EXPECT_EQ(waveInClose(input), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        winmmemu::DetachProcess();
    });
}

TEST_F(WaveApiTest, AProcessKilledMidStreamLeavesTheOtherPlaying) {
    const size_t other = machine().AddUserProcess();
    // Declared outside the process's function, so the memory the driver holds outlives that
    // function, which returns with the stream still open.
    std::vector<char> data(4800);
    WAVEHDR headers[8] = {};
    machine().RunTogether({{other, [&] {
                                WAVEFORMATEX format = StereoFormat();
                                HWAVEOUT wave = nullptr;
                                ASSERT_EQ(waveOutOpen(&wave, 1, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
                                // Paused before the first write, so none of the eight buffers can
                                // finish and all are still queued at the kill.
                                ASSERT_EQ(waveOutPause(wave), MMSYSERR_NOERROR);
                                for (WAVEHDR& header : headers) {
                                    header.lpData = data.data();
                                    header.dwBufferLength = 4800;
                                    ASSERT_EQ(waveOutPrepareHeader(wave, &header, sizeof header), MMSYSERR_NOERROR);
                                    ASSERT_EQ(waveOutWrite(wave, &header, sizeof header), MMSYSERR_NOERROR);
                                }
                            }}});
    // Its stream holds eight buffers when it is killed.
    machine().EndUserProcess(other);
    AsUser([] {
        // Plays on device 0 of the same library whose device 1 the killed process held. A full run
        // of five callbacks shows that the dead stream neither blocks this one nor adds to it.
        const std::vector<Seen> seen = PlayThree(CALLBACK_FUNCTION);
        ASSERT_EQ(seen.size(), 2u + kBuffers);
        EXPECT_EQ(seen.back().message, static_cast<UINT>(WOM_CLOSE));
        winmmemu::DetachProcess();
    });
}

TEST_F(WaveApiTest, AHandleIsOnlyValidInItsOwnProcess) {
    HWAVEOUT wave = nullptr;
    // Returns without closing or detaching: the stream must still be open when the other process
    // tries the same handle value, and when this process closes it at the end.
    AsUser([&] {
        WAVEFORMATEX format = StereoFormat();
        ASSERT_EQ(waveOutOpen(&wave, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    });
    const size_t other = machine().AddUserProcess();
    machine().RunTogether({{other, [&] {
                                EXPECT_EQ(waveOutClose(wave), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
                                winmmemu::DetachProcess();
                            }}});
    AsUser([&] {
        EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        winmmemu::DetachProcess();
    });
}

TEST_F(WaveApiTest, ErrorTextsAndTheirLimits) {
    AsUser([] {
        char text[MAXERRORLENGTH];
        EXPECT_EQ(waveOutGetErrorTextA(WAVERR_STILLPLAYING, text, sizeof text), MMSYSERR_NOERROR);
        EXPECT_STREQ(text, "The device still holds buffers; reset it first.");
        WCHAR wide[8];
        // The wide call counts characters, not bytes: 8 leaves room for 7 and the terminator,
        // which gives "There i".
        EXPECT_EQ(waveInGetErrorTextW(MMSYSERR_NOMEM, wide, 8), MMSYSERR_NOERROR);
        EXPECT_EQ(std::u16string(wide), u"There i") << "cut to the buffer";
        // A number without a text is reported as such, while a null buffer is a bad parameter even
        // when the error number is known.
        EXPECT_EQ(waveOutGetErrorTextA(13, text, sizeof text), static_cast<MMRESULT>(MMSYSERR_BADERRNUM));
        EXPECT_EQ(waveOutGetErrorTextA(WAVERR_BADFORMAT, nullptr, 10), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    });
}

TEST_F(WaveApiTest, DriverCallbackAndDefDriverProc) {
    AsUser([] {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        EXPECT_TRUE(DriverCallback(reinterpret_cast<DWORD_PTR>(event), DCB_EVENT, nullptr, WOM_DONE, 0, 0, 0));
        // A timeout of 0 only tests the state, so the event must have been set before
        // DriverCallback returned.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        CloseHandle(event);
        // FALSE means nobody was notified, which is also the answer when no callback was asked
        // for.
        EXPECT_FALSE(DriverCallback(0, DCB_NULL, nullptr, WOM_DONE, 0, 0, 0));
        EXPECT_FALSE(DriverCallback(0x1234, DCB_WINDOW, nullptr, WOM_DONE, 0, 0, 0)) << "no such window";
    });
    // The default answers let a driver pass on load, enable, disable and free, but 0 for DRV_OPEN
    // means refusal: a driver that relies on it there is not kept by the loader.
    const std::pair<UINT, LRESULT> answers[] = {{DRV_LOAD, 1},    {DRV_ENABLE, 1},        {DRV_OPEN, 0},
                                                {DRV_CLOSE, 0},   {DRV_DISABLE, 1},       {DRV_FREE, 1},
                                                {DRV_INSTALL, 1}, {DRV_REMOVE, 1},        {DRV_CONFIGURE, 0},
                                                {DRV_QUERYCONFIGURE, 0}, {DRV_USER, 0}};
    for (const auto& [message, answer] : answers)
        EXPECT_EQ(DefDriverProc(0, nullptr, message, 0, 0), answer) << message;
}

TEST_F(WaveApiTest, CookieFieldsGiveBackWhatWasStoredInTheirOwnProcessOnly) {
    WAVEHDR header{};
    static char buffer[16];
    AsUser([&] {
        header.lpData = buffer;
        // 0xFFFFFFFFFFFFFFFA does not fit the 32-bit field, so reading it back proves that the
        // field holds a cookie for the value and not a shortened value.
        header.dwUser = ~DWORD_PTR{0} - 5;
        EXPECT_EQ(static_cast<CHAR*>(header.lpData), buffer);
        EXPECT_EQ(static_cast<DWORD_PTR>(header.dwUser), ~DWORD_PTR{0} - 5) << "all 64 bits";
        WAVEHDR again{};
        again.lpData = buffer;
        // Storing the same pointer twice gives the same cookie, so equal fields stay equal when
        // headers are compared or filled again.
        EXPECT_EQ(again.lpData.cookie, header.lpData.cookie) << "one cookie per value";
        EXPECT_EQ(Pointer32<CHAR>(nullptr).cookie, 0u);
    });
    const size_t other = machine().AddUserProcess();
    machine().RunTogether({{other, [&] {
                                // The same header read in another process gives null and 0: a
                                // cookie is looked up among the reading process's own values, so a
                                // foreign pointer does not come through.
                                EXPECT_EQ(static_cast<CHAR*>(header.lpData), nullptr);
                                EXPECT_EQ(static_cast<DWORD_PTR>(header.dwUser), 0u);
                            }}});
}

} // namespace
} // namespace w32test
