// Tests of a kernel-streaming stream's packet ring on a channel: tags and
// packets, a full ring, fetch failures, release by the finished node's own
// slot, revoking across the ring's end, and the card's pass refilling on a
// second processor while a starting stream fetches and kicks.
#include "card_fixture.h"
#include "cardunits.h"
#include "packetring.h"

#include <array>
#include <atomic>
#include <deque>
#include <vector>

namespace {

// The port's side: packets made of mappings of given sizes, one after another in memory.
struct FakePortStream {
    std::deque<std::vector<ULONG>> packets; // each packet's mapping sizes
    std::vector<UCHAR> memory = std::vector<UCHAR>(1 << 16);
    size_t next = 0;       // next byte of memory
    size_t mappingInPacket = 0;
    std::vector<ULONG> gotTags;
    std::vector<ULONG> releasedTags;
    std::atomic<LONG> kicks{0};
    std::atomic<bool> running{true};
    bool startsOnKick = false; // a starting stream: the kick sets it running
    bool ringHeldAtKick = false;
    bool endless = false; // every packet one mapping of 64 bytes, never running out
    TPacketRing* ring = nullptr;
    TCardObject* card = nullptr;

    static NTSTATUS GetMapping(PVOID context, ULONG tag, PUCHAR* address, PULONG bytes, PULONG flags) {
        auto* self = static_cast<FakePortStream*>(context);
        if (self->endless) {
            *bytes = 64;
            *flags = 1;
            if (address)
                *address = self->memory.data() + (tag >> 16) * 64;
            return STATUS_SUCCESS;
        }
        if (self->packets.empty())
            return STATUS_UNSUCCESSFUL;
        std::vector<ULONG>& packet = self->packets.front();
        self->gotTags.push_back(tag);
        *bytes = packet[self->mappingInPacket];
        if (address)
            *address = self->memory.data() + self->next;
        self->next += *bytes;
        ++self->mappingInPacket;
        *flags = self->mappingInPacket == packet.size() ? 1 : 0;
        if (*flags) {
            self->packets.pop_front();
            self->mappingInPacket = 0;
        }
        return STATUS_SUCCESS;
    }
    static VOID ReleaseMapping(PVOID context, ULONG tag) {
        static_cast<FakePortStream*>(context)->releasedTags.push_back(tag);
    }
    static VOID Kick(PVOID context) {
        auto* self = static_cast<FakePortStream*>(context);
        self->ringHeldAtKick = self->ringHeldAtKick || self->ring->FetchBusy != 0;
        // The channel's kick takes the card's lock, as the real one does.
        UnderCardLock(self->card, [self] { ++self->kicks; });
        if (self->startsOnKick)
            self->running = true;
    }
    static BOOLEAN IsRunning(PVOID context) { return static_cast<FakePortStream*>(context)->running; }
};

const TPacketSource FakeSource = {FakePortStream::GetMapping, FakePortStream::ReleaseMapping, FakePortStream::Kick,
                                  FakePortStream::IsRunning};

class PacketRingTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
        output_ = Channel(card_, 0, CHANNEL_OUTPUT, 0);
        output_->BlockAlign = 8;
        output_->StreamOwned = 1;
        output_->OwnerStream = &ring_;
        port_.ring = &ring_;
        port_.card = card_;
        InitPacketRing(&ring_, output_, &FakeSource, &port_);
    }
    void TearDown() override {
        output_->BufferQueue.Head = output_->DoneQueue.Head = nullptr;
        output_->StreamOwned = 0;
        output_->OwnerStream = nullptr;
        CardObjectTest::TearDown();
    }

    std::vector<WaveBufferNode*> Queued() {
        std::vector<WaveBufferNode*> chain;
        for (WaveBufferNode* node = output_->BufferQueue.Head; node && chain.size() <= 8; node = node->Next)
            chain.push_back(node);
        return chain;
    }
    // The card's pass finishing the head node, under the card's lock.
    void FinishHead() {
        UnderCardLock(card_, [this] { ReturnBuffer(output_, &output_->BufferQueue, 0); });
    }

    TCardObject* card_ = nullptr;
    TChannel* output_ = nullptr;
    TPacketRing ring_{};
    FakePortStream port_;
};

TEST_F(PacketRingTest, APacketOfThreeMappingsIsOneNodeTaggedBySlotAndReleasedMappingByMapping) {
    port_.packets = {{800}, {256, 512, 128}};
    EXPECT_EQ(FetchPacketsAndKick(&ring_), 2);
    EXPECT_EQ(port_.gotTags, (std::vector<ULONG>{0x00000, 0x10000, 0x10001, 0x10002}));
    ASSERT_EQ(Queued().size(), 2u);
    WaveBufferNode* second = Queued()[1];
    EXPECT_EQ(second->MappingCount, 3u);
    EXPECT_EQ(second->Header->BufferLength, 896u);
    EXPECT_EQ(second->FramesToMove, 112); // 896 bytes of 8-byte frames
    EXPECT_EQ(second->FramesPending, 112);
    EXPECT_EQ(second->DataStart, port_.memory.data() + 800) << "the packet starts at its first mapping";
    EXPECT_EQ(port_.kicks, 1);
    EXPECT_FALSE(port_.ringHeldAtKick) << "the kick takes the card's lock: never with the ring held";

    FinishHead();
    FinishHead();
    EXPECT_EQ(port_.releasedTags, (std::vector<ULONG>{0x00000, 0x10000, 0x10001, 0x10002}));
    EXPECT_EQ(PacketsInUse(&ring_), 0);
}

TEST_F(PacketRingTest, AFullRingQueuesNothingAndDoesNotKickAndAFailedMappingLeavesTheSlotForTheNextRefill) {
    port_.packets.assign(10, {64});
    EXPECT_EQ(FetchPacketsAndKick(&ring_), 8);
    EXPECT_EQ(port_.packets.size(), 2u) << "one packet per slot";
    EXPECT_EQ(FetchPacketsAndKick(&ring_), 0);
    EXPECT_EQ(port_.kicks, 1);

    port_.packets.clear();
    port_.running = false;
    FinishHead(); // slot 0 free; a stopped stream does not refill
    EXPECT_EQ(PacketsInUse(&ring_), 7);
    port_.running = true;
    FinishHead(); // slot 1 free; the port has nothing: the fetch ends
    EXPECT_EQ(PacketsInUse(&ring_), 6);
    port_.packets = {{64}};
    StreamRefill(&ring_); // the pass refills from slot 0 on
    EXPECT_EQ(PacketsInUse(&ring_), 7);
    EXPECT_EQ(ring_.FillIndex, 1u);
    EXPECT_EQ(port_.kicks, 1) << "a refill inside the card's pass never kicks";
}

TEST_F(PacketRingTest, AFinishedNodeReleasesItsOwnSlotAfterAnEarlierPacketWasRevoked) {
    port_.packets = {{64}, {64, 64}, {64}};
    port_.running = false;
    ASSERT_EQ(FetchPacketsAndKick(&ring_), 3);
    ULONG revoked = 0;
    RevokePackets(&ring_, PACKET_TAG(0, 0), PACKET_TAG(0, 0), &revoked);
    EXPECT_EQ(revoked, 1u);
    ASSERT_EQ(Queued().size(), 2u);
    ASSERT_EQ(Queued()[0], &ring_.Slots[1].Node);

    FinishHead(); // the packet of slot 1 is done
    EXPECT_EQ(port_.releasedTags, (std::vector<ULONG>{0x10000, 0x10001}));
    EXPECT_EQ(ring_.Slots[1].InUse, 0);
    EXPECT_EQ(ring_.Slots[2].InUse, 1);
}

TEST_F(PacketRingTest, RevokingFromSlotSevenToSlotOneCoversSevenZeroAndOne) {
    port_.packets.assign(8, {64, 32});
    port_.running = false;
    ASSERT_EQ(FetchPacketsAndKick(&ring_), 8);
    // The done queue holds a written packet too: it goes as well.
    output_->BufferQueue.Head = QueueBuffer(output_, &output_->DoneQueue, output_->BufferQueue.Head);
    ULONG revoked = 0;
    RevokePackets(&ring_, PACKET_TAG(7, 0), PACKET_TAG(1, 1), &revoked);
    EXPECT_EQ(revoked, 6u);
    EXPECT_EQ(output_->DoneQueue.Head, nullptr);
    const std::vector<WaveBufferNode*> expected = {&ring_.Slots[2].Node, &ring_.Slots[3].Node, &ring_.Slots[4].Node,
                                                   &ring_.Slots[5].Node, &ring_.Slots[6].Node};
    EXPECT_EQ(Queued(), expected);
    EXPECT_EQ(PacketsInUse(&ring_), 5);
    EXPECT_TRUE(port_.releasedTags.empty()) << "the port takes revoked mappings back itself";
}

// A capture stream that stops (or whose card goes) gets its queued packets
// back from the channel's reset: the port counts a released mapping as
// recorded, so a packet the card had begun releases just the mappings it
// filled, and one not begun releases none; both free their slots and leave
// the rest to the port's revoke.
TEST_F(PacketRingTest, ACapturePacketCutShortReleasesOnlyTheMappingsTheCardFilled) {
    TChannel* input = Channel(card_, 0, CHANNEL_INPUT, 0);
    input->BlockAlign = 8;
    input->StreamOwned = 1;
    TPacketRing capture{};
    input->OwnerStream = &capture;
    InitPacketRing(&capture, input, &FakeSource, &port_);
    port_.ring = &capture;
    port_.running = false;
    port_.packets = {{64}, {64, 32, 64}, {64}};
    ASSERT_EQ(FetchPacketsAndKick(&capture), 3);
    // The card fills the first packet whole and the second one up to 8
    // bytes into its third mapping.
    capture.Slots[0].Header.BytesRecorded = 64;
    UnderCardLock(card_, [input] { ReturnBuffer(input, &input->BufferQueue, 0); });
    capture.Slots[1].Header.BytesRecorded = 104;
    EXPECT_EQ(port_.releasedTags, (std::vector<ULONG>{0x00000}));

    ReturnQueuedBuffers(input); // the stop's reset
    EXPECT_EQ(port_.releasedTags, (std::vector<ULONG>{0x00000, 0x10000, 0x10001}))
        << "the filled mappings of the cut packet, nothing unrecorded";
    EXPECT_EQ(input->BufferQueue.Head, nullptr);
    EXPECT_EQ(PacketsInUse(&capture), 0) << "every slot is free for the next start";
    input->StreamOwned = 0;
    input->OwnerStream = nullptr;
}

// The card's pass on one processor refills and finishes packets under the
// card's lock while a starting stream fetches and kicks on the other: neither
// may wait for what the other holds.
class PacketRingOnTwoProcessorsTest : public PacketRingTest {
protected:
    static constexpr LONG Rounds = 20000;

    static VOID CardPass(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<PacketRingOnTwoProcessorsTest*>(context);
        // The card's passes that matter begin once the stream runs; until then
        // the starting stream's first fetch has the ring to itself.
        while (!self->port_.running)
            YieldProcessor();
        for (LONG i = 0; i < Rounds; ++i) {
            AcquireIrqlLock(self->card_->CardLock);
            StreamRefill(&self->ring_);
            ReturnBuffer(self->output_, &self->output_->BufferQueue, 0);
            ReleaseIrqlLock(self->card_->CardLock);
        }
        InterlockedExchange(&self->passDone_, 1);
    }

    volatile LONG passDone_ = 0;
};

TEST_F(PacketRingOnTwoProcessorsTest, TheCardsPassAndAStartingStreamNeverWaitForEachOther) {
    ASSERT_GE(KeNumberProcessors, 2);
    port_.endless = true;
    port_.running = false;
    port_.startsOnKick = true;
    KDPC dpc;
    KeInitializeDpc(&dpc, CardPass, this);
    KeSetTargetProcessorDpc(&dpc, KeGetCurrentProcessorNumber() == 0 ? 1 : 0);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    LONG rounds = 0, fetchesThatQueued = 0;
    while (passDone_ == 0 || rounds < 100) {
        if (FetchPacketsAndKick(&ring_) > 0)
            ++fetchesThatQueued;
        ++rounds;
    }
    // The first fetch of the starting stream fills the empty ring and kicks;
    // every later one that found a slot the pass had left free kicks as well.
    EXPECT_GT(port_.kicks, 0);
    EXPECT_EQ(port_.kicks, fetchesThatQueued);
    // Every packet is either in the ring or was handed back.
    ULONG queued = 0;
    for (WaveBufferNode* node = output_->BufferQueue.Head; node; node = node->Next)
        ++queued;
    EXPECT_EQ(static_cast<LONG>(queued), PacketsInUse(&ring_));
}

} // namespace
