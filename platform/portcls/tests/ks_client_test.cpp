// The kernel-streaming client in a user process against the fake
// miniport's filter: it finds the filter through its interfaces, reads its
// pins, ranges and topology, intersects a format, sets a node's level,
// plays and records through pins, and its bad requests fail cleanly at the
// boundary.
#include "ks_client.h"
#include "pin_fixture.h"

#include <ntemu/kernel.h>
#include <ntemu/objects.h>

namespace pctest {
namespace {

// Runs the client library inside a separate emulated user process while the fake miniport and its
// log stay with the test. A test first calls StartWithSubdevice, then hands RunAsUser a function
// that opens the filter by its link, asks for a format both sides accept and creates pins with it.
// The fake's log is shared both ways: the client function sets flags in it that decide how the
// stream handles its mappings. Statuses the test must judge after the process ends are carried out
// in captured locals.
class KsClientTest : public PinTest {
protected:
    // Joining before EndProcess lets the function finish while its process still exists, and makes
    // it valid for the function to capture the caller's locals by reference. An ASSERT inside the
    // function leaves that function alone: the test body goes on after RunAsUser.
    void RunAsUser(const std::function<void()>& fn) {
        PEPROCESS process = ntemu::CreateUserProcess(ntemu::ProcessOptions{});
        ntemu::EmulatedThread thread(process, fn, "ksclient");
        thread.join();
        ntemu::EndProcess(process, STATUS_SUCCESS);
    }
};

// Both sample sizes are fixed at 16 bits, so a test varies just the channel count and the two rate
// limits.
KSDATARANGE_AUDIO Wanted(ULONG channels, ULONG minimumRate, ULONG maximumRate) {
    return ksclient::AudioRange(channels, 16, 16, minimumRate, maximumRate);
}

TEST_F(KsClientTest, TheClientFindsTheFilterAndReadsItsDescription) {
    StartWithSubdevice();
    RunAsUser([] {
        const std::vector<std::u16string> render = ksclient::FilterLinks(KSCATEGORY_RENDER);
        ASSERT_EQ(render.size(), 1u);
        EXPECT_TRUE(render[0].starts_with(u"\\\\?\\")) << "as user mode opens it";
        EXPECT_TRUE(render[0].ends_with(u"\\wave0"));
        // The name is given in capitals although the link ends in lower case, so the lookup must
        // ignore case.
        EXPECT_EQ(ksclient::FilterLink(KSCATEGORY_CAPTURE, u"WAVE0").empty(), false);
        EXPECT_TRUE(ksclient::FilterLink(KSCATEGORY_CAPTURE, u"wave1").empty());

        ksclient::Filter filter;
        ASSERT_EQ(filter.Open(render[0]), STATUS_SUCCESS);
        EXPECT_EQ(filter.PinCount(), 3u);
        EXPECT_EQ(filter.PinValue(kRenderPin, KSPROPERTY_PIN_DATAFLOW), ULONG(KSPIN_DATAFLOW_IN));
        EXPECT_EQ(filter.PinValue(kBridgePin, KSPROPERTY_PIN_COMMUNICATION), ULONG(KSPIN_COMMUNICATION_NONE));
        EXPECT_TRUE(IsEqualGUID(filter.PinCategory(kBridgePin), KSNODETYPE_SPEAKER));
        const std::vector<KSDATARANGE_AUDIO> ranges = filter.AudioRanges(kCapturePin);
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].MaximumSampleFrequency, 96000u);
        EXPECT_TRUE(filter.AudioRanges(kBridgePin).empty()) << "an analog range is no audio range";
        const std::vector<GUID> nodes = filter.NodeTypes();
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_TRUE(IsEqualGUID(nodes[1], KSNODETYPE_MUTE));
        EXPECT_EQ(filter.Connections().size(), 3u);

        std::vector<UCHAR> format;
        // The pin goes up to 96000 but the client stops at 48000, so the highest rate both accept
        // is 48000, and that is the one expected below.
        ASSERT_EQ(filter.Intersect(kCapturePin, Wanted(2, 8000, 48000), &format), STATUS_SUCCESS);
        ASSERT_EQ(format.size(), sizeof(KSDATAFORMAT_WAVEFORMATEX));
        KSDATAFORMAT_WAVEFORMATEX made;
        std::memcpy(&made, format.data(), sizeof(made));
        EXPECT_EQ(made.WaveFormatEx.nSamplesPerSec, 48000u);
        EXPECT_EQ(filter.Intersect(kCapturePin, Wanted(2, 8000, 11025), &format), STATUS_NO_MATCH);

        LONG level = 0;
        // Levels count in steps of 1/65536 decibel, so -3 << 16 is -196608, or -3 dB. Reading it
        // back proves the value reached the node and kept its sign.
        ASSERT_EQ(filter.SetLevel(kVolumeNode, 0, -3 << 16), STATUS_SUCCESS);
        ASSERT_EQ(filter.GetLevel(kVolumeNode, 0, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, -3 << 16);
        EXPECT_EQ(filter.GetLevel(kMuteNode, 0, &level), STATUS_NOT_FOUND);

        // A buffer the process does not have fails the request; nothing else happens.
        ULONG bytes = 0;
        EXPECT_EQ(filter.Property(reinterpret_cast<void*>(0x1000), sizeof(KSPROPERTY), &level, sizeof(level), &bytes),
                  STATUS_ACCESS_VIOLATION);
        KSPROPERTY ctypes{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}}};
        // The reverse of the request above: the property record is good and the answer's buffer is
        // bad, so the failure has to come from writing the result.
        EXPECT_EQ(filter.Property(&ctypes, sizeof(ctypes), reinterpret_cast<void*>(0x2000), 4, &bytes),
                  STATUS_ACCESS_VIOLATION);
        // The same filter handle must still answer after both failed requests.
        EXPECT_EQ(filter.PinCount(), 3u);
    });
}

TEST_F(KsClientTest, TheClientPlaysAndRecordsThroughPins) {
    StartWithSubdevice();
    log_.stream.autoRelease = true;
    FakeMiniportLog& log = log_;
    RunAsUser([&log] {
        ksclient::Filter filter;
        ASSERT_EQ(filter.Open(ksclient::FilterLink(KSCATEGORY_AUDIO, u"wave0")), STATUS_SUCCESS);
        std::vector<UCHAR> format;
        ASSERT_EQ(filter.Intersect(kRenderPin, Wanted(2, 44100, 48000), &format), STATUS_SUCCESS);
        {
            ksclient::Pin pin;
            ASSERT_EQ(pin.Create(filter, kRenderPin, format), STATUS_SUCCESS);
            // With this flag on the fake gives mappings back as it takes them. Nothing in this
            // test calls ReleaseOldest, so without it the packets Play sends would stay with the
            // card.
            log.stream.autoRelease = true;
            std::vector<UCHAR> data(10000);
            // The cast wraps at 256, so the bytes run 0 to 255 and start again.
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<UCHAR>(i);
            // 10000 bytes in packets of 1000 give the 10 requests expected below, and both offsets
            // must end at 10000: all that was written was also played.
            const ksclient::StreamStats stats = pin.Play(data, 1000, 3);
            EXPECT_EQ(stats.status, STATUS_SUCCESS);
            EXPECT_EQ(stats.bytes, 10000u);
            EXPECT_EQ(stats.requests, 10u);
            EXPECT_EQ(stats.last.WriteOffset, 10000u);
            EXPECT_EQ(stats.last.PlayOffset, 10000u);
            // Starts as RUN so that a State call which succeeds without storing anything would
            // fail the check for STOP.
            KSSTATE state = KSSTATE_RUN;
            EXPECT_EQ(pin.State(&state), STATUS_SUCCESS);
            EXPECT_EQ(state, KSSTATE_STOP);
            // The first pin is still open here, stopped or not, and that alone must make a second
            // render pin fail.
            ksclient::Pin second;
            EXPECT_EQ(second.Create(filter, kRenderPin, format), STATUS_INSUFFICIENT_RESOURCES);
        }
        ASSERT_EQ(filter.Intersect(kCapturePin, Wanted(2, 44100, 48000), &format), STATUS_SUCCESS);
        ksclient::Pin capture;
        ASSERT_EQ(capture.Create(filter, kCapturePin, format), STATUS_SUCCESS);
        log.stream.autoRelease = true;
        // Capture mappings are filled with this byte before they go back, so 4000 matches in 4000
        // recorded bytes show that none was left unwritten.
        log.stream.fill = 0x3C;
        std::vector<UCHAR> recorded;
        const ksclient::StreamStats stats = capture.Record(4000, 1000, 2, &recorded);
        EXPECT_EQ(stats.status, STATUS_SUCCESS);
        ASSERT_EQ(recorded.size(), 4000u);
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0x3C), 4000);
    });
}

// A read still pending when its pin's handle is closed ends cancelled (the
// cleanup ends it; a stop would have kept what it recorded), and the
// client's read reports that after the close.
TEST_F(KsClientTest, AReadPendingWhenItsPinIsClosedEndsCancelled) {
    StartWithSubdevice();
    // The starting values are ones the checks at the end reject, so a client function that returns
    // early cannot pass by accident.
    NTSTATUS created = STATUS_UNSUCCESSFUL, started = STATUS_UNSUCCESSFUL, read = STATUS_SUCCESS;
    RunAsUser([&] {
        ksclient::Filter filter;
        ASSERT_EQ(filter.Open(ksclient::FilterLink(KSCATEGORY_CAPTURE, u"wave0")), STATUS_SUCCESS);
        std::vector<UCHAR> format;
        ASSERT_EQ(filter.Intersect(kCapturePin, Wanted(2, 48000, 48000), &format), STATUS_SUCCESS);
        ksclient::Pin pin;
        created = pin.Create(filter, kCapturePin, format);
        if (!NT_SUCCESS(created) || !NT_SUCCESS(pin.SetState(KSSTATE_PAUSE)))
            return;
        // 480 frames of 16-bit stereo at 4 bytes each are 1920 bytes, 10 ms at 48000. The pin is
        // just paused and autoRelease is not set, so the read has to stay pending.
        started = pin.StartRead(480 * 4);
        // Closing must come before FinishRead: nothing else in this test would end the read.
        pin.Close();
        read = pin.FinishRead();
    });
    ASSERT_EQ(created, STATUS_SUCCESS);
    EXPECT_EQ(started, STATUS_PENDING);
    EXPECT_EQ(read, STATUS_CANCELLED);
}

} // namespace
} // namespace pctest
