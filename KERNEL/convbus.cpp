// The serial control bus of the card's converters and digital interface chips,
// the register cache of the AES transmitter, and the set-up handlers of the banks.
#include "cardregs.h"
#include "cardunits.h"

namespace {

// Words the chips are set up with.
const UCHAR CodecControl = 0x03;
const UCHAR CodecSetup = 0x4D;
const UCHAR ReceiverStartWord = 0x85;
const UCHAR TransmitterSetup[][2] = {{0, 0x41}, {1, 0x08}, {2, 0x2C}, {22, 0xE0}};
const UCHAR TransmitterStatusRate = 0;
const UCHAR TransmitterRateBits = 0xC0;
const UCHAR TransmitterExtendedRate = 4;
const UCHAR TransmitterExtendedRateBits = 0x78;
const ULONG InterfaceSettleMs = 100;

// Each line state goes out twice: that is all the timing the bus needs.
void WritePortTwice(TRegisterEntry* port, ULONG lines) {
    WriteRegister(port, lines);
    WriteRegister(port, lines);
}

TChannelBank* DigitalBank(TCardObject* card) {
    return card->Banks[1];
}

TChannel* TransmitterChannel(TCardObject* card, LONG index) {
    TChannelBank* bank = DigitalBank(card);
    if (!bank || index < 0 || index >= bank->OutputCount)
        return nullptr;
    return bank->Outputs[index];
}

} // namespace

VOID WriteConverterWord(TCardObject* Card, ULONG Select, UCHAR Address, UCHAR Data) {
    if (!Card)
        return;
    // Chips on select bit 2 take 16-bit words with a 5-bit address; the others
    // 24-bit words.
    ULONG word;
    ULONG bits;
    if (Select & CONVERTER_SELECT_CODEC) {
        word = 0xA000 | ((Address & 0x1FUL) << 8) | Data;
        bits = 16;
    } else {
        word = 0x200000 | (ULONG{Address} << 8) | Data;
        bits = 24;
    }
    TRegisterEntry* port = CardRegister(Card, REG_CONVERTER_PORT);
    AcquireIrqlLock(Card->BusLock);
    WritePortTwice(port, 0);
    ULONG lines = Select;
    for (ULONG bit = bits; bit-- > 0;) {
        lines = (lines & ~0x3UL) | ((word >> bit) & 1);
        WritePortTwice(port, lines);
        lines |= 0x2; // clock high: the chip takes the data bit
        WritePortTwice(port, lines);
    }
    WritePortTwice(port, 0);
    ReleaseIrqlLock(Card->BusLock);
}

UCHAR ReverseBits(UCHAR Value) {
    UCHAR reversed = 0;
    for (ULONG i = 0; i < 8; ++i) {
        if (Value & (1u << i))
            reversed |= static_cast<UCHAR>(0x80u >> i);
    }
    return reversed;
}

VOID WriteChannelConverter(TCardObject* Card, UCHAR Register, UCHAR Value, LONG ChannelIndex) {
    TChannel* channel = Card ? TransmitterChannel(Card, ChannelIndex) : nullptr;
    if (!channel)
        return;
    channel->ConverterCache[Register] = Value;
    WriteConverterWord(Card, CONVERTER_SELECT_TRANSMITTER,
                       static_cast<UCHAR>(TRANSMITTER_CHANNEL_REGISTERS + Register), ReverseBits(Value));
}

VOID ModifyChannelConverter(TCardObject* Card, UCHAR Register, UCHAR ClearMask, LONG ChannelIndex,
                            UCHAR SetBits) {
    TChannel* channel = Card ? TransmitterChannel(Card, ChannelIndex) : nullptr;
    if (!channel)
        return;
    const UCHAR value = static_cast<UCHAR>((channel->ConverterCache[Register] & ~ClearMask) | SetBits);
    WriteChannelConverter(Card, Register, value, ChannelIndex);
}

VOID ModifyAllChannelConverters(TCardObject* Card, UCHAR Register, UCHAR ClearMask, UCHAR SetBits) {
    TChannelBank* bank = Card ? DigitalBank(Card) : nullptr;
    for (LONG i = 0; bank && i < bank->OutputCount; ++i)
        ModifyChannelConverter(Card, Register, ClearMask, i, SetBits);
}

VOID WriteAllChannelConverters(TCardObject* Card, UCHAR Register, UCHAR Value) {
    TChannelBank* bank = Card ? DigitalBank(Card) : nullptr;
    for (LONG i = 0; bank && i < bank->OutputCount; ++i)
        WriteChannelConverter(Card, Register, Value, i);
}

LONG SetMonitorSwitch(TChannel* Channel, LONG Value) {
    if (!Channel || Value < 0 || Value > 1)
        return -10;
    WriteConverterWord(Channel->Card, CONVERTER_SELECT_RECEIVER, 4, static_cast<UCHAR>(0x80 | (Value * 8)));
    return 1;
}

// ---- AES transmitter rate code -----------------------------------------------------------------

VOID ApplyTransmitterRate(TCardObject* Card, LONG Rate) {
    TChannel* channel = Card ? TransmitterChannel(Card, 0) : nullptr;
    if (!channel)
        return;
    UCHAR status0;
    UCHAR status4;
    TransmitterRateCode(Rate, &status0, &status4);
    Card->TransmitterRate = Rate;
    // Until the interface is out of reset the code is only kept; its set-up
    // sends it with the other channel registers.
    if (!DigitalBank(Card)->Initialised) {
        UCHAR* cache = channel->ConverterCache;
        cache[TransmitterStatusRate] =
            static_cast<UCHAR>((cache[TransmitterStatusRate] & ~TransmitterRateBits) | status0);
        cache[TransmitterExtendedRate] =
            static_cast<UCHAR>((cache[TransmitterExtendedRate] & ~TransmitterExtendedRateBits) | status4);
        return;
    }
    ModifyChannelConverter(Card, TransmitterStatusRate, TransmitterRateBits, 0, status0);
    ModifyChannelConverter(Card, TransmitterExtendedRate, TransmitterExtendedRateBits, 0, status4);
}

// ---- bank set-up handlers ------------------------------------------------------------------

VOID InitAnalogBank(TChannelBank* Bank) {
    TCardObject* card = Bank->Card;
    WriteConverterWord(card, CONVERTER_SELECT_CODEC, 1, CodecControl);
    WriteConverterWord(card, CONVERTER_SELECT_CODEC, 2, CodecSetup);
    // The set-up word shares its register with the rate class: give the codec
    // back the class it ran with, so that what the driver remembers holds.
    if (card->LastRateClass != 0)
        WriteConverterWord(card, CONVERTER_SELECT_CODEC, 2, static_cast<UCHAR>(card->LastRateClass));
    LoadChannelSettings(Bank);
}

namespace {

void StartSampleRateConverters(TCardObject* card, TChannelBank* bank) {
    const ULONG status = ReadRegister(CardRegister(card, REG_DIGITAL_STATUS));
    if (status & DIGITAL_STATUS_NO_SRC)
        return;
    for (LONG i = 0; i < bank->InputCount; ++i) {
        TChannel* input = bank->Inputs[i];
        WriteConverterWord(card, input->ConverterSelect, 5, ReceiverStartWord);
        input->SrcPresent = 1;
    }
}

void SetupTransmitterChannel(TCardObject* card, TChannel* output) {
    UCHAR status0;
    UCHAR status4;
    TransmitterRateCode(card->TransmitterRate, &status0, &status4);
    for (const auto& setup : TransmitterSetup) {
        UCHAR value = setup[1];
        // The rate code of the running rate replaces the set-up value's, so the
        // channel status carries the card's rate from the start.
        if (setup[0] == TransmitterStatusRate && card->TransmitterRate != 0)
            value = static_cast<UCHAR>((value & ~TransmitterRateBits) | status0);
        WriteChannelConverter(card, setup[0], value, output->Index);
    }
    if (card->TransmitterRate != 0)
        ModifyChannelConverter(card, TransmitterExtendedRate, TransmitterExtendedRateBits, output->Index,
                               status4);
    SetChannelDigitalFlag(output, output->DigitalFlag);
}

} // namespace

VOID InitDigitalBank(TChannelBank* Bank) {
    TCardObject* card = Bank->Card;
    TRegisterEntry* lines = CardRegister(card, REG_DIGITAL_LINES);
    ModifyRegister(lines, DIGITAL_SRC_LINE, DIGITAL_INTERFACE_RUNNING);
    DelayMs(InterfaceSettleMs);
    StartSampleRateConverters(card, Bank);
    Bank->Initialised = 1;
    RefreshSrcLinks(card);
    WriteConverterWord(card, CONVERTER_SELECT_RECEIVER, 4, 0x80);
    WriteConverterWord(card, CONVERTER_SELECT_TRANSMITTER, 4, 0x40);
    for (LONG i = 0; i < Bank->OutputCount; ++i)
        SetupTransmitterChannel(card, Bank->Outputs[i]);
    WriteConverterWord(card, CONVERTER_SELECT_RECEIVER, 2, 0x07);
    WriteConverterWord(card, CONVERTER_SELECT_RECEIVER, 3, 0x43);
    ModifyRegister(lines, 0, DIGITAL_INTERFACE_RUNNING | DIGITAL_SRC_LINE);
    // Raising both lines ends the reset and takes the input off its converter;
    // the input's enable for the current source then decides again.
    ApplyInputEnables(card, card->ClockDomain ? card->ClockDomain->CurrentSource : nullptr);
    LoadChannelSettings(Bank);
}

VOID InitTdmBank(TChannelBank* Bank) {
    LoadChannelSettings(Bank);
}

PBANK_HANDLER BankHandler(ULONG Code) {
    switch (Code) {
    case BANK_HANDLER_INIT_ANALOG:
        return InitAnalogBank;
    case BANK_HANDLER_INIT_DIGITAL:
        return InitDigitalBank;
    case BANK_HANDLER_INIT_TDM:
        return InitTdmBank;
    default:
        return nullptr;
    }
}
