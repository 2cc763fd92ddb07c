// The wave device stream of a user program: open, buffers, transport,
// the notification thread and close, and the whole-stream helpers.
#include "wave_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace waveclient {

namespace {

constexpr char kServiceParameters[] = "System\\CurrentControlSet\\Services\\hcx824\\Parameters";
// Sorted entries of a card's "Devices" key: the card device, then these.
constexpr unsigned kFirstWaveIn = 1;
constexpr unsigned kFirstWaveOut = 7;
constexpr unsigned kWaveInCount = 6;
constexpr unsigned kWaveOutCount = 8;

// Event names of this process's streams are told apart by a counter.
std::atomic<ULONG> eventCounter{0};

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A buffer's cookie in the messages: the first buffer's, then one step further
// for each next one, so that a message's cookie gives the buffer's index.
constexpr ULONG kFirstCookie = 0x00100000;
constexpr ULONG kCookieStep = 0x40;

// Reads a message word the driver wrote into the shared area.
ULONG AreaWord(const SharedStreamArea& area, int word) {
    return reinterpret_cast<const volatile ULONG*>(area.Message)[word];
}

} // namespace

std::string WaveDeviceName(unsigned card, bool input, unsigned device) {
    if (device >= (input ? kWaveInCount : kWaveOutCount))
        return {};
    const std::string path = std::string(kServiceParameters) + "\\Card" + std::to_string(card) + "\\Devices";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end());
    const std::size_t entry = (input ? kFirstWaveIn : kFirstWaveOut) + device;
    return entry < names.size() ? names[entry] : std::string{};
}

std::vector<BYTE> PackSamples(const std::vector<std::int32_t>& samples, ULONG bytesPerSample) {
    std::vector<BYTE> bytes(samples.size() * bytesPerSample);
    BYTE* out = bytes.data();
    for (const std::int32_t sample : samples) {
        const auto word = static_cast<ULONG>(sample);
        switch (bytesPerSample) {
        case 1:
            *out++ = static_cast<BYTE>((word >> 16) + 0x80);
            break;
        case 2:
            *out++ = static_cast<BYTE>(word >> 8);
            *out++ = static_cast<BYTE>(word >> 16);
            break;
        case 3:
            *out++ = static_cast<BYTE>(word);
            *out++ = static_cast<BYTE>(word >> 8);
            *out++ = static_cast<BYTE>(word >> 16);
            break;
        default:
            *out++ = 0;
            *out++ = static_cast<BYTE>(word);
            *out++ = static_cast<BYTE>(word >> 8);
            *out++ = static_cast<BYTE>(word >> 16);
            break;
        }
    }
    return bytes;
}

std::vector<std::int32_t> UnpackSamples(const BYTE* data, std::size_t bytes, ULONG bytesPerSample) {
    std::vector<std::int32_t> samples(bytes / bytesPerSample);
    for (std::int32_t& sample : samples) {
        ULONG word = 0; // the sample in the top 24 bits of a 32-bit word
        switch (bytesPerSample) {
        case 1:
            word = static_cast<ULONG>(static_cast<BYTE>(data[0] - 0x80)) << 24;
            break;
        case 2:
            word = static_cast<ULONG>(data[0]) << 16 | static_cast<ULONG>(data[1]) << 24;
            break;
        case 3:
            word = static_cast<ULONG>(data[0]) << 8 | static_cast<ULONG>(data[1]) << 16 |
                   static_cast<ULONG>(data[2]) << 24;
            break;
        default:
            word = static_cast<ULONG>(data[1]) << 8 | static_cast<ULONG>(data[2]) << 16 |
                   static_cast<ULONG>(data[3]) << 24;
            break;
        }
        sample = static_cast<std::int32_t>(word) >> 8;
        data += bytesPerSample;
    }
    return samples;
}

WaveStream::~WaveStream() {
    if (open_)
        Close();
    else
        Release();
}

bool WaveStream::Fail(const std::string& what) {
    error_ = what + " (error " + std::to_string(GetLastError()) + ")";
    return false;
}

// An auto-reset event of a fresh name, its name written into the area's slot.
bool WaveStream::CreateClientEvent(const char* prefix, WCHAR* nameSlot, HANDLE* event) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(prefix) + std::to_string(GetCurrentProcessId()) + "_" +
                                 std::to_string(eventCounter++);
        HANDLE created = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
        if (!created)
            continue;
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(created);
            continue;
        }
        const std::u16string wide = Widen(name);
        std::fill(nameSlot, nameSlot + WAVE_EVENT_NAME_CHARS, u'\0');
        std::copy(wide.begin(), wide.end(), nameSlot);
        *event = created;
        return true;
    }
    return Fail(std::string("cannot create a ") + prefix + " event");
}

OpenResult WaveStream::Open(const std::string& deviceName, bool input, const PcmFormat& format, ULONG bufferFrames,
                            ULONG bufferCount) {
    OpenResult result;
    input_ = input;
    format_ = format;
    error_.clear();
    kickDue_ = true;
    device_ = CreateFileA(("\\\\.\\" + deviceName).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) {
        Fail("cannot open \\\\.\\" + deviceName);
        result.error = error_;
        return result;
    }
    std::memset(&area_, 0, sizeof area_);
    openOverlapped_ = {};
    openOverlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    returnedEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    stopEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!openOverlapped_.hEvent || !returnedEvent_ || !stopEvent_ ||
        !CreateClientEvent("hcxtestRdy", area_.ReadyEventName, &readyEvent_) ||
        !CreateClientEvent("hcxtestAck", area_.AckEventName, &ackEvent_)) {
        if (error_.empty())
            Fail("cannot create the stream's events");
        result.error = error_;
        Release();
        return result;
    }

    StreamFormatRequest request{WAVE_FORMAT_PCM, format.channels, format.rate, format.bytesPerSample,
                                format.BlockAlign(), 0};
    DWORD returned = 0;
    const BOOL done = DeviceIoControl(device_, IOCTL_WAVE_OPEN, &request, sizeof request, &area_, sizeof area_,
                                      &returned, &openOverlapped_);
    if (!done && GetLastError() != ERROR_IO_PENDING) {
        Fail("the open request failed");
        result.error = error_;
        Release();
        return result;
    }
    // A refusal completes at once; an open stream keeps the request pending.
    result.status = static_cast<LONG>(AreaWord(area_, WAVE_AREA_WORD_STATUS));
    result.value = AreaWord(area_, WAVE_AREA_WORD_VALUE);
    if (done) {
        if (result.status == 1)
            result.status = 0; // an open that did not stay pending is no stream
        error_ = "the driver refused the open with status " + std::to_string(result.status);
        result.error = error_;
        Release();
        return result;
    }
    open_ = true;

    WCHAR kernelName[WAVE_EVENT_NAME_CHARS + 1] = {};
    std::copy(area_.KernelEventName, area_.KernelEventName + WAVE_EVENT_NAME_CHARS, kernelName);
    kernelEvent_ = OpenEventW(SYNCHRONIZE, FALSE, kernelName);
    if (!kernelEvent_) {
        Fail("cannot open the driver's event");
        result.error = error_;
        Close();
        return result;
    }
    thread_ = CreateThread(nullptr, 0, NotifyThread, this, 0, nullptr);
    if (!thread_) {
        Fail("cannot start the notification thread");
        result.error = error_;
        Close();
        return result;
    }
    SetEvent(readyEvent_); // ready for the first message

    bufferBytes_ = bufferFrames * format.BlockAlign();
    for (ULONG index = 0; index < bufferCount; ++index) {
        auto buffer = std::make_unique<Buffer>();
        buffer->cookie = kFirstCookie + index * kCookieStep;
        buffer->data.assign(bufferBytes_, 0);
        buffer->header.BufferLength = bufferBytes_;
        for (AddRequest& add : buffer->adds)
            add.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        WavePrepareRecord record{buffer->header, buffer->cookie, area_.ClientHandle};
        DWORD bytes = 0;
        if (!buffer->adds[0].overlapped.hEvent || !buffer->adds[1].overlapped.hEvent ||
            !Request(IOCTL_WAVE_PREPARE_HEADER, &record, sizeof record, &record, sizeof record, &bytes)) {
            for (AddRequest& add : buffer->adds)
                if (add.overlapped.hEvent)
                    CloseHandle(add.overlapped.hEvent);
            error_ = "cannot prepare buffer " + std::to_string(index) + ": " + error_;
            result.error = error_;
            Close();
            return result;
        }
        buffer->header = record.Header;
        buffer->header.Flags |= WAVE_HEADER_PREPARED;
        buffer->prepared = true;
        buffers_.push_back(std::move(buffer));
    }
    return result;
}

std::size_t WaveStream::QueuedCount() const {
    return static_cast<std::size_t>(
        std::count_if(buffers_.begin(), buffers_.end(), [](const auto& buffer) { return buffer->queued.load(); }));
}

bool WaveStream::Request(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned,
                         DWORD* error) {
    DWORD bytes = 0;
    const BOOL done =
        DeviceIoControl(device_, code, const_cast<void*>(in), inBytes, out, outBytes, &bytes, nullptr);
    if (returned)
        *returned = bytes;
    if (error)
        *error = done ? ERROR_SUCCESS : GetLastError();
    if (!done) {
        char text[64];
        std::snprintf(text, sizeof text, "request 0x%08lX", static_cast<unsigned long>(code));
        return Fail(text);
    }
    return true;
}

bool WaveStream::Queue(std::size_t index, ULONG bytes) {
    Buffer& buffer = *buffers_[index];
    if (buffer.queued || bytes > buffer.data.size())
        return false;
    // A request's record is the request's until it completes; the one used
    // now is two adds old and mostly long done.
    AddRequest& add = buffer.adds[buffer.nextAdd];
    if (add.pending && !WaitForAdd(add, INFINITE))
        return Fail("the buffer's add request before last did not complete");
    buffer.header.BufferLength = bytes;
    buffer.header.BytesRecorded = 0;
    buffer.header.Flags &= ~WAVE_HEADER_DONE;
    // The request itself clears its event and marks its status pending.
    // Before the request: the buffer may come back at once. The request
    // itself orders the store before the driver's message.
    buffer.queued.store(true, std::memory_order_release);
    add.pending = true;
    if (DeviceIoControl(device_, IOCTL_WAVE_ADD_BUFFER, &buffer.header, sizeof buffer.header, buffer.data.data(),
                        bytes, nullptr, &add.overlapped) ||
        GetLastError() != ERROR_IO_PENDING) {
        buffer.queued = false;
        add.pending = false;
        return Fail("the add request did not stay pending");
    }
    buffer.nextAdd ^= 1;
    buffer.header.Flags |= WAVE_HEADER_QUEUED;
    if (!kickDue_.exchange(false))
        return true;
    if (Kick())
        return true;
    kickDue_ = true;
    return false;
}

int WaveStream::WaitReturned(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!returned_.empty()) {
                const int index = returned_.front();
                returned_.pop_front();
                return index;
            }
        }
        const DWORD waited = GetTickCount() - start;
        if (waited > milliseconds || WaitForSingleObject(returnedEvent_, milliseconds - waited) != WAIT_OBJECT_0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (returned_.empty())
                return -1;
        }
    }
}

DWORD WINAPI WaveStream::NotifyThread(LPVOID self) {
    auto* stream = static_cast<WaveStream*>(self);
    const HANDLE events[2] = {stream->stopEvent_, stream->kernelEvent_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        stream->TakeMessage();
    return 0;
}

// Between the kernel event and the ready event the message in the area is
// the client's to read. The ready event is set as soon as the words are
// read: the driver completes the buffer's add request meanwhile, and its next
// message does not wait for a handler's requests.
void WaveStream::TakeMessage() {
    const ULONG code = AreaWord(area_, WAVE_AREA_WORD_CODE);
    const ULONG cookie = AreaWord(area_, WAVE_AREA_WORD_STATUS);
    const ULONG bytes = AreaWord(area_, WAVE_AREA_WORD_VALUE);
    const ULONG acknowledge = AreaWord(area_, WAVE_AREA_WORD_ACK);
    // Only this thread counts, so the counts are plain stores (others read them).
    messages_.store(messages_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // The cookie names the buffer; anything else is no buffer of the stream's.
    // Its record is mostly out of the cache by now: it is fetched while the
    // events are set, and looked at after.
    const bool bufferMessage = code == WAVE_MESSAGE_BUFFER_DONE || code == WAVE_MESSAGE_DATA_READY;
    const ULONG index = (cookie - kFirstCookie) / kCookieStep;
    if (bufferMessage && index < buffers_.size()) {
        __builtin_prefetch(&buffers_[index]->header, 1);
        __builtin_prefetch(&buffers_[index]->queued, 1);
    }
    // The driver asks for an acknowledgement when it gives back every buffer
    // of a channel it has reset; the buffers queued from now on have to
    // start the channel again.
    if (acknowledge) {
        kickDue_ = true;
        SetEvent(ackEvent_);
    }
    SetEvent(readyEvent_);
    if (!bufferMessage || index >= buffers_.size() || buffers_[index]->cookie != cookie ||
        !buffers_[index]->queued.load(std::memory_order_acquire))
        return;
    Buffer* const returned = buffers_[index].get();
    // The message gives the buffer back, as the wave driver library takes it;
    // its add request completes right after, and the buffer's next add takes
    // the other request record. Waiting here would often wake this thread
    // twice per buffer.
    returned->header.BytesRecorded = bytes;
    returned->header.Flags = (returned->header.Flags & ~WAVE_HEADER_QUEUED) | WAVE_HEADER_DONE;
    std::unique_lock<std::mutex> lock(mutex_);
    returned->queued.store(false, std::memory_order_release);
    returned_.push_back(static_cast<int>(index));
    returnedCount_.store(returnedCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!handler_) {
        lock.unlock();
        SetEvent(returnedEvent_);
    } else if (!handling_) {
        handling_ = true;
        HandleBacklog(lock);
    }
}

bool WaveStream::AddCompleted(AddRequest& add) {
    if (!add.pending)
        return true;
    DWORD bytes = 0;
    const bool completed = GetOverlappedResult(device_, &add.overlapped, &bytes, FALSE) ||
                           GetLastError() != ERROR_IO_INCOMPLETE;
    add.pending = !completed;
    return completed;
}

// The request's status says when it is complete; its event only wakes the
// wait. The event may still be set by the record's previous request: that
// request wrote its status before it set the event, and the record was used
// again as soon as the status was seen. Such a signal is cleared, and the
// status looked at again before the next wait.
bool WaveStream::WaitForAdd(AddRequest& add, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (AddCompleted(add))
            return true;
        const DWORD waited = GetTickCount() - start;
        if (milliseconds != INFINITE && waited >= milliseconds)
            return false;
        const DWORD wait = WaitForSingleObject(add.overlapped.hEvent,
                                               milliseconds == INFINITE ? INFINITE : milliseconds - waited);
        if (AddCompleted(add))
            return true;
        if (wait == WAIT_FAILED)
            return false;
        ResetEvent(add.overlapped.hEvent);
    }
}

bool WaveStream::AddsCompleted(Buffer& buffer) {
    const bool first = AddCompleted(buffer.adds[0]);
    return AddCompleted(buffer.adds[1]) && first;
}

// Each request gets the whole time: they were sent together at most as far
// apart as two adds of one buffer.
bool WaveStream::WaitForAdds(Buffer& buffer, DWORD milliseconds) {
    const bool first = WaitForAdd(buffer.adds[0], milliseconds);
    return WaitForAdd(buffer.adds[1], milliseconds) && first;
}

// The handler is held through each call; the copy is made again only when
// another handler took its place meanwhile (a copy per buffer is two atomic
// updates of its count per buffer).
void WaveStream::HandleBacklog(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<const ReturnedHandler> handler;
    while (handler_ && !returned_.empty()) {
        const int index = returned_.front();
        returned_.pop_front();
        if (handler != handler_)
            handler = handler_;
        lock.unlock();
        (*handler)(index);
        lock.lock();
    }
    handling_ = false;
}

void WaveStream::HandleReturned(ReturnedHandler handler) {
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = std::make_shared<const ReturnedHandler>(std::move(handler));
    if (handling_)
        return; // the thread that handles takes the backlog too
    handling_ = true;
    HandleBacklog(lock);
}

void WaveStream::StopHandling() {
    std::unique_lock<std::mutex> lock(mutex_);
    handler_ = nullptr;
    // A call in progress finishes first; its thread holds no lock meanwhile,
    // so the wait sleeps in the kernel rather than on a host lock.
    while (handling_) {
        lock.unlock();
        Sleep(1);
        lock.lock();
    }
}

bool WaveStream::Kick() {
    return Request(input_ ? IOCTL_WAVEIN_KICK : IOCTL_WAVEOUT_KICK, nullptr, 0, nullptr, 0, nullptr);
}

bool WaveStream::KickAgain() {
    DWORD bytes = 0;
    return DeviceIoControl(device_, input_ ? IOCTL_WAVEIN_KICK : IOCTL_WAVEOUT_KICK, nullptr, 0, nullptr, 0, &bytes,
                           nullptr) != FALSE;
}

bool WaveStream::Start() {
    return Request(IOCTL_WAVEIN_START, nullptr, 0, nullptr, 0, nullptr);
}

bool WaveStream::Stop() {
    return Request(IOCTL_WAVEIN_STOP, nullptr, 0, nullptr, 0, nullptr);
}

bool WaveStream::Pause() {
    return Request(IOCTL_WAVEOUT_PAUSE, nullptr, 0, nullptr, 0, nullptr);
}

// A paused output that had not started yet starts only when a buffer was
// queued meanwhile; otherwise the next queued buffer's kick starts it.
bool WaveStream::Restart() {
    kickDue_ = true;
    return Request(IOCTL_WAVEOUT_RESTART, nullptr, 0, nullptr, 0, nullptr);
}

bool WaveStream::Reset() {
    kickDue_ = true;
    return Request(input_ ? IOCTL_WAVEIN_RESET : IOCTL_WAVEOUT_RESET, nullptr, 0, nullptr, 0, nullptr);
}

ULONG WaveStream::Position() {
    ULONG position = 0;
    DWORD bytes = 0;
    if (!Request(IOCTL_WAVE_GET_POSITION, nullptr, 0, &position, sizeof position, &bytes) || bytes != 4)
        return 0xFFFFFFFFu;
    return position;
}

LONG WaveStream::Close() {
    if (!open_) {
        Release();
        return 0;
    }
    StopHandling();
    if (QueuedCount() > 0) {
        Reset();
        while (QueuedCount() > 0 && WaitReturned(1000) >= 0) {
        }
        // A buffer whose request ended without a message (the stream going).
        for (auto& buffer : buffers_)
            if (buffer->queued && AddsCompleted(*buffer))
                buffer->queued = false;
    }
    for (auto& buffer : buffers_) {
        if (!buffer->prepared || buffer->queued || !WaitForAdds(*buffer, 1000))
            continue;
        buffer->header.Flags &= ~(WAVE_HEADER_DONE);
        if (Request(IOCTL_WAVE_UNPREPARE_HEADER, &buffer->header, sizeof buffer->header, nullptr, 0, nullptr)) {
            buffer->prepared = false;
            buffer->header.Flags &= ~WAVE_HEADER_PREPARED;
        }
    }
    LONG result = 0;
    ULONG handle = area_.ClientHandle;
    DWORD bytes = 0;
    if (Request(IOCTL_WAVE_CLOSE, &handle, sizeof handle, &result, sizeof result, &bytes) && result == 1) {
        // The close completes the pending open.
        DWORD transferred = 0;
        GetOverlappedResult(device_, &openOverlapped_, &transferred, TRUE);
        open_ = false;
    } else if (error_.empty()) {
        error_ = "the driver refused the close with " + std::to_string(result);
    }
    Release();
    return result;
}

// Stops the notification thread and closes every handle; closing the file
// ends whatever the stream still had pending.
void WaveStream::Release() {
    StopHandling();
    if (thread_) {
        SetEvent(stopEvent_);
        WaitForSingleObject(thread_, 5000);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (device_ != INVALID_HANDLE_VALUE) {
        CloseHandle(device_);
        device_ = INVALID_HANDLE_VALUE;
    }
    // Requests still pending end with the file; wait for them before their
    // records go.
    if (open_ && openOverlapped_.hEvent)
        WaitForSingleObject(openOverlapped_.hEvent, 5000);
    for (auto& buffer : buffers_) {
        WaitForAdds(*buffer, 5000);
        for (AddRequest& add : buffer->adds)
            CloseHandle(add.overlapped.hEvent);
    }
    buffers_.clear();
    open_ = false;
    for (HANDLE* event : {&openOverlapped_.hEvent, &readyEvent_, &ackEvent_, &kernelEvent_, &stopEvent_,
                          &returnedEvent_}) {
        if (*event)
            CloseHandle(*event);
        *event = nullptr;
    }
    returned_.clear();
}

namespace {

// Opens the stream of a whole-stream helper; false (with the reason in the
// result) when it did not open.
bool OpenStream(WaveStream& stream, StreamResult& result, const std::string& deviceName, bool input,
                const PcmFormat& format, const StreamOptions& options) {
    result.open = stream.Open(deviceName, input, format, options.bufferFrames, options.bufferCount);
    if (result.open.status == 1)
        return true;
    result.error = result.open.error.empty() ? "the stream was not opened" : result.open.error;
    return false;
}

// Runs `next` for every buffer that comes back, on the stream's notification
// thread, until it answers false (the stream is over: its last buffer, or an
// error in the result), the caller's stop flag is set, or no buffer comes back
// for the whole time-out twice, with a kick between. The calling thread sleeps
// meanwhile.
void RunReturnedBuffers(WaveStream& stream, StreamResult& result, const StreamOptions& options,
                        const std::function<bool(int buffer)>& next) {
    if (options.stop && *options.stop)
        return;
    HANDLE over = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!over) {
        result.error = "cannot create the stream's end event";
        return;
    }
    bool ended = false; // the handler's own: nothing runs after the end
    stream.HandleReturned([&](int buffer) {
        if (ended)
            return;
        ended = (options.stop && *options.stop) || !next(buffer);
        if (ended)
            SetEvent(over);
    });
    ULONG seen = stream.ReturnedCount();
    bool timedOut = false, kicked = false;
    while (!timedOut && WaitForSingleObject(over, options.timeoutMs) != WAIT_OBJECT_0) {
        const ULONG returned = stream.ReturnedCount();
        if (returned != seen) {
            seen = returned;
            kicked = false;
        } else if (!kicked) {
            // Nothing came back for the whole time. A channel that the driver
            // reset while it held none of the stream's buffers sends no
            // message to say so, and the buffers queued since then wait for a
            // kick: one more kick, and as long again, before the stream fails.
            stream.KickAgain(); // the handler may be running
            kicked = true;
        } else {
            timedOut = true;
        }
    }
    // The result is the handler's until it has stopped.
    stream.StopHandling();
    if (timedOut && result.error.empty())
        result.error = "no buffer came back within " + std::to_string(2 * options.timeoutMs) + " ms";
    CloseHandle(over);
}

// Ends a whole-stream helper with the close.
void FinishStream(WaveStream& stream, StreamResult& result) {
    result.closeResult = stream.Close();
    if (result.error.empty() && result.closeResult != 1)
        result.error = stream.Error();
}

} // namespace

StreamResult PlayStream(const std::string& deviceName, const PcmFormat& format, const FrameSource& source,
                        const StreamOptions& options) {
    StreamResult result;
    WaveStream stream;
    if (!OpenStream(stream, result, deviceName, false, format, options))
        return result;
    bool more = true;
    std::vector<ULONG> queuedBytes(stream.BufferCount(), 0);
    auto queueNext = [&](std::size_t buffer) {
        const ULONG bytes = more ? source(stream.Data(buffer), stream.BufferBytes()) : 0;
        if (bytes == 0) {
            more = false;
            return true;
        }
        queuedBytes[buffer] = bytes;
        return stream.Queue(buffer, bytes);
    };
    for (std::size_t buffer = 0; buffer < stream.BufferCount() && more; ++buffer)
        if (!queueNext(buffer)) {
            result.error = stream.Error();
            break;
        }
    if (result.error.empty() && stream.QueuedCount() > 0)
        RunReturnedBuffers(stream, result, options, [&](int buffer) {
            ++result.buffers;
            result.frames += queuedBytes[buffer] / format.BlockAlign();
            if (!queueNext(buffer))
                result.error = stream.Error();
            return result.error.empty() && stream.QueuedCount() > 0;
        });
    result.position = stream.Position();
    FinishStream(stream, result);
    return result;
}

StreamResult PlayFrames(const std::string& deviceName, const PcmFormat& format, const std::vector<BYTE>& frames,
                        const StreamOptions& options) {
    std::size_t offset = 0;
    return PlayStream(
        deviceName, format,
        [&](BYTE* buffer, ULONG bytes) {
            const auto given = static_cast<ULONG>(std::min<std::size_t>(bytes, frames.size() - offset));
            std::memcpy(buffer, frames.data() + offset, given);
            offset += given;
            return given;
        },
        options);
}

StreamResult RecordStream(const std::string& deviceName, const PcmFormat& format, ULONG frames,
                          const FrameSink& sink, const StreamOptions& options) {
    StreamResult result;
    WaveStream stream;
    if (!OpenStream(stream, result, deviceName, true, format, options))
        return result;
    for (std::size_t buffer = 0; buffer < stream.BufferCount(); ++buffer)
        if (!stream.Queue(buffer, stream.BufferBytes())) {
            result.error = stream.Error();
            break;
        }
    if (result.error.empty() && !stream.Start())
        result.error = stream.Error();
    if (result.error.empty() && result.frames < frames)
        RunReturnedBuffers(stream, result, options, [&](int buffer) {
            ++result.buffers;
            const ULONG taken = std::min(stream.BytesDone(buffer) / format.BlockAlign(), frames - result.frames);
            sink(stream.Data(buffer), taken * format.BlockAlign());
            result.frames += taken;
            if (result.frames < frames && !stream.Queue(buffer, stream.BufferBytes()))
                result.error = stream.Error();
            return result.error.empty() && result.frames < frames;
        });
    result.position = stream.Position();
    stream.Stop();
    FinishStream(stream, result);
    return result;
}

StreamResult RecordFrames(const std::string& deviceName, const PcmFormat& format, ULONG frames,
                          const StreamOptions& options) {
    std::vector<BYTE> data;
    StreamResult result = RecordStream(
        deviceName, format, frames,
        [&](const BYTE* recorded, ULONG bytes) { data.insert(data.end(), recorded, recorded + bytes); }, options);
    result.data = std::move(data);
    return result;
}

} // namespace waveclient
