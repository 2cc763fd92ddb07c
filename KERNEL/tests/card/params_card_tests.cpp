// The parameter requests against the simulated card, dispatched through the
// extension request table as the driver-wide device hands them over: the
// reply protocol, the clock status block, register and window access within
// their bounds and rights, the block size and the stored clock sources.
#include "engine_card_test.h"
#include "params.h"
#include "channels.h"

#include <ntemu/kernel.h>
#include <ntemu/objects.h>

#include <cstring>

namespace {

// Sends parameter requests through DispatchExtIoctl and checks the reply header, the data and the
// effect on the simulated card. Param() packs id, card and data into one buffer that serves as
// input and output, then unpacks the answer into a ParamResult; Read(), Write() and WriteAsUser()
// are built on it. A handled request comes back with dispatch 0 and an eight-byte header holding
// Result and Length, where Result is 1 on success and -10 on refusal. The tests then cover the
// protocol itself, clock status, register and window bounds, write rights, block size, clock
// sources and channel queries.
struct ParamResult {
    LONG dispatch = 1;       // the dispatcher's result
    ULONG_PTR information = 0;
    LONG result = 0;         // the reply's Result
    LONG length = 0;         // the reply's Length
    std::vector<UCHAR> data; // Length bytes
};

// The offset counts bytes and must leave four of them in the vector, as nothing is checked here.
// Copying avoids reading a LONG through a pointer into a byte array.
LONG WordAt(const std::vector<UCHAR>& data, size_t offset) {
    LONG value = 0;
    std::memcpy(&value, data.data() + offset, sizeof(value));
    return value;
}

class ParametersOnTheCardTest : public EngineCardTest {
protected:
    // Ends the processes that WriteAsUser() created before the base fixture takes down its own
    // state.
    void TearDown() override {
        for (PEPROCESS process : processes_)
            ntemu::EndProcess(process);
        EngineCardTest::TearDown();
    }

    // One request as the device hands it over: input and output share the buffer.
    ParamResult Param(ULONG code, LONG id, LONG card, const void* data, ULONG dataLength,
                      ULONG outputLength = sizeof(ParamReply), ULONG inputLength = ~0u) {
        // The buffer always has room for a whole request, even when a test announces a tiny
        // output. The 0xEE fill makes bytes that the dispatcher failed to write stand out from
        // zeros.
        std::vector<UCHAR> buffer(std::max<size_t>(sizeof(ParamRequest), outputLength), 0xEE);
        std::memcpy(buffer.data(), &id, 4);
        std::memcpy(buffer.data() + 4, &card, 4);
        // Requests without data pass a null pointer, which must not reach memcpy.
        if (dataLength)
            std::memcpy(buffer.data() + 8, data, dataLength);
        ParamResult r;
        // An input length of ~0u means the true one, header plus data; a test gives its own value
        // to announce a request cut short.
        const ULONG in = inputLength == ~0u ? 8 + dataLength : inputLength;
        r.dispatch = DispatchExtIoctl(code, buffer.data(), in, buffer.data(), outputLength, &r.information);
        // Below eight bytes there is no header to read, so result and length keep their 0. A test
        // that must tell this from a real reply has to look at information too.
        if (r.information >= 8) {
            r.result = WordAt(buffer, 0);
            r.length = WordAt(buffer, 4);
            // The reply's own Length decides how much is copied, not information; the tests
            // compare the two where it matters.
            r.data.assign(buffer.begin() + 8, buffer.begin() + 8 + r.length);
        }
        return r;
    }
    ParamResult Read(LONG id, LONG card = 0, const void* data = nullptr, ULONG dataLength = 0,
                     ULONG outputLength = sizeof(ParamReply)) {
        return Param(IOCTL_READ_PARAMETER, id, card, data, dataLength, outputLength);
    }
    ParamResult Write(LONG id, LONG card, const void* data, ULONG dataLength) {
        // Writes get a full-size reply buffer as well, because some of them return data, such as
        // the channel state.
        return Param(IOCTL_WRITE_PARAMETER, id, card, data, dataLength);
    }
    // The same write from a plain user's program.
    ParamResult WriteAsUser(LONG id, LONG card, const void* data, ULONG dataLength) {
        ntemu::ProcessOptions options;
        options.imageName = "player.exe";
        options.userName = u"user";
        options.isAdministrator = false;
        PEPROCESS process = ntemu::CreateUserProcess(options);
        // Kept for TearDown(), since the process outlives this call.
        processes_.push_back(process);
        ParamResult r;
        // Runs the same request with the new process as the caller, so only the caller's rights
        // differ from Write().
        ntemu::RunInProcess(process, [&] { r = Write(id, card, data, dataLength); });
        return r;
    }

    // Zero-initialising first keeps the bytes between Op and Register defined when the struct is
    // copied as raw data.
    static RegisterAccess Access(UCHAR op, LONG offset, LONG value = 0) {
        RegisterAccess access{};
        access.Op = op;
        access.Register = offset;
        access.Value = value;
        return access;
    }
    static WindowBlock Window(LONG window, LONG offset, LONG count) {
        WindowBlock block{};
        block.Window = window;
        block.Offset = offset;
        block.Count = count;
        return block;
    }

    std::vector<PEPROCESS> processes_;
};

TEST_F(ParametersOnTheCardTest, EveryListedParameterIsAnsweredWithItsHeaderAndOthersAreLeftToOtherHandlers) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // An 8-byte reply has no room for any read parameter's data.
    for (LONG id : {0, 1, 2, 8, 13, 14, 15, 17, 19}) {
        SCOPED_TRACE(id);
        const ParamResult r = Read(id, 0, nullptr, 0, 8);
        // A result of 0 means the request was handled, although the parameter itself was refused
        // with -10 in the header.
        EXPECT_EQ(r.dispatch, 0);
        EXPECT_EQ(r.information, 8u);
        EXPECT_EQ(r.result, -10);
        EXPECT_EQ(r.length, 0);
    }
    // Write parameters without their data.
    for (LONG id : {1, 11, 12, 13, 14, 15, 17, 23}) {
        SCOPED_TRACE(id);
        const ParamResult r = Write(id, 0, nullptr, 0);
        EXPECT_EQ(r.information, 8u);
        EXPECT_EQ(r.result, -10);
    }
    for (LONG id : {3, 9, 16, 99}) {
        SCOPED_TRACE(id);
        // Zero bytes of information, not even a header, is how an unknown id is left open for
        // another handler.
        EXPECT_EQ(Read(id).information, 0u);
        EXPECT_EQ(Write(id, 0, nullptr, 0).information, 0u);
    }
    // A reply buffer shorter than the header is declined; so is a request without its header.
    EXPECT_EQ(Param(IOCTL_READ_PARAMETER, 0, 0, nullptr, 0, 7).dispatch, 1);
    // The input is announced as 7 bytes, one short of id and card. Unlike the short reply buffer
    // above, this ends with dispatch 0 and no bytes returned.
    const ParamResult shortInput = Param(IOCTL_READ_PARAMETER, 0, 0, nullptr, 0, 64, 7);
    EXPECT_EQ(shortInput.dispatch, 0);
    EXPECT_EQ(shortInput.information, 0u);
}

TEST_F(ParametersOnTheCardTest, CardParametersNeedTheirCardAndTheCountCountsEveryCard) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}, machine::CardSettings{}}));
    // Card 3 does not exist, yet the count is answered: this parameter does not depend on the card
    // in the header.
    const ParamResult count = Read(PARAM_CARD_COUNT, 3);
    EXPECT_EQ(count.result, 1);
    ASSERT_EQ(count.length, 4);
    EXPECT_EQ(WordAt(count.data, 0), 2);
    EXPECT_EQ(Read(PARAM_CLOCK_STATUS, 1).result, 1);
    // With two cards only 0 and 1 are valid; 2 is the first index past the end and -1 checks the
    // lower bound.
    for (LONG card : {2, 3, -1, 7}) {
        SCOPED_TRACE(card);
        const ParamResult r = Read(PARAM_CLOCK_STATUS, card);
        EXPECT_EQ(r.result, -10);
        EXPECT_EQ(r.length, 0);
    }
}

TEST_F(ParametersOnTheCardTest, TheClockStatusBlockCarriesEachSourceAtItsOffset) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    TCardObject* card = Card();
    card->SyncBusMaster = 1;
    card->SyncBusClock = 3;
    card->ClockDomain->CurrentSource = Source(0, CLOCK_SOURCE_AES);
    // Each source gets different rates, so a value read from the wrong source or the wrong field
    // shows up in the comparison.
    for (LONG i = 0; i < CARD_CLOCK_SOURCE_COUNT; ++i) {
        TClockSource* source = Source(0, i);
        source->NominalRate = 44100 + i;
        source->CurrentRate = 32000 + i;
        source->MinRate = 1000;
        source->MaxRate = 300000;
        source->Term = 1;
        source->Mode = 5;
        // These counters are the measured rates, 48000 for source 0 up to 48030 for source 3.
        card->RateCounters[i].Value = 48000 + 10 * i;
    }
    // Without its read function this source has no measurement, so its entry must fall back to
    // CurrentRate, 32003, and still count as valid.
    Source(0, CLOCK_SOURCE_SYNC_BUS)->ReadRate = nullptr;
    // The TDM input measures nothing the card's range allows.
    card->RateCounters[CLOCK_SOURCE_TDM].Value = 0;
    const ParamResult r = Read(PARAM_CLOCK_STATUS);
    ASSERT_EQ(r.result, 1);
    // Three leading words and five entries of 20 bytes make 12 + 5 * 20 = 112; with the header of
    // eight, information is 120.
    ASSERT_EQ(r.length, 112);
    EXPECT_EQ(r.information, 120u);
    // The leading words are the current source, the sync-bus master flag and the sync-bus clock.
    EXPECT_EQ(WordAt(r.data, 0), 2);
    EXPECT_EQ(WordAt(r.data, 4), 1);
    EXPECT_EQ(WordAt(r.data, 8), 3);
    struct Expected {
        LONG valid, rate, nominal, term;
        UCHAR mode;
    };
    // Term and Mode were set on all five sources, but only the word clock's entry reports them.
    // The last entry differs from the sync bus: its measurement exists but is 0, below MinRate, so
    // it is invalid with rate 0 instead of falling back to CurrentRate.
    const Expected expected[5] = {
        {1, 48000, 44100, 0, 0},
        {1, 48010 * 2, 44101, 1, 5}, // the word clock's count times 2 in mode 5
        {1, 48020, 44102, 0, 0},
        {1, 32003, 44103, 0, 0}, // without a measurement: the rate last set
        {0, 0, 44104, 0, 0},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The entry for source 4 starts at byte 92 and ends with byte 111, the last one of the
        // block.
        const size_t entry = 12 + 20 * i;
        EXPECT_EQ(WordAt(r.data, entry + 0), expected[i].valid);
        EXPECT_EQ(WordAt(r.data, entry + 4), expected[i].rate);
        EXPECT_EQ(WordAt(r.data, entry + 8), expected[i].nominal);
        EXPECT_EQ(WordAt(r.data, entry + 12), expected[i].term);
        EXPECT_EQ(r.data[entry + 16], expected[i].mode);
        // The mode takes one byte; the three after it must be zero and not leftover memory.
        EXPECT_EQ(r.data[entry + 17] | r.data[entry + 18] | r.data[entry + 19], 0);
    }
}

TEST_F(ParametersOnTheCardTest, RegisterReadsReachTheWindowOrTheMapWithinTheirBounds) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // The engine has to be initialised first, or the ready bit 0x10 checked below need not be set.
    ASSERT_EQ(InitDmaEngine(Card()), 1);
    // The live status register: the DMA engine is ready.
    RegisterAccess status = Access(REGISTER_ACCESS_DIRECT, 0x00);
    ParamResult r = Read(PARAM_REGISTER, 0, &status, sizeof(status));
    ASSERT_EQ(r.result, 1);
    // The record is twelve bytes: the operation in byte 0, the offset at 4 and the value at 8.
    ASSERT_EQ(r.length, 12);
    EXPECT_EQ(r.data[0], REGISTER_ACCESS_DIRECT);
    EXPECT_EQ(WordAt(r.data, 4), 0x00);
    EXPECT_NE(WordAt(r.data, 8) & 0x10, 0);
    // Through the map: offset 0x80 is register 4 (the lower of the ids sharing it), its shadow.
    ModifyRegister(CardRegister(Card(), REG_INTERFACE_TYPE), INTERFACE_TYPE_MASK, 3);
    RegisterAccess mapped = Access(REGISTER_ACCESS_MAP, 0x80);
    r = Read(PARAM_REGISTER, 0, &mapped, sizeof(mapped));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(WordAt(r.data, 8), 3);
    struct Refused {
        UCHAR op;
        LONG offset;
    };
    // In order: an offset with no register in the map, an unknown operation, the first offset past
    // the window, an unaligned one at its end, an unaligned one inside it, and a negative one.
    for (const Refused& c : {Refused{REGISTER_ACCESS_MAP, 0x14}, Refused{2, 0x80},
                             Refused{REGISTER_ACCESS_DIRECT, 0x100}, Refused{REGISTER_ACCESS_DIRECT, 0xFE},
                             Refused{REGISTER_ACCESS_DIRECT, 0x82}, Refused{REGISTER_ACCESS_DIRECT, -4}}) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " offset " << c.offset);
        // The value 0x1234 is a marker: finding it in the reply shows that the refused read put
        // nothing in the record.
        RegisterAccess access = Access(c.op, c.offset, 0x1234);
        r = Read(PARAM_REGISTER, 0, &access, sizeof(access));
        EXPECT_EQ(r.result, -10);
        // The record comes back as it was sent.
        ASSERT_EQ(r.length, 12);
        EXPECT_EQ(WordAt(r.data, 4), c.offset);
        EXPECT_EQ(WordAt(r.data, 8), 0x1234);
    }
}

TEST_F(ParametersOnTheCardTest, WindowReadsReturnWholeWordsOfTheRegisterWindowAndTheDmaBuffer) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // The two registers lie next to each other at 0xC0 and 0xC4, so one block of two words must
    // return 5 and then 6.
    WriteRegister(CardRegister(Card(), REG_TDM_OUTPUTS), 0x5);
    WriteRegister(CardRegister(Card(), REG_SYNC_BUS), 0x6);
    WindowBlock block = Window(PARAM_WINDOW_REGISTERS, 0xC0, 2);
    ParamResult r = Read(PARAM_WINDOW_WORDS, 0, &block, sizeof(block));
    ASSERT_EQ(r.result, 1);
    // The reply has a fixed size, 12 bytes of header fields plus 64 words, whatever Count asks
    // for.
    ASSERT_EQ(r.length, 268);
    EXPECT_EQ(WordAt(r.data, 0), PARAM_WINDOW_REGISTERS);
    EXPECT_EQ(WordAt(r.data, 4), 0xC0);
    EXPECT_EQ(WordAt(r.data, 8), 2);
    EXPECT_EQ(WordAt(r.data, 12), 0x5);
    EXPECT_EQ(WordAt(r.data, 16), 0x6);
    // The first word beyond Count must be zero, so neither the next register nor old memory is
    // passed along.
    EXPECT_EQ(WordAt(r.data, 20), 0);
    // The last 64 words of the DMA buffer.
    ULONG* tail = reinterpret_cast<ULONG*>(Card()->DmaBuffer + CARD_DMA_BUFFER_BYTES) - 64;
    // Every word carries its own index, so a block read from the wrong offset is noticed.
    for (ULONG i = 0; i < 64; ++i)
        tail[i] = 0xA0000000u + i;
    // 64 words are 256 bytes, so this block ends exactly at the end of the buffer and is the last
    // one allowed.
    block = Window(PARAM_WINDOW_DMA, CARD_DMA_BUFFER_BYTES - 256, 64);
    r = Read(PARAM_WINDOW_WORDS, 0, &block, sizeof(block));
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(static_cast<ULONG>(WordAt(r.data, 12 + 63 * 4)), 0xA000003Fu);
    struct Refused {
        LONG window, offset, count;
    };
    // The first case starts inside the window but ends at 0xF4 + 16 = 0x104, past 0x100. The
    // others are an unaligned offset, 65 words where 64 fit, a negative offset, a negative count
    // and an unknown window. For the DMA buffer, one case runs four bytes over, and 0x7FFFFFFC +
    // 256 would overflow a signed 32-bit sum.
    for (const Refused& c : {Refused{PARAM_WINDOW_REGISTERS, 0xF4, 4}, Refused{PARAM_WINDOW_REGISTERS, 0x02, 1},
                             Refused{PARAM_WINDOW_REGISTERS, 0, 65}, Refused{PARAM_WINDOW_REGISTERS, -4, 1},
                             Refused{PARAM_WINDOW_REGISTERS, 0, -1}, Refused{1, 0, 1},
                             Refused{PARAM_WINDOW_DMA, CARD_DMA_BUFFER_BYTES - 4, 2},
                             Refused{PARAM_WINDOW_DMA, 0x7FFFFFFC, 64}}) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.offset << " " << c.count);
        block = Window(c.window, c.offset, c.count);
        r = Read(PARAM_WINDOW_WORDS, 0, &block, sizeof(block));
        EXPECT_EQ(r.result, -10);
        EXPECT_EQ(r.length, 0);
    }
}

TEST_F(ParametersOnTheCardTest, WritesReachOnlyTheFirmwarePortAndOnlyFromAnAdministrator) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // Remembered so that the end of the test can show that the refused writes to 0x80 changed
    // nothing.
    const ULONG interfaceBefore = Observe().register_value(0x80);
    // The firmware upload's write: through the map, at the firmware port.
    RegisterAccess port = Access(REGISTER_ACCESS_MAP, 0x9C, 8);
    ParamResult r = Write(PARAM_REGISTER, 0, &port, sizeof(port));
    EXPECT_EQ(r.result, 1);
    ASSERT_TRUE(Observe().last_write(0x9C).has_value());
    EXPECT_EQ(Observe().last_write(0x9C)->value, 8u);
    // A write through the map must update the shadow along with the hardware, since later reads
    // through the map return the shadow.
    EXPECT_EQ(CardRegister(Card(), REG_FIRMWARE_PORT)->Shadow, 8u);
    WindowBlock words = Window(PARAM_WINDOW_REGISTERS, 0x9C, 1);
    // Writes 0 after the 8 above, so that the second write can be told from the first.
    words.Words[0] = 0;
    EXPECT_EQ(Write(PARAM_WINDOW_WORDS, 0, &words, sizeof(words)).result, 1);
    EXPECT_EQ(Observe().last_write(0x9C)->value, 0u);

    // From here on the log holds only what the refused requests cause.
    Observe().clear_register_log();
    struct Refused {
        const char* what;
        bool user;
        LONG param;
        RegisterAccess access;
        WindowBlock block;
    };
    // The second word would land on the firmware port at 0x9C, but the first falls on 0x98. The
    // whole block must be refused, not trimmed to the permitted word.
    WindowBlock spanning = Window(PARAM_WINDOW_REGISTERS, 0x98, 2);
    spanning.Words[0] = 0xF;
    spanning.Words[1] = 0x8;
    const Refused cases[] = {
        {"another register", false, PARAM_REGISTER, Access(REGISTER_ACCESS_MAP, 0x80, 1), {}},
        {"a direct write", false, PARAM_REGISTER, Access(REGISTER_ACCESS_DIRECT, 0x9C, 8), {}},
        {"no register there", false, PARAM_REGISTER, Access(REGISTER_ACCESS_MAP, 0x14, 8), {}},
        {"past the window", false, PARAM_REGISTER, Access(REGISTER_ACCESS_MAP, 0x19C, 8), {}},
        {"unaligned", false, PARAM_REGISTER, Access(REGISTER_ACCESS_MAP, 0x9E, 8), {}},
        {"a plain user", true, PARAM_REGISTER, Access(REGISTER_ACCESS_MAP, 0x9C, 8), {}},
        {"words beside the port", false, PARAM_WINDOW_WORDS, {}, spanning},
        {"the DMA buffer", false, PARAM_WINDOW_WORDS, {}, Window(PARAM_WINDOW_DMA, 0, 1)},
        {"a plain user's words", true, PARAM_WINDOW_WORDS, {}, Window(PARAM_WINDOW_REGISTERS, 0x9C, 1)},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        // The two pointers have different types; casting one to const void* gives the conditional
        // expression a common type.
        const void* data = c.param == PARAM_REGISTER ? static_cast<const void*>(&c.access) : &c.block;
        const ULONG length = c.param == PARAM_REGISTER ? sizeof(c.access) : sizeof(c.block);
        r = c.user ? WriteAsUser(c.param, 0, data, length) : Write(c.param, 0, data, length);
        EXPECT_EQ(r.result, -10);
        EXPECT_EQ(r.length, 0);
    }
    // Reads are allowed here, as a handler may look at the card before refusing; a write of any
    // kind is a failure.
    for (const card::RegisterAccess& access : Observe().register_log())
        EXPECT_FALSE(access.write) << "a refused write reached offset " << access.offset;
    EXPECT_EQ(Observe().register_value(0x80), interfaceBefore);
    // The shadow still holds the 0 of the accepted window write, so the refused values of 8 did
    // not reach it either.
    EXPECT_EQ(CardRegister(Card(), REG_FIRMWARE_PORT)->Shadow, 0u);
}

TEST_F(ParametersOnTheCardTest, TheBlockSizeIsStoredOnlyWhenEveryCardTookIt) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}, machine::CardSettings{}}));
    // Both cards need a working engine and a running clock, because the block size is applied to
    // every card and not just the one addressed.
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(InitDmaEngine(Card(i)), 1);
        RunOnInternalClock(i, 48000);
    }
    // This setting travels as the second word of the block size parameter, so it is set to 1 to
    // make it visible in the reply.
    DriverSettings.Cards[0].AcceptAnyRevId = 1;
    ParamResult r = Read(PARAM_BLOCK_SIZE);
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.length, 8);
    EXPECT_EQ(WordAt(r.data, 0), 16);
    EXPECT_EQ(WordAt(r.data, 4), 1);
    // Writing back what was read leaves the settings as they were.
    const std::vector<UCHAR> echo = r.data;
    EXPECT_EQ(Write(PARAM_BLOCK_SIZE, 0, echo.data(), 8).result, 1);
    for (const CardSettings& slot : DriverSettings.Cards) {
        // The unary plus passes the field's value to the macro instead of a reference to the
        // field.
        EXPECT_EQ(+slot.DmaNumBlocks, 16u);
    }
    EXPECT_EQ(+DriverSettings.Cards[0].AcceptAnyRevId, 1u);

    // The block size is followed by the flag, so this request also clears AcceptAnyRevId.
    const LONG taken[2] = {32, 0};
    EXPECT_EQ(Write(PARAM_BLOCK_SIZE, 0, taken, 8).result, 1);
    EXPECT_EQ(BlockSamples, 32);
    // Slots 2 and 3 have no card in this test but are written as well.
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+DriverSettings.Cards[i].DmaNumBlocks, 32u);
        EXPECT_EQ(+DriverSettings.Cards[i].AcceptAnyRevId, 0u);
    }
    // The flag is 1 in this refused request and must stay 0 in the settings: the two words are
    // stored together or not at all.
    const LONG refused[2] = {200, 1};
    EXPECT_EQ(Write(PARAM_BLOCK_SIZE, 0, refused, 8).result, -10);
    EXPECT_EQ(+DriverSettings.Cards[0].DmaNumBlocks, 32u);
    EXPECT_EQ(+DriverSettings.Cards[0].AcceptAnyRevId, 0u);

    // A started card that brings no block after the restart: applied, reported, not stored.
    ASSERT_EQ(StartDma(Card(1)), 1);
    // Takes a hold on the running engine, which makes RunCount 1 and gives the restart a holder to
    // preserve.
    AcquireDmaRun(Card(1));
    // The simulated card now ignores the start, so the restart that follows the change of block
    // size brings no block.
    Sim(1).knobs().configure([](card::CardConditions& c) { c.dma_start_ignored = true; });
    const LONG failing[2] = {48, 0};
    EXPECT_EQ(Write(PARAM_BLOCK_SIZE, 0, failing, 8).result, BLOCK_SIZE_RESTART_FAILED);
    // The running value and the stored one differ from here on: 48 samples are in use while the
    // settings keep 32.
    EXPECT_EQ(BlockSamples, 48);
    EXPECT_EQ(Card(1)->RunCount, 1) << "the card keeps its run holder";
    for (const CardSettings& slot : DriverSettings.Cards)
        EXPECT_EQ(+slot.DmaNumBlocks, 32u);
}

TEST_F(ParametersOnTheCardTest, ClockSourcesOfTheAsioDeviceAndTheSamplerHostAreStoredInCardZerosSlot) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // The clock source is the second word; the 2 has to arrive in GsifDefClkSrc, not the 77.
    const LONG sampler[2] = {77, 2};
    EXPECT_EQ(Write(PARAM_SAMPLER_CLOCK, 0, sampler, 8).result, 1);
    EXPECT_EQ(+DriverSettings.Cards[0].GsifDefClkSrc, 2u);
    // Without a sampler-host client there is nothing to read.
    const ParamResult client = Read(PARAM_SAMPLER_CLOCK);
    // Result 0 with no data marks an absent client, which is different from the -10 of a refused
    // request.
    EXPECT_EQ(client.result, 0);
    EXPECT_EQ(client.length, 0);
    const ULONG asio = 3;
    EXPECT_EQ(Write(PARAM_ASIO_CLOCK, 0, &asio, 4).result, 1);
    EXPECT_EQ(+DriverSettings.Cards[0].AsioDefClkSrc, 3u);
    const ParamResult read = Read(PARAM_ASIO_CLOCK);
    ASSERT_EQ(read.length, 4);
    EXPECT_EQ(WordAt(read.data, 0), 3);
    EXPECT_EQ(Write(PARAM_RESERVED_23, 0, nullptr, 0).result, -10);
    // Cleared first so that the 1 below must come from the write, which carries no data of its
    // own.
    DriverGlobalFlag = 0;
    EXPECT_EQ(Write(PARAM_GLOBAL_FLAG, 0, nullptr, 0).result, 1);
    EXPECT_EQ(DriverGlobalFlag, 1);
}

TEST_F(ParametersOnTheCardTest, TheChannelStateNamesItsOwnerAndItsClock) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    // The address sent below, bank 3, output, index 2, has to lead to this same channel.
    TChannel* channel = Channel(0, 3, CHANNEL_OUTPUT, 2);
    channel->Open = 1;
    channel->Started = 1;
    channel->Paused = 0;
    channel->PassCount = 41;
    Card()->ClockDomain->CurrentSource = Source(0, CLOCK_SOURCE_SYNC_BUS);
    ChannelAddress address{};
    address.Bank = 3;
    address.Direction = CHANNEL_OUTPUT;
    address.Index = 2;
    // Twelve bytes of address followed by room for 24 bytes of state. The request is a write, yet
    // its answer comes back in the same layout.
    UCHAR data[36] = {};
    std::memcpy(data, &address, sizeof(address));
    ParamResult r = Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data));
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.length, 36);
    // The address part is returned as zeros, not echoed.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(r.data[i], 0);
    // Byte 12 tells who holds the channel: 0 closed, 1 a stream, 2 the first group, 3 the second
    // group, 4 open with none of these.
    EXPECT_EQ(r.data[12], 4) << "open without a stream or group";
    EXPECT_EQ(WordAt(r.data, 16), 1);
    EXPECT_EQ(WordAt(r.data, 20), 1);
    EXPECT_EQ(WordAt(r.data, 24), 0);
    EXPECT_EQ(WordAt(r.data, 28), 41);
    EXPECT_EQ(WordAt(r.data, 32), CLOCK_SOURCE_SYNC_BUS);
    int group = 0;
    // A local variable is enough, as the test only needs a pointer that is not null.
    channel->Groups[0] = &group;
    EXPECT_EQ(Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data)).data[12], 2);
    // Both groups are now set and the second one wins. The next steps keep adding without removing
    // anything, so they fix the order: a stream goes before the groups, and a closed channel
    // before everything.
    channel->Groups[1] = &group;
    EXPECT_EQ(Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data)).data[12], 3);
    channel->StreamOwned = 1;
    EXPECT_EQ(Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data)).data[12], 1);
    channel->Open = 0;
    EXPECT_EQ(Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data)).data[12], 0);
    // Removes the pointers to the local variable before the channel can outlive it.
    channel->Groups[0] = channel->Groups[1] = nullptr;
    struct Missing {
        LONG bank;
        UCHAR direction;
        LONG index;
    };
    // Covers a bank past the last, a negative bank, an index past the end in a bank of several
    // channels and in a bank with one, a direction that bank 2 lacks, and a negative index.
    for (const Missing& m : {Missing{4, 1, 0}, Missing{-1, 1, 0}, Missing{3, 1, 4}, Missing{0, 1, 1},
                             Missing{2, 0, 0}, Missing{1, 0, -1}}) {
        SCOPED_TRACE(testing::Message() << m.bank << "/" << int(m.direction) << "/" << m.index);
        address.Bank = m.bank;
        address.Direction = m.direction;
        address.Index = m.index;
        std::memcpy(data, &address, sizeof(address));
        r = Write(PARAM_CHANNEL_STATE, 0, data, sizeof(data));
        EXPECT_EQ(r.result, -10);
        EXPECT_EQ(r.length, 0);
    }
}

TEST_F(ParametersOnTheCardTest, TheHardwareIdIsTheCardDevicesOwn) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    EXPECT_EQ(Read(PARAM_HARDWARE_ID).result, -10) << "a card without its device";
    // Links the card's record to the driver and its slot to the device object, which is what the
    // lookup lacked in the check above.
    slots_[0].record.Owner = &driver_;
    slots_[0].record.Slot = 0;
    driver_.SlotPdo[0] = slots_[0].status.pdo;
    const ParamResult r = Read(PARAM_HARDWARE_ID);
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.length, 512);
    // Constructing from a bare pointer stops at the first terminator, so only the first string in
    // the 512 bytes is compared.
    std::u16string first(reinterpret_cast<const char16_t*>(r.data.data()));
    EXPECT_EQ(first, u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06");
    // The driver object must not keep pointing at this card's device after the test.
    driver_.SlotPdo[0] = nullptr;
}

TEST_F(ParametersOnTheCardTest, TheDigitalStatusOfAChannelIsTheFourthWordOfItsReply) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    TChannel* digital = Channel(0, 1, CHANNEL_OUTPUT, 0);
    SetChannelDigitalFlag(digital, 1);
    // Returns the status word at byte 12, or -1 when the reply does not have the full 16 bytes;
    // the caller reads the result code from r.
    auto status = [&](LONG bank, UCHAR direction, LONG index, ParamResult* r) {
        ChannelAddress address{};
        address.Bank = bank;
        address.Direction = direction;
        address.Index = index;
        UCHAR data[16] = {};
        std::memcpy(data, &address, sizeof(address));
        *r = Write(PARAM_DIGITAL_STATUS, 0, data, sizeof(data));
        return r->length == 16 ? WordAt(r->data, 12) : -1;
    };
    ParamResult r;
    EXPECT_EQ(status(1, CHANNEL_OUTPUT, 0, &r) & 1, 1) << "the digital flag";
    EXPECT_EQ(r.result, 1);
    // The first three words, where the address was sent, come back as zeros.
    EXPECT_EQ(WordAt(r.data, 0) | WordAt(r.data, 4) | WordAt(r.data, 8), 0);
    EXPECT_EQ(status(1, CHANNEL_OUTPUT, 0, &r), GetChannelDigitalStatus(digital));
    // An existing channel without digital status answers successfully with 0, whereas the missing
    // channel in the next check is refused.
    EXPECT_EQ(status(0, CHANNEL_OUTPUT, 0, &r), 0) << "a channel of another bank";
    EXPECT_EQ(status(1, CHANNEL_OUTPUT, 1, &r), -1);
    EXPECT_EQ(r.result, -10);
    // Twelve bytes of address are not the sixteen the request needs.
    ChannelAddress address{};
    address.Bank = 1;
    address.Direction = CHANNEL_OUTPUT;
    EXPECT_EQ(Write(PARAM_DIGITAL_STATUS, 0, &address, sizeof(address)).result, -10);
}

} // namespace
