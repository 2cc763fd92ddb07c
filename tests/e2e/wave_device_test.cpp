// The card's wave devices as a user program sees them on the emulated PC with
// the real driver: each request's lengths and errors, the stream open that
// stays pending until the stream is closed, and clients that do what they
// should not (another file's stream, a header the driver never prepared, a
// length the buffer does not have, names without an end, a process that is
// killed while it streams).
#include "machine_test.h"

#include "waveioctl.h"

#include <ntemu/io.h>
#include <ntemu/pool.h>
#include <ntemu/syscall.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ntemu::UserHandle;

constexpr char16_t kWaveOut0[] = u"\\??\\hcx824WaveOut000";
constexpr char16_t kWaveIn0[] = u"\\??\\hcx824WaveIn000";
// The first output and input of card 0 are bank 0's: numbers 1 and 2.
constexpr char kFirstChannelName[] = "Halyx CX 824 1-2";
constexpr ULONG kWdmTag = 'Wdm ';

constexpr NTSTATUS kNoChannel = static_cast<NTSTATUS>(0xC000025EL);
constexpr LONG kChannelInUse = -50;
constexpr LONG kNoEvent = -57;
constexpr LONG kEventSignalled = -59;

UNICODE_STRING Text(const std::u16string& text) {
    UNICODE_STRING result;
    result.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    result.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    result.MaximumLength = result.Length;
    return result;
}

// A file on a wave device, opened for asynchronous requests.
UserHandle OpenDevice(const std::u16string& name) {
    UNICODE_STRING text = Text(name);
    IO_STATUS_BLOCK status{};
    UserHandle handle = 0;
    EXPECT_EQ(ntdll::NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &text, OBJ_CASE_INSENSITIVE, &status, 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0),
              STATUS_SUCCESS);
    return handle;
}

UserHandle NewEvent(const std::u16string& name = {}, bool signalled = false) {
    const std::u16string path = u"\\BaseNamedObjects\\" + name;
    UNICODE_STRING text = Text(path);
    UserHandle handle = 0;
    EXPECT_EQ(ntdll::NtCreateEvent(&handle, EVENT_ALL_ACCESS, name.empty() ? nullptr : &text, 0,
                                   SynchronizationEvent, signalled),
              STATUS_SUCCESS);
    return handle;
}

bool WaitFor(UserHandle event, ULONG milliseconds) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return ntdll::NtWaitForSingleObject(event, FALSE, &timeout) == STATUS_SUCCESS;
}

struct Reply {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR information = 0;
};

Reply Request(UserHandle file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
    IO_STATUS_BLOCK iosb{};
    Reply reply;
    reply.status = ntdll::NtDeviceIoControlFile(file, 0, nullptr, nullptr, &iosb, code, const_cast<void*>(in),
                                                inLength, out, outLength);
    reply.information = iosb.Information;
    return reply;
}

Reply Word(UserHandle file, ULONG code, ULONG in, ULONG* out) {
    return Request(file, code, &in, sizeof(in), out, out ? sizeof(*out) : 0);
}

StreamFormatRequest Pcm48k() {
    return StreamFormatRequest{WAVE_FORMAT_PCM, 2, 48000, 2, 4, 0};
}

void SetName(WCHAR (&field)[WAVE_EVENT_NAME_CHARS], const std::u16string& name) {
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, name.data(), std::min(name.size(), size_t{WAVE_EVENT_NAME_CHARS}) * sizeof(WCHAR));
}

// A stream as a client keeps it: its file, its events, the shared area that
// is the open request's output buffer, and the open request's status.
struct Stream {
    UserHandle file = 0;
    UserHandle ready = 0;
    UserHandle ack = 0;
    UserHandle opened = 0; // signalled when the open request completes
    SharedStreamArea area{};
    IO_STATUS_BLOCK open{};
    NTSTATUS answer = STATUS_UNSUCCESSFUL;

    LONG OpenStatus() const { return static_cast<LONG>(area.Message[WAVE_AREA_WORD_STATUS]); }
    bool OpenCompleted(ULONG milliseconds = 0) { return WaitFor(opened, milliseconds); }
};

// Opens a stream on the file with fresh events named after tag.
std::unique_ptr<Stream> OpenStream(UserHandle file, const std::u16string& tag,
                                   StreamFormatRequest format = Pcm48k()) {
    auto stream = std::make_unique<Stream>();
    stream->file = file;
    stream->ready = NewEvent(u"ready" + tag);
    stream->ack = NewEvent(u"ack" + tag);
    stream->opened = NewEvent();
    SetName(stream->area.ReadyEventName, u"ready" + tag);
    SetName(stream->area.AckEventName, u"ack" + tag);
    stream->answer =
        ntdll::NtDeviceIoControlFile(file, stream->opened, nullptr, nullptr, &stream->open, IOCTL_WAVE_OPEN,
                                     &format, sizeof(format), &stream->area, sizeof(stream->area));
    return stream;
}

Reply CloseStream(Stream& stream, UserHandle file, ULONG* result) {
    return Word(file, IOCTL_WAVE_CLOSE, stream.area.ClientHandle, result);
}

class WaveDeviceTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(Boot(std::vector<machine::CardSettings>(1)));
    }
};

// ---- lengths and errors -------------------------------------------------------------------------

struct LengthCase {
    const char16_t* device;
    ULONG code;
    ULONG inLength;
    ULONG outLength;
    NTSTATUS expected;
    ULONG_PTR information;
};

TEST_F(WaveDeviceTest, EachRequestChecksItsLengthsAndWhetherTheChannelIsOpen) {
    const LengthCase cases[] = {
        // the open: a 24-byte format and a 420-byte area
        {kWaveOut0, IOCTL_WAVE_OPEN, 23, 420, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_OPEN, 24, 400, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_OPEN, 24, 0, STATUS_BUFFER_TOO_SMALL, 0},
        // close: a handle in, the result out; a handle that is no client
        {kWaveOut0, IOCTL_WAVE_CLOSE, 4, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_CLOSE, 3, 4, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_CLOSE, 4, 4, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVE_QUERY_FORMAT, 24, 4, STATUS_SUCCESS, 4},
        {kWaveOut0, IOCTL_WAVE_QUERY_FORMAT, 20, 4, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_GET_NAME, 0, 63, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_QUERY_QUEUE_EMPTY, 0, 4, STATUS_SUCCESS, 4},
        {kWaveOut0, IOCTL_WAVE_GET_POSITION, 0, 8, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_SET_PITCH, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_READ_METER, 4, 11, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_READ_METER, 0, 12, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_GET_CLOCK_RATE, 0, 4, STATUS_SUCCESS, 4},
        {kWaveOut0, IOCTL_WAVE_SET_DIGITAL_FLAG, 2, 0, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_GET_RESERVED_PAIR1, 0, 4, STATUS_SUCCESS, 4},
        {kWaveOut0, IOCTL_WAVEOUT_SET_ROUTE, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        // requests that need the channel open
        {kWaveOut0, IOCTL_WAVE_PREPARE_HEADER, 40, 40, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVE_PREPARE_HEADER, 32, 40, STATUS_INVALID_PARAMETER, 0},
        {kWaveOut0, IOCTL_WAVE_UNPREPARE_HEADER, 32, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVE_ADD_BUFFER, 32, 64, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVE_ADD_BUFFER, 32, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {kWaveOut0, IOCTL_WAVE_RETURN_BUFFER, 0, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVE_RETURN_ALL_BUFFERS, 0, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVEOUT_KICK, 0, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVEOUT_PAUSE, 0, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVEOUT_RESTART, 0, 0, STATUS_CANCELLED, 0},
        {kWaveOut0, IOCTL_WAVEOUT_RESET, 0, 0, STATUS_CANCELLED, 0},
        {kWaveIn0, IOCTL_WAVEIN_START, 0, 0, STATUS_CANCELLED, 0},
        {kWaveIn0, IOCTL_WAVEIN_RESET, 0, 0, STATUS_CANCELLED, 0},
        // codes of the other direction, and codes of no wave device
        {kWaveOut0, IOCTL_WAVEIN_KICK, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {kWaveOut0, IOCTL_WAVEIN_GET_GAIN, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {kWaveIn0, IOCTL_WAVEOUT_PAUSE, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {kWaveIn0, IOCTL_WAVEOUT_SET_ROUTE, 4, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {kWaveOut0, 0xC212E0FC, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {kWaveOut0, 0xC210E000, 0, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    AsUserProgram([&] {
        const UserHandle out = OpenDevice(kWaveOut0);
        const UserHandle in = OpenDevice(kWaveIn0);
        for (const LengthCase& c : cases) {
            std::vector<uint8_t> input(c.inLength, 0);
            if (c.code == IOCTL_WAVE_QUERY_FORMAT || c.code == IOCTL_WAVE_OPEN) {
                const StreamFormatRequest format = Pcm48k();
                std::memcpy(input.data(), &format, std::min<size_t>(input.size(), sizeof(format)));
            }
            std::vector<uint8_t> output(c.outLength, 0);
            const UserHandle file = std::u16string(c.device) == kWaveOut0 ? out : in;
            const Reply reply = Request(file, c.code, input.empty() ? nullptr : input.data(), c.inLength,
                                        output.empty() ? nullptr : output.data(), c.outLength);
            EXPECT_EQ(reply.status, c.expected) << std::hex << "code 0x" << c.code << " in " << std::dec
                                                << c.inLength << " out " << c.outLength;
            if (reply.status == STATUS_SUCCESS) {
                EXPECT_EQ(reply.information, c.information) << std::hex << "code 0x" << c.code;
            }
        }
        ntdll::NtClose(out);
        ntdll::NtClose(in);
    });
}

TEST_F(WaveDeviceTest, NameAndCapabilitiesReturnExactlyTheBytesTheyFill) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        WaveNameRecord name;
        std::memset(&name, 0xAA, sizeof(name));
        Reply reply = Request(out, IOCTL_WAVE_GET_NAME, nullptr, 0, &name, sizeof(name));
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 64u);
        EXPECT_EQ(name.Length, std::strlen(kFirstChannelName));
        EXPECT_EQ(std::string(name.Text, name.Length), kFirstChannelName);
        EXPECT_EQ(name.Text[name.Length], 0) << "the rest of the record is cleared";

        // More room than the 84-byte record: the bytes beyond it stay the caller's.
        uint8_t caps[200];
        std::memset(caps, 0xAA, sizeof(caps));
        reply = Request(out, IOCTL_WAVE_GET_CAPS, nullptr, 0, caps, sizeof(caps));
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 84u);
        for (size_t i = 84; i < sizeof(caps); ++i)
            ASSERT_EQ(caps[i], 0xAA) << "byte " << i << " of the reply was overwritten";
        WaveCapsRecord record;
        std::memcpy(&record, caps, sizeof(record));
        EXPECT_EQ(record.wMid, 0x00D3);
        EXPECT_EQ(record.wPid, 0x73); // bank 0's output template
        EXPECT_EQ(record.vDriverVersion, 0x0200u);
        const std::u16string expected = u"Halyx CX 824 1-2 (MME)";
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.szPname)), expected);

        // Less room: as much of the record as fits.
        std::memset(caps, 0xAA, sizeof(caps));
        reply = Request(out, IOCTL_WAVE_GET_CAPS, nullptr, 0, caps, 40);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 40u);
        EXPECT_EQ(caps[0], 0xD3);
        EXPECT_EQ(caps[40], 0xAA);
        ntdll::NtClose(out);
    });
}

TEST_F(WaveDeviceTest, LevelRouteAndReservedRequestsReachTheDevicesChannel) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        const UserHandle in = OpenDevice(kWaveIn0);
        ULONG value = 0;
        // Each volume half is limited to 0x8000.
        EXPECT_EQ(Word(out, IOCTL_WAVEOUT_SET_VOLUME, 0xFFFF1234, nullptr).status, STATUS_SUCCESS);
        ASSERT_EQ(Request(out, IOCTL_WAVEOUT_GET_VOLUME, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0x80001234u);
        EXPECT_EQ(Word(out, IOCTL_WAVEOUT_SET_MUTE, 1, nullptr).status, STATUS_SUCCESS);
        ASSERT_EQ(Request(out, IOCTL_WAVEOUT_GET_MUTE, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0x00010001u);
        // A route of 22 or more is refused with -10, and the route stays.
        ULONG route = 0;
        ASSERT_EQ(Request(out, IOCTL_WAVEOUT_GET_ROUTE, nullptr, 0, &route, 4).status, STATUS_SUCCESS);
        ASSERT_EQ(Word(out, IOCTL_WAVEOUT_SET_ROUTE, 22, &value).status, STATUS_SUCCESS);
        EXPECT_EQ(static_cast<LONG>(value), -10);
        ASSERT_EQ(Request(out, IOCTL_WAVEOUT_GET_ROUTE, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, route);
        // The reserved values: two 16-bit zeros, two 16-bit ones, an input volume of 0.
        ASSERT_EQ(Request(out, IOCTL_WAVE_GET_RESERVED_PAIR0, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0u);
        ASSERT_EQ(Request(out, IOCTL_WAVE_GET_RESERVED_PAIR1, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0x00010001u);
        value = 0xAAAAAAAA;
        ASSERT_EQ(Word(in, IOCTL_WAVEIN_SET_VOLUME, 0x12345678, &value).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0u);
        // The pitch of a channel on a fixed source is 1.0.
        ASSERT_EQ(Request(out, IOCTL_WAVE_GET_PITCH, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(value, 0x00010000u);
        ntdll::NtClose(out);
        ntdll::NtClose(in);
    });
}

// ---- the open and its completion ------------------------------------------------------------------

TEST_F(WaveDeviceTest, AnOpenStaysPendingUntilTheStreamIsClosedWithItsHandle) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        auto stream = OpenStream(out, u"A");
        ASSERT_EQ(stream->answer, STATUS_PENDING) << "open status " << stream->OpenStatus();
        EXPECT_FALSE(stream->OpenCompleted());
        EXPECT_EQ(stream->OpenStatus(), 1);
        EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_VALUE], 48000u);
        EXPECT_NE(stream->area.ClientHandle, 0u);

        // The kernel event's name carries a small number, and the client can open it.
        const std::u16string kernelName(reinterpret_cast<const char16_t*>(stream->area.KernelEventName));
        ASSERT_EQ(kernelName.rfind(u"krnlEvhcx824", 0), 0u) << std::string(kernelName.begin(), kernelName.end());
        const std::u16string number = kernelName.substr(12);
        ASSERT_FALSE(number.empty());
        EXPECT_LE(number.size(), 4u) << "the name carries a number, not an address";
        const std::u16string kernelPath = u"\\BaseNamedObjects\\" + kernelName;
        UNICODE_STRING text = Text(kernelPath);
        UserHandle kernelEvent = 0;
        EXPECT_EQ(ntdll::NtOpenEvent(&kernelEvent, SYNCHRONIZE, &text, 0), STATUS_SUCCESS);

        ULONG result = 0;
        // A handle that is no client of the channel closes nothing.
        EXPECT_EQ(Word(out, IOCTL_WAVE_CLOSE, stream->area.ClientHandle + 1, &result).status, STATUS_CANCELLED);
        EXPECT_FALSE(stream->OpenCompleted());

        const Reply closed = CloseStream(*stream, out, &result);
        EXPECT_EQ(closed.status, STATUS_SUCCESS);
        EXPECT_EQ(closed.information, 4u);
        EXPECT_EQ(result, 1u);
        ASSERT_TRUE(stream->OpenCompleted(100));
        EXPECT_EQ(stream->open.Status, STATUS_SUCCESS);
        // Closed: the handle is no client any more, and the channel opens again.
        EXPECT_EQ(CloseStream(*stream, out, &result).status, STATUS_CANCELLED);
        auto again = OpenStream(out, u"B");
        EXPECT_EQ(again->answer, STATUS_PENDING);
        EXPECT_EQ(again->OpenStatus(), 1);
        EXPECT_NE(again->area.ClientHandle, stream->area.ClientHandle);
        ntdll::NtClose(kernelEvent);
        ntdll::NtClose(out);
        ASSERT_TRUE(again->OpenCompleted(100));
        EXPECT_EQ(again->open.Status, STATUS_CANCELLED);
    });
}

TEST_F(WaveDeviceTest, ClosingTheFileOrCancellingCompletesThePendingOpenCancelled) {
    AsUserProgram([] {
        const UserHandle first = OpenDevice(kWaveOut0);
        auto closedByFile = OpenStream(first, u"A");
        ASSERT_EQ(closedByFile->answer, STATUS_PENDING);
        ntdll::NtClose(first);
        ASSERT_TRUE(closedByFile->OpenCompleted(100));
        EXPECT_EQ(closedByFile->open.Status, STATUS_CANCELLED);

        const UserHandle second = OpenDevice(kWaveOut0);
        auto cancelled = OpenStream(second, u"B");
        ASSERT_EQ(cancelled->answer, STATUS_PENDING);
        EXPECT_EQ(cancelled->OpenStatus(), 1) << "the channel was closed with the first file";
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(ntdll::NtCancelIoFile(second, &iosb), STATUS_SUCCESS);
        ASSERT_TRUE(cancelled->OpenCompleted(1000));
        EXPECT_EQ(cancelled->open.Status, STATUS_CANCELLED);

        auto third = OpenStream(second, u"C");
        EXPECT_EQ(third->answer, STATUS_PENDING);
        EXPECT_EQ(third->OpenStatus(), 1);
        ntdll::NtClose(second);
        ASSERT_TRUE(third->OpenCompleted(100));
    });
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
}

TEST_F(WaveDeviceTest, AnOpenTheChannelRefusesIsAnsweredAtOnceWithTheReasonInTheArea) {
    AsUserProgram([] {
        const UserHandle a = OpenDevice(kWaveOut0);
        const UserHandle b = OpenDevice(kWaveOut0);
        auto first = OpenStream(a, u"A");
        ASSERT_EQ(first->answer, STATUS_PENDING);
        auto second = OpenStream(b, u"B");
        EXPECT_EQ(second->answer, STATUS_SUCCESS);
        EXPECT_EQ(second->OpenStatus(), kChannelInUse);
        EXPECT_EQ(second->area.Message[WAVE_AREA_WORD_VALUE], 48000u) << "the rate in use";
        EXPECT_EQ(second->area.ClientHandle, 0u);

        // A control open of the open channel is a client of its own and changes nothing.
        StreamFormatRequest control = Pcm48k();
        control.ControlOpen = -1;
        auto controlOpen = OpenStream(b, u"C", control);
        EXPECT_EQ(controlOpen->answer, STATUS_PENDING);
        EXPECT_EQ(controlOpen->OpenStatus(), 1);
        ULONG result = 0;
        EXPECT_EQ(CloseStream(*controlOpen, b, &result).status, STATUS_SUCCESS);
        EXPECT_EQ(result, 1u);
        EXPECT_FALSE(first->OpenCompleted());
        ntdll::NtClose(a);
        ntdll::NtClose(b);
    });
}

struct EventNameCase {
    const char* what;
    std::u16string readyName; // the name the client writes into the area
    bool createSignalled;     // the client's ready event exists, already signalled
    LONG expected;
};

TEST_F(WaveDeviceTest, BadEventNamesRefuseTheOpenAndLeaveTheChannelClosed) {
    const EventNameCase cases[] = {
        {"a name filling its field without an end", std::u16string(WAVE_EVENT_NAME_CHARS, u'x'), false, kNoEvent},
        {"an empty name", u"", false, kNoEvent},
        {"a name that leaves the named objects", u"..\\Device\\hcx824Sys000", false, kNoEvent},
        {"an event that does not exist", u"nosuchevent", false, kNoEvent},
        {"an event that is already signalled", u"signalled", true, kEventSignalled},
    };
    AsUserProgram([&] {
        const UserHandle out = OpenDevice(kWaveOut0);
        const UserHandle ack = NewEvent(u"ackE");
        for (const EventNameCase& c : cases) {
            UserHandle ready = 0;
            if (c.createSignalled)
                ready = NewEvent(c.readyName, true);
            auto stream = std::make_unique<Stream>();
            stream->opened = NewEvent();
            SetName(stream->area.ReadyEventName, c.readyName);
            SetName(stream->area.AckEventName, u"ackE");
            StreamFormatRequest format = Pcm48k();
            stream->answer = ntdll::NtDeviceIoControlFile(out, stream->opened, nullptr, nullptr, &stream->open,
                                                          IOCTL_WAVE_OPEN, &format, sizeof(format), &stream->area,
                                                          sizeof(stream->area));
            EXPECT_EQ(stream->answer, STATUS_SUCCESS) << c.what;
            EXPECT_EQ(stream->OpenStatus(), c.expected) << c.what;
            EXPECT_EQ(stream->area.ClientHandle, 0u) << c.what;
            if (ready)
                ntdll::NtClose(ready);
            ntdll::NtClose(stream->opened);
        }
        // None of the refused opens left the channel open.
        auto good = OpenStream(out, u"G");
        EXPECT_EQ(good->answer, STATUS_PENDING);
        EXPECT_EQ(good->OpenStatus(), 1);
        ntdll::NtClose(ack);
        ntdll::NtClose(out);
    });
}

// ---- stream requests and buffers --------------------------------------------------------------------

TEST_F(WaveDeviceTest, StreamRequestsOfAnotherFileReachNothing) {
    AsUserProgram([] {
        const UserHandle owner = OpenDevice(kWaveOut0);
        const UserHandle other = OpenDevice(kWaveOut0);
        auto stream = OpenStream(owner, u"A");
        ASSERT_EQ(stream->answer, STATUS_PENDING);

        for (ULONG code : {IOCTL_WAVEOUT_PAUSE, IOCTL_WAVEOUT_RESET, IOCTL_WAVEOUT_KICK, IOCTL_WAVE_RETURN_BUFFER,
                           IOCTL_WAVE_RETURN_ALL_BUFFERS})
            EXPECT_EQ(Request(other, code, nullptr, 0, nullptr, 0).status, STATUS_ACCESS_DENIED) << std::hex << code;
        WaveHeaderRecord header{};
        header.Flags = WAVE_HEADER_PREPARED;
        header.Reserved = 1;
        std::vector<uint8_t> data(64);
        EXPECT_EQ(Request(other, IOCTL_WAVE_ADD_BUFFER, &header, sizeof(header), data.data(), 64).status,
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(Request(other, IOCTL_WAVE_UNPREPARE_HEADER, &header, sizeof(header), nullptr, 0).status,
                  STATUS_ACCESS_DENIED);

        // The owner's client handle means nothing through the other file.
        WavePrepareRecord prepare{};
        prepare.ClientHandle = stream->area.ClientHandle;
        EXPECT_EQ(Request(other, IOCTL_WAVE_PREPARE_HEADER, &prepare, sizeof(prepare), &prepare, sizeof(prepare))
                      .status,
                  STATUS_INVALID_HANDLE);
        ULONG result = 0;
        EXPECT_EQ(CloseStream(*stream, other, &result).status, STATUS_CANCELLED);
        EXPECT_FALSE(stream->OpenCompleted());
        ntdll::NtClose(other);
        EXPECT_FALSE(stream->OpenCompleted()) << "cleaning up the other file closed the owner's stream";
        ntdll::NtClose(owner);
    });
}


// A prepared header of a stream, as the client keeps it.
struct Header {
    WaveHeaderRecord record{};
    ULONG address = 0; // the client's address of the header, reported in the buffer's message
    std::vector<uint8_t> data;
};

Reply Prepare(Stream& stream, Header& header, ULONG bytes, ULONG address) {
    header.data.assign(bytes, 0x11);
    header.address = address;
    header.record.BufferLength = bytes;
    WavePrepareRecord record{};
    record.Header = header.record;
    record.HeaderAddress = address;
    record.ClientHandle = stream.area.ClientHandle;
    WavePrepareRecord reply;
    std::memset(&reply, 0xAA, sizeof(reply));
    const Reply answer =
        Request(stream.file, IOCTL_WAVE_PREPARE_HEADER, &record, sizeof(record), &reply, sizeof(reply));
    if (answer.status == STATUS_SUCCESS) {
        header.record = reply.Header;
        header.record.Flags |= WAVE_HEADER_PREPARED;
    }
    return answer;
}

// The add request stays pending until the buffer's message is delivered.
struct Add {
    IO_STATUS_BLOCK iosb{};
    UserHandle done = 0;
    NTSTATUS answer = STATUS_UNSUCCESSFUL;
};

std::unique_ptr<Add> AddBuffer(Stream& stream, const WaveHeaderRecord& record, std::vector<uint8_t>& data,
                               ULONG carried) {
    auto add = std::make_unique<Add>();
    add->done = NewEvent();
    add->answer = ntdll::NtDeviceIoControlFile(stream.file, add->done, nullptr, nullptr, &add->iosb,
                                               IOCTL_WAVE_ADD_BUFFER, const_cast<WaveHeaderRecord*>(&record),
                                               sizeof(record), data.data(), carried);
    return add;
}

TEST_F(WaveDeviceTest, BufferRequestsFindOnlyTheStreamsOwnPreparedHeaders) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        auto stream = OpenStream(out, u"A");
        ASSERT_EQ(stream->answer, STATUS_PENDING);

        Header header;
        const Reply prepared = Prepare(*stream, header, 256, 0x00401000);
        ASSERT_EQ(prepared.status, STATUS_SUCCESS);
        EXPECT_EQ(prepared.information, 40u);
        EXPECT_NE(header.record.Reserved, 0u);

        // A header the driver never prepared, and one that claims more than its buffer.
        WaveHeaderRecord unknown = header.record;
        unknown.Reserved += 1000;
        EXPECT_EQ(AddBuffer(*stream, unknown, header.data, 256)->answer, STATUS_INVALID_PARAMETER);
        WaveHeaderRecord tooLong = header.record;
        tooLong.BufferLength = 4096;
        EXPECT_EQ(AddBuffer(*stream, tooLong, header.data, 256)->answer, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(AddBuffer(*stream, header.record, header.data, 128)->answer, STATUS_INVALID_PARAMETER);

        ULONG empty = 0;
        ASSERT_EQ(Request(out, IOCTL_WAVE_QUERY_QUEUE_EMPTY, nullptr, 0, &empty, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(empty, 1u);

        auto queued = AddBuffer(*stream, header.record, header.data, 256);
        ASSERT_EQ(queued->answer, STATUS_PENDING);
        ASSERT_EQ(Request(out, IOCTL_WAVE_QUERY_QUEUE_EMPTY, nullptr, 0, &empty, 4).status, STATUS_SUCCESS);
        EXPECT_EQ(empty, 0u);
        // The header the client says is done is still the driver's: neither
        // added again nor unprepared while it is queued.
        EXPECT_EQ(AddBuffer(*stream, header.record, header.data, 256)->answer, STATUS_DEVICE_BUSY);
        WaveHeaderRecord claimsDone = header.record;
        claimsDone.Flags = WAVE_HEADER_PREPARED | WAVE_HEADER_DONE;
        EXPECT_EQ(Request(out, IOCTL_WAVE_UNPREPARE_HEADER, &claimsDone, sizeof(claimsDone), nullptr, 0).status,
                  STATUS_DEVICE_BUSY);
        EXPECT_FALSE(WaitFor(queued->done, 0));

        // Returned with a message the client must acknowledge: once the
        // request has completed the header is the client's again at once.
        ASSERT_EQ(ntdll::NtSetEvent(stream->ready, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Request(out, IOCTL_WAVE_RETURN_ALL_BUFFERS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        ASSERT_TRUE(WaitFor(queued->done, 1000));
        EXPECT_EQ(queued->iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_CODE], static_cast<ULONG>(WAVE_MESSAGE_BUFFER_DONE));
        EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_STATUS], header.address);
        EXPECT_NE(stream->area.Message[WAVE_AREA_WORD_ACK], 0u);

        // Done with: unprepared once, after which it is unknown.
        EXPECT_EQ(Request(out, IOCTL_WAVE_UNPREPARE_HEADER, &header.record, sizeof(header.record), nullptr, 0)
                      .status,
                  STATUS_SUCCESS);
        EXPECT_EQ(AddBuffer(*stream, header.record, header.data, 256)->answer, STATUS_INVALID_PARAMETER);
        ntdll::NtSetEvent(stream->ack, nullptr);
        ntdll::NtClose(out);
    });
}

TEST_F(WaveDeviceTest, HeadersAddedInAnyOrderAreEachFoundAndComeBackInTheOrderTheyWereAdded) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        auto stream = OpenStream(out, u"O");
        ASSERT_EQ(stream->answer, STATUS_PENDING);
        std::array<Header, 4> headers;
        for (ULONG i = 0; i < headers.size(); ++i)
            ASSERT_EQ(Prepare(*stream, headers[i], 64 * (i + 1), 0x00402000 + 0x100 * i).status, STATUS_SUCCESS);
        // Rounds on the same stream: each starts from the order the round before left.
        const std::vector<std::vector<ULONG>> rounds = {
            {0, 1, 2, 3}, {0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}, {2}, {2, 0}, {3, 1, 2, 0},
        };
        for (const std::vector<ULONG>& order : rounds) {
            std::vector<std::unique_ptr<Add>> adds;
            for (ULONG i : order) {
                adds.push_back(AddBuffer(*stream, headers[i].record, headers[i].data, headers[i].record.BufferLength));
                ASSERT_EQ(adds.back()->answer, STATUS_PENDING) << "header " << i;
            }
            for (size_t k = 0; k < order.size(); ++k) {
                const Header& header = headers[order[k]];
                ASSERT_EQ(ntdll::NtSetEvent(stream->ready, nullptr), STATUS_SUCCESS);
                ASSERT_EQ(Request(out, IOCTL_WAVE_RETURN_BUFFER, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
                ASSERT_TRUE(WaitFor(adds[k]->done, 1000)) << "header " << order[k];
                EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_STATUS], header.address);
                EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_ACK], 0u);
            }
        }
        for (Header& header : headers)
            EXPECT_EQ(Request(out, IOCTL_WAVE_UNPREPARE_HEADER, &header.record, sizeof(header.record), nullptr, 0)
                          .status,
                      STATUS_SUCCESS);
        EXPECT_EQ(AddBuffer(*stream, headers[0].record, headers[0].data, 64)->answer, STATUS_INVALID_PARAMETER);
        ntdll::NtClose(out);
    });
}

TEST_F(WaveDeviceTest, AClosedStreamsAreaIsNeverWrittenByADeliveryThatWasStillOnItsWay) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        auto stream = OpenStream(out, u"A");
        ASSERT_EQ(stream->answer, STATUS_PENDING);
        Header header;
        ASSERT_EQ(Prepare(*stream, header, 256, 0x7000).status, STATUS_SUCCESS);
        auto add = AddBuffer(*stream, header.record, header.data, 256);
        ASSERT_EQ(add->answer, STATUS_PENDING);
        // Returned while the client is not ready: the message waits for the ready event.
        ASSERT_EQ(Request(out, IOCTL_WAVE_RETURN_ALL_BUFFERS, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
        LARGE_INTEGER delay;
        delay.QuadPart = -100LL * 10'000;
        ntdll::NtDelayExecution(FALSE, &delay); // the delivery now waits for the ready event
        ULONG result = 0;
        ASSERT_EQ(CloseStream(*stream, out, &result).status, STATUS_SUCCESS);
        EXPECT_EQ(result, 1u);
        ASSERT_TRUE(stream->OpenCompleted(0)) << "the close completes the open at once";
        // The area is the client's memory again; the late delivery must leave it alone.
        std::memset(stream->area.Message, 0xEE, sizeof(stream->area.Message));
        ntdll::NtSetEvent(stream->ready, nullptr);
        ASSERT_TRUE(WaitFor(add->done, 2000));
        EXPECT_EQ(add->iosb.Status, STATUS_CANCELLED);
        for (ULONG word : stream->area.Message)
            EXPECT_EQ(word, 0xEEEEEEEEu);
        ntdll::NtClose(out);
    });
}

struct ResetCase {
    const char16_t* device;
    ULONG reset;
    ULONG message; // the code of the message a returned buffer brings
};

TEST_F(WaveDeviceTest, AResetReturnsTheQueuedBuffersOfBothDirections) {
    const ResetCase cases[] = {
        {kWaveOut0, IOCTL_WAVEOUT_RESET, WAVE_MESSAGE_BUFFER_DONE},
        {kWaveIn0, IOCTL_WAVEIN_RESET, WAVE_MESSAGE_DATA_READY},
    };
    AsUserProgram([&] {
        for (const ResetCase& c : cases) {
            const UserHandle file = OpenDevice(c.device);
            auto stream = OpenStream(file, c.reset == IOCTL_WAVEIN_RESET ? u"In" : u"Out");
            ASSERT_EQ(stream->answer, STATUS_PENDING);
            Header header;
            ASSERT_EQ(Prepare(*stream, header, 1024, 0x5000).status, STATUS_SUCCESS);
            auto add = AddBuffer(*stream, header.record, header.data, 1024);
            ASSERT_EQ(add->answer, STATUS_PENDING);
            ASSERT_EQ(ntdll::NtSetEvent(stream->ready, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(ntdll::NtSetEvent(stream->ack, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(Request(file, c.reset, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            // The reset answers once the buffer's message is delivered.
            ASSERT_TRUE(WaitFor(add->done, 0)) << std::hex << c.reset;
            EXPECT_EQ(add->iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_CODE], c.message);
            EXPECT_EQ(stream->area.Message[WAVE_AREA_WORD_STATUS], 0x5000u);
            ULONG result = 0;
            EXPECT_EQ(CloseStream(*stream, file, &result).status, STATUS_SUCCESS);
            EXPECT_EQ(result, 1u) << "nothing is queued any more";
            ntdll::NtClose(file);
        }
    });
}

TEST_F(WaveDeviceTest, AHeaderNumberOfAnotherStreamIsUnknownToThisOne) {
    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        const UserHandle in = OpenDevice(kWaveIn0);
        auto playing = OpenStream(out, u"P");
        auto recording = OpenStream(in, u"R");
        ASSERT_EQ(playing->answer, STATUS_PENDING);
        ASSERT_EQ(recording->answer, STATUS_PENDING);
        Header played;
        ASSERT_EQ(Prepare(*playing, played, 64, 0x1000).status, STATUS_SUCCESS);
        // The same number on the other device names nothing of its stream.
        EXPECT_EQ(AddBuffer(*recording, played.record, played.data, 64)->answer, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Request(in, IOCTL_WAVE_UNPREPARE_HEADER, &played.record, sizeof(played.record), nullptr, 0)
                      .status,
                  STATUS_INVALID_PARAMETER);
        // A prepare through the input names the output's client: refused.
        WavePrepareRecord record{};
        record.ClientHandle = playing->area.ClientHandle;
        EXPECT_EQ(Request(in, IOCTL_WAVE_PREPARE_HEADER, &record, sizeof(record), &record, sizeof(record)).status,
                  STATUS_INVALID_HANDLE);
        ntdll::NtClose(out);
        ntdll::NtClose(in);
    });
}

// ---- clients that go -----------------------------------------------------------------------------------

TEST_F(WaveDeviceTest, AClientKilledMidStreamLeavesNoPoolNoRequestAndAChannelThatOpensAgain) {
    ntemu::PoolCheckpoint checkpoint;
    // What the killed client's requests point at outlives it, as its memory would.
    std::unique_ptr<Stream> stream;
    std::vector<std::unique_ptr<Header>> headers;
    std::vector<std::unique_ptr<Add>> adds;
    PEPROCESS victim = ntemu::CreateUserProcess({});
    {
        ntemu::EmulatedThread player(victim, [&] {
            const UserHandle out = OpenDevice(kWaveOut0);
            stream = OpenStream(out, u"K");
            ASSERT_EQ(stream->answer, STATUS_PENDING);
            for (ULONG i = 0; i < 3; ++i) {
                headers.push_back(std::make_unique<Header>());
                ASSERT_EQ(Prepare(*stream, *headers.back(), 4096, 0x2000 + i * 0x20).status, STATUS_SUCCESS);
                adds.push_back(AddBuffer(*stream, headers.back()->record, headers.back()->data, 4096));
                ASSERT_EQ(adds.back()->answer, STATUS_PENDING);
            }
            ASSERT_EQ(Request(out, IOCTL_WAVEOUT_KICK, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
            WaveMeterAttachRecord attached{};
            ASSERT_EQ(Request(out, IOCTL_WAVE_ATTACH_METER, nullptr, 0, &attached, sizeof(attached)).status,
                      STATUS_SUCCESS);
            EXPECT_EQ(attached.Result, 1);
            // The thread dies here, with its stream, buffers and meter client in the driver.
        });
        player.join();
    }
    ntemu::EndProcess(victim, STATUS_UNSUCCESSFUL);
    machine_->RunFor(2000 * 10'000);
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
    EXPECT_EQ(checkpoint.LeakReport({kWdmTag}), "");

    AsUserProgram([] {
        const UserHandle out = OpenDevice(kWaveOut0);
        auto again = OpenStream(out, u"L");
        EXPECT_EQ(again->answer, STATUS_PENDING);
        EXPECT_EQ(again->OpenStatus(), 1);
        WaveMeterAttachRecord attached{};
        // The killed client's meter slot is free again: sixteen fit.
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(Request(out, IOCTL_WAVE_ATTACH_METER, nullptr, 0, &attached, sizeof(attached)).status,
                      STATUS_SUCCESS);
            EXPECT_EQ(attached.Result, 1) << "meter client " << i;
        }
        ntdll::NtClose(out);
    });
}

TEST_F(WaveDeviceTest, APulledCardCompletesItsStreamsRequestsAndItsDevicesAnswerNoMore) {
    std::unique_ptr<Stream> stream;
    Header header;
    std::unique_ptr<Add> add;
    PEPROCESS process = ntemu::CreateUserProcess({});
    {
        // The stream's requests belong to a thread that lives on while the card goes.
        ntemu::EmulatedThread user(process, [&] {
            const UserHandle out = OpenDevice(kWaveOut0);
            stream = OpenStream(out, u"X");
            ASSERT_EQ(stream->answer, STATUS_PENDING);
            ASSERT_EQ(Prepare(*stream, header, 512, 0x3000).status, STATUS_SUCCESS);
            add = AddBuffer(*stream, header.record, header.data, 512);
            ASSERT_EQ(add->answer, STATUS_PENDING);
            LARGE_INTEGER delay;
            delay.QuadPart = -3000LL * 10'000;
            ntdll::NtDelayExecution(FALSE, &delay); // the card is pulled meanwhile

            ASSERT_TRUE(stream->OpenCompleted(0));
            EXPECT_EQ(stream->open.Status, STATUS_CANCELLED);
            ASSERT_TRUE(WaitFor(add->done, 0));
            EXPECT_EQ(add->iosb.Status, STATUS_CANCELLED);
            ULONG value = 0;
            EXPECT_NE(Request(out, IOCTL_WAVE_GET_POSITION, nullptr, 0, &value, 4).status, STATUS_SUCCESS);
            ntdll::NtClose(out);
        });
        machine_->RunFor(1000 * 10'000);
        machine_->PullCard(0);
        user.join();
    }
    ntemu::EndProcess(process, STATUS_SUCCESS);
    EXPECT_EQ(ntemu::IoOutstandingUserRequests(), 0u);
}

} // namespace
