// Fixture of the card-engine tests that need no card: card objects built over a
// register window and a DMA buffer in ordinary memory, so that what the engine
// writes can be read back from the window.
#pragma once

#include "kernel_test.h"
#include "cardobj.h"
#include "cardregs.h"
#include "dmaengine.h"
#include "extioctl.h"

#include <memory>
#include <vector>

class CardObjectTest : public KernelTest {
protected:
    static constexpr ULONG WindowBytes = 0x100;

    void SetUp() override {
        ASSERT_EQ(CreateExtIoctlTable(), 1u);
        BlockSamples = 0;
        BlockBytes = 0;
        for (auto& window : windows_)
            window.assign(WindowBytes / sizeof(ULONG), 0);
        for (auto& buffer : dmaBuffers_)
            buffer.assign(CARD_DMA_BUFFER_BYTES, 0);
        cardCheckpoint_ = std::make_unique<ntemu::PoolCheckpoint>();
    }

    // Blocks of the kernel services' tag allocated since SetUp and still in use.
    ::testing::AssertionResult NoCardBlocksLeft() const {
        return ntemu::NoPoolLeaks(*cardCheckpoint_, {DDK_POOL_TAG});
    }

    void TearDown() override {
        for (TCardObject*& card : cards_)
            DestroyCardObject(&card);
        FreeExtIoctlTable();
        EXPECT_TRUE(NoServiceBlocksLeft());
    }

    TCardResources Resources(ULONG number) {
        TCardResources resources{};
        resources.ResourceWord = 0x30 + number;
        resources.Window = windows_[number].data();
        resources.WindowLength = WindowBytes;
        resources.DmaPhysical = 0x00200000ULL + number * 0x00100000ULL;
        resources.DmaBuffer = dmaBuffers_[number].data();
        return resources;
    }

    // Builds card `number` chained after `previous`; the fixture destroys it.
    TCardObject* Build(ULONG number, TCardObject* previous = nullptr) {
        TCardResources resources = Resources(number);
        TCardObject* card = nullptr;
        if (!CreateCardObject(&card, previous, number, &resources, nullptr))
            return nullptr;
        cards_[number] = card;
        return card;
    }

    // The window word at a byte offset, as the engine last wrote it.
    ULONG& WindowWord(ULONG number, ULONG offset) { return windows_[number][offset / sizeof(ULONG)]; }

    TChannel* Channel(TCardObject* card, LONG bank, UCHAR direction, LONG index) {
        TChannelBank* b = card->Banks[bank];
        return direction == CHANNEL_INPUT ? b->Inputs[index] : b->Outputs[index];
    }

    std::unique_ptr<ntemu::PoolCheckpoint> cardCheckpoint_;
    std::vector<ULONG> windows_[4];
    std::vector<UCHAR> dmaBuffers_[4];
    TCardObject* cards_[4] = {};
};
