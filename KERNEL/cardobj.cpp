// Building a card object from the model table with everything it owns, and
// taking it apart again; a construction that fails frees what it had built.
#include "cardobj.h"
#include "cardregs.h"
#include "cardunits.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "params.h"

namespace {

// Counts finished cards only. It is changed with interlocked operations, and the card's Created
// flag decides whether a destruction takes its count back.
volatile LONG CardCount = 0;

// Status bits the interrupt routine tests: the card's own interrupt bits, the
// block bit, six counted bits, the half-buffer bit and the DMA state bits.
const ULONG StatusMasks[CARD_STATUS_MASKS] = {0x4900, 0x800,  0x800, 0x100, 0x1000, 0x200, 0x2000,
                                              0x400,  0x4000, 1,     2,     4,      8};

// Returns zeroed storage without running a constructor, so T must be a plain structure for which
// all zero is a valid start. The builders set only the fields that differ from zero, and the
// teardown code relies on null pointers for parts not yet built.
template <typename T> T* AllocObject() {
    return static_cast<T*>(AllocZeroed(sizeof(T)));
}

// ---- building -----------------------------------------------------------------------------

bool FillRegisterMap(TCardObject* card) {
    // Fills the map by descriptor id and refuses an id outside the array or a window other than 0,
    // because the card object holds just one window address. Windows[0] must be set before this
    // runs.
    for (const TRegisterDesc& desc : ModelTable.Registers) {
        if (desc.Id < 0 || desc.Id >= CARD_REGISTER_COUNT || desc.Window != 0)
            return false;
        TRegisterEntry& entry = card->Registers[desc.Id];
        entry.Id = desc.Id;
        // The window base is a byte pointer, so the offset is added in bytes before the cast;
        // adding it after the cast would scale it by four.
        entry.Address = reinterpret_cast<volatile ULONG*>(card->Windows[desc.Window] + desc.Offset);
    }
    // These links point into the card's own register array, so they are valid only as long as the
    // card object stays at its address.
    card->DmaControl = {&card->Registers[REG_DMA_CONTROL], DMA_CONTROL_START, DMA_CONTROL_RUN};
    card->DmaStatus = &card->Registers[REG_STATUS];
    for (ULONG i = 0; i < CARD_STATUS_MASKS; ++i)
        card->StatusMasks[i] = StatusMasks[i];
    return true;
}

// Makes a source from its table row; the caller stores it in the card, which owns it. Domain,
// DefaultRate and the current rates stay zero here because the model row does not supply them.
TClockSource* BuildClockSource(TCardObject* card, const TClockSourceDesc& desc) {
    auto* source = AllocObject<TClockSource>();
    if (!source)
        return nullptr;
    source->Kind = SOURCE_OBJECT_KIND;
    source->Card = card;
    source->OwnerCard = card;
    source->Index = desc.Index;
    RtlCopyMemory(source->Name, desc.Name, sizeof(source->Name));
    RtlCopyMemory(source->ExternalName, desc.ExternalName, sizeof(source->ExternalName));
    RtlCopyMemory(source->ModelValues, desc.ModelValues, sizeof(source->ModelValues));
    source->RateCount = desc.RateCount;
    RtlCopyMemory(source->RateList, desc.RateList, sizeof(source->RateList));
    source->MinRate = desc.MinRate;
    source->MaxRate = desc.MaxRate;
    source->Variable = desc.Variable;
    source->CounterCode = desc.CounterCode;
    source->SelectCode = desc.SelectCode;
    source->Synced = desc.Synced;
    // 1.0 in 16.16 fixed point, so the source starts unpitched; the zero left by the allocation
    // would mean a factor of 0.
    source->PitchFactor = 0x10000;
    source->SetRate = SetRateRoutine(desc.SetRate);
    source->ReadRate = ReadRateRoutine(desc.ReadRate);
    return source;
}

// The domain starts without a current source, users or engines, all zero from the allocation.
// BuildClockEngine adds the engine to it afterwards.
TClockDomain* BuildClockDomain(TCardObject* card, const TClockDomainDesc& desc) {
    auto* domain = AllocObject<TClockDomain>();
    if (!domain)
        return nullptr;
    domain->Kind = DOMAIN_OBJECT_KIND;
    domain->Card = card;
    domain->Index = desc.Index;
    domain->SourceIndex = desc.SourceIndex;
    domain->SelectRegister = desc.SelectRegister;
    domain->SelectMask = desc.SelectMask;
    // A domain of its own source index leaves switching to the channel groups.
    domain->SwitchAllowed = desc.SourceIndex == 0 ? 1 : 0;
    domain->Idle = desc.SourceIndex == 0 ? 1 : 0;
    return domain;
}

TRegisterEntry* EngineRegister(TCardObject* card, LONG id) {
    return CardRegister(card, id);
}

// Needs card->ClockDomain to be built already, and fails if the row names a domain other than that
// one. The engine and the domain then point at each other, but the card owns both.
TClockEngine* BuildClockEngine(TCardObject* card, const TClockEngineDesc& desc) {
    TClockDomain* domain = card->ClockDomain;
    if (desc.DomainIndex != domain->Index)
        return nullptr;
    auto* engine = AllocObject<TClockEngine>();
    if (!engine)
        return nullptr;
    engine->Kind = ENGINE_OBJECT_KIND;
    engine->Card = card;
    engine->Index = desc.Index;
    engine->Domain = domain;
    engine->BlockLength = desc.BlockLength;
    engine->UnusedRegister = EngineRegister(card, desc.UnusedRegister);
    RtlCopyMemory(engine->UnusedValues, desc.UnusedValues, sizeof(engine->UnusedValues));
    engine->ModeRegister = EngineRegister(card, desc.ModeRegister);
    engine->ModeMask = desc.ModeMask;
    engine->ControlRegister = EngineRegister(card, desc.ControlRegister);
    engine->StartMask = desc.StartMask;
    engine->RunMask = desc.RunMask;
    engine->PulseMask = desc.PulseMask;
    // The domain has room for one engine, so this may run once per domain: the count goes from 0
    // to 1.
    domain->Engines[domain->EngineCount++] = engine;
    return engine;
}

// Copies the table row into the bank, turns the handler codes into routines and derives the volume
// and product values. Converters stay as codes.
void CopyBankDescriptor(TChannelBank* bank, const TChannelBankDesc& desc) {
    bank->MinBytesPerSample = desc.MinBytesPerSample;
    bank->MaxBytesPerSample = desc.MaxBytesPerSample;
    bank->MinInputRate = desc.MinInputRate;
    bank->MaxInputRate = desc.MaxInputRate;
    bank->MinOutputRate = desc.MinOutputRate;
    bank->MaxOutputRate = desc.MaxOutputRate;
    bank->VolumeScaleInLow = desc.VolumeScaleInLow;
    bank->VolumeScaleInHigh = desc.VolumeScaleInHigh;
    bank->VolumeScaleOutLow = desc.VolumeScaleOutLow;
    bank->VolumeScaleOutHigh = desc.VolumeScaleOutHigh;
    RtlCopyMemory(bank->Reserved, desc.Reserved, sizeof(bank->Reserved));
    bank->RingFrameBytes = desc.RingFrameBytes;
    RtlCopyMemory(bank->FurtherValues, desc.FurtherValues, sizeof(bank->FurtherValues));
    bank->ProductFactor = desc.ProductFactor;
    bank->InputLatency = desc.InputLatency;
    bank->OutputLatency = desc.OutputLatency;
    bank->HasInputExtras = desc.HasInputExtras;
    bank->InputFlag = desc.InputFlag;
    bank->OutputFlag = desc.OutputFlag;
    bank->InputSourceLink = desc.InputSourceLink;
    bank->OutputSourceLink = desc.OutputSourceLink;
    bank->InitHandler = BankHandler(desc.InitHandler);
    bank->RestoreHandler = BankHandler(desc.RestoreHandler);
    RtlCopyMemory(bank->Converters, desc.Converters, sizeof(bank->Converters));

    // For a scaled bank this is 10 - 0 = 10.
    bank->VolumeOffset = desc.VolumeScaleInLow - desc.VolumeScaleOutLow;
    const LONG inSpan = desc.VolumeScaleInHigh - desc.VolumeScaleInLow;
    // A scaled bank gets 36 / 80 = 0.45. The cast comes before the division because integer
    // division would give 0, and the test keeps a bank without a scale from dividing by zero.
    bank->VolumeSlope =
        inSpan != 0 ? static_cast<double>(desc.VolumeScaleOutHigh - desc.VolumeScaleOutLow) / inSpan : 0.0;
    bank->Product = desc.RingFrameBytes * desc.ProductFactor;
}

// Builds one channel in its bank. A null return may leave a partly built channel behind in the
// bank's slot; it is not freed here but by FreeCardParts, which reaches it through the bank.
TChannel* BuildChannel(TCardObject* card, TChannelBank* bank, UCHAR direction, LONG index) {
    auto* channel = AllocObject<TChannel>();
    if (!channel)
        return nullptr;
    // Linked into the bank at once, so a failure below is undone with the bank.
    if (direction == CHANNEL_INPUT)
        bank->Inputs[index] = channel;
    else
        bank->Outputs[index] = channel;
    channel->Kind = CHANNEL_OBJECT_KIND;
    channel->Card = card;
    channel->Direction = direction;
    channel->Index = index;
    channel->PairBase = 2 * index;
    channel->Bank = bank;
    const bool input = direction == CHANNEL_INPUT;
    channel->SourceLink = input ? bank->InputSourceLink : bank->OutputSourceLink;
    channel->Flag = input ? bank->InputFlag : bank->OutputFlag;
    channel->OpenHook = input ? OpenInputHook : OpenOutputHook;
    channel->CloseHook = input ? CloseInputHook : CloseOutputHook;
    // A list head must point at itself to be empty, so the zeroed links from the allocation are
    // not enough.
    InitListHead(&channel->WaveClients);
    if (!NewIrqlLock(&channel->BufferQueue.Lock) || !NewIrqlLock(&channel->DoneQueue.Lock))
        return nullptr;
    if (input && bank->HasInputExtras) {
        for (PVOID& block : channel->ExtraBlocks) {
            block = AllocZeroed(CHANNEL_EXTRA_BLOCK_BYTES);
            if (!block)
                return nullptr;
        }
    }
    if (!SetupChannel(channel))
        return nullptr;
    LayChannelRing(channel);
    return channel;
}

// The bank goes into the card before anything else can fail, so a false return needs no cleanup
// here: FreeCardParts finds the bank and the channels it has so far.
bool BuildBank(TCardObject* card, LONG index) {
    auto* bank = AllocObject<TChannelBank>();
    if (!bank)
        return false;
    card->Banks[index] = bank;
    bank->Kind = BANK_OBJECT_KIND;
    bank->Card = card;
    bank->OwnerCard = card;
    bank->IndexByte = static_cast<UCHAR>(index);
    bank->Index = index;
    // Must come before the channels, since BuildChannel takes its source link, flag and
    // extra-block choice from the bank.
    CopyBankDescriptor(bank, ModelTable.Banks[index]);
    const TBankLayout& layout = BankLayouts[index];
    // The layout counts bound the writes into the fixed Inputs and Outputs arrays. The four
    // layouts add up to 6 inputs and 8 outputs, which is exactly CARD_MAX_CHANNELS.
    if (layout.InputCount > BANK_MAX_CHANNELS || layout.OutputCount > BANK_MAX_CHANNELS)
        return false;
    bank->InputCount = layout.InputCount;
    bank->OutputCount = layout.OutputCount;
    for (LONG i = 0; i < bank->InputCount; ++i) {
        if (!BuildChannel(card, bank, CHANNEL_INPUT, i))
            return false;
    }
    for (LONG i = 0; i < bank->OutputCount; ++i) {
        if (!BuildChannel(card, bank, CHANNEL_OUTPUT, i))
            return false;
    }
    return true;
}

// Both registrations are tried before the result is tested, so one may exist when this fails;
// FreeCardParts tests each handler separately.
bool RegisterParameterHandler(TCardObject* card) {
    card->ParamReadHandler = RegisterExtIoctl(IOCTL_READ_PARAMETER, ParameterIoctl);
    card->ParamWriteHandler = RegisterExtIoctl(IOCTL_WRITE_PARAMETER, ParameterIoctl);
    return card->ParamReadHandler && card->ParamWriteHandler;
}

// The order matters: the engine is tied to the domain and looks up its registers in the card, so
// FillRegisterMap and BuildClockDomain have to come first.
bool BuildClockObjects(TCardObject* card) {
    for (LONG i = 0; i < CARD_CLOCK_SOURCE_COUNT; ++i) {
        card->ClockSources[i] = BuildClockSource(card, ModelTable.ClockSources[i]);
        if (!card->ClockSources[i])
            return false;
    }
    // Set only when all sources exist, so a loop bounded by the count does not run over a
    // half-filled array.
    card->ClockSourceCount = CARD_CLOCK_SOURCE_COUNT;
    card->ClockDomain = BuildClockDomain(card, ModelTable.ClockDomain);
    if (!card->ClockDomain)
        return false;
    card->ClockEngine = BuildClockEngine(card, ModelTable.ClockEngine);
    return card->ClockEngine != nullptr;
}

bool AllocMeterBuffers(TCardObject* card) {
    for (PUCHAR& buffer : card->MeterBuffers) {
        buffer = static_cast<PUCHAR>(AllocZeroed(METER_BUFFER_BYTES));
        if (!buffer)
            return false;
    }
    return true;
}

// Inserts the card right behind the previous one in a doubly linked chain. With A and C linked,
// adding B after A gives A, B, C. Without a previous card it stays alone with both links null.
void ChainAfter(TCardObject* card, TCardObject* previous) {
    card->Previous = previous;
    if (!previous)
        return;
    // The old successor has to be taken before previous->Next is overwritten, or the rest of the
    // chain would be lost.
    card->Next = previous->Next;
    previous->Next = card;
    if (card->Next)
        card->Next->Previous = card;
}

// ---- taking apart -----------------------------------------------------------------------------

void FreeChannel(TChannel** slot) {
    TChannel* channel = *slot;
    if (!channel)
        return;
    // The locks and extra blocks are reachable only through the channel, so they go before the
    // channel itself.
    FreeIrqlLock(&channel->BufferQueue.Lock);
    FreeIrqlLock(&channel->DoneQueue.Lock);
    for (PVOID& block : channel->ExtraBlocks)
        FreeAndClear(&block);
    FreeAndClear(slot);
}

// Walks the whole channel arrays rather than the counts, because a failed construction can leave
// slots empty; FreeChannel returns at once for those.
void FreeBank(TChannelBank** slot) {
    TChannelBank* bank = *slot;
    if (!bank)
        return;
    for (TChannel*& input : bank->Inputs)
        FreeChannel(&input);
    for (TChannel*& output : bank->Outputs)
        FreeChannel(&output);
    FreeAndClear(slot);
}

// Joins the two neighbours to each other. A card that was never chained has both links null, so
// this is harmless after a failed construction.
void Unchain(TCardObject* card) {
    if (card->Previous)
        card->Previous->Next = card->Next;
    if (card->Next)
        card->Next->Previous = card->Previous;
    card->Previous = nullptr;
    card->Next = nullptr;
}

// Everything the object owns; each part may be missing (a failed construction).
void FreeCardParts(TCardObject* card) {
    // The loop variables are references, so the card's own slots are passed on, not copies of the
    // pointers.
    for (TChannelBank*& bank : card->Banks)
        FreeBank(&bank);
    CleanupCard(card);
    for (PUCHAR& buffer : card->MeterBuffers)
        FreeAndClear(&buffer);
    for (TClockSource*& source : card->ClockSources)
        FreeAndClear(&source);
    card->ClockSourceCount = 0;
    FreeAndClear(&card->ClockDomain);
    FreeAndClear(&card->ClockEngine);
    if (card->ParamReadHandler)
        UnregisterExtIoctl(card->ParamReadHandler);
    if (card->ParamWriteHandler)
        UnregisterExtIoctl(card->ParamWriteHandler);
    card->ParamReadHandler = nullptr;
    card->ParamWriteHandler = nullptr;
    Unchain(card);
    FreeIrqlLock(&card->CardLock);
}

// Steps up to the sub-objects; the object is not published until all succeed.
bool BuildCard(TCardObject* card, const TCardResources* resources) {
    CardSettings* slot = CardSettingsSlot(card);
    if (!slot)
        return false;
    // The model defaults go in first, before LoadCardSettings runs for this card.
    RtlCopyMemory(slot, &ModelTable.Defaults, sizeof(*slot));
    if (!NewIrqlLock(&card->CardLock))
        return false;
    SettingsBlock loaded;
    // A private copy of the driver-wide settings: it goes to LoadCardSettings now and to
    // SetSettingsBlock at the end, once the clock objects, banks and meter buffers exist.
    RtlCopyMemory(&loaded, &DriverSettings, sizeof(loaded));
    LoadCardSettings(card, &loaded);
    if (!RegisterParameterHandler(card))
        return false;
    card->ResourceWord = resources->ResourceWord;
    // The window base must be in place before FillRegisterMap computes the register addresses from
    // it.
    card->Windows[0] = static_cast<PUCHAR>(resources->Window);
    card->WindowLengths[0] = resources->WindowLength;
    if (!FillRegisterMap(card))
        return false;
    card->DmaPhysical = resources->DmaPhysical;
    card->DmaBuffer = static_cast<PUCHAR>(resources->DmaBuffer);
    if (!SetupCardSubobjects(card))
        return false;
    if (!BuildClockObjects(card))
        return false;
    for (LONG i = 0; i < CARD_BANK_COUNT; ++i) {
        if (!BuildBank(card, i))
            return false;
    }
    if (!AllocMeterBuffers(card))
        return false;
    LinkMeters(card);
    SetSettingsBlock(card, &loaded);
    return true;
}

} // namespace

// Returns 1 with the finished card in *Card, or 0 with *Card untouched. The number and kind are
// set before BuildCard so that its steps already see an identified card.
ULONG CreateCardObject(TCardObject** Card, TCardObject* PreviousCard, ULONG CardNumber,
                       const TCardResources* Resources, struct CardRecord* Record) {
    if (!Card || !Resources || CardNumber >= SETTINGS_CARD_SLOTS)
        return 0;
    auto* card = AllocObject<TCardObject>();
    if (!card)
        return 0;
    card->Number = CardNumber;
    card->Kind = CARD_OBJECT_KIND;
    card->Self = card;
    card->CardRecord = Record;
    if (!BuildCard(card, Resources)) {
        // Works on whatever BuildCard completed. Created is still 0 and the count has not been
        // raised, so there is nothing to take back there.
        FreeCardParts(card);
        FreeAndClear(&card);
        return 0;
    }
    // Chaining, handing out and counting come after the last step that can fail, so other cards
    // never link to an unfinished one.
    ChainAfter(card, PreviousCard);
    *Card = card;
    InterlockedIncrement(&CardCount);
    card->Created = 1;
    return 1;
}

// Does nothing for a null argument or an already cleared pointer, so a second call with the same
// cleared variable has no effect.
VOID DestroyCardObject(TCardObject** Card) {
    if (!Card || !*Card)
        return;
    TCardObject* card = *Card;
    // Saving has to come before the teardown, while the card's objects still exist; a card whose
    // hardware was not started is not saved.
    if (card->HardwareStarted)
        SaveCardSettings(card);
    FreeCardParts(card);
    // FreeCardParts releases what the card owns but not the card itself, so Created can still be
    // read here.
    if (card->Created)
        InterlockedDecrement(&CardCount);
    FreeAndClear(Card);
}

// A momentary value: cards may be created or destroyed right after it is read.
LONG GetCardCount() {
    return CardCount;
}
