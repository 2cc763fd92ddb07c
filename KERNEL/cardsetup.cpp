// Set-up of a card object's further parts while it is built (its locks, rate
// counters and each channel's name, hardware binding and clock-engine entry), and
// the clean-up before it is freed.
#include "cardregs.h"
#include "cardunits.h"
#include "kregistry.h"
#include "settings.h"

namespace {

// Completes a card in two stages: one call makes the card-wide parts (locks, TDM lock state,
// mixer, rate counter routines), another finishes a single channel. A channel must arrive with its
// card, bank, index and direction filled in, because its ordinal, enable bit, hardware binding and
// name all derive from them. The bank layout table supplies both the counts behind the ordinals
// and the first numbers behind the names. A channel joins the clock engine's list as the last
// step, once its binding and name are complete.
const CHAR ChannelNamePrefix[] = "Halyx CX 824 ";
// Both 16-bit halves are 0x8000, the same ceiling that SetChannelVolume clamps each side to.
const ULONG OutputVolumeUnity = 0x80008000;
// Card offsets of the channel numbers in the names.
const LONG InputNumbersPerCard = 12;
const LONG OutputNumbersPerCard = 16;

// Appends the decimal number; the text stays NUL-terminated within capacity.
void AppendText(PCHAR text, ULONG capacity, const CHAR* more) {
    ULONG length = 0;
    while (length < capacity && text[length])
        ++length;
    // One element is held back for the NUL, so text that does not fit is cut short.
    while (*more && length + 1 < capacity)
        text[length++] = *more++;
    text[length] = 0;
}

void AppendNumber(PCHAR text, ULONG capacity, ULONG number) {
    WCHAR wide[11];
    const ULONG count = FormatDecimal(number, 1, wide);
    CHAR digits[11];
    // The loop runs through index count so that the terminator is copied with the digits. Eleven
    // elements hold the ten digits of the largest 32-bit value and the NUL.
    for (ULONG i = 0; i <= count; ++i)
        digits[i] = static_cast<CHAR>(wide[i]);
    AppendText(text, capacity, digits);
}

// Each channel is a stereo pair and takes two numbers. For an output with index 1 on card number
// 1, in a bank whose first number is 0, base is 0 + 2 + 16 = 18 and the name ends in "19-20".
void BuildChannelName(TChannel* channel) {
    const TBankLayout& layout = BankLayouts[channel->Bank->Index];
    const bool input = channel->Direction == CHANNEL_INPUT;
    const LONG bankFirst = input ? layout.FirstInputChannelNumber : layout.FirstOutputChannelNumber;
    const LONG cardOffset =
        static_cast<LONG>(channel->Card->Number) * (input ? InputNumbersPerCard : OutputNumbersPerCard);
    const LONG base = bankFirst + 2 * channel->Index + cardOffset;
    // AppendText looks for the existing end of the text, so the name must be an empty string
    // before the first append.
    channel->Name[0] = 0;
    AppendText(channel->Name, sizeof(channel->Name), ChannelNamePrefix);
    AppendNumber(channel->Name, sizeof(channel->Name), static_cast<ULONG>(base + 1));
    AppendText(channel->Name, sizeof(channel->Name), "-");
    AppendNumber(channel->Name, sizeof(channel->Name), static_cast<ULONG>(base + 2));
}

// The digital output format stored for an AES output ("Format_Dev0").
void LoadDigitalFlag(TChannel* channel) {
    channel->DigitalFlag =
        static_cast<LONG>(ReadCardValue(channel->Card, NumberedValueName("Format_Dev", channel->Index), 0) & 1);
}

// Binds by bank index; an input of another bank keeps the fields it came with.
void BindInput(TCardObject* card, TChannel* channel) {
    switch (channel->Bank->Index) {
    case 0:
        channel->ConverterSelect = CONVERTER_SELECT_CODEC;
        break;
    case 1:
        channel->ConverterSelect = CONVERTER_SELECT_RECEIVER;
        channel->ClockInputSource = CLOCK_SOURCE_AES;
        channel->ClockInputMask = DIGITAL_SRC_LINE;
        channel->ClockStatusMask = 0x800;
        channel->LinkedRegister = CardRegister(card, REG_MARKER_INPUTS);
        channel->LinkedMask = 1u << channel->Index;
        break;
    default:
        break;
    }
}

void BindOutput(TCardObject* card, TChannel* channel) {
    channel->Volume = OutputVolumeUnity;
    channel->Mute = 0;
    switch (channel->Bank->Index) {
    case 0:
        channel->ConverterSelect = CONVERTER_SELECT_CODEC;
        break;
    case 1:
        channel->ConverterSelect = CONVERTER_SELECT_TRANSMITTER;
        LoadDigitalFlag(channel);
        break;
    case 3:
        channel->LinkedRegister = CardRegister(card, REG_TDM_OUTPUTS);
        // This bit counts within the bank, unlike EnableMask, which uses the ordinal across the
        // banks.
        channel->LinkedMask = 1u << channel->Index;
        break;
    default:
        break;
    }
}

} // namespace

// Adds the channel counts of the earlier banks, for the channel's own direction, to its index.
// With two inputs in bank 0, input 1 of bank 1 gets ordinal 3.
LONG ChannelOrdinal(const TChannel* Channel) {
    if (!Channel || !Channel->Bank)
        return 0;
    LONG ordinal = Channel->Index;
    for (LONG i = 0; i < Channel->Bank->Index; ++i) {
        const TBankLayout& layout = BankLayouts[i];
        ordinal += Channel->Direction == CHANNEL_INPUT ? layout.InputCount : layout.OutputCount;
    }
    return ordinal;
}

LONG SetupCardSubobjects(TCardObject* Card) {
    // The second lock is not attempted when the first fails, and a failure returns 0 without
    // undoing what was already made.
    if (!NewIrqlLock(&Card->BusLock) || !NewIrqlLock(&Card->PollLock))
        return 0;
    // The TDM bus counts as locked until the monitor reads otherwise.
    Card->LastTdmLock = 1;
    Card->TdmLockState = 1;
    if (!SetupMixer(Card))
        return 0;
    for (LONG i : {CLOCK_SOURCE_INTERNAL, CLOCK_SOURCE_TDM})
        Card->RateCounters[i] = {0, 0, StartPeriodCounter, ReadPeriodCounter};
    for (LONG i : {CLOCK_SOURCE_AES, CLOCK_SOURCE_SYNC_BUS})
        Card->RateCounters[i] = {0, 0, StartFrequencyCounter, ReadFrequencyCounter};
    return 1;
}

LONG SetupChannel(TChannel* Channel) {
    TCardObject* card = Channel->Card;
    TClockEngine* engine = card->ClockEngine;
    // Checked before anything is written, so a refused channel stays unchanged and the engine's
    // array cannot overrun.
    if (!engine || engine->ChannelCount >= CARD_MAX_CHANNELS)
        return 0;
    const LONG ordinal = ChannelOrdinal(Channel);
    Channel->ChannelId = static_cast<UCHAR>(ordinal);
    const bool input = Channel->Direction == CHANNEL_INPUT;
    Channel->EnableRegister = CardRegister(card, input ? REG_INPUT_ENABLES : REG_OUTPUT_ENABLES);
    // Ordinal 5 gives mask 0x20. Inputs and outputs may share a bit because they use different
    // enable registers.
    Channel->EnableMask = 1u << ordinal;
    if (input)
        BindInput(card, Channel);
    else
        BindOutput(card, Channel);
    BuildChannelName(Channel);
    engine->Channels[engine->ChannelCount++] = Channel;
    Channel->Engine = engine;
    return 1;
}

VOID CleanupCard(TCardObject* Card) {
    CleanupMixer(Card);
    FreeIrqlLock(&Card->BusLock);
    FreeIrqlLock(&Card->PollLock);
    UnlinkMeters(Card);
}
