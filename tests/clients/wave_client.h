// A user program's side of a stream on one of the card's wave devices, spoken
// directly with the device's requests: the pending open whose output buffer is
// the shared stream area, prepared buffers queued with pending add requests,
// the kick and transport requests, and a notification thread that takes each
// returned buffer's message from the shared area between the driver's kernel
// event and the client's ready event (acknowledging when asked). The returned
// buffers go to the stream's user through WaitReturned, or to a handler that
// the notification thread runs itself (HandleReturned): then no other thread
// has to wake for each buffer.
//
// It runs in a thread of an emulated user process and uses only the Win32
// functions and the wave devices' request header.
#pragma once

#include <windows.h>

#include "waveioctl.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace waveclient {

// The published name of a card's wave device: the card's "Devices" key
// sorted, entries 1-6 the wave-in and 7-14 the wave-out devices. Empty when
// the card published none (or not that many).
std::string WaveDeviceName(unsigned card, bool input, unsigned device);

// The client format of a stream.
struct PcmFormat {
    ULONG rate = 48000;
    ULONG channels = 2;
    ULONG bytesPerSample = 3; // 1 (unsigned 8-bit) to 4
    ULONG BlockAlign() const { return channels * bytesPerSample; }
};

// Signed 24-bit samples to client samples of 1-4 bytes and back, as a wave
// file holds them: 8-bit unsigned, 16-bit the top 16 bits, 24-bit packed,
// 32-bit the sample in the top 24 bits. Narrower forms keep the top bits.
std::vector<BYTE> PackSamples(const std::vector<std::int32_t>& samples, ULONG bytesPerSample);
std::vector<std::int32_t> UnpackSamples(const BYTE* data, std::size_t bytes, ULONG bytesPerSample);

// What the driver answered to an open: its status (1 open; else its refusal,
// e.g. -50 when the channel is already open) and value (the rate).
struct OpenResult {
    LONG status = 0;
    ULONG value = 0;
    std::string error; // a request that failed, or a stream that was not opened
};

class WaveStream {
public:
    WaveStream() = default;
    ~WaveStream(); // resets and closes an open stream
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    // Opens "\\.\" + deviceName and a stream on it with bufferCount buffers
    // of bufferFrames frames prepared. The stream is open when the status is 1.
    OpenResult Open(const std::string& deviceName, bool input, const PcmFormat& format, ULONG bufferFrames,
                    ULONG bufferCount);
    bool IsOpen() const { return open_; }

    std::size_t BufferCount() const { return buffers_.size(); }
    ULONG BufferBytes() const { return bufferBytes_; }
    BYTE* Data(std::size_t buffer) { return buffers_[buffer]->data.data(); }
    bool Queued(std::size_t buffer) const { return buffers_[buffer]->queued; }
    std::size_t QueuedCount() const;
    // The byte count the driver reported when the buffer came back.
    ULONG BytesDone(std::size_t buffer) const { return buffers_[buffer]->header.BytesRecorded; }

    // Queues the buffer with its first `bytes` bytes: the add request, and
    // the kick that starts the channel when it may not run: the first add
    // after the open, a reset or a restart, and the first after the driver
    // gave every buffer back (a reset of its own, told by the acknowledgement
    // its messages ask for). The wave driver library kicks after every add;
    // the kick of a started channel does nothing. False when the add did not
    // stay pending or the kick failed.
    bool Queue(std::size_t buffer, ULONG bytes);
    // The next buffer that came back, or -1 when none comes within the time.
    int WaitReturned(DWORD milliseconds);
    // From now on every buffer that comes back, and those that came back and
    // were not taken yet, go to the handler instead of WaitReturned: one at a
    // time, in the order they came back, mostly on the notification thread
    // (the caller runs it for those already back). The handler may queue
    // buffers again. StopHandling ends it, after a call in progress returns;
    // later buffers come through WaitReturned again. Neither may be called
    // from the handler.
    using ReturnedHandler = std::function<void(int buffer)>;
    void HandleReturned(ReturnedHandler handler);
    void StopHandling();
    // Buffers that have come back since the open.
    ULONG ReturnedCount() const { return returnedCount_.load(); }

    // Transport requests of the device's direction; false when refused.
    bool Kick();
    // The kick once more, for buffers that may wait for one (see Queue); it
    // leaves Error() alone, so another thread may call it while the handler
    // runs.
    bool KickAgain();
    bool Start(); // input
    bool Stop();  // input
    bool Pause(); // output
    bool Restart(); // output
    // Returns every queued buffer; they come back through WaitReturned.
    bool Reset();
    // The frame position; ~0 when the request failed.
    ULONG Position();
    // Any other request on the stream's file, synchronously; its last error
    // when it fails.
    bool Request(DWORD code, const void* in, DWORD inBytes, void* out, DWORD outBytes, DWORD* returned,
                 DWORD* error = nullptr);

    // Resets the stream when buffers are still queued, waits for them,
    // unprepares every buffer and closes the stream: the driver's close
    // answer (1 closed), or 0 when a request failed.
    LONG Close();
    const std::string& Error() const { return error_; }
    ULONG Messages() const { return messages_.load(); }

private:
    // One add request's record. Its request has not been seen to complete
    // while `pending` is set (the thread that queues the buffer looks).
    struct AddRequest {
        OVERLAPPED overlapped{};
        bool pending = false;
    };
    struct Buffer {
        WaveHeaderRecord header{};
        ULONG cookie = 0; // stands for the header's address in the messages
        std::vector<BYTE> data;
        // The driver completes a buffer's add request just after it has
        // handed over the buffer's message, so the buffer may be queued again
        // before its last request has completed: its adds take turns with two
        // records, and the one used again is two adds old.
        AddRequest adds[2];
        unsigned nextAdd = 0;
        std::atomic<bool> queued{false}; // the driver has it: added, and its message not taken yet
        bool prepared = false;
    };

    static DWORD WINAPI NotifyThread(LPVOID self);
    void TakeMessage();
    // Whether an add request has completed (true when none is pending), and
    // a wait for it (false when it did not complete within the time); the
    // same for both of a buffer's requests.
    bool AddCompleted(AddRequest& add);
    bool WaitForAdd(AddRequest& add, DWORD milliseconds);
    bool AddsCompleted(Buffer& buffer);
    bool WaitForAdds(Buffer& buffer, DWORD milliseconds);
    // Runs the handler for every returned buffer not taken yet; the caller
    // has made itself the one that handles (handling_, under mutex_).
    void HandleBacklog(std::unique_lock<std::mutex>& lock);
    bool CreateClientEvent(const char* prefix, WCHAR* nameSlot, HANDLE* event);
    void Release();
    bool Fail(const std::string& what);

    HANDLE device_ = INVALID_HANDLE_VALUE;
    bool input_ = false;
    bool open_ = false;
    PcmFormat format_;
    ULONG bufferBytes_ = 0;
    SharedStreamArea area_{};
    OVERLAPPED openOverlapped_{};
    HANDLE readyEvent_ = nullptr, ackEvent_ = nullptr, kernelEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr, returnedEvent_ = nullptr, thread_ = nullptr;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::mutex mutex_; // guards returned_, handler_ and handling_ between the notification thread and the stream's user
    std::deque<int> returned_;
    std::shared_ptr<const ReturnedHandler> handler_; // shared with a call in progress
    bool handling_ = false; // a thread runs the handler for the returned buffers
    std::atomic<ULONG> returnedCount_{0};
    std::atomic<bool> kickDue_{true}; // the next add kicks
    std::atomic<ULONG> messages_{0};
    std::string error_;
};

// Options of the whole-stream helpers below.
struct StreamOptions {
    ULONG bufferFrames = 1024;
    ULONG bufferCount = 4;
    DWORD timeoutMs = 2000; // the wait for a buffer to come back before a kick; as long again, and the stream fails
    // Set by another thread: the stream is reset and closed at the next buffer.
    const std::atomic<bool>* stop = nullptr;
};

struct StreamResult {
    OpenResult open;
    std::string error;      // empty when the whole stream went through
    ULONG buffers = 0;      // buffers that came back
    ULONG frames = 0;       // frames played or recorded
    ULONG position = 0;     // the driver's position before the close
    LONG closeResult = 0;   // the driver's close answer
    std::vector<BYTE> data; // recorded client frames
    bool Ok() const { return open.status == 1 && error.empty() && closeResult == 1; }
};

// Gives the next client frames into the buffer, at most `bytes` bytes (whole
// frames); returns how many it gave, 0 when the sound is over.
using FrameSource = std::function<ULONG(BYTE* buffer, ULONG bytes)>;
// Takes the client frames of one returned recording buffer.
using FrameSink = std::function<void(const BYTE* data, ULONG bytes)>;

// Plays what the source gives through the wave-out device until every buffer
// has come back as played, then closes the stream.
StreamResult PlayStream(const std::string& deviceName, const PcmFormat& format, const FrameSource& source,
                        const StreamOptions& options = {});
StreamResult PlayFrames(const std::string& deviceName, const PcmFormat& format, const std::vector<BYTE>& frames,
                        const StreamOptions& options = {});
// Records `frames` frames from the wave-in device into the sink (or into the
// result's data), then closes the stream.
StreamResult RecordStream(const std::string& deviceName, const PcmFormat& format, ULONG frames,
                          const FrameSink& sink, const StreamOptions& options = {});
StreamResult RecordFrames(const std::string& deviceName, const PcmFormat& format, ULONG frames,
                          const StreamOptions& options = {});

} // namespace waveclient
