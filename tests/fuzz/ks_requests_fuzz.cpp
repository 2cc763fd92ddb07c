// Fuzz target: kernel-streaming requests on the cards' wave filters of the
// emulated PC, through the real driver and port class. Each input is read
// as a sequence of steps of one process: a filter opened by its device
// interface, property requests of any set, id, flags, node and lengths on a
// filter or a pin (the data intersection among them), events enabled and
// disabled, pins created with connections and formats that may lie, state
// changes, write and read stream requests with headers that may lie,
// handles closed, and time passing; and, while pins run and requests pend,
// cards pulled and inserted again and a card's device power moved through
// D0-D3 in the order the input gives. Steps run on the process's first user
// thread; a pair step runs two steps at the same time, the first on that
// thread and the second on a second user thread of the process (or, for a
// pull, an insertion, a power change or a wait, on the machine's own
// thread), so two clients race on the same filters and pins. Every input
// starts with the driver unloaded and ends with its process ended and its
// cards pulled.
//
// The input is read front to back a byte at a time (a read past its end
// gives zeros), so that seeds are easy to write by hand.
//
// Findings (the process aborts with the report, and libFuzzer keeps the
// input): a bug check, a sanitizer report, pool blocks left after the
// unload, a driver that does not unload once its files are closed and its
// cards are gone, and a hang (libFuzzer's -timeout).
#include "fuzz_machine.h"

#include <windows.h>

#include <ks.h>
#include <ksmedia.h>

#include "ks_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using hcxfuzz::CallHere;
using hcxfuzz::FuzzMachine;
using hcxfuzz::OpenFileHere;
using hcxfuzz::UserThread;
using ntemu::UserHandle;

constexpr unsigned kMaxSteps = 48;
constexpr unsigned kMaxHandles = 8;
constexpr ULONG kMaxStreamBytes = 16384;

// The input, front to back; zeros once it is used up.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    size_t At() const { return at_; }
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
    // One of count choices (count > 0).
    unsigned Pick(unsigned count) { return U8() % count; }
    void Fill(void* to, size_t bytes) {
        auto* out = static_cast<uint8_t*>(to);
        for (size_t i = 0; i < bytes; ++i)
            out[i] = U8();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

enum class Step : uint8_t {
    OpenFilter,   // 0
    Property,     // 1: any request on a filter or pin
    Intersect,    // 2
    EnableEvent,  // 3
    DisableEvent, // 4
    CreatePin,    // 5
    SetState,     // 6
    Stream,       // 7
    Close,        // 8
    Wait,         // 9
    Position,     // 10
    Pull,         // 11: a card leaves its slot
    Insert,       // 12: a card goes into a slot (again)
    Power,        // 13: a card's device power state
    Pair,         // 14: two steps at the same time
    Count
};

struct Handle {
    UserHandle handle = 0;
    UserHandle filter = 0; // a pin's filter; 0 for a filter
    std::u16string link;   // a filter's link
    ULONG pin = 0;
};

// Everything a request may still write into lives until the input's process has ended.
struct InputState {
    std::vector<std::u16string> links; // the render and capture filters' links
    std::vector<Handle> handles;
    std::deque<std::vector<LONGLONG>> buffers;
    std::deque<IO_STATUS_BLOCK> status;
    std::deque<KSEVENTDATA> events;
    std::vector<UserHandle> eventObjects;
    NTSTATUS last = STATUS_SUCCESS; // what the last request's send returned (for the trace)
};

// Where a step's work runs. A step reads its input and builds its request
// on the machine thread, then hands the request to its runner: Now runs a
// call whose result the step needs at once (an event object to hand over)
// on the step's user thread; Request is the step's one request into the
// kernel, and Machine its one action of the machine (a pull, a power
// change). A runner of a single step runs them at once; one of a pair step
// holds them, so that both steps of the pair start together (RunPair).
// What comes after (a handle kept, a handle forgotten) runs on the machine
// thread once the request is done, so the input's state is only ever
// touched there; a request's buffers therefore live in the input's state.
class Runner {
public:
    Runner(UserThread& user, InputState& state, bool hold) : user_(user), state_(state), hold_(hold) {}
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void Now(const std::function<void()>& job) { user_.Run(job); }
    void Request(std::function<NTSTATUS()> request, std::function<void()> then = {}) {
        request_ = std::move(request);
        then_ = std::move(then);
        if (!hold_) {
            StartRequest();
            RunMachine();
            Finish();
        }
    }
    void Machine(std::function<void()> action, std::function<void()> then = {}) {
        machine_ = std::move(action);
        then_ = std::move(then);
        if (!hold_) {
            RunMachine();
            Finish();
        }
    }

    // The held request starts on the user thread, and the thread goes on.
    void StartRequest() {
        if (!request_)
            return;
        started_ = true;
        user_.Start([this] { status_ = request_(); });
    }
    // The held action of the machine runs on this (the machine's) thread.
    void RunMachine() {
        if (machine_)
            std::exchange(machine_, nullptr)();
    }
    // The request's end is waited for; then what comes after it.
    void Finish() {
        if (started_) {
            user_.Wait();
            started_ = false;
            request_ = nullptr;
            state_.last = status_;
        }
        if (then_)
            std::exchange(then_, nullptr)();
    }

private:
    UserThread& user_;
    InputState& state_;
    const bool hold_;
    std::function<NTSTATUS()> request_;
    std::function<void()> machine_;
    std::function<void()> then_;
    bool started_ = false;
    NTSTATUS status_ = STATUS_SUCCESS;
};

// Both steps' requests start, then both actions of the machine run while the
// requests are under way, then both requests are waited for.
void RunPair(Runner& first, Runner& second) {
    first.StartRequest();
    second.StartRequest();
    first.RunMachine();
    second.RunMachine();
    first.Finish();
    second.Finish();
}

// A device request from the step's user thread, started without an event
// (the status block tells its end).
void Call(Runner& run, UserHandle file, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
          IO_STATUS_BLOCK* status) {
    run.Request([=] { return CallHere(file, code, in, inLength, out, outLength, status); });
}

std::vector<LONGLONG>& Buffer(InputState& state, size_t bytes) {
    return state.buffers.emplace_back((bytes + 7) / 8 + 1, 0);
}

enum class Kind { Any, Filter, Pin };

Handle* PickHandle(Bytes& input, InputState& state, Kind kind) {
    std::vector<Handle*> choices;
    for (Handle& h : state.handles)
        if (kind == Kind::Any || (kind == Kind::Pin) == (h.filter != 0))
            choices.push_back(&h);
    if (choices.empty())
        return nullptr;
    return choices[input.Pick(static_cast<unsigned>(choices.size()))];
}

const GUID& PickSet(Bytes& input, GUID* any) {
    static const GUID* const sets[] = {&KSPROPSETID_Pin,        &KSPROPSETID_Topology,
                                       &KSPROPSETID_Audio,      &KSPROPSETID_Connection,
                                       &KSPROPSETID_General,    &KSEVENTSETID_AudioControlChange,
                                       &KSEVENTSETID_Connection};
    const unsigned choice = input.Pick(8);
    if (choice < 7)
        return *sets[choice];
    input.Fill(any, sizeof(*any));
    return *any;
}

ULONG PickFlags(Bytes& input, bool event) {
    const ULONG propertyFlags[] = {KSPROPERTY_TYPE_GET,
                                   KSPROPERTY_TYPE_SET,
                                   KSPROPERTY_TYPE_BASICSUPPORT,
                                   KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
                                   KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
                                   KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY};
    const ULONG eventFlags[] = {KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY,
                                KSEVENT_TYPE_ENABLE,
                                KSEVENT_TYPE_ONESHOT | KSEVENT_TYPE_TOPOLOGY,
                                KSEVENT_TYPE_BASICSUPPORT | KSEVENT_TYPE_TOPOLOGY,
                                KSEVENT_TYPE_QUERYBUFFER,
                                KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY};
    const unsigned choice = input.Pick(7);
    if (choice == 6)
        return input.U32();
    return event ? eventFlags[choice] : propertyFlags[choice];
}

// The head of a property or event request and what follows it (a node, a
// channel, a pin, a range), of a length that may be short or long.
std::vector<LONGLONG>& RequestBytes(Bytes& input, InputState& state, bool event, ULONG* length) {
    GUID any{};
    KSNODEPROPERTY_AUDIO_CHANNEL head{};
    head.NodeProperty.Property.Set = PickSet(input, &any);
    head.NodeProperty.Property.Id = input.Pick(4) ? input.U8() % 24 : input.U32();
    head.NodeProperty.Property.Flags = PickFlags(input, event);
    head.NodeProperty.NodeId = input.Pick(4) ? input.U8() % 6 : input.U32();
    head.NodeProperty.Reserved = input.Pick(4) ? 0 : input.U32();
    head.Channel = input.Pick(4) ? static_cast<LONG>(input.U8() % 4) - 1 : static_cast<LONG>(input.U32());
    const ULONG lengths[] = {sizeof(KSPROPERTY), sizeof(KSP_PIN), sizeof(KSNODEPROPERTY),
                             sizeof(KSNODEPROPERTY_AUDIO_CHANNEL)};
    *length = input.Pick(5) ? lengths[input.Pick(4)] : input.U8();
    std::vector<LONGLONG>& bytes = Buffer(state, *length);
    std::memcpy(bytes.data(), &head, std::min<size_t>(*length, sizeof(head)));
    if (*length > sizeof(head))
        input.Fill(reinterpret_cast<uint8_t*>(bytes.data()) + sizeof(head), *length - sizeof(head));
    return bytes;
}

void Send(Runner& run, InputState& state, UserHandle file, ULONG code, void* in, ULONG inLength,
          ULONG outLength) {
    std::vector<LONGLONG>& out = Buffer(state, outLength);
    Call(run, file, code, in, inLength, outLength ? out.data() : nullptr, outLength, &state.status.emplace_back());
}

// An open from the step's user thread; the handle is kept when it opened.
void Open(Runner& run, InputState& state, std::u16string name, Handle kept) {
    auto opened = std::make_shared<UserHandle>(0);
    run.Request(
        [name = std::move(name), opened] {
            *opened = OpenFileHere(name);
            return *opened ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        },
        [&state, opened, kept = std::move(kept)]() mutable {
            kept.handle = *opened;
            if (kept.handle)
                state.handles.push_back(std::move(kept));
        });
}

void OpenFilter(Runner& run, Bytes& input, InputState& state) {
    if (state.links.empty() || state.handles.size() >= kMaxHandles)
        return;
    const std::u16string& link = state.links[input.Pick(static_cast<unsigned>(state.links.size()))];
    // "\\?\..." is "\??\..." below user mode.
    Open(run, state, u"\\??\\" + link.substr(4), {0, 0, link, 0});
}

void Property(Runner& run, Bytes& input, InputState& state) {
    Handle* target = PickHandle(input, state, Kind::Any);
    if (!target)
        return;
    ULONG length = 0;
    std::vector<LONGLONG>& request = RequestBytes(input, state, false, &length);
    const ULONG outLengths[] = {0, 4, 8, 16, 32, 88, 256};
    const ULONG outLength = input.Pick(8) < 7 ? outLengths[input.Pick(7)] : input.U16() % 1024;
    std::vector<LONGLONG>& value = Buffer(state, outLength);
    input.Fill(value.data(), std::min<ULONG>(outLength, 8)); // a set's value
    Call(run, target->handle, IOCTL_KS_PROPERTY, length ? request.data() : nullptr, length,
         outLength ? value.data() : nullptr, outLength, &state.status.emplace_back());
}

// A data-range intersection: a pin, then ranges of any count and size, the
// first often a plausible PCM range.
void Intersect(Runner& run, Bytes& input, InputState& state) {
    Handle* filter = PickHandle(input, state, Kind::Filter);
    if (!filter)
        return;
    const ULONG ranges = input.Pick(3) + (input.Pick(8) ? 0 : input.U8());
    const ULONG rangeBytes = input.Pick(4) ? sizeof(KSDATARANGE_AUDIO) : input.U8();
    const ULONG length = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM) + std::min<ULONG>(ranges, 4) * rangeBytes;
    std::vector<LONGLONG>& bytes = Buffer(state, length);
    auto* base = reinterpret_cast<UCHAR*>(bytes.data());
    KSP_PIN pin{
        {{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}}, input.U8() % 5u, 0};
    std::memcpy(base, &pin, sizeof(pin));
    KSMULTIPLE_ITEM header{input.Pick(4) ? length - ULONG(sizeof(KSP_PIN)) : input.U32(),
                           input.Pick(4) ? ranges : input.U32()};
    std::memcpy(base + sizeof(pin), &header, sizeof(header));
    UCHAR* range = base + sizeof(pin) + sizeof(header);
    for (ULONG i = 0; i < std::min<ULONG>(ranges, 4); ++i, range += rangeBytes) {
        const ULONG channels = input.U8() % 4;
        const ULONG minimumBits = 8 * (input.U8() % 5);
        const ULONG maximumBits = 8 * (input.U8() % 5);
        const ULONG minimumRate = input.U16() * 4u;
        const ULONG maximumRate = input.U16() * 4u;
        KSDATARANGE_AUDIO audio =
            ksclient::AudioRange(channels, minimumBits, maximumBits, minimumRate, maximumRate);
        if (!input.Pick(4))
            input.Fill(&audio, sizeof(audio));
        std::memcpy(range, &audio, std::min<size_t>(rangeBytes, sizeof(audio)));
    }
    const UserHandle file = filter->handle;
    Send(run, state, file, IOCTL_KS_PROPERTY, base, length, input.Pick(3) ? 128 : input.U8());
}

void EnableEvent(Runner& run, Bytes& input, InputState& state) {
    Handle* target = PickHandle(input, state, Kind::Any);
    if (!target)
        return;
    ULONG length = 0;
    std::vector<LONGLONG>& request = RequestBytes(input, state, true, &length);
    KSEVENTDATA& data = state.events.emplace_back();
    data.NotificationType = input.Pick(4) ? KSEVENTF_EVENT_HANDLE : input.U32();
    if (input.Pick(4)) {
        UserHandle event = 0;
        run.Now([&] {
            event = static_cast<UserHandle>(
                reinterpret_cast<ULONG_PTR>(CreateEventW(nullptr, FALSE, FALSE, nullptr)));
        });
        if (event)
            state.eventObjects.push_back(event);
        data.EventHandle.Event = static_cast<ULONG>(event);
    } else {
        data.EventHandle.Event = input.U32();
    }
    const ULONG dataLength = input.Pick(4) ? sizeof(data) : input.U8() % 24;
    Call(run, target->handle, IOCTL_KS_ENABLE_EVENT, length ? request.data() : nullptr, length,
         dataLength ? &data : nullptr, dataLength, &state.status.emplace_back());
}

void DisableEvent(Runner& run, Bytes& input, InputState& state) {
    Handle* target = PickHandle(input, state, Kind::Any);
    if (!target)
        return;
    KSEVENTDATA chosen{};
    if (!state.events.empty() && input.Pick(4))
        chosen = state.events[input.Pick(static_cast<unsigned>(state.events.size()))];
    else
        input.Fill(&chosen, sizeof(chosen));
    KSEVENTDATA& data = state.events.emplace_back(chosen);
    const ULONG length = input.Pick(4) ? sizeof(data) : input.U8() % 24;
    Call(run, target->handle, IOCTL_KS_DISABLE_EVENT, length ? &data : nullptr, length, nullptr, 0,
         &state.status.emplace_back());
}

// A pin's connection and format, mostly well formed, in the name of the open.
void CreatePin(Runner& run, Bytes& input, InputState& state) {
    Handle* filter = PickHandle(input, state, Kind::Filter);
    if (!filter || state.handles.size() >= kMaxHandles)
        return;
    KSPIN_CONNECT connect{};
    connect.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    connect.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    connect.PinId = input.Pick(8) ? input.U8() % 5u : input.U32();
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    if (!input.Pick(8))
        input.Fill(&connect, sizeof(connect));
    KSDATAFORMAT_WAVEFORMATEX format{};
    const ULONG rates[] = {44100, 48000, 96000, 192000, 32000, 8000, 0, 400000};
    const USHORT bits[] = {16, 24, 32, 8, 0, 20};
    WAVEFORMATEX& wave = format.WaveFormatEx;
    wave.wFormatTag = input.Pick(8) ? WAVE_FORMAT_PCM : input.U16();
    wave.nChannels = static_cast<WORD>(input.Pick(8) ? 1 + input.U8() % 2 : input.U8());
    wave.nSamplesPerSec = rates[input.Pick(8)];
    wave.wBitsPerSample = bits[input.Pick(6)];
    wave.nBlockAlign =
        static_cast<WORD>(input.Pick(8) ? wave.nChannels * wave.wBitsPerSample / 8 : input.U16());
    wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
    wave.cbSize = input.Pick(8) ? 0 : input.U16();
    format.DataFormat.FormatSize = input.Pick(8) ? sizeof(format) : input.U32();
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.DataFormat.SampleSize = wave.nBlockAlign;
    if (!input.Pick(8))
        input.Fill(&format, sizeof(format));
    // The connection and format may be cut short.
    size_t bytes = sizeof(connect) + sizeof(format);
    if (!input.Pick(8))
        bytes = input.U8() % (bytes + 1);
    std::vector<UCHAR> record(sizeof(connect) + sizeof(format));
    std::memcpy(record.data(), &connect, sizeof(connect));
    std::memcpy(record.data() + sizeof(connect), &format, sizeof(format));
    record.resize(bytes + (bytes & 1));
    std::u16string name = u"\\??\\" + filter->link.substr(4) + u"\\" + KSSTRING_Pin;
    const size_t at = name.size();
    name.resize(at + record.size() / 2);
    std::memcpy(name.data() + at, record.data(), record.size());
    Open(run, state, std::move(name), {0, filter->handle, {}, connect.PinId});
}

// A property request of one of port class's own sets, held in the input's state.
KSPROPERTY* OwnProperty(InputState& state, const GUID& set, ULONG id, ULONG flags) {
    std::vector<LONGLONG>& bytes = Buffer(state, sizeof(KSPROPERTY));
    auto* request = reinterpret_cast<KSPROPERTY*>(bytes.data());
    *request = KSPROPERTY{{{set, id, flags}}};
    return request;
}

void SetState(Runner& run, Bytes& input, InputState& state) {
    Handle* pin = PickHandle(input, state, Kind::Pin);
    if (!pin)
        return;
    KSPROPERTY* request = OwnProperty(state, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET);
    std::vector<LONGLONG>& value = Buffer(state, sizeof(KSSTATE));
    const ULONG wanted = input.Pick(8) ? input.U8() % 4u : input.U32();
    std::memcpy(value.data(), &wanted, sizeof(wanted));
    Call(run, pin->handle, IOCTL_KS_PROPERTY, request, sizeof(*request), value.data(), sizeof(KSSTATE),
         &state.status.emplace_back());
}

// A stream request: headers that mostly describe frames in the buffer after
// them, sometimes ones that lie about where and how long their frames are.
void Stream(Runner& run, Bytes& input, InputState& state) {
    Handle* pin = PickHandle(input, state, Kind::Pin);
    if (!pin)
        return;
    const bool write = input.Pick(4) ? pin->pin == 0 : input.Pick(2) == 0;
    const ULONG count = 1 + input.Pick(3);
    const ULONG frame = 4 * (1 + input.U16() % (kMaxStreamBytes / 4 / count));
    ULONG length = count * sizeof(KSSTREAM_HEADER) + count * frame;
    if (!input.Pick(8))
        length = input.U16() % (length + 64);
    std::vector<LONGLONG>& buffer = Buffer(state, std::max<ULONG>(length, count * sizeof(KSSTREAM_HEADER)));
    auto* base = reinterpret_cast<UCHAR*>(buffer.data());
    for (ULONG i = 0; i < count; ++i) {
        KSSTREAM_HEADER header{};
        header.Size = sizeof(KSSTREAM_HEADER);
        header.FrameExtent = frame;
        header.DataUsed = write ? frame : 0;
        header.Data = count * sizeof(KSSTREAM_HEADER) + i * frame;
        switch (input.Pick(10)) {
        case 0:
            header.Data = input.U32();
            break;
        case 1:
            header.FrameExtent = input.U32();
            break;
        case 2:
            header.DataUsed = input.U32();
            break;
        case 3:
            header.Size = input.U32();
            break;
        default:
            break;
        }
        std::memcpy(base + i * sizeof(KSSTREAM_HEADER), &header, sizeof(header));
    }
    if (length > count * sizeof(KSSTREAM_HEADER))
        input.Fill(base + count * sizeof(KSSTREAM_HEADER),
                   std::min<ULONG>(16, length - count * sizeof(KSSTREAM_HEADER)));
    Call(run, pin->handle, write ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
         length ? base : nullptr, length, &state.status.emplace_back());
}

void Position(Runner& run, Bytes& input, InputState& state) {
    Handle* pin = PickHandle(input, state, Kind::Pin);
    if (!pin)
        return;
    KSPROPERTY* request = OwnProperty(state, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET);
    const UserHandle file = pin->handle;
    Send(run, state, file, IOCTL_KS_PROPERTY, request, sizeof(*request),
         input.Pick(4) ? sizeof(KSAUDIO_POSITION) : input.U8() % 32);
}

// The handle is forgotten once its close is done, so that the other step of
// a pair may still use it while it closes.
void Close(Runner& run, Bytes& input, InputState& state) {
    if (state.handles.empty())
        return;
    const size_t index = input.Pick(static_cast<unsigned>(state.handles.size()));
    const UserHandle handle = state.handles[index].handle;
    run.Request([handle] { return ntdll::NtClose(handle); },
                [&state, handle] {
                    for (auto at = state.handles.begin(); at != state.handles.end(); ++at)
                        if (at->handle == handle) {
                            state.handles.erase(at);
                            break;
                        }
                });
}

// The render and capture filters' links of the cards now in their slots
// (traced with their indexes, for writing seeds).
void ReadLinks(Runner& run, InputState& state) {
    run.Now([&] {
        state.links = ksclient::FilterLinks(KSCATEGORY_RENDER);
        for (const std::u16string& link : ksclient::FilterLinks(KSCATEGORY_CAPTURE))
            state.links.push_back(link);
    });
    if (std::getenv("KS_REQUESTS_FUZZ_TRACE"))
        for (size_t i = 0; i < state.links.size(); ++i)
            std::fprintf(stderr, "link %zu: %s\n", i, std::string(state.links[i].begin(), state.links[i].end()).c_str());
}

// A card is pulled while its pins may run and requests pend; it may be put
// back later (Insert) with new filters.
void Pull(FuzzMachine& fuzz, Runner& run, Bytes& input) {
    const int slot = static_cast<int>(input.Pick(FuzzMachine::kCards));
    run.Machine([&fuzz, slot] { fuzz.M().PullCard(slot); });
}

void Insert(FuzzMachine& fuzz, Runner& run, Bytes& input, InputState& state) {
    const int slot = static_cast<int>(input.Pick(FuzzMachine::kCards));
    run.Machine([&fuzz, slot] { fuzz.M().InsertCard({}, slot); }, [&run, &state] { ReadLinks(run, state); });
}

// A card's device power moves to the state the input gives (D0-D3, in any
// order), while its pins may run.
void Power(FuzzMachine& fuzz, Runner& run, Bytes& input) {
    const int slot = static_cast<int>(input.Pick(FuzzMachine::kCards));
    const auto power = static_cast<DEVICE_POWER_STATE>(PowerDeviceD0 + input.Pick(4));
    run.Machine([&fuzz, slot, power] { fuzz.M().SetDevicePower(slot, power); });
}

void Wait(FuzzMachine& fuzz, Runner& run, Bytes& input) {
    const ULONGLONG interval = (input.U8() % 64) * 10'000ULL;
    run.Machine([&fuzz, interval] { fuzz.M().RunFor(interval); });
}

// One step (a pair's step never being a pair itself), its work handed to run.
void RunStep(FuzzMachine& fuzz, Step kind, Runner& run, Bytes& input, InputState& state) {
    switch (kind) {
    case Step::OpenFilter:
        OpenFilter(run, input, state);
        break;
    case Step::Property:
        Property(run, input, state);
        break;
    case Step::Intersect:
        Intersect(run, input, state);
        break;
    case Step::EnableEvent:
        EnableEvent(run, input, state);
        break;
    case Step::DisableEvent:
        DisableEvent(run, input, state);
        break;
    case Step::CreatePin:
        CreatePin(run, input, state);
        break;
    case Step::SetState:
        SetState(run, input, state);
        break;
    case Step::Stream:
        Stream(run, input, state);
        break;
    case Step::Close:
        Close(run, input, state);
        break;
    case Step::Wait:
        Wait(fuzz, run, input);
        break;
    case Step::Position:
        Position(run, input, state);
        break;
    case Step::Pull:
        Pull(fuzz, run, input);
        break;
    case Step::Insert:
        Insert(fuzz, run, input, state);
        break;
    case Step::Power:
        Power(fuzz, run, input);
        break;
    case Step::Pair:
    case Step::Count:
        break;
    }
}

void RunSteps(FuzzMachine& fuzz, UserThread& first, UserThread& second, Bytes& input, InputState& state) {
    const bool trace = std::getenv("KS_REQUESTS_FUZZ_TRACE") != nullptr;
    {
        Runner run(first, state, false);
        ReadLinks(run, state);
    }
    for (unsigned step = 0; step < kMaxSteps && !input.Empty(); ++step) {
        const size_t at = input.At();
        const Step kind = static_cast<Step>(input.Pick(static_cast<unsigned>(Step::Count)));
        if (kind == Step::Pair) {
            // The two steps are read and built one after the other; their
            // requests and actions then run at the same time.
            Runner one(first, state, true);
            Runner two(second, state, true);
            const Step firstKind = static_cast<Step>(input.Pick(static_cast<unsigned>(Step::Pair)));
            RunStep(fuzz, firstKind, one, input, state);
            const Step secondKind = static_cast<Step>(input.Pick(static_cast<unsigned>(Step::Pair)));
            RunStep(fuzz, secondKind, two, input, state);
            RunPair(one, two);
            if (trace)
                std::fprintf(stderr, "step %u at byte %zu: pair of kinds %u and %u", step, at,
                             static_cast<unsigned>(firstKind), static_cast<unsigned>(secondKind));
        } else {
            Runner run(first, state, false);
            RunStep(fuzz, kind, run, input, state);
            if (trace)
                std::fprintf(stderr, "step %u at byte %zu: kind %u", step, at, static_cast<unsigned>(kind));
        }
        fuzz.CheckNoBugCheck();
        if (trace)
            std::fprintf(stderr, ", %zu links, %zu handles, last request 0x%08x\n", state.links.size(),
                         state.handles.size(), static_cast<unsigned>(state.last));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzMachine& fuzz = FuzzMachine::Instance();
    Bytes input(data, size);
    const unsigned cards = 1 + input.Pick(FuzzMachine::kCards);
    fuzz.BeginInput(cards, false);
    InputState state;
    {
        UserThread first(fuzz.Process());
        UserThread second(fuzz.Process());
        RunSteps(fuzz, first, second, input, state);
    }                // the threads end: their pending requests are cancelled
    fuzz.EndInput(); // the process ends, its handles close; then the buffers go
    return 0;
}
