// The stream instances of the wave devices (see streams.h): open and close,
// the buffers' prepare, unprepare and add requests, positions, the stream's
// events and its notification thread.
#include "streams.h"

#include "drvproc.h"
#include "libconn.h"
#include "libmsg.h"

#include <ntstatus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace hcxeusr {
namespace {

// One generation per card slot, counted up each time the card's devices
// close; generation 0 is never handed out, so a default tie is dead.
std::array<std::atomic<std::uint32_t>, drvdefs::CardSlotCount> gCardGenerations{};

bool ValidSlot(std::int32_t slot) {
    return slot >= 0 && slot < drvdefs::CardSlotCount;
}

std::uint32_t CurrentGeneration(std::int32_t slot) {
    return gCardGenerations[static_cast<std::size_t>(slot)].load() + 1;
}

// A word of the area's message as the driver left it.
volatile ULONG& AreaWord(StreamInstance& instance, int word) {
    return reinterpret_cast<volatile ULONG*>(instance.Area.Message)[word];
}

bool IsAudioStream(const StreamInstance& instance) {
    return instance.ControlOpen == 0;
}

std::string DeviceNameOf(const devtab::DeviceRecord& device) {
    return Msgtext::DeviceNameFromField(device.Name);
}

void CloseAndMark(HANDLE& handle) {
    if (IsValidHandle(handle))
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

bool RequestEnded(const BufferRequest& request) {
    return __atomic_load_n(&request.Overlapped.Internal, __ATOMIC_ACQUIRE) != static_cast<ULONG_PTR>(STATUS_PENDING);
}
NTSTATUS RequestStatus(const BufferRequest& request) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&request.Overlapped.Internal, __ATOMIC_ACQUIRE)));
}

// Marks a header done, as the driver's message or a cancel hands it back.
void MarkHeaderDone(LPWAVEHDR header, DWORD bytes) {
    header->dwBytesRecorded = bytes;
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

DWORD DoneMessageOf(const StreamInstance& instance) {
    return instance.Device->Direction == devtab::DirectionOut ? WOM_DONE : WIM_DATA;
}

DWORD KickCodeOf(const devtab::DeviceRecord& device) {
    return device.Direction == devtab::DirectionOut ? IOCTL_WAVEOUT_KICK : IOCTL_WAVEIN_KICK;
}
DWORD ResetCodeOf(const devtab::DeviceRecord& device) {
    return device.Direction == devtab::DirectionOut ? IOCTL_WAVEOUT_RESET : IOCTL_WAVEIN_RESET;
}

// Sends one add-buffer request for header; the request is in the stream's
// list before it goes out, so that a completion that comes before the send
// returns finds it. False (and the request gone) when it did not stay pending.
bool SendAddBuffer(StreamInstance& instance, LPWAVEHDR header, bool shadow) {
    auto owned = std::make_unique<BufferRequest>();
    BufferRequest* request = owned.get();
    request->Header = header;
    request->Shadow = shadow;
    request->Submitting = true;
    request->Overlapped.hEvent = instance.CompletionEvent;
    {
        std::lock_guard lock(instance.Lock);
        instance.Requests.push_back(std::move(owned));
    }
    WaveHeaderRecord copy;
    std::memcpy(&copy, header, sizeof copy);
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(instance.Device->Handle, IOCTL_WAVE_ADD_BUFFER, &copy, sizeof copy,
                                      static_cast<CHAR*>(header->lpData), header->dwBufferLength, &returned,
                                      &request->Overlapped);
    const bool pending = !done && GetLastError() == ERROR_IO_PENDING;
    std::lock_guard lock(instance.Lock);
    request->Submitting = false;
    if (pending)
        return true;
    instance.Requests.remove_if([request](const auto& entry) { return entry.get() == request; });
    return false;
}

AddBufferSentHook gAddBufferSentHook;
StreamNotifyStartHook gStreamNotifyStartHook;

// The shadow header of a loop goes back to the driver once the loop is over;
// called on the application's threads only (the driver may be waiting for
// the stream's thread while it resets).
void RetireFinishedLoop(StreamInstance& instance) {
    std::unique_ptr<LoopState> finished;
    {
        std::lock_guard lock(instance.Lock);
        finished = std::move(instance.FinishedLoop);
    }
    if (finished && finished->ShadowHeader && !StreamDead(instance))
        IoctlInOut(instance.Device->Handle, IOCTL_WAVE_UNPREPARE_HEADER, finished->ShadowHeader.get(),
                   sizeof(WAVEHDR), nullptr, 0);
}

// A pass of a loop came back (under the stream's lock): queues the next pass
// or, after the last, hands the client's header back. True when the client's
// header is to be called back; release says the held headers are due.
bool LoopPassBack(StreamInstance& instance, bool& requeue, bool& release) {
    LoopState& loop = *instance.Loop;
    requeue = false;
    release = false;
    --loop.InFlight;
    if (!loop.Broken && !StreamDead(instance) && loop.PassesLeft > 0) {
        if (loop.PassesLeft != LoopEndless)
            --loop.PassesLeft;
        ++loop.InFlight;
        requeue = true;
        return false;
    }
    // No further pass: the headers written meanwhile go right behind the
    // last one, so that they follow it without a gap.
    if (!loop.Released && !loop.Resetting) {
        loop.Released = true;
        release = true;
    }
    if (loop.InFlight > 0)
        return false;
    MarkHeaderDone(loop.Header, loop.Header->dwBufferLength);
    instance.FinishedLoop = std::move(instance.Loop);
    return true;
}

// The headers held behind a loop that ended (under the stream's lock).
std::list<LPWAVEHDR> TakeHeld(StreamInstance& instance) {
    std::list<LPWAVEHDR> held;
    held.swap(instance.Held);
    return held;
}

// Hands headers back as done without their having played.
void GiveBackUnplayed(StreamInstance& instance, const std::list<LPWAVEHDR>& headers) {
    {
        std::lock_guard lock(instance.Lock);
        for (LPWAVEHDR header : headers)
            MarkHeaderDone(header, 0);
    }
    for (LPWAVEHDR header : headers)
        DoDriverCallback(instance, DoneMessageOf(instance), reinterpret_cast<DWORD_PTR>(header), 0);
}

// After a loop that played out: the headers written meanwhile go to the
// driver in their order; one it refuses comes back done.
void SendHeldBuffers(StreamInstance& instance, std::list<LPWAVEHDR> held) {
    std::list<LPWAVEHDR> refused;
    for (LPWAVEHDR header : held)
        if (!SendAddBuffer(instance, header, false))
            refused.push_back(header);
    if (refused.size() != held.size())
        WaveCommand(*instance.Device, KickCodeOf(*instance.Device));
    GiveBackUnplayed(instance, refused);
}

DWORD WINAPI StreamNotifyThread(LPVOID parameter) {
    auto* instance = static_cast<StreamInstance*>(parameter);
    if (instance == nullptr)
        return 0;
    SetEvent(instance->StartedEvent);
    const HANDLE events[] = {instance->StopEvent, instance->KernelEvent, instance->CompletionEvent};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(3, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            HandleStreamMessage(*instance);
            ReapBufferRequests(*instance);
            SetEvent(instance->ReadyEvent);
        } else if (woken == WAIT_OBJECT_0 + 2) {
            ReapBufferRequests(*instance);
        } else {
            break; // the stop, or a failed wait
        }
    }
    return 1;
}

// Waits for the requests of the stream's buffers to end (the thread is
// stopped: this is the only waiter of the completion event), handing back
// what a cancel ended. True when none is left.
bool DrainBufferRequests(StreamInstance& instance, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        ReapBufferRequests(instance);
        {
            std::lock_guard lock(instance.Lock);
            if (instance.Requests.empty())
                return true;
        }
        const DWORD waited = GetTickCount() - start;
        if (waited >= timeoutMs || !IsValidHandle(instance.CompletionEvent) ||
            WaitForSingleObject(instance.CompletionEvent, timeoutMs - waited) != WAIT_OBJECT_0) {
            ReapBufferRequests(instance);
            std::lock_guard lock(instance.Lock);
            return instance.Requests.empty();
        }
    }
}

// Waits for the open request to end after a close (it completes then); true
// when it did, so that the instance that holds its OVERLAPPED may go.
bool WaitOpenRequestEnded(StreamInstance& instance) {
    if (!IsValidHandle(instance.Overlapped.hEvent))
        return true;
    if (__atomic_load_n(&instance.Overlapped.Internal, __ATOMIC_ACQUIRE) != static_cast<ULONG_PTR>(STATUS_PENDING))
        return true;
    WaitForSingleObject(instance.Overlapped.hEvent, StreamRequestDrainTimeoutMs);
    return __atomic_load_n(&instance.Overlapped.Internal, __ATOMIC_ACQUIRE) != static_cast<ULONG_PTR>(STATUS_PENDING);
}

void StopStreamThread(StreamInstance& instance) {
    if (!IsValidHandle(instance.Thread))
        return;
    SetEvent(instance.StopEvent);
    if (WaitForSingleObject(instance.Thread, StreamThreadStopTimeoutMs) != WAIT_OBJECT_0) {
        TerminateThread(instance.Thread, 0);
        WaitForSingleObject(instance.Thread, StreamThreadStopTimeoutMs);
    }
    CloseAndMark(instance.Thread);
}

void CloseStreamHandles(StreamInstance& instance) {
    CloseAndMark(instance.Overlapped.hEvent);
    CloseAndMark(instance.StopEvent);
    CloseAndMark(instance.AckEvent);
    CloseAndMark(instance.ReadyEvent);
    CloseAndMark(instance.KernelEvent);
    CloseAndMark(instance.StartedEvent);
    CloseAndMark(instance.CompletionEvent);
}

// Frees the instance once nothing of the system writes into it any more;
// an instance whose requests did not end stays allocated (leaked) rather
// than being written after it was freed.
void ReleaseStreamInstance(StreamInstance* instance, bool requestsEnded) {
    StopStreamThread(*instance);
    const bool drained = DrainBufferRequests(*instance, requestsEnded ? StreamRequestDrainTimeoutMs : 0);
    CloseStreamHandles(*instance);
    if (requestsEnded && drained)
        FreeStreamInstance(instance);
}

void RemoveFromDevice(StreamInstance* instance) {
    instance->Device->Streams.remove(instance);
}

drvdefs::StreamFormatRequest BuildFormatRequest(const WAVEFORMATEX& format, bool control) {
    drvdefs::StreamFormatRequest request{};
    request.FormatTag = format.wFormatTag;
    request.Channels = format.nChannels;
    request.SampleRate = format.nSamplesPerSec;
    request.BytesPerSample = format.nChannels != 0 ? format.nBlockAlign / format.nChannels : 0;
    request.BlockAlign = format.nBlockAlign;
    request.ControlOpen = control ? -1 : 0;
    return request;
}

bool IsControlFormat(const WAVEFORMATEX& format) {
    if (format.wFormatTag != WAVE_FORMAT_PCM || format.cbSize != 4)
        return false;
    const char* extra = reinterpret_cast<const char*>(&format) + sizeof(WAVEFORMATEX);
    return std::memcmp(extra, "CTRL", 4) == 0;
}

// Sends the open request; the area's open status, or -49 when the request
// failed. The open value goes to the device in either case.
std::int32_t SendOpenRequest(StreamInstance& instance, const drvdefs::StreamFormatRequest& format, bool& pending) {
    pending = false;
    devtab::DeviceRecord& device = *instance.Device;
    if (!IsValidHandle(device.Handle))
        return StatusWaveOpenFailed;
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(device.Handle, IOCTL_WAVE_OPEN, const_cast<drvdefs::StreamFormatRequest*>(&format),
                                      sizeof format, &instance.Area, sizeof instance.Area, &returned,
                                      &instance.Overlapped);
    pending = !done && GetLastError() == ERROR_IO_PENDING;
    device.OpenValue = static_cast<std::int32_t>(AreaWord(instance, WAVE_AREA_WORD_VALUE));
    if (!done && !pending)
        return StatusWaveOpenFailed;
    const auto status = static_cast<std::int32_t>(AreaWord(instance, WAVE_AREA_WORD_STATUS));
    // An open that did not stay pending holds no stream, whatever it says.
    if (status == StatusOk && !pending)
        return StatusWaveOpenFailed;
    return status;
}

std::int32_t SendCloseRequest(StreamInstance& instance) {
    const DWORD handle = instance.Area.ClientHandle;
    std::int32_t answer = 1;
    if (!IoctlInOut(instance.Device->Handle, IOCTL_WAVE_CLOSE, &handle, sizeof handle, &answer, sizeof answer))
        return 1;
    return answer;
}

const drvdefs::CardSettings* SettingsOfSlot(std::int32_t slot) {
    if (slot < 0 || slot >= drvdefs::CardSlotCount)
        return nullptr;
    return &Library().Settings.Cards[static_cast<std::size_t>(slot)];
}

} // namespace

void SetAddBufferSentHook(AddBufferSentHook hook) {
    gAddBufferSentHook = std::move(hook);
}
void SetStreamNotifyStartHook(StreamNotifyStartHook hook) {
    gStreamNotifyStartHook = std::move(hook);
}

// ---- events and the thread ----

bool CreateStreamEvent(const devtab::DeviceRecord& device, const char* prefix, WCHAR* slot, HANDLE& event) {
    const std::string stem = std::string(prefix) + "hcx824" + std::to_string(device.Direction) +
                             std::to_string(device.Index);
    for (int counter = 0; counter < StreamEventNameCounters; ++counter) {
        const std::string name = stem + std::to_string(counter);
        HANDLE created = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        if (created == nullptr)
            continue;
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(created);
            continue;
        }
        const std::size_t length = std::min<std::size_t>(name.size(), WAVE_EVENT_NAME_CHARS);
        std::fill(slot, slot + WAVE_EVENT_NAME_CHARS, u'\0');
        std::copy_n(name.begin(), length, slot);
        event = created;
        return true;
    }
    return false;
}

bool InitStreamEvents(StreamInstance& instance) {
    instance.Thread = instance.StopEvent = instance.AckEvent = instance.ReadyEvent = instance.KernelEvent = nullptr;
    std::memset(&instance.Area, 0, sizeof instance.Area);
    instance.Overlapped = {};
    instance.Overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    instance.CompletionEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    instance.StartedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (instance.Overlapped.hEvent == nullptr || instance.CompletionEvent == nullptr ||
        instance.StartedEvent == nullptr)
        return false;
    return CreateStreamEvent(*instance.Device, ReadyEventPrefix, instance.Area.ReadyEventName, instance.ReadyEvent) &&
           CreateStreamEvent(*instance.Device, AckEventPrefix, instance.Area.AckEventName, instance.AckEvent);
}

bool StartStreamNotify(StreamInstance& instance) {
    SetEvent(instance.ReadyEvent);
    char kernelName[WAVE_EVENT_NAME_CHARS + 1] = {};
    WCHAR wide[WAVE_EVENT_NAME_CHARS + 1] = {};
    std::copy_n(instance.Area.KernelEventName, WAVE_EVENT_NAME_CHARS, wide);
    WideCharToMultiByte(CP_ACP, 0, wide, -1, kernelName, sizeof kernelName, nullptr, nullptr);
    kernelName[WAVE_EVENT_NAME_CHARS] = 0;
    instance.KernelEvent = kernelName[0] != 0 ? OpenEventA(SYNCHRONIZE, FALSE, kernelName) : nullptr;
    if (instance.KernelEvent == nullptr) {
        ShowDriverError(Msgtext::DeviceContext(DeviceNameOf(*instance.Device)), -58);
        return false;
    }
    instance.StopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (instance.StopEvent != nullptr && (!gStreamNotifyStartHook || gStreamNotifyStartHook()))
        instance.Thread = CreateThread(nullptr, StreamThreadStackRequest, StreamNotifyThread, &instance, 0, nullptr);
    if (instance.Thread == nullptr ||
        WaitForSingleObject(instance.StartedEvent, StreamThreadStartTimeoutMs) != WAIT_OBJECT_0) {
        ShowDriverError(Msgtext::DeviceContext(DeviceNameOf(*instance.Device)), -56);
        return false;
    }
    return true;
}

void StopStreamNotify(StreamInstance& instance) {
    StopStreamThread(instance);
    CloseStreamHandles(instance);
}

void DoDriverCallback(StreamInstance& instance, UINT message, DWORD_PTR parameter1, DWORD_PTR parameter2) {
    if (instance.CallbackFlags == 0)
        return;
    DriverCallback(static_cast<ULONG_PTR>(instance.OpenDesc.dwCallback), instance.CallbackFlags,
                   reinterpret_cast<HDRVR>(static_cast<HWAVE>(instance.OpenDesc.hWave)), message,
                   static_cast<ULONG_PTR>(instance.OpenDesc.dwInstance), parameter1, parameter2);
}

bool HandleStreamMessage(StreamInstance& instance) {
    // The code is cleared as it is read: a signal without a new message
    // (a stray one) finds nothing to deliver again.
    const ULONG code = __atomic_exchange_n(&instance.Area.Message[WAVE_AREA_WORD_CODE], 0u, __ATOMIC_ACQ_REL);
    const ULONG cookie = AreaWord(instance, WAVE_AREA_WORD_STATUS);
    const ULONG bytes = AreaWord(instance, WAVE_AREA_WORD_VALUE);
    const ULONG acknowledge = AreaWord(instance, WAVE_AREA_WORD_ACK);
    bool delivered = false;
    if (code == WAVE_MESSAGE_BUFFER_DONE || code == WAVE_MESSAGE_DATA_READY) {
        auto* header = reinterpret_cast<LPWAVEHDR>(winmm::ValueOfCookie(cookie));
        LPWAVEHDR callBack = nullptr;
        bool requeue = false;
        LPWAVEHDR requeueHeader = nullptr;
        bool requeueShadow = false;
        bool release = false;
        BufferRequest* found = nullptr;
        {
            std::lock_guard lock(instance.Lock);
            for (const auto& request : instance.Requests)
                if (header != nullptr && request->Header == header && !request->Delivered) {
                    found = request.get();
                    break;
                }
        }
        // The driver completes the buffer's request right after its message;
        // until it has, the driver still holds the header, and the client
        // must not be told it may queue it again. (The completion event may
        // be taken here for another request: the reaping that follows every
        // message looks at all of them.)
        for (DWORD waited = 0; found != nullptr && !RequestEnded(*found) && waited < StreamRequestEndWaitMs;
             waited += StreamRequestEndPollMs)
            WaitForSingleObject(instance.CompletionEvent, StreamRequestEndPollMs);
        {
            std::lock_guard lock(instance.Lock);
            if (found != nullptr) {
                BufferRequest& request = *found;
                request.Delivered = true;
                ++instance.MessagesDelivered;
                delivered = true;
                const bool inLoop = instance.Loop &&
                                    (header == instance.Loop->Header || header == instance.Loop->ShadowHeader.get());
                if (inLoop) {
                    if (LoopPassBack(instance, requeue, release))
                        callBack = instance.FinishedLoop->Header;
                    requeueHeader = header;
                    requeueShadow = request.Shadow;
                } else {
                    MarkHeaderDone(header, bytes);
                    callBack = header;
                }
            }
        }
        if (requeue) {
            // The next pass: the other header of the loop plays meanwhile.
            if (SendAddBuffer(instance, requeueHeader, requeueShadow)) {
                WaveCommand(*instance.Device, KickCodeOf(*instance.Device));
            } else {
                std::lock_guard lock(instance.Lock);
                if (instance.Loop) {
                    instance.Loop->Broken = true;
                    bool again = false, due = false;
                    if (LoopPassBack(instance, again, due))
                        callBack = instance.FinishedLoop->Header;
                    release = release || due;
                }
            }
        }
        if (release) {
            std::list<LPWAVEHDR> held;
            {
                std::lock_guard lock(instance.Lock);
                held = TakeHeld(instance);
            }
            if (StreamDead(instance))
                GiveBackUnplayed(instance, held);
            else
                SendHeldBuffers(instance, std::move(held));
        }
        if (callBack != nullptr)
            DoDriverCallback(instance, DoneMessageOf(instance), reinterpret_cast<DWORD_PTR>(callBack), 0);
    }
    if (code != 0 && acknowledge != 0)
        SetEvent(instance.AckEvent);
    return delivered;
}

void ReapBufferRequests(StreamInstance& instance) {
    std::vector<LPWAVEHDR> givenBack;
    {
        std::lock_guard lock(instance.Lock);
        for (auto it = instance.Requests.begin(); it != instance.Requests.end();) {
            BufferRequest& request = **it;
            if (request.Submitting || !RequestEnded(request)) {
                ++it;
                continue;
            }
            if (!request.Delivered) {
                // A completed request whose message is still on its way
                // stays for it; one the driver cancelled comes back done.
                if (RequestStatus(request) == STATUS_SUCCESS && !StreamDead(instance)) {
                    ++it;
                    continue;
                }
                const bool inLoop = instance.Loop && (request.Header == instance.Loop->Header ||
                                                      request.Header == instance.Loop->ShadowHeader.get());
                if (inLoop) {
                    instance.Loop->Broken = true;
                    bool requeue = false, release = false;
                    if (LoopPassBack(instance, requeue, release))
                        givenBack.push_back(instance.FinishedLoop->Header);
                    // A cancelled pass: what waits behind the loop does not play either.
                    if (release)
                        for (LPWAVEHDR held : TakeHeld(instance)) {
                            MarkHeaderDone(held, 0);
                            givenBack.push_back(held);
                        }
                } else {
                    MarkHeaderDone(request.Header, 0);
                    givenBack.push_back(request.Header);
                }
            }
            it = instance.Requests.erase(it);
        }
    }
    for (LPWAVEHDR header : givenBack)
        DoDriverCallback(instance, DoneMessageOf(instance), reinterpret_cast<DWORD_PTR>(header), 0);
}

// ---- instances ----

StreamInstance* AllocStreamInstance() {
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(StreamInstance));
    if (memory == nullptr)
        return nullptr;
    void* locked = GlobalLock(memory);
    if (locked == nullptr) {
        GlobalFree(memory);
        return nullptr;
    }
    auto* instance = new (locked) StreamInstance();
    instance->Memory = memory;
    return instance;
}

void FreeStreamInstance(StreamInstance* instance) {
    if (instance == nullptr)
        return;
    HGLOBAL memory = instance->Memory;
    instance->~StreamInstance();
    GlobalUnlock(memory);
    GlobalFree(memory);
}

std::int32_t CardRowOfDevice(const devtab::DeviceRecord& device) {
    return device.Direction == devtab::DirectionIn ? device.Index / devtab::WaveInPerCard
                                                   : device.Index / devtab::WaveOutPerCard;
}

DWORD MapOpenStatus(devtab::DeviceRecord& device, std::int32_t status, const drvdefs::StreamFormatRequest& format) {
    const std::int32_t row = CardRowOfDevice(device);
    const std::int32_t slot = SlotOfCardRow(row);
    std::uint32_t msgRate = 0, msgDevConflict = 0;
    {
        std::lock_guard lock(SettingsLock());
        if (const drvdefs::CardSettings* settings = SettingsOfSlot(slot)) {
            msgRate = settings->MsgRate;
            msgDevConflict = settings->MsgDevConflict;
        }
    }
    const std::string name = DeviceNameOf(device);
    switch (status) {
    case -61: case -54: case -53: case -52: case -51:
        if (msgRate != 0) {
            device.Format.SampleRate = format.SampleRate;
            ShowDriverError(Msgtext::StreamContext(name, static_cast<std::int32_t>(format.SampleRate), device.OpenValue),
                            status);
        }
        return WAVERR_BADFORMAT;
    case -63: case -62: case -60: case -55: case -5:
        if (msgDevConflict != 0)
            ShowDriverError(Msgtext::DeviceContext(name), status);
        return MMSYSERR_ERROR;
    case -59: case -58: case -57: case -56: case -49:
        ShowDriverError(Msgtext::DeviceContext(name), status);
        return MMSYSERR_ERROR;
    case -50:
        return MMSYSERR_ALLOCATED;
    default:
        ShowDriverError(Msgtext::CardContext(row + 1), status);
        return MMSYSERR_ERROR;
    }
}

DWORD OpenStream(DWORD_PTR* instanceVariable, devtab::DeviceRecord& device, const WAVEOPENDESC* desc,
                 UINT openMessage, DWORD openFlags) {
    *instanceVariable = 0;
    if (desc == nullptr)
        return MMSYSERR_INVALPARAM;
    const WAVEFORMATEX* format = desc->lpFormat;
    if (format == nullptr)
        return MMSYSERR_INVALPARAM;
    const bool control = IsControlFormat(*format);
    if (format->nChannels == 0)
        return WAVERR_BADFORMAT;
    const drvdefs::StreamFormatRequest request = BuildFormatRequest(*format, control);
    if (WaveQueryFormat(device, request) == 0)
        return WAVERR_BADFORMAT;
    if (openFlags & WAVE_FORMAT_QUERY)
        return MMSYSERR_NOERROR;

    StreamInstance* instance = AllocStreamInstance();
    if (instance == nullptr)
        return MMSYSERR_NOMEM;
    instance->ControlOpen = control ? -1 : 0;
    instance->Device = &device;
    instance->MeterHandle = 0;
    instance->Tie = TieStreamToCardRow(CardRowOfDevice(device));
    *instanceVariable = reinterpret_cast<DWORD_PTR>(instance);
    if (!InitStreamEvents(*instance)) {
        StopStreamNotify(*instance);
        FreeStreamInstance(instance);
        *instanceVariable = 0;
        return MMSYSERR_NOMEM;
    }

    bool pending = false;
    const std::int32_t status = SendOpenRequest(*instance, request, pending);
    if (status == StatusOk) {
        if (StartStreamNotify(*instance)) {
            if (!control) {
                device.Format = request;
                device.FormatSet = -1;
            }
            instance->OpenDesc = *desc;
            instance->CallbackFlags = static_cast<std::uint16_t>(openFlags >> 16);
            device.Streams.push_back(instance);
            DoDriverCallback(*instance, openMessage, 0, 0);
            return MMSYSERR_NOERROR;
        }
        // The stream did not start: close it again and let it go whole.
        SendCloseRequest(*instance);
        ReleaseStreamInstance(instance, WaitOpenRequestEnded(*instance));
        *instanceVariable = 0;
        return MMSYSERR_NOMEM;
    }
    const DWORD result = MapOpenStatus(device, status, request);
    ReleaseStreamInstance(instance, !pending || WaitOpenRequestEnded(*instance));
    *instanceVariable = 0;
    return result;
}

bool CloseStream(StreamInstance* instance, UINT closeMessage) {
    {
        std::lock_guard lock(instance->Lock);
        if (!instance->Held.empty() && !StreamDead(*instance))
            return false; // headers still wait behind a loop
    }
    if (!StreamDead(*instance) && SendCloseRequest(*instance) != 1)
        return false;
    const bool openEnded = WaitOpenRequestEnded(*instance);
    // No buffer may come back after the close callback: the thread stops
    // and the requests still ending are handed back first.
    StopStreamThread(*instance);
    const bool drained = DrainBufferRequests(*instance, StreamRequestDrainTimeoutMs);
    std::list<LPWAVEHDR> held;
    {
        std::lock_guard lock(instance->Lock);
        held = TakeHeld(*instance); // only a dead stream's are left here
    }
    GiveBackUnplayed(*instance, held);
    RetireFinishedLoop(*instance);
    if (IsAudioStream(*instance) && !StreamDead(*instance))
        instance->Device->FormatSet = 0;
    DoDriverCallback(*instance, closeMessage, 0, 0);
    RemoveFromDevice(instance);
    ReleaseStreamInstance(instance, openEnded && drained);
    return true;
}

DWORD PrepareHeader(StreamInstance& instance, LPWAVEHDR header) {
    if (header == nullptr || !header->lpData)
        return MMSYSERR_INVALPARAM;
    if (header->dwFlags & WHDR_PREPARED)
        return MMSYSERR_NOERROR;
    if (StreamDead(instance))
        return MMSYSERR_NODRIVER;
    WavePrepareRecord record;
    std::memcpy(&record.Header, header, sizeof record.Header);
    record.HeaderAddress = winmm::CookieOfValue(reinterpret_cast<ULONG_PTR>(header));
    record.ClientHandle = instance.Area.ClientHandle;
    if (!IoctlInOut(instance.Device->Handle, IOCTL_WAVE_PREPARE_HEADER, &record, sizeof record, &record,
                    sizeof record))
        return MMSYSERR_NOMEM;
    std::memcpy(header, &record.Header, sizeof record.Header);
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

DWORD UnprepareHeader(StreamInstance& instance, LPWAVEHDR header) {
    if (header == nullptr)
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return MMSYSERR_NOERROR;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    RetireFinishedLoop(instance);
    if (!StreamDead(instance))
        IoctlInOut(instance.Device->Handle, IOCTL_WAVE_UNPREPARE_HEADER, header, sizeof(WAVEHDR), nullptr, 0);
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

DWORD AddBuffer(StreamInstance& instance, LPWAVEHDR header) {
    if (header == nullptr || !header->lpData)
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (StreamDead(instance))
        return MMSYSERR_NODRIVER;
    RetireFinishedLoop(instance);
    const bool output = instance.Device->Direction == devtab::DirectionOut;
    const bool loop = output && (header->dwFlags & WHDR_BEGINLOOP) && (header->dwFlags & WHDR_ENDLOOP) &&
                      header->dwLoops > 1;
    const DWORD savedFlags = header->dwFlags;
    const DWORD savedBytes = header->dwBytesRecorded;
    {
        // The flags are the queued buffer's before the request goes: its
        // completion may come before the send returns.
        std::lock_guard lock(instance.Lock);
        if (loop && instance.Loop)
            return MMSYSERR_ERROR; // one loop at a time
        header->dwBytesRecorded = 0;
        header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        if (!loop && instance.Loop && !instance.Loop->Released) {
            // It plays after the loop: the driver gets it when the loop ends.
            instance.Held.push_back(header);
            return MMSYSERR_NOERROR;
        }
    }
    if (loop) {
        // The second header of the loop, prepared over the same data.
        auto state = std::make_unique<LoopState>();
        state->Header = header;
        state->ShadowHeader = std::make_unique<WAVEHDR>();
        WAVEHDR& shadow = *state->ShadowHeader;
        shadow.lpData = static_cast<CHAR*>(header->lpData);
        shadow.dwBufferLength = header->dwBufferLength;
        WavePrepareRecord record{};
        std::memcpy(&record.Header, &shadow, sizeof record.Header);
        record.HeaderAddress = winmm::CookieOfValue(reinterpret_cast<ULONG_PTR>(&shadow));
        record.ClientHandle = instance.Area.ClientHandle;
        const bool prepared = IoctlInOut(instance.Device->Handle, IOCTL_WAVE_PREPARE_HEADER, &record, sizeof record,
                                         &record, sizeof record);
        if (prepared) {
            std::memcpy(&shadow, &record.Header, sizeof record.Header);
            shadow.dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
            state->PassesLeft = header->dwLoops == LoopEndless ? LoopEndless : header->dwLoops - 2;
            state->InFlight = 2;
            std::lock_guard lock(instance.Lock);
            instance.Loop = std::move(state);
        }
        if (!prepared || !SendAddBuffer(instance, header, false)) {
            std::unique_ptr<LoopState> failed;
            {
                std::lock_guard lock(instance.Lock);
                failed = std::move(instance.Loop);
                header->dwFlags = savedFlags;
                header->dwBytesRecorded = savedBytes;
            }
            if (prepared)
                IoctlInOut(instance.Device->Handle, IOCTL_WAVE_UNPREPARE_HEADER, failed->ShadowHeader.get(),
                           sizeof(WAVEHDR), nullptr, 0);
            return MMSYSERR_ERROR;
        }
        if (!SendAddBuffer(instance, instance.Loop->ShadowHeader.get(), true)) {
            // One pass queued: the loop goes on with the client's header alone.
            std::lock_guard lock(instance.Lock);
            if (instance.Loop) {
                --instance.Loop->InFlight;
                if (instance.Loop->PassesLeft != LoopEndless)
                    ++instance.Loop->PassesLeft;
            }
        }
        return MMSYSERR_NOERROR;
    }
    if (!SendAddBuffer(instance, header, false)) {
        std::lock_guard lock(instance.Lock);
        header->dwFlags = savedFlags;
        header->dwBytesRecorded = savedBytes;
        return MMSYSERR_ERROR;
    }
    if (gAddBufferSentHook)
        gAddBufferSentHook(instance);
    return MMSYSERR_NOERROR;
}

void ResetStream(StreamInstance& instance) {
    {
        std::lock_guard lock(instance.Lock);
        if (instance.Loop)
            instance.Loop->Broken = instance.Loop->Resetting = true;
    }
    if (!StreamDead(instance))
        WaveCommand(*instance.Device, ResetCodeOf(*instance.Device));
    // The driver handed every buffer back with a message; what a cancel
    // ended comes back through the thread's reaping. The headers held
    // behind a loop never reached the driver: they come back here.
    ReapBufferRequests(instance);
    std::list<LPWAVEHDR> held;
    {
        std::lock_guard lock(instance.Lock);
        if (!instance.Loop)
            held = TakeHeld(instance);
    }
    GiveBackUnplayed(instance, held);
    RetireFinishedLoop(instance);
}

void BreakLoop(StreamInstance& instance) {
    std::lock_guard lock(instance.Lock);
    if (instance.Loop)
        instance.Loop->Broken = true;
}

void FillPosition(std::uint32_t samples, const drvdefs::StreamFormatRequest& format, MMTIME& time) {
    const std::uint32_t rate = format.SampleRate;
    const auto ms = rate == 0 ? 0u : static_cast<std::uint32_t>(std::llround(samples * (1.0 / rate) * 1000.0));
    switch (time.wType) {
    case TIME_MS:
        time.u.ms = ms;
        break;
    case TIME_SAMPLES:
        time.u.sample = samples;
        break;
    case TIME_BYTES:
        time.u.cb = samples * format.BlockAlign;
        break;
    case TIME_SMPTE: {
        const std::uint32_t hours = ms / 3600000;
        std::uint32_t rest = ms - hours * 3600000;
        const std::uint32_t minutes = rest / 60000;
        rest -= minutes * 60000;
        const std::uint32_t seconds = rest / 1000;
        rest -= seconds * 1000;
        time.u.smpte.hour = static_cast<BYTE>(hours);
        time.u.smpte.min = static_cast<BYTE>(minutes);
        time.u.smpte.sec = static_cast<BYTE>(seconds);
        time.u.smpte.frame = static_cast<BYTE>(rest / 40);
        time.u.smpte.fps = 25;
        break;
    }
    default:
        time.wType = TIME_SAMPLES;
        time.u.sample = samples;
        break;
    }
}

DWORD GetPosition(StreamInstance& instance, LPMMTIME time) {
    const devtab::DeviceRecord& device = *instance.Device;
    FillPosition(StreamDead(instance) ? 0 : WaveGetPosition(device), device.Format, *time);
    return MMSYSERR_NOERROR;
}

StreamCardTie TieStreamToCardRow(std::int32_t row) {
    const std::int32_t slot = SlotOfCardRow(row);
    if (!ValidSlot(slot))
        return {};
    return {slot, CurrentGeneration(slot)};
}

bool StreamCardGone(const StreamCardTie& tie) {
    return !ValidSlot(tie.Slot) || tie.Generation != CurrentGeneration(tie.Slot);
}

void MarkStreamsOfCardDead(std::int32_t slot) {
    if (ValidSlot(slot))
        ++gCardGenerations[static_cast<std::size_t>(slot)];
}

bool StreamDead(const StreamInstance& instance) {
    return instance.Dead || StreamCardGone(instance.Tie);
}

void ResetAndCloseAllStreams() {
    auto closeAll = [](devtab::DeviceRecord& device) {
        while (!device.Streams.empty()) {
            StreamInstance* instance = device.Streams.front();
            const bool output = device.Direction == devtab::DirectionOut;
            if (IsAudioStream(*instance))
                ResetStream(*instance);
            if (!CloseStream(instance, output ? WOM_CLOSE : WIM_CLOSE)) {
                // The driver keeps it: it goes with the device handles.
                instance->Dead = true;
                CloseStream(instance, output ? WOM_CLOSE : WIM_CLOSE);
            }
        }
    };
    for (devtab::DeviceRecord& device : devtab::WaveInTable())
        closeAll(device);
    for (devtab::DeviceRecord& device : devtab::WaveOutTable())
        closeAll(device);
}

} // namespace hcxeusr
