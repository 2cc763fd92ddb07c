// Property, event and stream requests of random shape and content, as a
// careless or hostile client sends them: every one gets an answer, none
// takes the port down, and the filter and its pin go on answering.
#include "pin_fixture.h"

#include <random>

namespace pctest {
namespace {

class KsGarbageTest : public PinTest {
protected:
    std::mt19937 random_{824}; // a fixed seed: every run sends the same requests

    ULONG Below(ULONG limit) { return std::uniform_int_distribution<ULONG>(0, limit - 1)(random_); }

    // An identifier record: a known set (or garbage), an id near the known
    // ones, any mix of verbs, a node or pin id near the real ones, then noise.
    std::vector<UCHAR> Identifier(ULONG length) {
        static const GUID* sets[] = {&KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPSETID_Audio,
                                     &KSPROPSETID_Connection, &KSEVENTSETID_AudioControlChange};
        std::vector<UCHAR> bytes(length);
        for (UCHAR& b : bytes)
            b = static_cast<UCHAR>(Below(256));
        if (length >= sizeof(KSP_NODE) && Below(8) != 0) {
            KSP_NODE head{};
            if (Below(6) != 0)
                head.Property.Set = *sets[Below(5)];
            head.Property.Id = Below(40);
            static const ULONG verbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
                                          KSEVENT_TYPE_ENABLE, 0x7};
            head.Property.Flags = verbs[Below(5)] | (Below(2) ? KSPROPERTY_TYPE_TOPOLOGY : 0);
            head.NodeId = Below(2) ? Below(5) : static_cast<ULONG>(random_());
            std::memcpy(bytes.data(), &head, sizeof(head));
        }
        return bytes;
    }
};

TEST_F(KsGarbageTest, RandomPropertyAndEventRequestsAllGetAnAnswer) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    static const ULONG codes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
                                  IOCTL_KS_METHOD, IOCTL_KS_WRITE_STREAM};
    for (int i = 0; i < 3000; ++i) {
        std::vector<UCHAR> input = Identifier(Below(4) ? Below(160) : Below(24));
        std::vector<UCHAR> output(Below(4) ? Below(300) : 0);
        for (UCHAR& b : output)
            b = static_cast<UCHAR>(Below(256));
        PFILE_OBJECT target = Below(3) ? filter : pin;
        ULONG_PTR information = 0;
        const NTSTATUS status = Ks(target, codes[Below(5)], input.data(), static_cast<ULONG>(input.size()),
                                   output.empty() ? nullptr : output.data(), static_cast<ULONG>(output.size()),
                                   &information);
        ASSERT_NE(status, STATUS_PENDING) << i;
        if (NT_SUCCESS(status)) {
            EXPECT_LE(information, output.size()) << i << ": no answer is longer than its buffer";
        }
    }
    // Both still answer as before.
    KSPROPERTY ctypes{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}}};
    ULONG count = 0;
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ctypes, sizeof(ctypes), &count, sizeof(count)), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ObDereferenceObject(pin);
    ObDereferenceObject(filter);
}

TEST_F(KsGarbageTest, RandomStreamHeadersNeverReachOutsideTheirBuffer) {
    StartWithSubdevice();
    PFILE_OBJECT pin = nullptr;
    ASSERT_EQ(OpenPin(Connection(kRenderPin), &pin), STATUS_SUCCESS);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
    log_.stream.autoRelease = true; // a card that moves every mapping at once
    for (int i = 0; i < 2000; ++i) {
        StreamBuffer buffer({1 + Below(600), 1 + Below(600)}, true);
        KSSTREAM_HEADER& h = buffer.Header(Below(2));
        switch (Below(6)) {
        case 0:
            h.Data = static_cast<ULONG>(random_());
            break;
        case 1:
            h.FrameExtent = static_cast<ULONG>(random_());
            h.DataUsed = Below(2) ? h.FrameExtent : Below(1200);
            break;
        case 2:
            h.Size = Below(100);
            break;
        case 3:
            h.Data = Below(200);
            break;
        default:
            break; // a good request now and then
        }
        PendingRequest sent = Send(pin, IOCTL_KS_WRITE_STREAM, buffer);
        if (sent.status == STATUS_PENDING) {
            ASSERT_TRUE(sent.Done()) << i << ": the card gave every mapping back";
            EXPECT_EQ(sent.Status(), STATUS_SUCCESS);
        } else {
            EXPECT_TRUE(sent.status == STATUS_SUCCESS || sent.status == STATUS_INVALID_PARAMETER) << i;
        }
    }
    EXPECT_TRUE(log_.stream.mappings.empty());
    EXPECT_GT(log_.stream.readSum, 0u) << "good requests were among them";
    EXPECT_EQ(SetState(pin, KSSTATE_STOP), STATUS_SUCCESS);
    ObDereferenceObject(pin);
}

} // namespace
} // namespace pctest
