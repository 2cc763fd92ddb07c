// The constant model table of the card and its bank layouts.
#include "cardmodel.h"

namespace {

constexpr LONG DefaultRate = 44100;
// Source index 0 is the internal clock, so a link field left at zero would name a real source;
// having no link has to be written out as this value.
constexpr LONG NoLink = NO_CLOCK_SOURCE;

// Value initialisation zeroes each setting that is not assigned below, so a new field of
// CardSettings defaults to 0 unless it gets a line here. BuildCard copies the result into the
// card's settings slot before it loads settings.
constexpr CardSettings ModelDefaults() {
    CardSettings s{};
    for (ULONG i = 0; i < SETTINGS_CLOCK_SOURCES; ++i) {
        s.ClockSources[i].Synced = i == CLOCK_SOURCE_INTERNAL ? 0 : 1;
        s.ClockSources[i].DefaultRate = DefaultRate;
        s.ClockSources[i].KeepLastRate = 1;
    }
    s.ClockSwitchMode = 1;
    s.StartStopMode = 2;
    s.DmaNumBlocks = 16;
    s.ModelValues[0] = 1;
    s.ModelPair[0] = 2;
    s.ModelPair[1] = 4;
    s.GsifLatency = 2;
    s.ClockMode = 2;
    s.AllowSrcUse = 1;
    s.WcTerm = 1;
    s.WcMode = 4;
    return s;
}

// Turns a register id into its byte offset. Id 26 gives 0x80 + 4 * 1 = 0x84, the same offset as
// control register 5, so two ids can name one hardware address while each keeps its own map entry
// and shadow.
constexpr TRegisterDesc Register(LONG id) {
    // Ids 0-23 are the control registers, 24 the status register at the window's
    // start, and 25-32 the read views of 0x80-0x9C.
    constexpr LONG ControlOffsets[24] = {0x04, 0x08, 0x0C, 0x10, 0x80, 0x84, 0x88, 0x8C,
                                         0x90, 0x94, 0x98, 0x9C, 0xA0, 0xA4, 0xA8, 0xAC,
                                         0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC4, 0xC8, 0xCC};
    if (id < 24)
        return {id, 0, ControlOffsets[id]};
    if (id == REG_STATUS)
        return {id, 0, 0x00};
    return {id, 0, 0x80 + 4 * (id - 25)};
}

// Builds one source row. RateCount, RateList, MinRate and MaxRate are not parameters and stay zero
// here; the rate limits depend on the card's clock mode, and SetClockModeRanges sets them on the
// built source.
constexpr TClockSourceDesc Source(LONG index, const char* name, const char* externalName, LONG v0, LONG v1,
                                  LONG v2, LONG variable, LONG counterCode, LONG selectCode, LONG synced,
                                  ULONG setRate, ULONG readRate) {
    TClockSourceDesc d{};
    d.Index = index;
    // Stops after 31 characters, so the last byte keeps its zero from the initialisation and the
    // name is terminated even when it is cut short.
    for (ULONG i = 0; name[i] && i + 1 < CLOCK_SOURCE_NAME_BYTES; ++i)
        d.Name[i] = name[i];
    for (ULONG i = 0; externalName[i] && i + 1 < CLOCK_SOURCE_NAME_BYTES; ++i)
        d.ExternalName[i] = externalName[i];
    d.ModelValues[0] = v0;
    d.ModelValues[1] = v1;
    d.ModelValues[2] = v2;
    d.Variable = variable;
    d.CounterCode = counterCode;
    d.SelectCode = selectCode;
    d.Synced = synced;
    d.SetRate = setRate;
    d.ReadRate = readRate;
    return d;
}

constexpr TChannelBankDesc Bank(LONG minInputRate, LONG maxInputRate, LONG minOutputRate, LONG maxOutputRate,
                                bool volumeScale, LONG inputLatency, LONG outputLatency, LONG inputLink,
                                ULONG handler) {
    TChannelBankDesc d{};
    d.MinBytesPerSample = 1;
    d.MaxBytesPerSample = 4;
    d.MinInputRate = minInputRate;
    d.MaxInputRate = maxInputRate;
    d.MinOutputRate = minOutputRate;
    d.MaxOutputRate = maxOutputRate;
    // Without a scale all four limits stay zero, and CopyBankDescriptor turns the empty input span
    // into a slope of 0.0.
    if (volumeScale) {
        d.VolumeScaleInLow = 10;
        d.VolumeScaleInHigh = 90;
        d.VolumeScaleOutLow = 0;
        d.VolumeScaleOutHigh = 36;
    }
    d.RingFrameBytes = 4;
    d.FurtherValues[0] = 32;
    d.FurtherValues[1] = 0;
    d.ProductFactor = 1;
    d.InputLatency = inputLatency;
    d.OutputLatency = outputLatency;
    d.HasInputExtras = 0;
    d.InputFlag = 1;
    d.OutputFlag = 1;
    d.InputSourceLink = inputLink;
    d.OutputSourceLink = NoLink;
    d.InitHandler = handler;
    d.RestoreHandler = handler;
    // The position in this list is the slot number, so an entry that is not used needs
    // CONVERTER_NONE to keep the later ones in place.
    const ULONG converters[BANK_CONVERTER_SLOTS] = {
        CONVERTER_OUT_STEREO16, CONVERTER_IN_STEREO16, CONVERTER_OUT_PAIR32,   CONVERTER_OUT_LEFT32,
        CONVERTER_OUT_RIGHT32,  CONVERTER_IN_PAIR32,   CONVERTER_IN_LEFT32,    CONVERTER_IN_RIGHT32,
        CONVERTER_NONE,         CONVERTER_NONE,        CONVERTER_METER_SPLIT32};
    for (ULONG i = 0; i < BANK_CONVERTER_SLOTS; ++i)
        d.Converters[i] = converters[i];
    return d;
}

constexpr TModelTable BuildModelTable() {
    TModelTable t{};
    t.Defaults = ModelDefaults();
    // Each descriptor is stored at the index equal to its id; ModelRegister relies on this when it
    // indexes by id without a search.
    for (LONG id = 0; id < CARD_REGISTER_COUNT; ++id)
        t.Registers[id] = Register(id);
    t.ClockSources[0] =
        Source(0, "Internal", "", 254, 0, 6, 1, 1, 1, 0, SET_RATE_INTERNAL, READ_RATE_COUNTER);
    t.ClockSources[1] =
        Source(1, "", "Word/Super-Clock", 0, 254, 0, 0, 0, 0, 1, SET_RATE_EXTERNAL, READ_RATE_WORD_CLOCK);
    t.ClockSources[2] =
        Source(2, "", "AES Input 1", 0, 254, 0, 0, 2, 4, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER);
    t.ClockSources[3] = Source(3, "", "SyncBus", 0, 254, 0, 0, 1, 3, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER);
    t.ClockSources[4] = Source(4, "", "TDM Bus", 0, 255, 0, 0, 3, 0, 1, SET_RATE_EXTERNAL, READ_RATE_COUNTER);
    // The mask covers the low four bits of the select register, which hold the select codes given
    // above, the largest being 4. Source index 0 also makes BuildClockDomain allow switching.
    t.ClockDomain = {0, 0, REG_CLOCK_SELECT, 15};
    t.ClockEngine = {0, 0, 0, 0, {0, 0, 0}, REG_SYNC_BUS, 3, REG_DMA_ADDRESS, 0, 0, 0};
    t.Banks[0] = Bank(6000, 212000, 6000, 192000, true, 40, 28, NoLink, BANK_HANDLER_INIT_ANALOG);
    t.Banks[1] = Bank(28000, 212000, 32000, 192000, true, 1, 1, 0, BANK_HANDLER_INIT_DIGITAL);
    t.Banks[2] = Bank(1800, 272000, 1800, 272000, false, 1, 1, NoLink, BANK_HANDLER_NONE);
    t.Banks[3] = Bank(1800, 272000, 1800, 272000, true, 1, 1, CLOCK_SOURCE_SYNC_BUS, BANK_HANDLER_INIT_TDM);
    return t;
}

} // namespace

// The initialiser is a constant expression, so the table is complete at load time and no start-up
// code has to run before it is read.
const TModelTable ModelTable = BuildModelTable();

// Output capability templates come before input ones, bank by bank.
const TBankLayout BankLayouts[CARD_BANK_COUNT] = {
    {0, 0, 0, 0, 1, 1, 1, 0},
    {1, 1, 2, 2, 1, 1, 3, 2},
    {0, 2, 0, 4, 0, 2, 5, 4},
    {4, 4, 8, 8, 4, 4, 7, 6},
};

const TRegisterDesc* ModelRegister(LONG Id) {
    // Checked before indexing: 32 is the last valid id, and 33 or a negative id gives null.
    if (Id < 0 || Id >= CARD_REGISTER_COUNT)
        return nullptr;
    return &ModelTable.Registers[Id];
}
