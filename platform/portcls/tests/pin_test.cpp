// Pins of the WavePci port's filter with the fake miniport's stream: the
// connection an open carries, the state steps, stream requests turned into
// mappings and completed as they come back, revokes, and positions.
#include "fake_miniport.h"
#include "pin_fixture.h"

#include <cstring>
#include <numeric>

namespace pctest {
namespace {

// Drives a pin's file as a client would: opens it by name with a connection, sets its state by
// property, sends stream requests and ends by dropping the file reference. The tests look at both
// ends of that path, the statuses the client gets back and the miniport's side as recorded in
// log_.stream, where mappings stay listed until ReleaseOldest gives them back. A request pends
// until its mappings have returned or the pin is stopped, so order matters: the subdevice starts
// before a pin is opened, the pin leaves STOP before a request can queue, and a pending request is
// ended before its buffer goes out of scope.
TEST_F(PinTest, APinOpensWithItsConnectionAndFormatAndCountsAsAnInstance) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    EXPECT_TRUE(log_.stream.created);
    EXPECT_EQ(log_.stream.pin, kRenderPin);
    EXPECT_FALSE(log_.stream.capture);
    EXPECT_EQ(log_.stream.formatSize, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    PFILE_OBJECT filter = OpenFilter();
    KSPIN_CINSTANCES instances{};
    EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_CINSTANCES, kRenderPin, &instances), STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 1u);
    PFILE_OBJECT second = nullptr;
    // The first pin must still be open here, since the refusal comes from the instance count of 1
    // just read and not from the connection, which is the same one that succeeded above.
    EXPECT_EQ(OpenPin(Connection(kRenderPin), &second), STATUS_INSUFFICIENT_RESOURCES) << "one instance at most";

    // This reference is what keeps the pin open, so dropping it closes the pin and frees its
    // instance. The count then reads 0 through the filter file opened earlier.
    ObDereferenceObject(pin);
    EXPECT_TRUE(log_.stream.released) << "closing the pin lets the stream go";
    EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_CINSTANCES, kRenderPin, &instances), STATUS_SUCCESS);
    EXPECT_EQ(instances.CurrentCount, 0u);
    ObDereferenceObject(filter);

    ASSERT_EQ(OpenPin(Connection(kCapturePin), &pin), STATUS_SUCCESS);
    EXPECT_TRUE(log_.stream.capture);
    ObDereferenceObject(pin);
}

TEST_F(PinTest, ConnectionsThePinCannotTakeAreRefused) {
    StartWithSubdevice();
    // Each case spoils one part of a connection that otherwise opens, so the status can be traced
    // to that part. The two bad format sizes lie on either side of what is valid: 4096 exceeds the
    // bytes the open carries, and 16 is less than a KSDATAFORMAT.
    const struct {
        const char* what;
        std::function<void(PinConnection&)> change;
        NTSTATUS expected;
    } cases[] = {
        {"a bridge pin", [](PinConnection& c) { c.connect.PinId = kBridgePin; }, STATUS_INVALID_DEVICE_REQUEST},
        {"no such pin", [](PinConnection& c) { c.connect.PinId = 3; }, STATUS_INVALID_PARAMETER},
        {"another pin behind it", [](PinConnection& c) { c.connect.PinToHandle = 8; },
         STATUS_INVALID_DEVICE_REQUEST},
        {"a format of no range", [](PinConnection& c) { c.format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; },
         STATUS_NO_MATCH},
        {"a format longer than the open", [](PinConnection& c) { c.format.DataFormat.FormatSize = 4096; },
         STATUS_INVALID_PARAMETER},
        {"a format shorter than its head", [](PinConnection& c) { c.format.DataFormat.FormatSize = 16; },
         STATUS_INVALID_PARAMETER},
        {"another interface", [](PinConnection& c) { c.connect.Interface.Id = 7; }, STATUS_NO_MATCH},
    };
    // The log is not reset between cases, so a stream created by mistake in one case also fails
    // the check in those after it; the first message names the culprit.
    for (const auto& c : cases) {
        PinConnection connection = Connection(kRenderPin);
        c.change(connection);
        PFILE_OBJECT pin = nullptr;
        EXPECT_EQ(OpenPin(connection, &pin), c.expected) << c.what;
        EXPECT_FALSE(log_.stream.created) << c.what;
    }
    // 100 bytes carry the whole KSPIN_CONNECT but only the beginning of the KSDATAFORMAT behind
    // it, so the format's own head is incomplete.
    PFILE_OBJECT pin = nullptr;
    EXPECT_EQ(OpenPin(Connection(kRenderPin), &pin, 100), STATUS_INVALID_PARAMETER) << "cut short";
}

TEST_F(PinTest, TheStateMovesOneStepAtATimeInEitherDirection) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(SetState(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // Three requests make six steps: STOP to RUN passes ACQUIRE and PAUSE, RUN to ACQUIRE passes
    // PAUSE, and ACQUIRE to STOP is a single step. The miniport must see the steps between even
    // though the client names just the target.
    EXPECT_EQ(log_.stream.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                                                        KSSTATE_ACQUIRE, KSSTATE_STOP}));
    // The states run from 0 (STOP) to 3 (RUN), so 4 is the first number that is none. The read
    // that follows shows the refused request left the pin in STOP; its answer variable starts as
    // RUN so that a read which writes nothing fails.
    EXPECT_EQ(SetState(pin, 4), STATUS_INVALID_PARAMETER);
    KSPROPERTY get{{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET}}};
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(Ks(pin, IOCTL_KS_PROPERTY, &get, sizeof(get), &state, sizeof(state)), STATUS_SUCCESS);
    EXPECT_EQ(state, KSSTATE_STOP);
    // Closing a running pin stops it the same way.
    EXPECT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Forgets the steps up to RUN, so that what is compared below comes from the close alone.
    log_.stream.states.clear();
    ObDereferenceObject(pin);
    EXPECT_EQ(log_.stream.states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
}

TEST_F(PinTest, AFrameReachesTheMiniportAsContiguousPageMappingsAndCompletesWhenAllAreBack) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    // Two frames: 10000 bytes (three pages at least) and 96 bytes.
    StreamBuffer request({10000, 96}, true);
    PendingRequest pending = Send(pin, IOCTL_KS_WRITE_STREAM, request);
    ASSERT_EQ(pending.status, STATUS_PENDING);
    // The pin went to RUN with no request queued, so the stream had asked for a mapping in vain
    // and must be told once data arrives. One notice serves both frames of the request.
    EXPECT_EQ(log_.stream.mappingAvailable, 1u) << "the running stream had found nothing before";
    // Copied because giving mappings back shortens the stream's own list. Four is the least
    // possible count: 10000 bytes need three mappings of at most 4096 bytes, and the 96-byte frame
    // needs its own.
    const std::vector<FakeMapping> mappings = log_.stream.mappings;
    ASSERT_GE(mappings.size(), 4u);
    // Each frame's mappings follow each other in its data, at most a page each, its last flagged.
    size_t i = 0;
    // The index i runs on across both frames, which is what lets the check after the loop prove
    // that no mapping is left over. The number per frame depends on where the buffer falls in its
    // page: a 10000-byte frame starting 96 bytes before a page's end maps as 96, 4096, 4096 and
    // 1712.
    for (ULONG frame = 0; frame < 2; ++frame) {
        const ULONG length = request.Header(frame).DataUsed;
        ULONG offset = 0;
        for (; offset < length; ++i) {
            ASSERT_LT(i, mappings.size());
            EXPECT_EQ(mappings[i].data, request.Frame(frame) + offset) << i;
            EXPECT_LE(mappings[i].bytes, 4096u);
            offset += mappings[i].bytes;
            EXPECT_EQ(mappings[i].flags, offset == length ? 1u : 0u) << i;
        }
        EXPECT_EQ(offset, length);
    }
    EXPECT_EQ(mappings.size(), i) << "nothing beyond the two frames";

    PHYSICAL_ADDRESS physical{};
    PVOID data = nullptr;
    ULONG bytes = 0;
    ULONG flags = 0;
    // A tag identifies one outstanding mapping, so asking for another under the tag of the first
    // must fail while that one is still held. The next check is the opposite case, a release of a
    // tag that was never handed out.
    EXPECT_EQ(log_.stream.port->GetMapping(mappings[0].tag, &physical, &data, &bytes, &flags),
              STATUS_INVALID_PARAMETER)
        << "a tag in use";
    EXPECT_EQ(log_.stream.port->ReleaseMapping(reinterpret_cast<PVOID>(0x777)), STATUS_INVALID_PARAMETER);
    // Leaves exactly one mapping out, which is the last piece of the second frame. Even with the
    // first frame entirely back, the request has to stay pending.
    while (log_.stream.mappings.size() > 1) {
        ASSERT_EQ(log_.stream.ReleaseOldest(), STATUS_SUCCESS);
        EXPECT_FALSE(pending.Done()) << "done only when every frame is back";
    }
    ASSERT_EQ(log_.stream.ReleaseOldest(), STATUS_SUCCESS);
    ASSERT_TRUE(pending.Done());
    EXPECT_EQ(pending.Status(), STATUS_SUCCESS);
    // The sum of both frames, 10000 + 96.
    EXPECT_EQ(pending.Information(), 10096u);

    KSPROPERTY position{{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET}}};
    KSAUDIO_POSITION answer{};
    log_.stream.position = 5000;
    EXPECT_EQ(Ks(pin, IOCTL_KS_PROPERTY, &position, sizeof(position), &answer, sizeof(answer)), STATUS_SUCCESS);
    // The two offsets have different sources: the play offset is the 5000 the fake stream was just
    // told to report, while the write offset is the 10096 bytes the client has sent.
    EXPECT_EQ(answer.PlayOffset, 5000u);
    EXPECT_EQ(answer.WriteOffset, 10096u);
    ObDereferenceObject(pin);
}

TEST_F(PinTest, StoppingTakesTheMappingsBackAndEndsThePendingRequests) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    StreamBuffer first({5000}, true);
    StreamBuffer second({200}, true);
    PendingRequest a = Send(pin, IOCTL_KS_WRITE_STREAM, first);
    PendingRequest b = Send(pin, IOCTL_KS_WRITE_STREAM, second);
    const size_t held = log_.stream.mappings.size();
    // The 5000-byte request spans at least two pages, so giving back one mapping leaves it
    // unfinished. The stop therefore meets one request partly played and one untouched, and both
    // end as cancelled.
    ASSERT_EQ(log_.stream.ReleaseOldest(), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(log_.stream.revoked, held - 1) << "every mapping it still held";
    ASSERT_TRUE(a.Done());
    ASSERT_TRUE(b.Done());
    EXPECT_EQ(a.Status(), STATUS_CANCELLED);
    EXPECT_EQ(b.Status(), STATUS_CANCELLED);
    ObDereferenceObject(pin);
}

// A client's stream request that lost the race with the close of its pin's
// last handle reaches the pin after the pin's cleanup: it is refused, since
// nothing would ever end it and it would hold the pin's file (and so the pin
// and the driver) for good. A kernel client holding the file without a handle
// (as here: the open's own handle was closed at once) goes on streaming.
TEST_F(PinTest, AClientRequestArrivingAfterThePinsCleanupIsRefusedWhileAKernelOnePends) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    // The rest of the test depends on this: without the flag the client request below would be an
    // ordinary one and would pend.
    ASSERT_NE(pin->Flags & FO_CLEANUP_COMPLETE, 0u) << "the open's handle is closed: its cleanup ran";
    // A stopped pin refuses stream requests whoever sends them, so the pin is moved to PAUSE to
    // make the sender's mode the deciding difference.
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    StreamBuffer late({400}, true);
    PendingRequest refused = Send(pin, IOCTL_KS_WRITE_STREAM, late, UserMode);
    ASSERT_TRUE(refused.Done()) << "not left pending";
    EXPECT_EQ(refused.Status(), STATUS_FILE_CLOSED);
    StreamBuffer kernel({400}, true);
    PendingRequest queued = Send(pin, IOCTL_KS_WRITE_STREAM, kernel);
    EXPECT_EQ(queued.status, STATUS_PENDING);
    EXPECT_FALSE(queued.Done());
    // Ends the kernel request while the buffer it points to still exists.
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_TRUE(queued.Done());
    EXPECT_EQ(queued.Status(), STATUS_CANCELLED);
    ObDereferenceObject(pin);
}

TEST_F(PinTest, ACaptureFrameTellsHowMuchWasRecorded) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kCapturePin), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    StreamBuffer request({384, 384}, false);
    PendingRequest pending = Send(pin, IOCTL_KS_READ_STREAM, request);
    // A mapping does not reach across frames, so two frames give at least two mappings.
    ASSERT_GE(log_.stream.mappings.size(), 2u);
    // The card writes the first frame (one mapping, or two where it crosses a page) and gives it back.
    while (!log_.stream.mappings.empty() && log_.stream.mappings.front().data < request.Frame(1)) {
        // Written through the mapping's address, which lies in the client's own buffer; the check
        // of byte 383 at the end finds the pattern there without a copy.
        std::memset(log_.stream.mappings.front().data, 0x5A, log_.stream.mappings.front().bytes);
        ASSERT_EQ(log_.stream.ReleaseOldest(), STATUS_SUCCESS);
    }
    EXPECT_FALSE(pending.Done());
    // Stopped after the first frame: the request ends with what it holds.
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_TRUE(pending.Done());
    EXPECT_EQ(pending.Status(), STATUS_SUCCESS);
    // 384 bytes of the first frame and none of the second. Having recorded data is what makes this
    // stop a success, where a stopped render request is cancelled.
    EXPECT_EQ(pending.Information(), 384u);
    EXPECT_EQ(request.Header(0).DataUsed, 384u);
    EXPECT_EQ(request.Header(1).DataUsed, 0u);
    EXPECT_EQ(request.Frame(0)[383], 0x5A);
    ObDereferenceObject(pin);
}

TEST_F(PinTest, ACaptureFrameTheCardHadBegunKeepsWhatItFinished) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kCapturePin), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    StreamBuffer request({9000}, false); // three pages at least
    PendingRequest pending = Send(pin, IOCTL_KS_READ_STREAM, request);
    ASSERT_GE(log_.stream.mappings.size(), 3u);
    // Read before the release removes the entry. Its size varies with the buffer's place in the
    // page, so the expected count is taken from the mapping: if it is 4096 bytes, the request
    // reports 4096 of its 9000.
    const ULONG first = log_.stream.mappings[0].bytes;
    ASSERT_EQ(log_.stream.ReleaseOldest(), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_TRUE(pending.Done());
    EXPECT_EQ(pending.Status(), STATUS_SUCCESS);
    EXPECT_EQ(pending.Information(), first);
    EXPECT_EQ(request.Header(0).DataUsed, first);
    ObDereferenceObject(pin);
}

TEST_F(PinTest, StreamRequestsThatDoNotFitThePinOrTheirBufferAreRefused) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    StreamBuffer request({256}, true);
    // A newly opened pin is in STOP, so a well-formed request is refused for the state alone.
    // Moving to PAUSE next lets the later requests get as far as the checks of direction and
    // headers.
    EXPECT_EQ(Send(pin, IOCTL_KS_WRITE_STREAM, request).status, STATUS_INVALID_DEVICE_STATE) << "stopped";
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(Send(pin, IOCTL_KS_READ_STREAM, request).status, STATUS_INVALID_DEVICE_REQUEST) << "a render pin";
    // Where a frame reaches past the buffer, the used count is raised together with the extent, so
    // the case does not trip the rule that used may not exceed extent. An offset of 8 falls inside
    // the first header itself.
    const struct {
        const char* what;
        std::function<void(KSSTREAM_HEADER&)> change;
    } cases[] = {
        {"data past the buffer", [](KSSTREAM_HEADER& h) { h.Data = 1 << 20; }},
        {"more used than the frame holds", [](KSSTREAM_HEADER& h) { h.DataUsed = h.FrameExtent + 1; }},
        {"a frame reaching past the buffer", [](KSSTREAM_HEADER& h) { h.FrameExtent = h.DataUsed = 1 << 20; }},
        {"a header of another size", [](KSSTREAM_HEADER& h) { h.Size = 40; }},
        {"data overlapping the headers", [](KSSTREAM_HEADER& h) { h.Data = 8; }},
    };
    // A new buffer each time keeps one case's damage out of the next.
    for (const auto& c : cases) {
        StreamBuffer bad({256}, true);
        c.change(bad.Header(0));
        EXPECT_EQ(Send(pin, IOCTL_KS_WRITE_STREAM, bad).status, STATUS_INVALID_PARAMETER) << c.what;
    }
    EXPECT_TRUE(log_.stream.mappings.empty()) << "nothing reached the miniport";
    ObDereferenceObject(pin);
}

TEST_F(PinTest, FilesLeftOpenWhenTheAdapterStopsFindNoFilterAndCloseCleanly) {
    PFILE_OBJECT filter = nullptr;
    PFILE_OBJECT pin = nullptr;
    // A fatal assertion inside the helper only returns from the helper; the wrapper ends the test
    // too, so it does not go on with null files.
    ASSERT_NO_FATAL_FAILURE(StartARunningRenderPin(&filter, &pin));
    ASSERT_EQ(SendPnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(log_.calls.back(), "Released") << "the port let its miniport go";
    KSPROPERTY ctypes{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}}};
    ULONG count = 0;
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ctypes, sizeof(ctypes), &count, sizeof(count)), STATUS_DEVICE_NOT_READY);
    // The file outlives the filter behind it, so even a request to stop is turned away. The STOP
    // found last in the log at the end therefore does not come from this call.
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_DEVICE_NOT_READY);
    ObDereferenceObject(filter);
    ObDereferenceObject(pin);
    EXPECT_TRUE(log_.stream.released) << "the pin's stream went with the pin";
    EXPECT_EQ(log_.stream.states.back(), KSSTATE_STOP);
}

// The adapter device removed (surprise removal, then the removal that
// deletes it) while a filter and a running pin are open: their cleanup and
// close still reach port class through the deleted device, so the pin's
// stream is stopped and let go, and nothing of the files stays behind.
TEST_F(PinTest, FilesLeftOpenWhenTheAdapterIsRemovedStillCloseThroughPortClass) {
    PFILE_OBJECT filter = nullptr;
    PFILE_OBJECT pin = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartARunningRenderPin(&filter, &pin));
    ASSERT_EQ(SendPnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    ASSERT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(Adapter(), nullptr) << "the adapter device left the stack";
    // With nothing attached above the device the file was opened on, going up the stack from there
    // no longer leads to the adapter device. The close below has to reach port class all the same.
    EXPECT_EQ(pin->DeviceObject->AttachedDevice, nullptr);
    // Checked before the reference is dropped, to show that the close and not the removal releases
    // the stream.
    EXPECT_FALSE(log_.stream.released) << "the pin still holds its stream";
    ObDereferenceObject(pin);
    EXPECT_TRUE(log_.stream.released) << "the pin's close reached port class after the removal";
    EXPECT_EQ(log_.stream.states.back(), KSSTATE_STOP);
    ObDereferenceObject(filter);
}

} // namespace
} // namespace pctest
