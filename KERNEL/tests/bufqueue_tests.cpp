// Tests of a channel's buffer queues: order, what a returned buffer tells its
// wave client, stream-owned channels and empty queues.
#include "card_fixture.h"
#include "cardunits.h"
#include "transfer.h"

#include <array>

namespace {

// The nodes, headers and data are members of the fixture and are never allocated one by one. A
// queue or a delivery may therefore point at them only while a test runs, and nothing may free
// them.
class BufferQueueTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
        output_ = Channel(card_, 0, CHANNEL_OUTPUT, 0);
        input_ = Channel(card_, 0, CHANNEL_INPUT, 0);
        // Four bytes per frame turn the buffer lengths below into whole frame counts: 400, 404 and
        // 408 bytes are 100, 101 and 102 frames.
        output_->BlockAlign = 4;
        input_->BlockAlign = 4;
        KeInitializeMutex(&client_.ClientLock, 0);
        // A closing client takes no message: deliveries end at once.
        client_.Closing = 1;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            // Each node gets its own length, byte count and address, so a message filled from the
            // wrong node shows in the compared words.
            headers_[i].BufferLength = 400 + 4 * static_cast<ULONG>(i);
            headers_[i].BytesRecorded = 0x50 + static_cast<ULONG>(i);
            nodes_[i].Header = &headers_[i];
            nodes_[i].HeaderAddress = 0x00410000 + 0x20 * static_cast<ULONG>(i);
            nodes_[i].DataStart = data_[i].data();
            nodes_[i].Message.Client = &client_;
            // Starts set so that the tests can see a return clear it. Left set, it would ask for
            // the release of a node that is part of this fixture.
            nodes_[i].Message.FreeAfterDelivery = 1;
        }
    }
    void TearDown() override {
        // Deliveries have to end first, because they work on messages inside the nodes. The queue
        // heads are then cleared so that the card is taken down with no pointer to the fixture's
        // memory.
        EXPECT_EQ(WaitClientDeliveries(&client_), 1u);
        output_->BufferQueue.Head = output_->DoneQueue.Head = input_->BufferQueue.Head = nullptr;
        CardObjectTest::TearDown();
    }

    std::vector<WaveBufferNode*> Chain(const TBufferQueue& queue) {
        std::vector<WaveBufferNode*> chain;
        // The walk stops after one node more than exist, so a chain that loops fails the
        // comparison instead of running forever.
        for (WaveBufferNode* node = queue.Head; node && chain.size() <= nodes_.size(); node = node->Next)
            chain.push_back(node);
        return chain;
    }

    TCardObject* card_ = nullptr;
    TChannel* output_ = nullptr;
    TChannel* input_ = nullptr;
    UserMessageClient client_{};
    std::array<WaveBufferHeader, 3> headers_{};
    std::array<WaveBufferNode, 3> nodes_{};
    std::array<std::array<UCHAR, 512>, 3> data_{};
};

TEST_F(BufferQueueTest, NodesQueueAtTheTailAndTheMoveToTheDoneQueueHandsOnTheFormerNext) {
    EXPECT_EQ(ChannelHasQueuedBuffers(output_, &output_->BufferQueue), 0);
    for (WaveBufferNode& node : nodes_) {
        // The first node even points at itself here. Unless QueueBuffer cleared Next on the way
        // in, the chain would loop instead of ending at the third node.
        node.Next = &nodes_[0]; // whatever the node held before
        SetBufferNodeFrames(output_, &node);
        EXPECT_EQ(QueueBuffer(output_, &output_->BufferQueue, &node), &nodes_[0]);
    }
    EXPECT_EQ(Chain(output_->BufferQueue),
              (std::vector<WaveBufferNode*>{&nodes_[0], &nodes_[1], &nodes_[2]}));
    EXPECT_EQ(ChannelHasQueuedBuffers(output_, &output_->BufferQueue), 1);
    // 404 bytes at 4 bytes per frame make 101 frames, all of them still pending, with the cursor
    // at the start of the data.
    EXPECT_EQ(nodes_[1].FramesToMove, 101);
    EXPECT_EQ(nodes_[1].FramesPending, 101);
    EXPECT_EQ(nodes_[1].FramesDone, 0);
    EXPECT_EQ(nodes_[1].Cursor, data_[1].data());

    // Moving the head on: the queue's new head is what QueueBuffer returns.
    output_->BufferQueue.Head = QueueBuffer(output_, &output_->DoneQueue, output_->BufferQueue.Head);
    // QueueBuffer cut the moved node's link and handed back its old value, nodes_[1]. That result
    // has to be stored as the new head, or the first queue would still start at a node that now
    // belongs to the other one.
    EXPECT_EQ(Chain(output_->BufferQueue), (std::vector<WaveBufferNode*>{&nodes_[1], &nodes_[2]}));
    EXPECT_EQ(Chain(output_->DoneQueue), (std::vector<WaveBufferNode*>{&nodes_[0]}));
}

TEST_F(BufferQueueTest, AReturnedBufferTellsItsClientTheHeaderTheBytesAndTheDirection) {
    const struct {
        bool output;
        ULONG acknowledge;
        ULONG code;
    } cases[] = {{true, 0, 0x3BD}, {false, 0, 0x3C0}, {false, 1, 0x3C0}};
    // The code in word 4 follows the channel's direction alone. The two input rows differ only in
    // the acknowledge flag, which arrives separately in word 7.
    for (const auto& row : cases) {
        TChannel* channel = row.output ? output_ : input_;
        WaveBufferNode& node = nodes_[0];
        // The return in the row before cleared this flag, so it is set again for the check below.
        node.Message.FreeAfterDelivery = 1;
        node.Message.Words[0] = 0x1234;
        QueueBuffer(channel, &channel->BufferQueue, &node);
        // A second node shows that one return takes only the head and leaves the rest queued.
        QueueBuffer(channel, &channel->BufferQueue, &nodes_[1]);
        ReturnBuffer(channel, &channel->BufferQueue, row.acknowledge);
        EXPECT_EQ(WaitClientDeliveries(&client_), 1u);
        EXPECT_EQ(Chain(channel->BufferQueue), (std::vector<WaveBufferNode*>{&nodes_[1]}));
        EXPECT_EQ(node.Message.Words[4], row.code);
        EXPECT_EQ(node.Message.Words[5], 0x00410000u);
        EXPECT_EQ(node.Message.Words[6], 0x50u);
        EXPECT_EQ(node.Message.Words[7], row.acknowledge);
        EXPECT_EQ(node.Message.Words[0], 0x1234u) << "the first words are the client's";
        EXPECT_EQ(node.Message.FreeAfterDelivery, 0u) << "the node stays its owner's";
        // The next row may use the same channel, and a node left over here would be its head and
        // be returned in place of nodes_[0].
        channel->BufferQueue.Head = nullptr;
    }
}

TEST_F(BufferQueueTest, ReturningAllSendsEveryBufferWithAcknowledgeAndAnEmptyQueueSendsNothing) {
    // Both calls have to cope with a null head. Word 4 staying 0 shows that no message was even
    // filled in.
    ReturnBuffer(output_, &output_->BufferQueue, 0);
    ReturnAllBuffers(output_, &output_->BufferQueue);
    EXPECT_EQ(client_.PendingDeliveries, 0);
    EXPECT_EQ(nodes_[0].Message.Words[4], 0u);

    for (WaveBufferNode& node : nodes_)
        QueueBuffer(input_, &input_->BufferQueue, &node);
    ReturnAllBuffers(input_, &input_->BufferQueue);
    EXPECT_EQ(input_->BufferQueue.Head, nullptr);
    EXPECT_EQ(ChannelHasQueuedBuffers(input_, &input_->BufferQueue), 0);
    for (WaveBufferNode& node : nodes_) {
        EXPECT_EQ(node.Message.Words[4], 0x3C0u);
        // ReturnAllBuffers takes no acknowledge argument and sends 1 for every buffer.
        EXPECT_EQ(node.Message.Words[7], 1u);
    }
}

TEST_F(BufferQueueTest, AStreamOwnedChannelsBuffersSendNoMessage) {
    output_->StreamOwned = 1;
    QueueBuffer(output_, &output_->BufferQueue, &nodes_[0]);
    ReturnBuffer(output_, &output_->BufferQueue, 0);
    // The buffer still leaves the queue; only the message to the client is left out.
    EXPECT_EQ(output_->BufferQueue.Head, nullptr);
    EXPECT_EQ(client_.PendingDeliveries, 0);
    EXPECT_EQ(nodes_[0].Message.Words[4], 0u);
    output_->StreamOwned = 0;
}

TEST_F(BufferQueueTest, TheOutputFlushReturnsTheWrittenBuffersAndThenTheRest) {
    // One node waits in each queue, so a flush that missed either queue would leave a head behind
    // or a word 7 that is still 0.
    QueueBuffer(output_, &output_->DoneQueue, &nodes_[0]);
    QueueBuffer(output_, &output_->BufferQueue, &nodes_[1]);
    ReturnQueuedBuffers(output_);
    EXPECT_EQ(output_->DoneQueue.Head, nullptr);
    EXPECT_EQ(output_->BufferQueue.Head, nullptr);
    EXPECT_EQ(nodes_[0].Message.Words[7], 1u);
    EXPECT_EQ(nodes_[1].Message.Words[7], 1u);
}

} // namespace
