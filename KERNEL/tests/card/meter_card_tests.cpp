// The peak meters and meter images against the simulated card: the meter
// pass over pinned peak words (strip, raw and sum updates, states), the meter
// image's attach, read and release with what they leave taken, and the mixer
// and meter requests' answers to wrong lengths, addresses and values.
#include "engine_card_test.h"
#include "mixer.h"
#include "cardpoll.h"

#include <cstring>

namespace {

// Levels take two steps in these tests. ReadMeters gathers them from the card's peak words into
// the driver, and an IOCTL_SYS_METERS_READ request then moves them into a MeterImage. Image
// entries 0 to 27 stand for channels and 28 to 35 for sums, with the master pair at 28 and 29 and
// bus 1 starting at 30.
class MeterTest : public EngineCardTest {
protected:
    // Brings the cards up far enough for mixer and meter calls by setting HardwareStarted
    // directly, with no DMA started here. The clock mode, the interface type and the reapplied
    // mixer settings all carry the same number, 3, so change them together. Callers wrap this in
    // ASSERT_NO_FATAL_FAILURE, because a failed ASSERT inside a helper returns only from the
    // helper.
    void StartCards(size_t count = 1) {
        ASSERT_NO_FATAL_FAILURE(StartMachine(std::vector<machine::CardSettings>(count)));
        for (size_t i = 0; i < count; ++i) {
            TCardObject* card = Card(i);
            card->HardwareStarted = 1;
            card->ClockMode = 3;
            SetDigitalInterfaceType(card, 3);
            LoadMixerSettings(card);
            ReapplyMixerSettings(card, 3);
        }
    }
    // Every mixer input strip at unity on the master: pan centred.
    void CentreEveryStrip(size_t i = 0) {
        for (LONG ch = 0; ch < MIXER_STRIPS; ++ch)
            ASSERT_EQ(SetMixerParameter(Card(i), 0, ch, 0x8000, 0, CHN_MASTER_PAN), 1);
    }
    // Fixes the peak words from first up to, but not including, first + count. Pinned words make
    // the expected levels exact, since they don't depend on any audio being played.
    void PinPeaks(LONG first, LONG count, uint16_t value, size_t i = 0) {
        for (LONG w = first; w < first + count; ++w)
            Sim(i).knobs().pin_peak_word(static_cast<unsigned>(w), value);
    }
    // Sets the Open field directly, with no stream behind it. The tests that expect a level from
    // all twenty strips call this first, while the solo test pins only words 0 to 3 and does
    // without it.
    void OpenOutputs(size_t i = 0) {
        for (TChannelBank* bank : Card(i)->Banks)
            for (LONG k = 0; k < bank->OutputCount; ++k)
                bank->Outputs[k]->Open = 1;
    }
    // Builds the image of a manager that holds nothing yet: every Client is 0 from the value
    // initialisation. A refCount of 1 asks for a client on each entry, and 0 asks for it to be
    // given back.
    MeterImage Image(LONG card, LONG refCount) {
        MeterImage image{};
        image.Card = card;
        for (MeterEntry& entry : image.Entries)
            entry.RefCount = refCount;
        return image;
    }
    // One meter request through the driver-wide device's extension table.
    NTSTATUS Request(ULONG code, MeterImage* image, ULONG inputLength = sizeof(MeterImage),
                     ULONG outputLength = sizeof(MeterImage), ULONG_PTR* information = nullptr) {
        ULONG_PTR returned = 0;
        // The same image serves as input and output, so the reply overwrites the request. Any
        // nonzero result becomes STATUS_INVALID_PARAMETER. Success alone does not prove that the
        // card exists, so tests also look at image.Status or at the returned byte count.
        const LONG result = DispatchExtIoctl(code, image, inputLength, image, outputLength, &returned);
        if (information)
            *information = returned;
        return result == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    // Adds up the clients the driver itself counts on every input, output and sum meter of one
    // card. It is independent of the handles in an image, so it also shows clients that no image
    // refers to any more. A fully attached card gives 36: 28 channels and 8 sums.
    LONG ClientsTaken(size_t i = 0) {
        LONG taken = 0;
        for (TChannelBank* bank : Card(i)->Banks) {
            for (LONG k = 0; k < bank->InputCount; ++k)
                taken += bank->Inputs[k]->MeterClientCount;
            for (LONG k = 0; k < bank->OutputCount; ++k)
                taken += bank->Outputs[k]->MeterClientCount;
        }
        for (const TSumMeter& meter : Card(i)->SumMeters)
            taken += meter.ClientCount;
        return taken;
    }
};

TEST_F(MeterTest, TwentyUnityStripsAtHalfScaleClipTheMasterSumsAndWeighEachAtItsPeak) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    CentreEveryStrip();
    OpenOutputs();
    PinPeaks(0, 20, 0x8000);
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    ReadMeters(Card());
    for (const TMixerStrip& strip : Card()->Strips) {
        // Factors are in thousandths, so 1000 is unity and the weighted level equals the peak:
        // 0x8000 * 1000 / 1000 = 0x8000.
        EXPECT_EQ(strip.Factor[0], 1000);
        EXPECT_EQ(strip.Weighted[0], 0x8000);
    }
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &image), STATUS_SUCCESS);
    EXPECT_EQ(image.Status, 1);
    for (LONG e = 28; e < 30; ++e) {
        // Twenty strips of 0x8000 add up to 0xA0000, well past the limit of 0x10000 that a sum can
        // show.
        EXPECT_EQ(image.Entries[e].Peak, 0x10000) << e;
        EXPECT_EQ(image.Entries[e].Weighted, 0x10000) << e;
        EXPECT_EQ(image.Entries[e].State, 1) << e;
    }
    // The buses have no sends: nothing on them.
    EXPECT_EQ(image.Entries[30].Peak, 0);
    EXPECT_EQ(image.Entries[0].Peak, 0x8000);
    EXPECT_EQ(image.Entries[0].PostGain, 0x8000);
    EXPECT_EQ(image.Entries[0].PostFader, 0x8000);
    EXPECT_EQ(image.Entries[0].Weighted, 0x8000);
}

// Twenty strips at full level with gain and fader near 2.0 and the sum volume
// near 2.0: the weighted total is about 5.2 million and the product with the
// sum factor past 32 bits; both sums hold at their limit.
TEST_F(MeterTest, TheSumsHoldAtTheirLimitForTheLoudestStripsAndSumVolume) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    CentreEveryStrip();
    OpenOutputs();
    for (LONG ch = 0; ch < MIXER_STRIPS; ++ch) {
        // 0x8000 is unity, so 0xFFFF is just under 2.0. Gain and fader together give a strip
        // factor of 4000 thousandths.
        ASSERT_EQ(SetMixerParameter(Card(), 0, ch, 0xFFFF, 0, CHN_GAIN), 1);
        ASSERT_EQ(SetMixerParameter(Card(), 0, ch, 0xFFFF, 0, CHN_MASTER_VOL), 1);
    }
    // Section 1, channel 0 is the volume of the first master sum only, which is why entry 28 is
    // the one checked below.
    ASSERT_EQ(SetMixerParameter(Card(), 1, 0, 0xFFFF, 0, SUM_VOL), 1);
    PinPeaks(0, 20, 0xFFFF);
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    ReadMeters(Card());
    // The strip itself is not limited: 65535 * 4000 / 1000 = 262140, four times the full peak. The
    // limit applies only once the strips are summed.
    EXPECT_EQ(Card()->Strips[0].Weighted[0], 0xFFFF * 4000 / 1000);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &image), STATUS_SUCCESS);
    EXPECT_EQ(image.Entries[28].Peak, 0x10000);
    EXPECT_EQ(image.Entries[28].Weighted, 0x10000);
}

TEST_F(MeterTest, WithOneSoloedStripTheMasterCountsOnlyItAndTheBusesCountAll) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    CentreEveryStrip();
    for (LONG ch = 0; ch < 4; ++ch)
        ASSERT_EQ(SetMixerParameter(Card(), 0, ch, 0x8000, 0, CHN_BUS_VOL), 1);
    // Strip 2 is soloed after all four strips have a bus send, so the same pass shows that solo
    // narrows the master but leaves the bus alone.
    ASSERT_EQ(SetMixerParameter(Card(), 0, 2, 1, 0, CHN_SOLO), 1);
    ASSERT_EQ(SetMixerParameter(Card(), 1, 0, 0x4000, 0, SUM_VOL), 1);
    PinPeaks(0, 4, 0x1000);
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    ReadMeters(Card());
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &image), STATUS_SUCCESS);
    // Peak is taken before the sum volume and Weighted after it. One strip of 0x1000 therefore
    // shows 0x1000 here and 0x800 as Weighted, since 0x4000 / 0x8000 is 500 thousandths.
    EXPECT_EQ(image.Entries[28].Peak, 0x1000);
    EXPECT_EQ(image.Entries[28].Weighted, 0x1000 * 500 / 1000); // after the sum volume of 0.5
    EXPECT_EQ(image.Entries[30].Peak, 4 * 0x1000);             // bus 1: every strip
}

TEST_F(MeterTest, StatesFollowTheClockSourceTheOpenAndPausedOutputAndTheForcedMute) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    CentreEveryStrip();
    // Every channel's word gets the same nonzero level, so a 0 found further down comes from the
    // channel's state and not from a silent card.
    PinPeaks(0, 28, 0x2000);
    TClockDomain* domain = Card()->ClockDomain;
    TClockSource* syncBus = Source(0, CLOCK_SOURCE_SYNC_BUS);
    // The sync bus belongs to the domain but is not its current source. That is the exact
    // condition under which inputs linked to it must report that they are not running.
    syncBus->Domain = domain;
    domain->CurrentSource = Source(0, CLOCK_SOURCE_INTERNAL);
    TChannel* output = Channel(0, 0, CHANNEL_OUTPUT, 0);
    output->Open = 1;
    output->Paused = 1;
    SetTdmInputsMute(Card(), 1);
    // Moves only TDM input 0 onto the running source. Its state then becomes 1, and the forced
    // mute is left as the only reason for its zero levels.
    Channel(0, 3, CHANNEL_INPUT, 0)->SourceLink = CLOCK_SOURCE_INTERNAL; // on the current source
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    ReadMeters(Card());
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &image), STATUS_SUCCESS);
    // The analog input needs no source; the TDM inputs 1-3 need the sync bus, which is not current.
    EXPECT_EQ(image.Entries[0].State, 1);
    EXPECT_EQ(image.Entries[0].Peak, 0x2000);
    // A channel whose source is not the current one reports -49 and no level, although its peak
    // word is pinned at 0x2000.
    EXPECT_EQ(image.Entries[14].State, -49);
    EXPECT_EQ(image.Entries[14].Peak, 0);
    // An open output that is paused: not running, and nothing held.
    EXPECT_EQ(image.Entries[4].State, 0);
    EXPECT_EQ(image.Entries[4].Peak, 0);
    EXPECT_EQ(image.Entries[4].Weighted, 0);
    // The force-muted TDM input 0 runs on its source but meters nothing after gain or fader either.
    EXPECT_EQ(image.Entries[12].State, 1);
    EXPECT_EQ(image.Entries[12].Peak, 0);
    EXPECT_EQ(image.Entries[12].PostGain, 0);
    EXPECT_EQ(image.Entries[12].PostFader, 0);
    // The strip in the driver is checked as well as the image, because the master and bus sums are
    // built from the strips.
    EXPECT_EQ(Card()->Strips[12].PostFader, 0);
    // Bank 3's outputs are metered from their peak words only.
    output = Channel(0, 3, CHANNEL_OUTPUT, 1);
    // Opened only now, so a second meter pass is needed before the read can show this output at
    // entry 22.
    output->Open = 1;
    ReadMeters(Card());
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &image), STATUS_SUCCESS);
    EXPECT_EQ(image.Entries[22].State, 1);
    EXPECT_EQ(image.Entries[22].Peak, 0x2000);
    EXPECT_EQ(image.Entries[22].PostGain, 0);
}

TEST_F(MeterTest, AReadClearsTheHeldLevelsAndChangedButKeepsTheFlag) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    // Each read starts from a copy of the image as attached. The clients stay valid, and values
    // left by an earlier read cannot pass for new ones.
    MeterImage read = image;
    // No meter pass has run since the attach, so there is no held level to report.
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &read), STATUS_SUCCESS);
    for (const MeterEntry& entry : read.Entries)
        EXPECT_EQ(entry.Peak, 0);
    Sim().knobs().set_input_overload(true);
    PinPeaks(0, 2, 0x3000);
    ReadMeters(Card());
    // The mute comes after the meter pass and is still reported by the next read: Changed is
    // raised by the mute call and does not wait for another pass.
    SetChannelMute(Channel(0, 0, CHANNEL_OUTPUT, 0), 1);
    read = image;
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &read), STATUS_SUCCESS);
    EXPECT_EQ(read.Entries[0].Peak, 0x3000);
    EXPECT_EQ(read.Entries[0].Flag, 1);
    EXPECT_EQ(read.Entries[4].Changed, 1);
    read = image;
    // No meter pass lies between this read and the one before it, so the zero peak and the zero
    // Changed show what the earlier read cleared. Flag stays at 1 because a read does not reset
    // it.
    ASSERT_EQ(Request(IOCTL_SYS_METERS_READ, &read), STATUS_SUCCESS);
    EXPECT_EQ(read.Entries[0].Peak, 0);
    EXPECT_EQ(read.Entries[0].Flag, 1);
    EXPECT_EQ(read.Entries[4].Changed, 0);
}

TEST_F(MeterTest, AttachTakesOneClientPerEntryOnceAndAReleaseOrRefCountZeroGivesAllBack) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    MeterImage image = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
    for (LONG e = 0; e < METER_IMAGE_ENTRIES; ++e) {
        EXPECT_EQ(image.Entries[e].State, 1) << e;
        EXPECT_NE(image.Entries[e].Client, 0u) << e;
        // Only the first 28 entries name a channel. The remaining 8 are sums and keep Channel at
        // 0, although they take a client like the others.
        EXPECT_EQ(image.Entries[e].Channel != 0, e < 28) << e;
    }
    EXPECT_EQ(ClientsTaken(), 36);
    MeterImage again = image;
    // Attaching an image that already holds its clients changes nothing: the count stays at 36 and
    // the entries, handles included, stay identical byte for byte.
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &again), STATUS_SUCCESS);
    EXPECT_EQ(ClientsTaken(), 36);
    EXPECT_EQ(std::memcmp(&again.Entries, &image.Entries, sizeof(image.Entries)), 0);
    // A manager that started again knows none of the driver's clients: the old ones go first.
    MeterImage fresh = Image(0, 1);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &fresh), STATUS_SUCCESS);
    EXPECT_EQ(ClientsTaken(), 36);
    MeterImage none = fresh;
    for (MeterEntry& entry : none.Entries)
        entry.RefCount = 0;
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &none), STATUS_SUCCESS);
    EXPECT_EQ(ClientsTaken(), 0);
    for (const MeterEntry& entry : none.Entries) {
        EXPECT_EQ(entry.Client, 0u);
        EXPECT_EQ(entry.State, 0);
    }
    // The handles in this image are stale by now, because the copy with RefCount 0 gave those
    // clients back. Attach must still accept the image and take clients that the release below can
    // return.
    ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &fresh), STATUS_SUCCESS);
    ASSERT_EQ(Request(IOCTL_SYS_METERS_RELEASE, &fresh), STATUS_SUCCESS);
    EXPECT_EQ(fresh.Status, 1);
    EXPECT_EQ(ClientsTaken(), 0);
    for (const MeterEntry& entry : fresh.Entries) {
        EXPECT_EQ(entry.Client, 0u);
        EXPECT_EQ(entry.RefCount, 0);
    }
}

TEST_F(MeterTest, AClientThatGoesWithoutReleasingLeavesNothingTaken) {
    ASSERT_NO_FATAL_FAILURE(StartCards(2));
    int owner = 0;
    for (LONG card = 0; card < 2; ++card) {
        MeterImage image = Image(card, 1);
        // The clients are taken in the name of this address, and ReleaseMeterImagesOf later finds
        // them by it. Only the address matters, never the value of the int.
        ExtIoctlRequester = &owner;
        ASSERT_EQ(Request(IOCTL_SYS_METERS_ATTACH, &image), STATUS_SUCCESS);
        ExtIoctlRequester = nullptr;
    }
    EXPECT_EQ(ClientsTaken(0) + ClientsTaken(1), 72);
    int other = 0;
    // A requester that attached nothing must not disturb the clients of another, so all 2 * 36 =
    // 72 remain.
    ReleaseMeterImagesOf(&other);
    EXPECT_EQ(ClientsTaken(0) + ClientsTaken(1), 72);
    // One call covers both cards, since the owner attached an image on each.
    ReleaseMeterImagesOf(&owner);
    EXPECT_EQ(ClientsTaken(0) + ClientsTaken(1), 0);
}

TEST_F(MeterTest, MeterClientHandlesAreAcceptedOnlyForTheirOwnTakenSlots) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    TChannel* channel = Channel(0, 1, CHANNEL_INPUT, 0);
    int owner = 0, stranger = 0;
    ULONG handles[CHANNEL_METER_CLIENTS];
    // Fills all 16 client slots of the channel, so that the next attach has to fail.
    for (ULONG& handle : handles)
        ASSERT_EQ(AttachMeterClient(channel, &handle, &owner), 1);
    // Starts at a nonzero value to show that a refused attach writes 0 into the handle instead of
    // leaving it untouched.
    ULONG extra = 99;
    EXPECT_EQ(AttachMeterClient(channel, &extra, &owner), -1);
    EXPECT_EQ(extra, 0u);
    // 0 stands for no client and 17 lies one past the number of slots. Both are refused like the
    // wildly large value, without touching the count.
    for (ULONG bad : {0u, 17u, 0xFFFFFFFFu})
        EXPECT_EQ(ReleaseMeterClient(channel, bad, &owner), -10) << bad;
    // The handle is valid and its slot is taken, but by another owner, so the answer is the same
    // -10 as for a handle that does not exist.
    EXPECT_EQ(ReleaseMeterClient(channel, handles[3], &stranger), -10);
    EXPECT_EQ(channel->MeterClientCount, 16);
    EXPECT_EQ(ReleaseMeterClient(channel, handles[3], &owner), 1);
    EXPECT_EQ(ReleaseMeterClient(channel, handles[3], &owner), -10);
    EXPECT_EQ(channel->MeterClientCount, 15);
    ULONG record[3] = {1, 1, 1};
    // Reading through a released handle fails and also zeroes the record, so a caller that ignores
    // the result sees no level.
    EXPECT_EQ(ReadMeterClient(channel, handles[3], record, &owner), -10);
    EXPECT_EQ(record[0] + record[1] + record[2], 0u);
    // handles[3] is released a second time here and refused, so the count goes from 15 to exactly
    // 0 and not below.
    for (ULONG handle : handles)
        ReleaseMeterClient(channel, handle, &owner);
    EXPECT_EQ(channel->MeterClientCount, 0);
}

// ---- requests at and past their edges --------------------------------------------------------------

struct MixerRequestCase {
    const char* name;
    ULONG code;
    ULONG inputLength;
    ULONG outputLength;
    MixerValueRequest request;
    NTSTATUS status;
    LONG result;
    LONG value;
};

TEST_F(MeterTest, MixerRequestsAnswerEveryWrongLengthAddressAndValueAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    const ULONG get = IOCTL_SYS_GET_MIXER_VALUE, set = IOCTL_SYS_SET_MIXER_VALUE;
    // The rows share one card and run in order. The first get expects the default 0x8000 and must
    // stay ahead of the set that writes 0x4000 to the same control. A wrong reply length fails the
    // whole request, while a wrong input length or address succeeds and carries -10 in the reply.
    // Section 0x102 acts as section 2.
    const MixerRequestCase cases[] = {
        {"get", get, 20, 8, {0, 0, 3, 1, 0, 0}, STATUS_SUCCESS, 1, 0x8000},
        {"get with 24 bytes", get, 24, 8, {0, 0, 3, 1, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get with 19 bytes", get, 19, 8, {0, 0, 3, 1, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get, reply of 7", get, 20, 7, {0, 0, 3, 1, 0, 0}, STATUS_INVALID_PARAMETER, 0, 0},
        {"get, reply of 9", get, 20, 9, {0, 0, 3, 1, 0, 0}, STATUS_INVALID_PARAMETER, 0, 0},
        {"get of card 1", get, 20, 8, {1, 0, 3, 1, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get of card -1", get, 20, 8, {-1, 0, 3, 1, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get of channel 20", get, 20, 8, {0, 0, 20, 1, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get of subcontrol 6", get, 20, 8, {0, 0, 3, 2, 6, 0}, STATUS_SUCCESS, -10, 0},
        {"get of section 3", get, 20, 8, {0, 3, 0, 0, 0, 0}, STATUS_SUCCESS, -10, 0},
        {"get of section 0x102", get, 20, 8, {0, 0x102, 0, 2, 0, 0}, STATUS_SUCCESS, 1, 0x8000},
        {"set", set, 24, 8, {0, 0, 3, 1, 0, 0x4000}, STATUS_SUCCESS, 1, 0},
        {"set with 20 bytes", set, 20, 8, {0, 0, 3, 1, 0, 0x1000}, STATUS_SUCCESS, -10, 0},
        {"set, reply of 0", set, 24, 0, {0, 0, 3, 1, 0, 0x1000}, STATUS_INVALID_PARAMETER, 0, 0},
        {"set of control 10", set, 24, 8, {0, 0, 3, 10, 0, 0x1000}, STATUS_SUCCESS, -10, 0},
        {"set past the level range", set, 24, 8, {0, 0, 3, 1, 0, 0x10000}, STATUS_SUCCESS, -10, 0},
        {"set of a negative level", set, 24, 8, {0, 0, 3, 1, 0, -1}, STATUS_SUCCESS, -10, 0},
        {"set of route 22", set, 24, 8, {0, 2, 2, 0, 0, 22}, STATUS_SUCCESS, -10, 0},
        {"set of section 0x102", set, 24, 8, {0, 0x102, 0, 2, 0, 0x2000}, STATUS_SUCCESS, 1, 0},
    };
    for (const MixerRequestCase& c : cases) {
        // Taken anew for each row, because an accepted set changes the value that later rows must
        // leave alone.
        LONG before = 0;
        GetMixerParameter(Card(), 0, 3, &before, 0, 1);
        UCHAR buffer[32];
        // The fill makes reply bytes that were never written show up as 0xEE. The whole request is
        // copied in whatever length the row declares, so a refusal follows from the length and not
        // from absent data.
        std::memset(buffer, 0xEE, sizeof(buffer));
        std::memcpy(buffer, &c.request, sizeof(c.request));
        ULONG_PTR information = 99;
        const LONG result = DispatchExtIoctl(c.code, buffer, c.inputLength, buffer, c.outputLength, &information);
        EXPECT_EQ(result == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, c.status) << c.name;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(information, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(information, 8u) << c.name;
        MixerValueReply reply;
        std::memcpy(&reply, buffer, sizeof(reply));
        EXPECT_EQ(reply.Result, c.result) << c.name;
        EXPECT_EQ(reply.Value, c.value) << c.name;
        LONG after = 0;
        GetMixerParameter(Card(), 0, 3, &after, 0, 1);
        // Only an accepted set in section 0 may move strip 3. The accepted set in section 0x102
        // lands on an output volume instead, which is checked after the loop.
        const bool changes = c.code == set && c.result == 1 && c.request.Section == 0;
        EXPECT_EQ(after, changes ? c.request.Value : before) << c.name;
    }
    LONG outputVolume = 0;
    GetMixerParameter(Card(), 2, 0, &outputVolume, 0, OUT_VOL_LEFT);
    EXPECT_EQ(outputVolume, 0x2000);
}

TEST_F(MeterTest, MeterRequestsAnswerWrongLengthsAbsentCardsAndTheReservedCode) {
    ASSERT_NO_FATAL_FAILURE(StartCards());
    // One row of the meter request table. An absent card is told apart from a wrong length by
    // status: it succeeds but returns 0 bytes, so imageStatus counts only where information is not
    // 0.
    struct Case {
        const char* name;
        ULONG code;
        LONG card;
        ULONG inputLength, outputLength;
        NTSTATUS status;
        ULONG_PTR information;
        LONG imageStatus;
    };
    const Case cases[] = {
        {"read", IOCTL_SYS_METERS_READ, 0, 1448, 1448, STATUS_SUCCESS, 1448, 1},
        {"read of 1447", IOCTL_SYS_METERS_READ, 0, 1447, 1448, STATUS_INVALID_PARAMETER, 0, 0},
        {"read into 1449", IOCTL_SYS_METERS_READ, 0, 1448, 1449, STATUS_INVALID_PARAMETER, 0, 0},
        {"attach of 0", IOCTL_SYS_METERS_ATTACH, 0, 0, 1448, STATUS_INVALID_PARAMETER, 0, 0},
        {"release into 0", IOCTL_SYS_METERS_RELEASE, 0, 1448, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"attach of card 3", IOCTL_SYS_METERS_ATTACH, 3, 1448, 1448, STATUS_SUCCESS, 0, 0},
        {"read of card -1", IOCTL_SYS_METERS_READ, -1, 1448, 1448, STATUS_SUCCESS, 0, 0},
        {"reserved", IOCTL_SYS_METERS_RESERVED, 0, 1448, 1448, STATUS_SUCCESS, 1448, -9},
    };
    for (const Case& c : cases) {
        // Larger than the longest length in the table, 1449, so each declared length lies within
        // the buffer.
        std::vector<UCHAR> buffer(1460, 0);
        MeterImage image = Image(c.card, 1);
        std::memcpy(buffer.data(), &image, sizeof(image));
        ULONG_PTR information = 99;
        const LONG result =
            DispatchExtIoctl(c.code, buffer.data(), c.inputLength, buffer.data(), c.outputLength, &information);
        EXPECT_EQ(result == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, c.status) << c.name;
        EXPECT_EQ(information, c.information) << c.name;
        if (c.information != 0) {
            std::memcpy(&image, buffer.data(), sizeof(image));
            EXPECT_EQ(image.Status, c.imageStatus) << c.name;
        }
        // Each row must leave no client behind: the refused attaches take none, and the plain read
        // takes none although its entries ask for one with RefCount 1.
        EXPECT_EQ(ClientsTaken(), 0) << c.name;
    }
}

} // namespace
