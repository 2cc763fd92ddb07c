// A kernel-streaming client of the cards' wave filters, as Windows' audio
// stack would be one: it finds the filters through their device interfaces
// (the keys under DeviceClasses), opens one, reads its pins, nodes,
// connections and data ranges, intersects a format, connects a pin, moves
// it through STOP, ACQUIRE, PAUSE and RUN, streams frames out or in with
// stream requests kept queued, reads positions, and gets and sets the
// volume and mute of nodes.
//
// It runs in a thread of an emulated user process and uses only the Win32
// functions, the native open of a pin, and the kernel-streaming headers.
#pragma once

#include <windows.h>
#include <ntstatus.h>

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ksclient {

// How long the client waits for one of its requests (a stream request, a
// state change, any property) before it gives up on it, in the machine's
// milliseconds: a card gone silent fails its caller with STATUS_IO_TIMEOUT
// instead of hanging it.
constexpr DWORD kRequestBoundMs = 5000;

struct Outstanding;

// A handle of the client's and the requests on it it gave up on: those may
// still end later (the driver writes their answers then), so their memory is
// kept until they have; closing the handle ends what the driver still holds.
class ClientHandle {
public:
    ClientHandle() = default;
    ~ClientHandle() { Close(); }
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    HANDLE Get() const { return handle_; }
    void Set(HANDLE handle) { handle_ = handle; }
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    // A request given up on after its bound.
    void GiveUp(std::shared_ptr<Outstanding> request);
    // Lets go of the given-up requests that have ended meanwhile, waiting up
    // to the bound for each; true when none is left.
    bool LetGoOfEnded();
    // Closes the handle, then lets go of the given-up requests; one that
    // still does not end is kept for the life of the process.
    void Close();

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::vector<std::shared_ptr<Outstanding>> givenUp_;
};

// The enabled interfaces of the category, as user mode opens them
// ("\\?\...\name"), sorted.
std::vector<std::u16string> FilterLinks(const GUID& category);
// The link of the category's interface whose reference string is the name
// (a subdevice such as "hcx824000"); empty when there is none.
std::u16string FilterLink(const GUID& category, const std::u16string& name);

// A PCM audio range with the WAVEFORMATEX specifier, as a client asks for one.
KSDATARANGE_AUDIO AudioRange(ULONG channels, ULONG minimumBits, ULONG maximumBits, ULONG minimumRate,
                             ULONG maximumRate);

class Filter {
public:
    Filter() = default;
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    NTSTATUS Open(const std::u16string& link);
    const std::u16string& Link() const { return link_; }

    // A property request; *bytes is the answer's size (or the size needed).
    NTSTATUS Property(const void* request, ULONG requestBytes, void* value, ULONG valueBytes, ULONG* bytes) const;

    ULONG PinCount() const;
    ULONG PinValue(ULONG pin, ULONG id) const; // DATAFLOW, COMMUNICATION; ULONG(-1) on failure
    KSPIN_CINSTANCES Instances(ULONG pin) const;
    GUID PinCategory(ULONG pin) const;
    std::vector<KSDATARANGE_AUDIO> AudioRanges(ULONG pin) const; // the pin's audio ranges
    std::vector<GUID> NodeTypes() const;
    std::vector<KSTOPOLOGY_CONNECTION> Connections() const;
    // The format the filter makes of the client's range for the pin (its
    // KSDATAFORMAT and wave format), or the failure.
    NTSTATUS Intersect(ULONG pin, const KSDATARANGE_AUDIO& wanted, std::vector<UCHAR>* format) const;

    // 16.16 dB levels and mutes of a node's channel (0 left, 1 right, -1 all).
    NTSTATUS GetLevel(ULONG node, LONG channel, LONG* level) const;
    NTSTATUS SetLevel(ULONG node, LONG channel, LONG level) const;
    NTSTATUS GetMute(ULONG node, LONG channel, BOOL* mute) const;
    NTSTATUS SetMute(ULONG node, LONG channel, BOOL mute) const;
    // Asks for the node's control-change event to be set on every change.
    NTSTATUS EnableControlChange(ULONG node, HANDLE event, KSEVENTDATA* data) const;
    NTSTATUS DisableEvent(const KSEVENTDATA& data) const;

private:
    NTSTATUS NodeValue(ULONG node, ULONG id, LONG channel, ULONG verb, LONG* value) const;
    mutable ClientHandle handle_;
    std::u16string link_;
};

struct StreamStats {
    ULONGLONG bytes = 0;    // moved
    ULONG requests = 0;     // stream requests completed
    KSAUDIO_POSITION last{}; // the position read after the last request
    NTSTATUS status = STATUS_SUCCESS;
};

class Pin {
public:
    Pin();
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    // Connects the filter's pin with the format (a KSDATAFORMAT and what
    // follows it, as Intersect gives it).
    NTSTATUS Create(const Filter& filter, ULONG pin, const std::vector<UCHAR>& format);
    NTSTATUS SetState(KSSTATE state) const;
    NTSTATUS State(KSSTATE* state) const;
    NTSTATUS Position(KSAUDIO_POSITION* position) const;

    // Plays the bytes in frames of frameBytes with `depth` requests queued:
    // queued while paused, then run until every frame came back (or stop
    // is set), then stopped.
    StreamStats Play(const std::vector<UCHAR>& data, ULONG frameBytes, ULONG depth,
                     const std::atomic<bool>* stop = nullptr);
    // Records `bytes` bytes the same way.
    StreamStats Record(size_t bytes, ULONG frameBytes, ULONG depth, std::vector<UCHAR>* data,
                       const std::atomic<bool>* stop = nullptr);

    // One read stream request of `bytes` bytes, sent without waiting for it
    // (one at a time); what the send returned, STATUS_PENDING while it waits.
    NTSTATUS StartRead(ULONG bytes);
    // Waits (within the bound) for the read StartRead sent and gives its
    // status and the bytes it recorded; after Close, what the read ended with.
    NTSTATUS FinishRead(std::vector<UCHAR>* data = nullptr);
    // Closes the pin's handle, which ends its requests still pending; a read
    // still outstanding is finished and its result kept for FinishRead.
    void Close();

    // Streams `bytes` bytes the same way without keeping them: a render pin
    // plays silence, what a capture pin records is dropped, so a stream of
    // hours needs no more memory than its queued requests. `afterRequest`
    // sees the stats after each completed request (the position read then in
    // `last`); returning false ends the stream there.
    StreamStats StreamUnkept(bool write, size_t bytes, ULONG frameBytes, ULONG depth,
                             const std::function<bool(const StreamStats&)>& afterRequest);

private:
    struct FrameRequest;
    StreamStats Stream(bool write, std::vector<UCHAR>* data, size_t bytes, ULONG frameBytes, ULONG depth,
                       const std::atomic<bool>* stop,
                       const std::function<bool(const StreamStats&)>& afterRequest = nullptr);
    std::unique_ptr<FrameRequest> NewFrame(bool write, const UCHAR* data, ULONG bytes);
    mutable ClientHandle handle_;
    std::unique_ptr<FrameRequest> read_; // sent by StartRead, not finished yet
    bool readFinished_ = false;           // the last read was finished by Close
    NTSTATUS readStatus_ = STATUS_SUCCESS;
    std::vector<UCHAR> readData_;
};

} // namespace ksclient
