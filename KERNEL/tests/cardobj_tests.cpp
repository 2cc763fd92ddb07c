// Tests of the card object: what it is built of, its chain, its registrations, its
// channel names, and that a failed or undone construction leaves nothing behind.
#include "card_fixture.h"
#include "cardunits.h"

#include <ntemu/pool.h>

#include <cstring>
#include <string>

namespace {

// Builds cards over plain test memory with Build(number, card to chain after) and compares the
// resulting graph of sources, clock domain, engine, banks, channels and registrations with fixed
// expectations. Build returns the card and keeps the reference in cards_, which DestroyCardObject
// takes by address and empties. The teardown and failure tests compare GetCardCount with its value
// at the start and check the pool for leftover blocks. Where the return value or the caller's
// pointer itself is in question, a test calls CreateCardObject directly with the fixture's
// Resources.
class CardObjectBuildTest : public CardObjectTest {};

TEST_F(CardObjectBuildTest, EverySubObjectIsBuiltAndLinkedToItsCard) {
    TCardObject* card = Build(0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->Kind, CARD_OBJECT_KIND);
    EXPECT_EQ(card->Self, card);
    EXPECT_EQ(card->Created, 1);
    EXPECT_EQ(card->ClockSourceCount, 5);
    // The position in ClockSources has to equal Index, because a source is looked up with its
    // CLOCK_SOURCE_ constant as the array index.
    for (LONG i = 0; i < 5; ++i) {
        TClockSource* source = card->ClockSources[i];
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->Kind, SOURCE_OBJECT_KIND);
        EXPECT_EQ(source->Card, card);
        EXPECT_EQ(source->OwnerCard, card);
        EXPECT_EQ(source->Index, i);
        EXPECT_NE(source->SetRate, nullptr);
        EXPECT_NE(source->ReadRate, nullptr);
    }
    TClockDomain* domain = card->ClockDomain;
    TClockEngine* engine = card->ClockEngine;
    ASSERT_NE(domain, nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(domain->Kind, DOMAIN_OBJECT_KIND);
    EXPECT_EQ(domain->SwitchAllowed, 1);
    EXPECT_EQ(domain->Idle, 1);
    EXPECT_EQ(domain->EngineCount, 1);
    EXPECT_EQ(domain->Engines[0], engine);
    EXPECT_EQ(engine->Kind, ENGINE_OBJECT_KIND);
    EXPECT_EQ(engine->Domain, domain);
    EXPECT_EQ(engine->ModeRegister, &card->Registers[REG_SYNC_BUS]);
    EXPECT_EQ(engine->ModeMask, 3u);
    EXPECT_EQ(engine->ControlRegister, &card->Registers[REG_DMA_ADDRESS]);

    // Channels enter the engine bank by bank, inputs before outputs.
    const LONG inputs[4] = {1, 1, 0, 4};
    const LONG outputs[4] = {1, 1, 2, 4};
    // The position runs on across the banks and is not reset: bank 0 takes places 0 and 1, bank 1
    // takes 2 and 3, bank 2 has outputs alone at 4 and 5, and bank 3 has inputs at 6 to 9 and
    // outputs at 10 to 13, which makes 14.
    LONG next = 0;
    ASSERT_EQ(engine->ChannelCount, 14);
    for (LONG b = 0; b < 4; ++b) {
        TChannelBank* bank = card->Banks[b];
        ASSERT_NE(bank, nullptr);
        EXPECT_EQ(bank->Kind, BANK_OBJECT_KIND);
        EXPECT_EQ(bank->Index, b);
        EXPECT_EQ(bank->Card, card);
        // The counts drive the loops below and advance the engine position, so a wrong one ends
        // the test here instead of shifting the comparison for the banks after it.
        ASSERT_EQ(bank->InputCount, inputs[b]);
        ASSERT_EQ(bank->OutputCount, outputs[b]);
        for (LONG i = 0; i < bank->InputCount; ++i) {
            EXPECT_EQ(engine->Channels[next++], bank->Inputs[i]);
            EXPECT_EQ(bank->Inputs[i]->Direction, CHANNEL_INPUT);
        }
        for (LONG i = 0; i < bank->OutputCount; ++i) {
            TChannel* output = bank->Outputs[i];
            EXPECT_EQ(engine->Channels[next++], output);
            EXPECT_EQ(output->Kind, CHANNEL_OBJECT_KIND);
            EXPECT_EQ(output->Direction, CHANNEL_OUTPUT);
            EXPECT_EQ(output->Index, i);
            // Two numbers per output, counted from the start of the bank: output 3 of bank 3 has
            // 6.
            EXPECT_EQ(output->PairBase, 2 * i);
            EXPECT_EQ(output->Bank, bank);
            EXPECT_EQ(output->Engine, engine);
            EXPECT_EQ(output->Volume, 0x80008000u);
            EXPECT_NE(output->BufferQueue.Lock, nullptr);
            EXPECT_NE(output->DoneQueue.Lock, nullptr);
        }
    }
    EXPECT_EQ(card->Banks[0]->VolumeSlope, 0.45);
    EXPECT_EQ(card->Banks[1]->Inputs[0]->SourceLink, 0);
    EXPECT_EQ(card->Banks[3]->Inputs[2]->SourceLink, CLOCK_SOURCE_SYNC_BUS);
    EXPECT_NE(card->MeterBuffers[0], nullptr);
    EXPECT_NE(card->MeterBuffers[1], nullptr);
    EXPECT_NE(card->CardLock, nullptr);
    EXPECT_NE(card->BusLock, nullptr);
    EXPECT_NE(card->PollLock, nullptr);
}

TEST_F(CardObjectBuildTest, RegistersAreAddressedInTheWindowAndDmaLinksSet) {
    TCardObject* card = Build(0);
    ASSERT_NE(card, nullptr);
    // The window is an array of ULONG but the model's offsets count bytes, so the sum below needs
    // a byte pointer.
    auto* window = reinterpret_cast<PUCHAR>(windows_[0].data());
    for (LONG id = 0; id < CARD_REGISTER_COUNT; ++id) {
        EXPECT_EQ(card->Registers[id].Id, id);
        // A reinterpret_cast cannot remove qualifiers, so the const_cast has to come first.
        EXPECT_EQ(reinterpret_cast<PUCHAR>(const_cast<ULONG*>(card->Registers[id].Address)),
                  window + ModelRegister(id)->Offset);
    }
    EXPECT_EQ(card->DmaControl.Register, &card->Registers[REG_DMA_CONTROL]);
    EXPECT_EQ(card->DmaControl.StartMask, 2u);
    EXPECT_EQ(card->DmaControl.RunMask, 1u);
    EXPECT_EQ(card->DmaStatus, &card->Registers[REG_STATUS]);
    EXPECT_EQ(card->StatusMasks[0], 0x4900u);
    EXPECT_EQ(card->StatusMasks[8], 0x4000u);
    EXPECT_EQ(card->ResourceWord, 0x30u);
    EXPECT_EQ(card->DmaPhysical, 0x00200000ULL);
    // The card uses the very buffer it was handed in its resources, not a copy.
    EXPECT_EQ(card->DmaBuffer, dmaBuffers_[0].data());
}

// Fills the window with a pattern before the build, so that a register set to 0 during
// construction would show as well. The comparison detects writes; a read would leave the pattern
// as it is.
TEST_F(CardObjectBuildTest, ConstructionTouchesNoHardware) {
    for (ULONG& word : windows_[0])
        word = 0xA5A5A5A5;
    ASSERT_NE(Build(0), nullptr);
    for (ULONG word : windows_[0])
        EXPECT_EQ(word, 0xA5A5A5A5u);
}

TEST_F(CardObjectBuildTest, DestroyFreesEverythingAndClearsTheReference) {
    // The count is taken first and compared relatively, so the test does not depend on how many
    // cards exist when it starts.
    const LONG before = GetCardCount();
    TCardObject* card = Build(0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(GetCardCount(), before + 1);
    DestroyCardObject(&cards_[0]);
    EXPECT_EQ(cards_[0], nullptr);
    EXPECT_EQ(GetCardCount(), before);
    EXPECT_TRUE(NoCardBlocksLeft());
    DestroyCardObject(&cards_[0]); // an empty reference does nothing
}

// Fails the first allocation, then the second and so on, with a complete construction attempt for
// each, until a build gets through without reaching the failing one. If a build makes 45
// allocations, rounds 1 to 45 fail and round 46 succeeds and ends the loop.
TEST_F(CardObjectBuildTest, AFailedAllocationAnywhereLeavesNothingBehind) {
    const LONG before = GetCardCount();
    TCardResources resources = Resources(0);
    // A value that is neither null nor a real card shows that a failed creation leaves the
    // caller's pointer unwritten; null could not be told from a cleared pointer. It must not be
    // dereferenced.
    TCardObject* sentinel = reinterpret_cast<TCardObject*>(0x1234);
    ULONGLONG failures = 0;
    for (ULONGLONG n = 1;; ++n) {
        const ULONGLONG injectedBefore = ntemu::PoolInjectedFailures();
        ntemu::PoolFailNthAllocation(n, DDK_POOL_TAG);
        TCardObject* card = sentinel;
        const ULONG built = CreateCardObject(&card, nullptr, 0, &resources, nullptr);
        // The failure counter runs on over the rounds, so only its growth during this build tells
        // whether the n-th allocation was reached.
        const bool injected = ntemu::PoolInjectedFailures() > injectedBefore;
        // In the last round the failure is still armed, since nothing triggered it, and has to be
        // withdrawn before other code allocates.
        ntemu::PoolClearFailureInjection();
        if (!injected) {
            ASSERT_EQ(built, 1u);
            // This card was built past the fixture's cards_, so the test has to destroy it itself.
            DestroyCardObject(&card);
            break;
        }
        SCOPED_TRACE(n);
        ++failures;
        EXPECT_EQ(built, 0u);
        EXPECT_EQ(card, sentinel);
        EXPECT_EQ(GetCardCount(), before);
        // Fatal, because blocks leaked in one round would still be there in the following rounds
        // and hide which allocation caused the leak.
        ASSERT_TRUE(NoCardBlocksLeft());
    }
    // Object, locks, registrations, sources, domain, engine, banks, channels, buffers.
    EXPECT_GT(failures, 40u);
    EXPECT_TRUE(NoCardBlocksLeft());
}

TEST_F(CardObjectBuildTest, DestroyingTheMiddleCardJoinsItsNeighbours) {
    TCardObject* first = Build(0);
    TCardObject* middle = Build(1, first);
    TCardObject* last = Build(2, middle);
    ASSERT_TRUE(first && middle && last);
    EXPECT_EQ(first->Next, middle);
    EXPECT_EQ(last->Previous, middle);
    // The reference in cards_[1] is the middle card, as Build files a card under its number. After
    // this the local pointer middle dangles, so only the neighbours are looked at.
    DestroyCardObject(&cards_[1]);
    EXPECT_EQ(first->Next, last);
    EXPECT_EQ(last->Previous, first);
}

// The cards are built in the order 0, 2, 1. When card 1 is chained after card 0, that card already
// has a successor, so the links on both sides of the new card must be set.
TEST_F(CardObjectBuildTest, ACardBuiltAfterAnEarlierOneIsChainedBetweenItAndItsSuccessor) {
    TCardObject* first = Build(0);
    TCardObject* third = Build(2, first);
    TCardObject* second = Build(1, first);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    EXPECT_EQ(third->Previous, second);
}

TEST_F(CardObjectBuildTest, EachCardRegistersTheParameterHandlerAtTheHeadOfBothLists) {
    TCardObject* first = Build(0);
    TCardObject* second = Build(1, first);
    ASSERT_TRUE(first && second);
    // Pointers to members let the same checks run on the read list and on the write list. The
    // later card is at the head, so it has no Previous and its Next is the earlier card's handler.
    for (auto member : {&TCardObject::ParamReadHandler, &TCardObject::ParamWriteHandler}) {
        TExtIoctlHandler* later = second->*member;
        TExtIoctlHandler* earlier = first->*member;
        ASSERT_TRUE(later && earlier);
        EXPECT_EQ(later->Previous, nullptr);
        EXPECT_EQ(later->Next, earlier);
        EXPECT_EQ(earlier->Previous, later);
    }
    EXPECT_EQ(second->ParamReadHandler->Index, 2u);
    EXPECT_EQ(second->ParamWriteHandler->Index, 3u);
}

// Inputs count 12 numbers per card and outputs 16, so card 1's first input has
// the numbers of card 0's third TDM input.
TEST_F(CardObjectBuildTest, ChannelNamesCarryTheirCardWideNumbers) {
    TCardObject* card0 = Build(0);
    TCardObject* card1 = Build(1, card0);
    ASSERT_TRUE(card0 && card1);
    struct Row {
        TCardObject* card;
        LONG bank;
        UCHAR direction;
        LONG index;
        const char* name;
    };
    // Both directions start at the same number in a bank: 1, 3, 5 and 9 for banks 0 to 3. Bank 2
    // has no inputs, yet its numbers stay reserved, so input 2 of bank 3 on card 0 is 9 + 2 * 2 =
    // 13. Input 3 of bank 3 on card 1 is 9 + 6 + 12 = 27.
    const Row rows[] = {
        {card0, 0, CHANNEL_OUTPUT, 0, "Halyx CX 824 1-2"},
        {card0, 1, CHANNEL_OUTPUT, 0, "Halyx CX 824 3-4"},
        {card0, 2, CHANNEL_OUTPUT, 1, "Halyx CX 824 7-8"},
        {card0, 3, CHANNEL_OUTPUT, 3, "Halyx CX 824 15-16"},
        {card0, 0, CHANNEL_INPUT, 0, "Halyx CX 824 1-2"},
        {card0, 1, CHANNEL_INPUT, 0, "Halyx CX 824 3-4"},
        {card0, 3, CHANNEL_INPUT, 2, "Halyx CX 824 13-14"},
        {card1, 0, CHANNEL_INPUT, 0, "Halyx CX 824 13-14"},
        {card1, 0, CHANNEL_OUTPUT, 0, "Halyx CX 824 17-18"},
        {card1, 3, CHANNEL_INPUT, 3, "Halyx CX 824 27-28"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A name does not identify a channel, since an input and an output can share it, so the
        // lookup goes by card, bank, direction and index.
        EXPECT_STREQ(Channel(row.card, row.bank, row.direction, row.index)->Name, row.name);
    }
}

TEST_F(CardObjectBuildTest, ChannelBindingsFollowTheCardsChipsAndRegisters) {
    TCardObject* card = Build(0);
    ASSERT_NE(card, nullptr);
    TChannel* aesIn = Channel(card, 1, CHANNEL_INPUT, 0);
    EXPECT_EQ(aesIn->ConverterSelect, CONVERTER_SELECT_RECEIVER);
    EXPECT_EQ(aesIn->ClockInputSource, CLOCK_SOURCE_AES);
    EXPECT_EQ(aesIn->ClockInputMask, 4u);
    EXPECT_EQ(aesIn->ClockStatusMask, 0x800u);
    EXPECT_EQ(aesIn->LinkedRegister, &card->Registers[REG_MARKER_INPUTS]);
    EXPECT_EQ(Channel(card, 1, CHANNEL_OUTPUT, 0)->ConverterSelect, CONVERTER_SELECT_TRANSMITTER);
    EXPECT_EQ(Channel(card, 0, CHANNEL_OUTPUT, 0)->ConverterSelect, CONVERTER_SELECT_CODEC);
    TChannel* tdmOut = Channel(card, 3, CHANNEL_OUTPUT, 2);
    EXPECT_EQ(tdmOut->LinkedRegister, &card->Registers[REG_TDM_OUTPUTS]);
    // The mask is the bit of the output's index within its bank: 1 << 2.
    EXPECT_EQ(tdmOut->LinkedMask, 4u);
    // DMA enables: inputs by ordinal in register 1, outputs in register 2.
    EXPECT_EQ(Channel(card, 3, CHANNEL_INPUT, 1)->EnableRegister, &card->Registers[REG_INPUT_ENABLES]);
    // The ordinal counts the inputs that exist, without the gap the names have for bank 2: 1 + 1 +
    // 0 from the banks before, plus index 1, gives bit 3.
    EXPECT_EQ(Channel(card, 3, CHANNEL_INPUT, 1)->EnableMask, 1u << 3);
    EXPECT_EQ(tdmOut->EnableRegister, &card->Registers[REG_OUTPUT_ENABLES]);
    // Outputs have their own count: 1 + 1 + 2 from the banks before, plus index 2, gives bit 6.
    EXPECT_EQ(tdmOut->EnableMask, 1u << 6);
    EXPECT_EQ(card->LastTdmLock, 1);
    EXPECT_EQ(card->TdmLockState, 1);
    EXPECT_EQ(card->RateCounters[CLOCK_SOURCE_INTERNAL].ReadCounter, ReadPeriodCounter);
    EXPECT_EQ(card->RateCounters[CLOCK_SOURCE_TDM].ReadCounter, ReadPeriodCounter);
    EXPECT_EQ(card->RateCounters[CLOCK_SOURCE_AES].ReadCounter, ReadFrequencyCounter);
    EXPECT_EQ(card->RateCounters[CLOCK_SOURCE_SYNC_BUS].ReadCounter, ReadFrequencyCounter);
    // The word clock has no read function, so code that goes through the rate counters must check
    // the pointer before the call.
    EXPECT_EQ(card->RateCounters[CLOCK_SOURCE_WORD_CLOCK].ReadCounter, nullptr);
}

// The resources are the same as for a valid card 0, so the number 4 is the one reason for the
// refusal, and the caller's pointer stays null.
TEST_F(CardObjectBuildTest, ACardNumberOutsideTheSettingsSlotsIsRefused) {
    TCardResources resources = Resources(0);
    TCardObject* card = nullptr;
    EXPECT_EQ(CreateCardObject(&card, nullptr, 4, &resources, nullptr), 0u);
    EXPECT_EQ(card, nullptr);
}

} // namespace
