// The card's peak meters: the links from mixer strips and channels to the
// card's peak words, the meter pass of the polling tick with its strip, raw
// and sum updates, and the channels' peak-hold meter clients.
#include "mixer.h"
#include "cardpoll.h"
#include "cardregs.h"

#include <cmath>

namespace {

const LONG PeakIndexRegister = 19;
const ULONG LeftFlagBit = 0x2000;
const ULONG RightFlagBit = 0x4000;
// Ceiling of the sum meters, one above the largest single peak word (0xFFFF).
const LONG SumLimit = 0x10000;
const LONG StateMetering = 1;
const LONG StateNotRunning = 0;
const LONG StateWrongClock = -49;
const ULONG AnalogInputUnity = 0x80008000;

// One row ties a card channel to its meters. Bank and Index locate the channel on the card,
// FirstStrip is its left strip with the right one directly after it, and the row's position in the
// table fixes its peak words.
struct TMeterItem {
    LONG Bank;
    UCHAR Direction;
    LONG Index;
    LONG FirstStrip; // -1: metered from its peak words only
    LONG MixerOutput;
};

// The card channels in the order of the meter image: the first peak word and
// the first image entry of item k are 2k.
const TMeterItem MeterItems[METER_CHANNEL_ITEMS / 2] = {
    {0, CHANNEL_INPUT, 0, 0, -1},   {1, CHANNEL_INPUT, 0, 2, -1},   {0, CHANNEL_OUTPUT, 0, 4, 0},
    {1, CHANNEL_OUTPUT, 0, 6, 1},   {2, CHANNEL_OUTPUT, 0, 8, -1},  {2, CHANNEL_OUTPUT, 1, 10, -1},
    {3, CHANNEL_INPUT, 0, 12, -1},  {3, CHANNEL_INPUT, 1, 14, -1},  {3, CHANNEL_INPUT, 2, 16, -1},
    {3, CHANNEL_INPUT, 3, 18, -1},  {3, CHANNEL_OUTPUT, 0, -1, 2},  {3, CHANNEL_OUTPUT, 1, -1, 3},
    {3, CHANNEL_OUTPUT, 2, -1, 4},  {3, CHANNEL_OUTPUT, 3, -1, 5}};

// The table may name banks or channels that a card does not have. Those rows give null, and
// callers have to skip them.
TChannel* ItemChannel(TCardObject* card, const TMeterItem& item) {
    TChannelBank* bank = card->Banks[item.Bank];
    if (!bank)
        return nullptr;
    if (item.Direction == CHANNEL_INPUT)
        return item.Index < bank->InputCount ? bank->Inputs[item.Index] : nullptr;
    return item.Index < bank->OutputCount ? bank->Outputs[item.Index] : nullptr;
}

// nearbyint follows the current rounding mode, which by default takes halves to the even
// neighbour: 2.5 becomes 2 and 3.5 becomes 4.
LONG RoundHalfEven(double value) {
    return static_cast<LONG>(std::nearbyint(value));
}

// Peak hold: a lower value never replaces the held one, so a short peak survives several meter
// passes until the client reads it.
void Raise(LONG& held, LONG value) {
    if (value > held)
        held = value;
}

// The status word for the strip flags. Reading the register clears the card's
// latched events, so while the DMA runs (and block events come) the pass takes
// the word the interrupt routine read last instead of taking an event from it.
ULONG FlagStatus(TCardObject* card) {
    const TDmaControl& dma = card->DmaControl;
    if (dma.Register && (dma.Register->Shadow & dma.StartMask))
        return card->LastStatus;
    return ReadRegister(card->DmaStatus);
}

// Reports a wrong clock only when the linked source belongs to the engine's own domain while that
// domain currently runs on a different source. A channel without a valid link or an engine, or one
// whose source lies in another domain, counts as metering.
LONG InputState(TChannel* channel) {
    TCardObject* card = channel->Card;
    const LONG link = channel->SourceLink;
    if (link == NO_CLOCK_SOURCE || link < 0 || link >= card->ClockSourceCount || !channel->Engine)
        return StateMetering;
    TClockSource* source = card->ClockSources[link];
    TClockDomain* domain = channel->Engine->Domain;
    if (source && domain && source->Domain == domain && domain->CurrentSource && domain->CurrentSource != source)
        return StateWrongClock;
    return StateMetering;
}

LONG OutputState(TChannel* channel) {
    return channel->Open && !channel->Paused ? StateMetering : StateNotRunning;
}

// Refreshes one strip from its peak word and then passes the result to the channel's clients.
// UpdateSum later reads the Weighted values left here, so this has to run for the strips before
// the sums are formed.
void UpdateStrip(TCardObject* card, TChannel* channel, LONG s, LONG state) {
    TMixerStrip& strip = card->Strips[s];
    // Even strips are left and odd ones right, which holds because every FirstStrip in the table
    // that names a strip is even.
    const LONG side = s % 2;
    // A forced mute zeroes the strip but leaves the state as metering, so clients raise by 0 and
    // keep an unread peak.
    if (state == StateMetering && !strip.ForcedMute) {
        // The mask keeps the index inside the array and relies on CARD_PEAK_WORDS being a power of
        // two.
        strip.Peak = card->PeakWords[strip.PeakIndex & (CARD_PEAK_WORDS - 1)];
        strip.PostGain = RoundHalfEven(strip.Peak * strip.Gain);
        // Computed from the peak again rather than from PostGain, so the rounding is not applied
        // twice.
        strip.PostFader = RoundHalfEven(strip.Peak * strip.Gain * strip.Master);
    } else {
        // A muted or stopped strip shows nothing after its gain and fader either.
        strip.Peak = 0;
        strip.PostGain = 0;
        strip.PostFader = 0;
    }
    // Factors are in thousandths: a peak of 20000 with factor 500 adds 10000 to that sum. The
    // 64-bit product is needed because a full peak of 65535 overflows 32 bits once the factor
    // passes 32768.
    for (LONG k = 0; k < MIXER_SUMS; ++k)
        strip.Weighted[k] = static_cast<LONG>(static_cast<LONGLONG>(strip.Peak) * strip.Factor[k] / 1000);
    for (TMeterClient& client : channel->MeterClients) {
        if (!client.InUse)
            continue;
        client.State = state;
        if (state == StateMetering) {
            Raise(client.Peak[side], strip.Peak);
            Raise(client.PostGain[side], strip.PostGain);
            Raise(client.PostFader[side], strip.PostFader);
            // The left strip reports its share of sum 0 and the right strip its share of sum 1.
            Raise(client.Weighted[side], strip.Weighted[side]);
            // The flag is not held like the peaks; each pass overwrites it.
            client.Flag[side] = strip.Flag;
        } else {
            // Outside the metering state the held peak is dropped at once instead of waiting for
            // the next read.
            client.Peak[side] = 0;
            client.Flag[side] = 0;
            client.Weighted[side] = 0;
        }
    }
}

// Serves channels without mixer strips, taking the left and right peaks straight from two
// neighbouring peak words. A stopped channel raises by 0, so a peak not yet read stays held.
void UpdateRaw(TCardObject* card, TChannel* channel, LONG state) {
    for (TMeterClient& client : channel->MeterClients) {
        if (!client.InUse)
            continue;
        client.State = state;
        for (LONG j = 0; j < 2; ++j)
            Raise(client.Peak[j], state == StateMetering ? card->PeakWords[channel->FirstPeakWord + j] : 0);
    }
}

// Solo narrows only sums 0 and 1, as ComputeMaster does in the matrix; the other sums take every
// active strip. An inactive strip stays out even when soloed.
bool IncludedInSum(const TCardObject* card, const TMixerStrip& strip, LONG sum) {
    if (!strip.Active)
        return false;
    if (sum < 2 && card->SoloCount > 0)
        return strip.Solo != 0;
    return true;
}

// Adds up the strips' weighted peaks for one sum. Sums come in pairs, so sum 5 is the right side
// of meter 2.
void UpdateSum(TCardObject* card, LONG sum) {
    LONGLONG total = 0;
    for (const TMixerStrip& strip : card->Strips) {
        if (IncludedInSum(card, strip, sum))
            total += strip.Weighted[sum];
    }
    if (total < 0)
        total = 0;
    const LONG pre = static_cast<LONG>(total < SumLimit ? total : SumLimit);
    // The factor is applied to the unlimited total, so a sum that overshoots can come back into
    // range: a total of 100000 with factor 500 gives pre 65536 but post 50000.
    const LONGLONG scaled = card->SumFactor[sum] * total / 1000;
    const LONG post = static_cast<LONG>(scaled < 0 ? 0 : (scaled < SumLimit ? scaled : SumLimit));
    TSumMeter& meter = card->SumMeters[sum / 2];
    for (TMeterClient& client : meter.Clients) {
        if (!client.InUse)
            continue;
        client.State = StateMetering;
        Raise(client.Peak[sum % 2], pre);
        Raise(client.Weighted[sum % 2], post);
    }
}

bool AnySumClients(const TCardObject* card) {
    for (const TSumMeter& meter : card->SumMeters) {
        if (meter.ClientCount > 0)
            return true;
    }
    return false;
}

// A channel nobody watches is skipped, unless some sum has a client: the sums add up the strips of
// all channels, so each of them must then be fresh.
void MeterChannel(TCardObject* card, TChannel* channel, bool anySum) {
    if (!anySum && channel->MeterClientCount == 0)
        return;
    const LONG state = channel->Direction == CHANNEL_INPUT ? InputState(channel) : OutputState(channel);
    const LONG s = channel->FirstStrip;
    if (s >= 0) {
        UpdateStrip(card, channel, s, state);
        UpdateStrip(card, channel, s + 1, state);
    } else {
        UpdateRaw(card, channel, state);
    }
}

// Turns a handle into its client slot, or null. Handles count from 1 so that 0 can mean no client,
// and the owner must be the one given at attach, which keeps one client from reading or releasing
// another's slot.
TMeterClient* ClientOf(TChannel* channel, ULONG handle, PVOID owner) {
    if (!channel || handle == 0 || handle > CHANNEL_METER_CLIENTS)
        return nullptr;
    TMeterClient* client = &channel->MeterClients[handle - 1];
    if (!client->InUse || channel->MeterClientOwners[handle - 1] != owner)
        return nullptr;
    return client;
}

} // namespace

// Copies the table's links into the channels and strips and sets the starting routes and input
// gain. The banks and channels must already exist, since rows without a channel are passed over.
VOID LinkMeters(TCardObject* Card) {
    for (const TMeterItem& item : MeterItems) {
        TChannel* channel = ItemChannel(Card, item);
        if (!channel)
            continue;
        // The row number comes from the element's address, so the loop has to run by reference.
        // Row 10 gets peak words 20 and 21.
        const LONG firstWord = static_cast<LONG>(&item - MeterItems) * 2;
        channel->FirstStrip = item.FirstStrip;
        channel->FirstPeakWord = firstWord;
        channel->MixerOutput = item.MixerOutput;
        channel->RouteSource = ROUTE_NONE;
        if (channel->Direction == CHANNEL_OUTPUT)
            channel->Route = ROUTE_OWN_PLAYBACK;
        // The analog input starts at unity gain, as the outputs start at unity volume.
        else if (channel->Bank->Index == 0)
            channel->Volume = AnalogInputUnity;
        if (item.FirstStrip >= 0) {
            Card->Strips[item.FirstStrip].PeakIndex = firstWord;
            Card->Strips[item.FirstStrip + 1].PeakIndex = firstWord + 1;
        }
    }
}

// LinkMeters only sets fields and allocates nothing, so there is nothing to undo.
VOID UnlinkMeters(TCardObject* /*Card*/) {}

// Entries 2k and 2k + 1 are the two sides of row k, so both lead to the same channel; entry 27
// belongs to row 13.
TChannel* MeterItemChannel(TCardObject* Card, LONG Entry) {
    if (!Card || Entry < 0 || Entry >= METER_CHANNEL_ITEMS)
        return nullptr;
    return ItemChannel(Card, MeterItems[Entry / 2]);
}

// Row number plus 1, leaving 0 for an entry out of range: entries 4 and 5 both give 3.
ULONG MeterItemChannelHandle(LONG Entry) {
    return Entry >= 0 && Entry < METER_CHANNEL_ITEMS ? static_cast<ULONG>(Entry / 2 + 1) : 0;
}

// One meter pass: peak words, then flags, then strips and their clients, then sums. Each stage
// reads what the one before it stored, so the order matters.
VOID ReadMeters(TCardObject* Card) {
    // The pass is counted even when the card has no peak register; cards numbered 4 and up have no
    // counter.
    if (TCardPollCounts* counts = Card->Number < 4 ? &CardPollCounts[Card->Number] : nullptr)
        InterlockedIncrement(&counts->MeterReads);
    TRegisterEntry* peakRegister = CardRegister(Card, PeakIndexRegister);
    if (!peakRegister || !peakRegister->Address)
        return;
    for (LONG i = 0; i < CARD_PEAK_WORDS; ++i) {
        // The same register selects a word when written and delivers it when read, so nothing may
        // select another index between these two steps.
        WriteRegister(peakRegister, static_cast<ULONG>(i));
        Card->PeakWords[i] = static_cast<LONG>(ReadRegister(peakRegister) & 0xFFFF);
    }
    const ULONG status = FlagStatus(Card);
    // Stored before the channel loop, where UpdateStrip copies the flags to the clients.
    Card->Strips[0].Flag = (status & LeftFlagBit) != 0;
    Card->Strips[1].Flag = (status & RightFlagBit) != 0;
    const bool anySum = AnySumClients(Card);
    for (const TMeterItem& item : MeterItems) {
        if (TChannel* channel = ItemChannel(Card, item))
            MeterChannel(Card, channel, anySum);
    }
    // Runs after the channel loop because UpdateSum adds the Weighted values written there.
    for (LONG k = 0; k < CARD_SUM_METERS; ++k) {
        if (Card->SumMeters[k].ClientCount > 0) {
            UpdateSum(Card, 2 * k);
            UpdateSum(Card, 2 * k + 1);
        }
    }
}

// ---- meter clients -----------------------------------------------------------------------------

LONG AttachMeterClient(TChannel* Channel, PULONG Handle, PVOID Owner) {
    *Handle = 0;
    if (!Channel)
        return -1;
    for (ULONG slot = 0; slot < CHANNEL_METER_CLIENTS; ++slot) {
        TMeterClient& client = Channel->MeterClients[slot];
        if (client.InUse)
            continue;
        RtlZeroMemory(&client, sizeof(client));
        // Every channel of this card is metered by the card itself: its clock
        // source only has to run.
        client.Started = AddClockUser(Channel) == 1 ? 1 : 0;
        // The attach succeeds even when the clock user is refused. The client then starts as not
        // running, and Started stays 0 so that release gives nothing back.
        client.State = client.Started ? StateMetering : StateNotRunning;
        client.InUse = 1;
        Channel->MeterClientOwners[slot] = Owner;
        // MeterChannel looks at this count, not at the slots, to decide whether the channel needs
        // updating.
        ++Channel->MeterClientCount;
        *Handle = slot + 1;
        return 1;
    }
    // All slots are taken; the handle stays 0.
    return -1;
}

LONG ReleaseMeterClient(TChannel* Channel, ULONG Handle, PVOID Owner) {
    TMeterClient* client = ClientOf(Channel, Handle, Owner);
    // A handle that is out of range, free, or another client's changes nothing.
    if (!client)
        return MIXER_REFUSED;
    // Only a clock user that was really added is removed, which keeps the two calls balanced.
    if (client->Started)
        RemoveClockUser(Channel);
    // Clearing InUse frees the slot, so releasing the same handle again is refused.
    RtlZeroMemory(client, sizeof(*client));
    Channel->MeterClientOwners[Handle - 1] = nullptr;
    --Channel->MeterClientCount;
    return 1;
}

LONG ReadMeterClient(TChannel* Channel, ULONG Handle, PULONG Record, PVOID Owner) {
    // A refused read still hands back a record of zeros.
    Record[0] = Record[1] = Record[2] = 0;
    TMeterClient* client = ClientOf(Channel, Handle, Owner);
    if (!client)
        return MIXER_REFUSED;
    Record[0] = static_cast<ULONG>(client->Peak[0]);
    Record[1] = static_cast<ULONG>(client->Peak[1]);
    Record[2] = static_cast<ULONG>(client->Changed);
    // The read starts a new hold period: the next record shows the highest peak since this one.
    client->Peak[0] = client->Peak[1] = 0;
    client->Changed = 0;
    return 1;
}

// The mark stays set until each client's own ReadMeterClient clears it.
VOID MarkMeterClientsChanged(TChannel* Channel) {
    if (!Channel)
        return;
    for (TMeterClient& client : Channel->MeterClients) {
        if (client.InUse)
            client.Changed = 1;
    }
}
