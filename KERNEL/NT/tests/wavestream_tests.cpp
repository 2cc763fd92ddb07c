// Tests of the WavePci streams on a started stand-in card: packets of the
// port's mappings run through the card's block pass (through the adapter's
// fan-out) and come back in order, the kernel-streaming states, positions,
// framing, format changes and a channel that is already taken.
#include "card_test.h"
#include "adaptercommon.h"
#include "minwave.h"
#include "wavestream.h"

#include <deque>
#include <vector>

namespace {

// Opens audio streams on the first bank of a started card and checks what they fetch, hand back
// and report. A test queues lists of mapping sizes in a fake port, opens a stream through the
// fixture's miniport, steps it up to running and sleeps while the card works, then compares the
// tags and positions that came back. The fake port's queues are shared with the running stream, so
// its mapping calls take a mutex. The fixture keeps a reference to whatever a stream's creation
// gave it and drops these at teardown, streams first. A test that releases one earlier must also
// take it out of the fixture.
constexpr LONGLONG kOneMillisecond = 10000; // 100-ns units

// The port's side of one stream: packets of mappings over one buffer.
class FakePortStream : public IPortWavePciStream {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    // The count starts at zero and reaching zero frees nothing, because the fixture owns the
    // object. Tests can therefore read refs after a stream has gone: zero means that each
    // reference taken was given back.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
    STDMETHODIMP_(NTSTATUS)
    GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* address, PULONG bytes, PULONG flags) override {
        std::lock_guard lock(mutex);
        // With no packet left the fetch fails and changes nothing, so a test may run a stream on
        // an empty port.
        if (packets.empty())
            return STATUS_UNSUCCESSFUL;
        // This reference dies with pop_front below, so the size is read and the flag computed
        // before the packet is dropped.
        std::vector<ULONG>& packet = packets.front();
        *bytes = packet[mapping];
        *address = memory.data() + next;
        // The physical address is just the offset into memory. Three packets of 480 bytes get 0,
        // 480 and 960.
        physical->QuadPart = static_cast<LONGLONG>(next);
        // The offset never wraps or resets, so all mappings of one port together must fit the
        // 65536 bytes of memory. The largest test here uses 4800.
        next += *bytes;
        *flags = ++mapping == packet.size() ? 1 : 0;
        // The flag marks the last mapping of a packet. For {160, 160, 160} it reads 0, 0, 1, and
        // only the third call moves on to the next packet.
        if (*flags) {
            packets.pop_front();
            mapping = 0;
        }
        got.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tag)));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ReleaseMapping(PVOID tag) override {
        std::lock_guard lock(mutex);
        released.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tag)));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) TerminatePacket() override { return STATUS_SUCCESS; }

    // Returns a copy made under the lock, so a mapping released during the comparison cannot
    // change the vector being compared.
    std::vector<ULONG> Released() {
        std::lock_guard lock(mutex);
        return released;
    }

    std::mutex mutex;
    volatile LONG refs = 0;
    std::deque<std::vector<ULONG>> packets;
    std::vector<UCHAR> memory = std::vector<UCHAR>(1 << 16, 0x11);
    size_t next = 0;
    size_t mapping = 0;
    std::vector<ULONG> got;
    std::vector<ULONG> released;
};

// Derives the dependent fields from the three arguments: 2 channels of 16 bits give a block of 4
// bytes and, at 48000 Hz, 192000 bytes a second.
KSDATAFORMAT_WAVEFORMATEX Format(USHORT channels, ULONG rate, USHORT bits) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    // Callers pass on only a pointer to the leading DataFormat, so the size has to cover the wave
    // format that follows it.
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = channels;
    format.WaveFormatEx.nSamplesPerSec = rate;
    format.WaveFormatEx.wBitsPerSample = bits;
    format.WaveFormatEx.nBlockAlign = static_cast<USHORT>(channels * bits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
    return format;
}

class WaveStreamTest : public CardLifeTest {
protected:
    void SetUp() override {
        CardLifeTest::SetUp();
        Plug();
        ASSERT_EQ(Insert(0), STATUS_SUCCESS);
        record_ = RecordOf(0);
        ASSERT_NE(record_, nullptr);
        adapter_ = static_cast<CAdapterCommon*>(record_->AdapterCommon);
        ASSERT_NE(adapter_, nullptr) << "the card's start made its adapter object";
        TChannelBank* bank = record_->CardObject->Banks[0];
        output_ = bank->Outputs[0];
        input_ = bank->Inputs[0];
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateMiniport(&unknown, adapter_, nullptr, input_, output_), STATUS_SUCCESS);
        miniport_ = static_cast<CMiniportWavePci*>(static_cast<IMiniportWavePci*>(unknown));
    }
    // Streams go before the DMA channels, service groups and miniport they were created with, and
    // the base class's teardown runs last. Null DMA channels, groups and miniport are skipped.
    void TearDown() override {
        for (PMINIPORTWAVEPCISTREAM stream : streams_)
            stream->Release();
        for (PDMACHANNEL channel : dma_)
            if (channel)
                channel->Release();
        for (PSERVICEGROUP group : groups_)
            if (group)
                group->Release();
        if (miniport_)
            static_cast<IMiniportWavePci*>(miniport_)->Release();
        CardLifeTest::TearDown();
    }

    // Opens pin 2 for capture and pin 0 for render. Only a successful open is recorded for
    // teardown, so a refused one leaves nothing to release. The format is the function's own copy,
    // and the pointer handed to the miniport is valid only during the call.
    NTSTATUS NewStream(FakePortStream* port, BOOLEAN capture, KSDATAFORMAT_WAVEFORMATEX format,
                       CWaveStream** stream) {
        PMINIPORTWAVEPCISTREAM made = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        const NTSTATUS status = miniport_->NewStream(&made, nullptr, NonPagedPool, port, capture ? 2 : 0, capture,
                                                     &format.DataFormat, &dma, &group);
        if (NT_SUCCESS(status)) {
            streams_.push_back(made);
            dma_.push_back(dma);
            groups_.push_back(group);
            lastGroup_ = group;
        }
        *stream = static_cast<CWaveStream*>(made);
        return status;
    }
    static void Wait(ULONG milliseconds) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now: 5 ms becomes -50000.
        interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * kOneMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    // Climbs one state at a time from stop. A failed ASSERT leaves only this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to end the test as well.
    static void Run(CWaveStream* stream) {
        for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
            ASSERT_EQ(stream->SetState(state), STATUS_SUCCESS);
    }
    // The same steps downwards; it must succeed even when the stream has already lost its card.
    static void StopStream(CWaveStream* stream) {
        for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
            ASSERT_EQ(stream->SetState(state), STATUS_SUCCESS);
    }

    // Port streams outlive the streams that hold them.
    FakePortStream& Port() { return ports_.emplace_back(); }

    // A deque keeps references to its elements valid when another is appended, which a test with
    // two ports needs. The mutex inside also makes the elements immovable.
    std::deque<FakePortStream> ports_;
    CardRecord* record_ = nullptr;
    CAdapterCommon* adapter_ = nullptr;
    // The card owns both channels, so these pointers must not be followed once the card has been
    // pulled.
    TChannel* output_ = nullptr;
    TChannel* input_ = nullptr;
    CMiniportWavePci* miniport_ = nullptr;
    PSERVICEGROUP lastGroup_ = nullptr;
    std::vector<PMINIPORTWAVEPCISTREAM> streams_;
    std::vector<PDMACHANNEL> dma_;
    std::vector<PSERVICEGROUP> groups_;
};

TEST_F(WaveStreamTest, ARenderStreamPlaysItsPacketsThroughTheCardAndHandsThemBackInOrder) {
    FakePortStream& port = Port();
    // Ten packets of 2.5 ms at 48000 Hz, 16-bit stereo; the third in three mappings.
    for (int i = 0; i < 10; ++i)
        port.packets.push_back(i == 2 ? std::vector<ULONG>{160, 160, 160} : std::vector<ULONG>{480});
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, FALSE, Format(2, 48000, 16), &stream), STATUS_SUCCESS);
    EXPECT_EQ(lastGroup_, static_cast<PSERVICEGROUP>(adapter_->ServiceGroup()));
    EXPECT_EQ(output_->Open, 1);
    EXPECT_EQ(output_->OwnerStream, stream->Ring());
    ASSERT_NO_FATAL_FAILURE(Run(stream));
    // The first eight packets are seven of one mapping and one of three, hence ten mappings. The
    // other two packets are fetched as slots come free.
    EXPECT_EQ(port.got.size(), 10u) << "eight packets at the start, twelve mappings fetched";
    ULONGLONG last = 0;
    // Ten waits of 5 ms give 50 ms for 25 ms of sound.
    for (int i = 0; i < 10; ++i) {
        Wait(5);
        ULONGLONG position = 0;
        ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_GE(position, last) << "positions never go back";
        last = position;
    }
    // The upper 16 bits of a tag are the packet's slot and the lower 16 the mapping within it. The
    // third packet returns as 0x20000 to 0x20002, and the ninth and tenth reuse slots 0 and 1.
    const std::vector<ULONG> expected = {0x00000, 0x10000, 0x20000, 0x20001, 0x20002, 0x30000, 0x40000,
                                         0x50000, 0x60000, 0x70000, 0x00000, 0x10000};
    EXPECT_EQ(port.Released(), expected) << "every packet back, in the order played, by its own slot";
    EXPECT_EQ(last, 10u * 480) << "the whole stream played";
    ASSERT_NO_FATAL_FAILURE(StopStream(stream));
    // Starts at 1 so that a call which wrote nothing would fail the check for zero.
    ULONGLONG position = 1;
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 0u) << "a stopped stream starts over";
}

TEST_F(WaveStreamTest, FramingIsOneMillisecondAndPositionsConvertToTime) {
    FakePortStream& port = Port();
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, FALSE, Format(2, 48000, 32), &stream), STATUS_SUCCESS);
    KSALLOCATOR_FRAMING framing{};
    ASSERT_EQ(stream->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
    EXPECT_EQ(framing.PoolType, 0u);
    EXPECT_EQ(framing.Frames, 0u);
    // Stereo at 32 bits is 8 bytes a frame, and 48 frames make a millisecond: 48 * 8 = 384.
    EXPECT_EQ(framing.FrameSize, 384u);
    EXPECT_EQ(framing.FileAlignment, 7u);
    LONGLONG time = 48000LL * 8 * 3600; // an hour of bytes
    ASSERT_EQ(stream->NormalizePhysicalPosition(&time), STATUS_SUCCESS);
    // 3600 seconds of 10000000 units each. The result does not fit in 32 bits, so the conversion
    // has to be done in 64.
    EXPECT_EQ(time, 36000000000LL);
}

TEST_F(WaveStreamTest, ATakenChannelRefusesASecondStreamAndFormatsChangeOnlyWhileNotRunning) {
    FakePortStream& port = Port();
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, FALSE, Format(2, 48000, 16), &stream), STATUS_SUCCESS);
    FakePortStream& other = Port();
    CWaveStream* second = nullptr;
    EXPECT_EQ(NewStream(&other, FALSE, Format(2, 48000, 16), &second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(other.refs, 0) << "the half-made stream let the port stream go";
    // The refused open must not have disturbed the first stream's hold on the channel.
    EXPECT_EQ(output_->OwnerStream, stream->Ring());

    auto wide = Format(3, 48000, 16);
    EXPECT_EQ(stream->SetFormat(&wide.DataFormat), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stream->Format().Channels, 2u) << "the old format stays";
    auto mono = Format(1, 48000, 16);
    ASSERT_EQ(stream->SetFormat(&mono.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(stream->Format().BlockAlign, 2u);
    // The new format must reach the channel too, not only the stream: one channel of 16 bits is 2
    // bytes.
    EXPECT_EQ(output_->BlockAlign, 2);
    ASSERT_NO_FATAL_FAILURE(Run(stream));
    auto stereo = Format(2, 48000, 16);
    // The format itself is acceptable, so the status differs from the one for three channels: here
    // the state is what forbids it.
    EXPECT_EQ(stream->SetFormat(&stereo.DataFormat), STATUS_UNSUCCESSFUL) << "not while running";
    ASSERT_NO_FATAL_FAILURE(StopStream(stream));
}

TEST_F(WaveStreamTest, ACaptureStreamFillsItsPacketsAndTheChannelIsFreeOnceTheStreamGoes) {
    FakePortStream& port = Port();
    for (int i = 0; i < 4; ++i)
        port.packets.push_back({480});
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, TRUE, Format(2, 48000, 16), &stream), STATUS_SUCCESS);
    EXPECT_EQ(input_->OwnerStream, stream->Ring());
    ASSERT_NO_FATAL_FAILURE(Run(stream));
    // Four packets hold 10 ms, so the wait leaves a wide margin. The position is then checked only
    // against a lower bound of 1920 bytes.
    Wait(30);
    EXPECT_EQ(port.Released(), (std::vector<ULONG>{0x00000, 0x10000, 0x20000, 0x30000}));
    ULONGLONG position = 0;
    ASSERT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
    EXPECT_GE(position, 4u * 480);
    ASSERT_NO_FATAL_FAILURE(StopStream(stream));
    streams_.back()->Release();
    // Without this the teardown would release the stream a second time.
    streams_.pop_back();
    EXPECT_EQ(input_->Open, 0);
    EXPECT_EQ(input_->OwnerStream, nullptr);
    EXPECT_EQ(port.refs, 0);
}

TEST_F(WaveStreamTest, AStreamWhoseCardWentAnswersItsLastPositionAndStepsDownQuietly) {
    FakePortStream& port = Port();
    for (int i = 0; i < 4; ++i)
        port.packets.push_back({480});
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, TRUE, Format(2, 48000, 16), &stream), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Run(stream));
    Wait(30);
    ULONGLONG reached = 0;
    ASSERT_EQ(stream->GetPosition(&reached), STATUS_SUCCESS);
    ASSERT_GE(reached, 4u * 480);
    // What the card's teardown does before it frees the card's channels.
    ReleaseCardStreams(record_->CardObject);
    EXPECT_EQ(input_->Open, 0) << "the stream let its channel go";
    EXPECT_EQ(input_->OwnerStream, nullptr);
    ULONGLONG position = 0;
    EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS) << "a position query is answered without the channel";
    EXPECT_EQ(position, reached) << "the position the stream had reached";
    EXPECT_EQ(stream->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL) << "nothing to run on";
    // Stepping down still succeeds on a stream that has just refused to run.
    ASSERT_NO_FATAL_FAILURE(StopStream(stream));
}

// A pin left open across a surprise removal is closed after its card went:
// the port let its miniport go at the removal, so the pin's stream holds the
// miniport's last reference and its close frees both.
TEST_F(WaveStreamTest, AMiniportAndItsStreamFreedAfterTheirCardWentTouchNothingOfTheCard) {
    FakePortStream& port = Port();
    for (int i = 0; i < 4; ++i)
        port.packets.push_back({480});
    CWaveStream* stream = nullptr;
    ASSERT_EQ(NewStream(&port, FALSE, Format(2, 48000, 16), &stream), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Run(stream));
    Wait(10);
    // From here the test uses only the miniport, the stream and the port; the fixture's record,
    // adapter and channel pointers belong to the card that went.
    Pull(0);
    // The card's freed blocks go back to the host, so that a read of them is a
    // sanitizer report instead of a read of poisoned pool.
    ntemu::PoolResetForTests();
    EXPECT_EQ(miniport_->InputChannel(), nullptr) << "the miniport forgot the card's channels";
    EXPECT_EQ(miniport_->OutputChannel(), nullptr);
    // Drops the fixture's own reference while the stream still holds one. The pointer is then
    // cleared so that teardown does not release it again.
    static_cast<IMiniportWavePci*>(miniport_)->Release();
    miniport_ = nullptr;
    ASSERT_NO_FATAL_FAILURE(StopStream(stream));
    streams_.back()->Release(); // the miniport's last reference goes with the stream
    streams_.pop_back();
    EXPECT_EQ(port.refs, 0);
}

} // namespace
