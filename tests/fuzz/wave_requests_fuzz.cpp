// Fuzz target: request sequences to the wave-in and wave-out devices of the
// emulated PC with the real driver. Each input is read as a sequence of steps
// run by one user process: a wave device opened or closed, a stream opened
// with event names that may be bad, headers prepared, buffers added and
// unprepared with headers that may lie, resets, kicks and pauses, any wave
// request with any lengths and bytes, the client's ready event set, time
// passing, and cards pulled and inserted. Every input starts with no card and
// the driver unloaded and ends the same way.
//
// Findings (the process aborts with the report, and libFuzzer keeps the
// input): a bug check, a sanitizer report, pool blocks left after the
// unload, a driver that does not unload once its files are closed and its
// cards are gone, and a hang (libFuzzer's -timeout).
#include "fuzz_machine.h"

#include <ntemu/objects.h>
#include <nt/zw.h>

#include "waveioctl.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using hcxfuzz::Call;
using hcxfuzz::FuzzMachine;
using hcxfuzz::OpenFile;
using hcxfuzz::Text;
using hcxfuzz::UserThread;
using ntemu::UserHandle;

constexpr ULONG kWaveCodes[] = {
    IOCTL_WAVE_OPEN, IOCTL_WAVE_CLOSE, IOCTL_WAVE_QUERY_FORMAT, IOCTL_WAVE_GET_NAME, IOCTL_WAVE_GET_CAPS,
    IOCTL_WAVE_QUERY_QUEUE_EMPTY, IOCTL_WAVE_PREPARE_HEADER, IOCTL_WAVE_UNPREPARE_HEADER, IOCTL_WAVE_ADD_BUFFER,
    IOCTL_WAVE_RETURN_BUFFER, IOCTL_WAVE_RETURN_ALL_BUFFERS, IOCTL_WAVE_GET_POSITION, IOCTL_WAVE_GET_PITCH,
    IOCTL_WAVE_SET_PITCH, IOCTL_WAVE_READ_METER, IOCTL_WAVE_ATTACH_METER, IOCTL_WAVE_RELEASE_METER,
    IOCTL_WAVE_GET_CLOCK_RATE, IOCTL_WAVE_GET_DIGITAL_STATUS, IOCTL_WAVE_SET_DIGITAL_FLAG,
    IOCTL_WAVE_GET_RESERVED_PAIR0, IOCTL_WAVE_SET_RESERVED_PAIR1, IOCTL_WAVEIN_KICK, IOCTL_WAVEIN_START,
    IOCTL_WAVEIN_STOP, IOCTL_WAVEIN_RESET, IOCTL_WAVEIN_SET_GAIN, IOCTL_WAVEIN_SET_VOLUME, IOCTL_WAVEIN_SET_MUTE,
    IOCTL_WAVEOUT_KICK, IOCTL_WAVEOUT_PAUSE, IOCTL_WAVEOUT_RESTART, IOCTL_WAVEOUT_RESET,
    IOCTL_WAVEOUT_SET_VOLUME, IOCTL_WAVEOUT_SET_MUTE, IOCTL_WAVEOUT_SET_ROUTE, IOCTL_WAVEOUT_GET_ROUTE,
    0xC212E0FC, 0xC215E000};

constexpr unsigned kMaxFiles = 6;
constexpr unsigned kMaxSteps = 64;
constexpr size_t kMaxBuffer = 8192;

enum class Step : uint8_t {
    OpenDevice,
    CloseFile,
    OpenStream,
    CloseStream,
    Prepare,
    Add,
    Unprepare,
    Control, // reset, kick, pause, restart, start, stop, return buffers
    Request, // any wave code, any lengths and bytes
    SetReady,
    Wait,
    Pull,
    Insert,
};

// The steps by weight: a pulled card takes every file of it along, so pulls
// and inserts are rare, and the stream steps common.
constexpr Step kSteps[] = {Step::OpenDevice, Step::OpenStream, Step::OpenStream, Step::Prepare, Step::Prepare,
                           Step::Add,        Step::Add,        Step::Add,        Step::Unprepare, Step::Control,
                           Step::Control,    Step::Request,    Step::Request,    Step::SetReady,  Step::SetReady,
                           Step::Wait,       Step::Wait,       Step::CloseStream, Step::CloseFile, Step::Pull,
                           Step::Insert};

// "\??\hcx824WaveIn000" ... : the wave devices of cards 0 and 1 (six inputs, eight outputs each).
std::u16string WaveDeviceName(bool output, unsigned index) {
    const std::u16string digits = u"00" + std::u16string(1, static_cast<char16_t>(u'0' + index % 10));
    return (output ? u"\\??\\hcx824WaveOut" : u"\\??\\hcx824WaveIn") +
           (index >= 10 ? u"0" + std::u16string(1, static_cast<char16_t>(u'0' + index / 10)) +
                              std::u16string(1, static_cast<char16_t>(u'0' + index % 10))
                        : digits);
}

struct File {
    UserHandle handle;
    bool output;
};

struct StreamState {
    UserHandle file = 0;
    UserHandle ready = 0;
    UserHandle ack = 0;
    SharedStreamArea area{};
    IO_STATUS_BLOCK open{};
};

struct HeaderState {
    UserHandle file = 0;
    WaveHeaderRecord record{};
};

// Everything a request may still write into lives until the input's process has ended.
struct InputState {
    std::vector<File> files;
    std::deque<StreamState> streams;
    std::deque<HeaderState> headers;
    std::deque<std::vector<uint8_t>> data;
    std::deque<IO_STATUS_BLOCK> status;
    std::vector<UserHandle> events;
    unsigned names = 0;
};


UserHandle CreateNamedEvent(UserThread& user, const std::u16string& name, bool signalled) {
    UserHandle handle = 0;
    user.Run([&] {
        const std::u16string path = u"\\BaseNamedObjects\\" + name;
        UNICODE_STRING text = Text(path);
        if (!NT_SUCCESS(ntdll::NtCreateEvent(&handle, EVENT_ALL_ACCESS, &text, 0, SynchronizationEvent, signalled)))
            handle = 0;
    });
    return handle;
}

void SetField(WCHAR (&field)[WAVE_EVENT_NAME_CHARS], const std::u16string& name) {
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name.data(), std::min(name.size(), size_t{WAVE_EVENT_NAME_CHARS}) * sizeof(WCHAR));
}

// An event name for the area: usually of an event the step creates, else a
// name without an end, one that leaves the named objects, or one of nothing.
std::u16string EventName(UserThread& user, FuzzedDataProvider& input, InputState& state, UserHandle* event) {
    *event = 0;
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        return std::u16string(WAVE_EVENT_NAME_CHARS, u'n');
    case 1:
        return u"..\\Device\\hcx824Sys000";
    case 2:
        return u"nosuchevent";
    default: {
        const std::u16string name = u"fz" + std::u16string(1, static_cast<char16_t>(u'a' + state.names % 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + state.names / 26 % 26));
        ++state.names;
        *event = CreateNamedEvent(user, name, input.ConsumeIntegralInRange<int>(0, 7) == 0);
        if (*event)
            state.events.push_back(*event);
        return name;
    }
    }
}

File* PickFile(FuzzedDataProvider& input, InputState& state) {
    if (state.files.empty())
        return nullptr;
    return &state.files[input.ConsumeIntegralInRange<size_t>(0, state.files.size() - 1)];
}

StreamState* PickStream(FuzzedDataProvider& input, InputState& state) {
    if (state.streams.empty())
        return nullptr;
    return &state.streams[input.ConsumeIntegralInRange<size_t>(0, state.streams.size() - 1)];
}

void OpenStream(UserThread& user, FuzzedDataProvider& input, InputState& state) {
    File* file = PickFile(input, state);
    if (!file)
        return;
    StreamState& stream = state.streams.emplace_back();
    stream.file = file->handle;
    SetField(stream.area.ReadyEventName, EventName(user, input, state, &stream.ready));
    SetField(stream.area.AckEventName, EventName(user, input, state, &stream.ack));
    StreamFormatRequest format{WAVE_FORMAT_PCM, input.ConsumeIntegralInRange<ULONG>(1, 2),
                               input.PickValueInArray({44100u, 48000u, 96000u, 192000u, 12345u}),
                               input.ConsumeIntegralInRange<ULONG>(1, 4), 0, 0};
    format.BlockAlign = input.ConsumeBool() ? format.Channels * format.BytesPerSample
                                            : input.ConsumeIntegralInRange<ULONG>(0, 16);
    format.ControlOpen = input.ConsumeIntegralInRange<int>(0, 5) == 0 ? -1 : 0;
    Call(user, stream.file, IOCTL_WAVE_OPEN, &format, sizeof(format), &stream.area, sizeof(stream.area),
                 &stream.open);
}

void Prepare(UserThread& user, FuzzedDataProvider& input, InputState& state) {
    StreamState* stream = PickStream(input, state);
    File* through = PickFile(input, state);
    if (!stream || !through)
        return;
    WavePrepareRecord record{};
    record.Header.BufferLength = input.ConsumeIntegralInRange<ULONG>(0, kMaxBuffer);
    record.HeaderAddress = input.ConsumeIntegral<ULONG>();
    record.ClientHandle = input.ConsumeBool() ? stream->area.ClientHandle : input.ConsumeIntegral<ULONG>();
    WavePrepareRecord reply{};
    IO_STATUS_BLOCK& status = state.status.emplace_back();
    // Mostly through the stream's own file; sometimes through another.
    const UserHandle file = input.ConsumeIntegralInRange<int>(0, 3) ? stream->file : through->handle;
    if (Call(user, file, IOCTL_WAVE_PREPARE_HEADER, &record, sizeof(record), &reply, sizeof(reply), &status) ==
        STATUS_SUCCESS) {
        HeaderState& header = state.headers.emplace_back();
        header.file = file;
        header.record = reply.Header;
        header.record.Flags = WAVE_HEADER_PREPARED;
    }
}

// A prepared header, perhaps changed the way a lying client would.
WaveHeaderRecord HeaderToSend(FuzzedDataProvider& input, HeaderState& header) {
    WaveHeaderRecord record = header.record;
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        record.Reserved = input.ConsumeIntegral<ULONG>();
        break;
    case 1:
        record.BufferLength = input.ConsumeIntegral<ULONG>();
        break;
    case 2:
        record.Flags = input.ConsumeIntegral<ULONG>();
        break;
    default:
        break;
    }
    return record;
}

void AddOrUnprepare(UserThread& user, FuzzedDataProvider& input, InputState& state, bool add) {
    if (state.headers.empty())
        return;
    HeaderState& header = state.headers[input.ConsumeIntegralInRange<size_t>(0, state.headers.size() - 1)];
    WaveHeaderRecord& record = state.headers.emplace_back(HeaderState{header.file, HeaderToSend(input, header)}).record;
    IO_STATUS_BLOCK& status = state.status.emplace_back();
    if (!add) {
        Call(user, header.file, IOCTL_WAVE_UNPREPARE_HEADER, &record, sizeof(record), nullptr, 0, &status);
        return;
    }
    const ULONG carried = input.ConsumeBool() ? std::min<ULONG>(record.BufferLength, kMaxBuffer)
                                              : input.ConsumeIntegralInRange<ULONG>(0, kMaxBuffer);
    std::vector<uint8_t>& data = state.data.emplace_back(input.ConsumeBytes<uint8_t>(carried));
    data.resize(carried);
    Call(user, header.file, IOCTL_WAVE_ADD_BUFFER, &record, sizeof(record), data.empty() ? nullptr : data.data(),
                 carried, &status);
}

void Control(UserThread& user, FuzzedDataProvider& input, InputState& state) {
    File* file = PickFile(input, state);
    if (!file)
        return;
    const ULONG outputCodes[] = {IOCTL_WAVEOUT_RESET, IOCTL_WAVEOUT_KICK, IOCTL_WAVEOUT_PAUSE,
                                 IOCTL_WAVEOUT_RESTART, IOCTL_WAVE_RETURN_BUFFER, IOCTL_WAVE_RETURN_ALL_BUFFERS};
    const ULONG inputCodes[] = {IOCTL_WAVEIN_RESET, IOCTL_WAVEIN_KICK, IOCTL_WAVEIN_START,
                                IOCTL_WAVEIN_STOP, IOCTL_WAVE_RETURN_BUFFER, IOCTL_WAVE_RETURN_ALL_BUFFERS};
    const ULONG code = file->output ? input.PickValueInArray(outputCodes) : input.PickValueInArray(inputCodes);
    Call(user, file->handle, code, nullptr, 0, nullptr, 0, &state.status.emplace_back());
}

void AnyRequest(UserThread& user, FuzzedDataProvider& input, InputState& state) {
    File* file = PickFile(input, state);
    if (!file)
        return;
    const ULONG code = input.ConsumeBool() ? input.PickValueInArray(kWaveCodes) : input.ConsumeIntegral<ULONG>();
    const ULONG inLength = input.ConsumeIntegralInRange<ULONG>(0, 64);
    const ULONG outLength = input.ConsumeIntegralInRange<ULONG>(0, input.ConsumeBool() ? 512 : 64);
    std::vector<uint8_t>& in = state.data.emplace_back(input.ConsumeBytes<uint8_t>(inLength));
    in.resize(inLength);
    std::vector<uint8_t>& out = state.data.emplace_back(outLength);
    Call(user, file->handle, code, in.empty() ? nullptr : in.data(), inLength, out.empty() ? nullptr : out.data(),
                 outLength, &state.status.emplace_back());
}

void RunSteps(FuzzMachine& fuzz, UserThread& user, FuzzedDataProvider& input, InputState& state) {
    // Every input starts with card 0's first output and input open.
    for (bool output : {true, false})
        if (const UserHandle handle = OpenFile(user, WaveDeviceName(output, 0)))
            state.files.push_back({handle, output});
    for (unsigned step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step) {
        switch (input.PickValueInArray(kSteps)) {
        case Step::OpenDevice: {
            if (state.files.size() >= kMaxFiles)
                break;
            const bool output = input.ConsumeBool();
            const unsigned card = input.ConsumeIntegralInRange<unsigned>(0, 1);
            const unsigned index = input.ConsumeIntegralInRange<unsigned>(0, output ? 7 : 5) + card * (output ? 8 : 6);
            if (const UserHandle handle = OpenFile(user, WaveDeviceName(output, index)))
                state.files.push_back({handle, output});
            break;
        }
        case Step::CloseFile:
            if (!state.files.empty()) {
                const size_t index = input.ConsumeIntegralInRange<size_t>(0, state.files.size() - 1);
                { const UserHandle handle = state.files[index].handle; user.Run([&] { ntdll::NtClose(handle); }); }
                state.files.erase(state.files.begin() + static_cast<std::ptrdiff_t>(index));
            }
            break;
        case Step::OpenStream:
            OpenStream(user, input, state);
            break;
        case Step::CloseStream:
            if (StreamState* stream = PickStream(input, state)) {
                ULONG handle = input.ConsumeBool() ? stream->area.ClientHandle : input.ConsumeIntegral<ULONG>();
                std::vector<uint8_t>& reply = state.data.emplace_back(4);
                std::vector<uint8_t>& in = state.data.emplace_back(4);
                std::memcpy(in.data(), &handle, 4);
                Call(user, stream->file, IOCTL_WAVE_CLOSE, in.data(), 4, reply.data(), 4,
                             &state.status.emplace_back());
            }
            break;
        case Step::Prepare:
            Prepare(user, input, state);
            break;
        case Step::Add:
            AddOrUnprepare(user, input, state, true);
            break;
        case Step::Unprepare:
            AddOrUnprepare(user, input, state, false);
            break;
        case Step::Control:
            Control(user, input, state);
            break;
        case Step::Request:
            AnyRequest(user, input, state);
            break;
        case Step::SetReady:
            if (StreamState* stream = PickStream(input, state)) {
                const UserHandle event = input.ConsumeBool() ? stream->ready : stream->ack;
                if (event)
                    user.Run([&] { ntdll::NtSetEvent(event, nullptr); });
            }
            break;
        case Step::Wait:
            fuzz.M().RunFor(input.ConsumeIntegralInRange<ULONGLONG>(0, 600) * 10'000);
            break;
        case Step::Pull:
            fuzz.M().PullCard(input.ConsumeIntegralInRange<int>(0, FuzzMachine::kCards - 1));
            break;
        case Step::Insert:
            fuzz.M().InsertCard({}, input.ConsumeIntegralInRange<int>(0, FuzzMachine::kCards - 1));
            break;
        }
        fuzz.CheckNoBugCheck();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzMachine& fuzz = FuzzMachine::Instance();
    FuzzedDataProvider input(data, size);
    const unsigned cards = input.ConsumeIntegralInRange<unsigned>(1, FuzzMachine::kCards);
    fuzz.BeginInput(cards, false);
    InputState state;
    {
        UserThread user(fuzz.Process());
        RunSteps(fuzz, user, input, state);
    } // the thread ends: its pending requests are cancelled
    fuzz.EndInput(); // the process ends, its requests complete; then the buffers go
    return 0;
}
