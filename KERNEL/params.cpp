// The parameter requests of the driver-wide device: the card count, the
// block size, the clock status, register and window access, the clock
// sources of the ASIO device and the sampler host, the hardware id and the
// state of single channels. Every card object registers the handler for
// both request codes; the handler finds the card by its number, so any one
// registration serves every card.
//
// Register and window access is the firmware upload's way to the card: it is
// kept to the card's register window (and, for reads, its DMA buffer), to
// whole aligned words within the request and reply, and its writes to
// administrators and to the firmware port.
#include "params.h"
#include "cardregs.h"
#include "cardunits.h"
#include "dmaengine.h"
#include "settings.h"
#include "channels.h"
#include "NT/driverrec.h"

// Raised by a write of PARAM_GLOBAL_FLAG; nothing in these functions lowers it again.
LONG DriverGlobalFlag = 0;

VOID SetGlobalFlag() {
    DriverGlobalFlag = 1;
}

namespace {

// Bytes ahead of the data in a reply. ParameterIoctl takes them off the output length to get the
// room, and adds them back for the byte count it reports.
const ULONG ReplyHeaderBytes = 8;
const ULONG RequestHeaderBytes = 8;

// One request on its way through the handlers. They read the request copy and fill the reply copy,
// and ParameterIoctl alone touches the caller's buffers.
struct RequestContext {
    ParamRequest request;
    ULONG dataLength; // request data bytes (input length less the header)
    ULONG room;       // reply data bytes the output can take
    ParamReply reply;
};

// Stores the data, its length and the OK result. It does not look at the room, so each caller
// compares that with the size first; otherwise the final copy would run past the output buffer.
template <typename T> void ReplyWith(RequestContext& context, const T& data) {
    static_assert(sizeof(T) <= PARAM_REPLY_DATA_BYTES);
    RtlCopyMemory(context.reply.Data, &data, sizeof(data));
    context.reply.Length = sizeof(data);
    context.reply.Result = PARAM_RESULT_OK;
}

// Copies the leading data bytes into a typed record, or returns false and leaves the record unset
// when the request is too short. A pair of LONGs needs 8 data bytes, so an input of at least 16.
template <typename T> bool RequestData(const RequestContext& context, T* data) {
    if (context.dataLength < sizeof(T))
        return false;
    RtlCopyMemory(data, context.request.Data, sizeof(T));
    return true;
}

// May give nullptr. Parameters that concern no particular card ignore that, and the others test
// for it themselves.
TCardObject* RequestCard(const RequestContext& context) {
    if (context.request.Card < 0)
        return nullptr;
    return CardObjectByNumber(static_cast<ULONG>(context.request.Card));
}

// Settings that hold for the whole driver, such as the default clock sources, are read from and
// written to the first slot.
CardSettings* FirstCardSlot() {
    return &DriverSettings.Cards[0];
}

// Turns an address from a request into a channel, or nullptr when any part is out of range. Every
// direction other than CHANNEL_INPUT is looked up among the outputs.
TChannel* ChannelAt(TCardObject* card, const ChannelAddress& address) {
    if (!card || address.Bank < 0 || address.Bank >= CARD_BANK_COUNT)
        return nullptr;
    TChannelBank* bank = card->Banks[address.Bank];
    if (!bank || address.Index < 0)
        return nullptr;
    if (address.Direction == CHANNEL_INPUT)
        return address.Index < bank->InputCount ? bank->Inputs[address.Index] : nullptr;
    return address.Index < bank->OutputCount ? bank->Outputs[address.Index] : nullptr;
}

// ---- windows and registers ---------------------------------------------------------------------

// Base and length of a window a parameter may reach.
bool WindowOf(TCardObject* card, LONG window, PUCHAR* base, ULONG* length) {
    // Base and length are set together, and a window without a base is refused after the switch,
    // so a caller that gets true can use both.
    switch (window) {
    case PARAM_WINDOW_REGISTERS:
        *base = card->Windows[0];
        *length = card->WindowLengths[0];
        break;
    case PARAM_WINDOW_DMA:
        *base = card->DmaBuffer;
        *length = CARD_DMA_BUFFER_BYTES;
        break;
    default:
        return false;
    }
    return *base != nullptr;
}

// Whole aligned words that lie inside a window of the given length.
bool WordsInside(LONG offset, LONG count, ULONG length) {
    if (offset < 0 || count < 0 || (offset & 3) != 0)
        return false;
    // The end is worked out in 64 bits so that a large count can't wrap round to a small value.
    // Offset 8 with 2 words ends at 16: it fits a window of 16 bytes but not one of 12.
    const ULONGLONG end = static_cast<ULONGLONG>(offset) + 4ULL * static_cast<ULONGLONG>(count);
    return end <= length;
}

// The offset counts bytes, not words. It must have passed WordsInside, as nothing is checked here.
volatile ULONG* WindowWord(PUCHAR base, LONG offset) {
    return reinterpret_cast<volatile ULONG*>(base + offset);
}

// ---- read parameters ----------------------------------------------------------------------------

// not built yet: the sampler host's clients; until they exist there is none.
bool SamplerClientBlock(UCHAR* /*block*/) {
    return false;
}

// not built yet: the channel groups; until they exist the all-cards group has no sources.
VOID AllCardsGroupSources(GroupSourceList* /*list*/) {}

VOID ReadCardCount(RequestContext& context) {
    // Too little room leaves the reply at the PARAM_RESULT_UNSUPPORTED it started with; the other
    // readers refuse the same way.
    if (context.room < sizeof(LONG))
        return;
    ReplyWith(context, GetCardCount());
}

VOID ReadSamplerClock(RequestContext& context) {
    const ULONG blockBytes = 172;
    if (context.room < blockBytes)
        return;
    UCHAR block[blockBytes] = {};
    if (!SamplerClientBlock(block)) {
        // The request was understood but there is no sampler client, so the caller gets a result
        // of its own instead of PARAM_RESULT_UNSUPPORTED.
        context.reply.Result = PARAM_RESULT_NO_SAMPLER;
        return;
    }
    RtlCopyMemory(context.reply.Data, block, blockBytes);
    context.reply.Length = blockBytes;
    context.reply.Result = PARAM_RESULT_OK;
}

VOID ReadGroupSources(RequestContext& context) {
    if (context.room < sizeof(GroupSourceList))
        return;
    GroupSourceList list = {};
    AllCardsGroupSources(&list);
    ReplyWith(context, list);
}

VOID ReadClockStatus(RequestContext& context, TCardObject* card) {
    if (context.room < sizeof(ClockStatusBlock) || !card)
        return;
    ClockStatusBlock status = {};
    TClockDomain* domain = card->ClockDomain;
    // Index 0 also stands for a card without a clock domain or without a current source.
    status.CurrentSource = domain && domain->CurrentSource ? domain->CurrentSource->Index : 0;
    status.SyncBusMaster = card->SyncBusMaster;
    status.SyncBusClock = card->SyncBusClock;
    // Bounded by the card's own source count and by the size of the reply's table; entries beyond
    // the card's sources stay zero.
    for (LONG i = 0; i < card->ClockSourceCount && i < CARD_CLOCK_SOURCE_COUNT; ++i) {
        TClockSource* source = card->ClockSources[i];
        ClockStatusEntry& entry = status.Sources[i];
        // Reading the rate checks the measurement, which updates the flag.
        entry.Rate = GetClockSourceRawRate(source);
        entry.Valid = source->Invalid ? 0 : 1;
        entry.NominalRate = source->NominalRate;
        // Term and mode are filled in for the word clock alone and stay zero for the other
        // sources.
        if (i == CLOCK_SOURCE_WORD_CLOCK) {
            entry.Term = source->Term;
            entry.Mode = source->Mode;
        }
    }
    ReplyWith(context, status);
}

VOID ReadBlockSize(RequestContext& context) {
    if (context.room < 2 * sizeof(LONG) || !CardObjectByNumber(0))
        return;
    // The block size comes from the running value and the second number from the stored settings,
    // in the order WriteBlockSize takes them.
    const LONG pair[2] = {BlockSamples, static_cast<LONG>(FirstCardSlot()->AcceptAnyRevId)};
    ReplyWith(context, pair);
}

VOID ReadWindowWords(RequestContext& context, TCardObject* card) {
    WindowBlock block;
    if (context.room < sizeof(WindowBlock) || !card || !RequestData(context, &block))
        return;
    PUCHAR base = nullptr;
    ULONG length = 0;
    // The order of the tests matters: WindowOf supplies the length that WordsInside then checks
    // against. A negative count gets past the first test but is turned away by WordsInside.
    if (block.Count > PARAM_WINDOW_WORDS_MAX || !WindowOf(card, block.Window, &base, &length) ||
        !WordsInside(block.Offset, block.Count, length))
        return;
    // The reply is built from a zeroed block, so words past Count come back as 0 and not as
    // whatever the request held there.
    WindowBlock reply = {};
    reply.Window = block.Window;
    reply.Offset = block.Offset;
    reply.Count = block.Count;
    // Each word is read singly as a register access: offset 0x10 with a count of 3 reads 0x10,
    // 0x14 and 0x18.
    for (LONG i = 0; i < block.Count; ++i)
        reply.Words[i] = READ_REGISTER_ULONG(WindowWord(base, block.Offset + 4 * i));
    ReplyWith(context, reply);
}

VOID ReadRegisterParameter(RequestContext& context, TCardObject* card) {
    RegisterAccess access;
    if (context.room < sizeof(RegisterAccess) || !card || !RequestData(context, &access))
        return;
    // The record comes back whatever the outcome.
    bool done = false;
    // A direct access reads the card itself and needs only an offset inside the register window. A
    // map access needs a known register and returns its shadow without touching the card.
    if (access.Op == REGISTER_ACCESS_DIRECT) {
        if (WordsInside(access.Register, 1, card->WindowLengths[0]) && card->Windows[0]) {
            access.Value = static_cast<LONG>(READ_REGISTER_ULONG(WindowWord(card->Windows[0], access.Register)));
            done = true;
        }
    } else if (access.Op == REGISTER_ACCESS_MAP) {
        if (TRegisterEntry* entry = FindRegisterByOffset(card, access.Register)) {
            access.Value = static_cast<LONG>(entry->Shadow);
            done = true;
        }
    }
    ReplyWith(context, access);
    // Must follow ReplyWith, which sets the result to OK.
    if (!done)
        context.reply.Result = PARAM_RESULT_UNSUPPORTED;
}

VOID ReadAsioClock(RequestContext& context) {
    if (context.room < sizeof(ULONG))
        return;
    const ULONG source = FirstCardSlot()->AsioDefClkSrc;
    ReplyWith(context, source);
}

// Goes from the card's record to the physical device its owner keeps for the slot. The slot number
// is checked before it indexes SlotPdo.
PDEVICE_OBJECT CardPhysicalDevice(TCardObject* card) {
    CardRecord* record = card->CardRecord;
    if (!record || !record->Owner || record->Slot >= MAX_CARDS)
        return nullptr;
    return record->Owner->SlotPdo[record->Slot];
}

VOID ReadHardwareId(RequestContext& context, TCardObject* card) {
    if (context.room < PARAM_HARDWARE_ID_BYTES || !card)
        return;
    PDEVICE_OBJECT pdo = CardPhysicalDevice(card);
    UCHAR ids[PARAM_HARDWARE_ID_BYTES] = {};
    ULONG length = 0;
    // A property longer than the buffer makes the call fail, and the request is then refused, not
    // answered with a cut-off id.
    if (!pdo || !NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof(ids), ids, &length)))
        return;
    // The full array goes back whatever the property's length; the bytes after it are zero.
    ReplyWith(context, ids);
}

// Sets handled for each parameter known here, even if its reader then refuses. An unknown one
// leaves it false, and ParameterIoctl then neither claims the request nor writes a reply.
VOID ReadParameter(RequestContext& context, bool* handled) {
    TCardObject* card = RequestCard(context);
    *handled = true;
    switch (context.request.ParamId) {
    case PARAM_CARD_COUNT:
        ReadCardCount(context);
        break;
    case PARAM_SAMPLER_CLOCK:
        ReadSamplerClock(context);
        break;
    case PARAM_GROUP_SOURCES:
        ReadGroupSources(context);
        break;
    case PARAM_CLOCK_STATUS:
        ReadClockStatus(context, card);
        break;
    case PARAM_BLOCK_SIZE:
        ReadBlockSize(context);
        break;
    case PARAM_WINDOW_WORDS:
        ReadWindowWords(context, card);
        break;
    case PARAM_REGISTER:
        ReadRegisterParameter(context, card);
        break;
    case PARAM_ASIO_CLOCK:
        ReadAsioClock(context);
        break;
    case PARAM_HARDWARE_ID:
        ReadHardwareId(context, card);
        break;
    default:
        *handled = false;
        break;
    }
}

// ---- write parameters ---------------------------------------------------------------------------

// not built yet: the channel groups; the sampler-host groups take the source once they exist.
VOID SetSamplerGroupsClockSource(LONG /*Index*/) {}

VOID WriteSamplerClock(RequestContext& context) {
    // Only the second number is used, as the clock source; the first merely has to be present.
    LONG pair[2];
    if (!RequestData(context, &pair))
        return;
    SetSamplerGroupsClockSource(pair[1]);
    FirstCardSlot()->GsifDefClkSrc = static_cast<ULONG>(pair[1]);
    context.reply.Result = PARAM_RESULT_OK;
}

// The tests run from the strongest claim to the weakest. A channel that a stream owns reports the
// stream even if it is also in a group, and an open channel with neither counts as a client's.
UCHAR ChannelOwner(const TChannel* channel) {
    if (!channel->Open)
        return CHANNEL_OWNER_CLOSED;
    if (channel->OwnerStream || channel->StreamOwned)
        return CHANNEL_OWNER_STREAM;
    if (channel->Groups[1])
        return CHANNEL_OWNER_GROUP_2;
    if (channel->Groups[0])
        return CHANNEL_OWNER_GROUP;
    return CHANNEL_OWNER_CLIENT;
}

// A missing engine, domain or source gives 0, so the caller can't tell that from source index 0.
LONG CurrentSourceIndex(const TChannel* channel) {
    TClockEngine* engine = channel->Engine;
    TClockDomain* domain = engine ? engine->Domain : nullptr;
    return domain && domain->CurrentSource ? domain->CurrentSource->Index : 0;
}

// Changes nothing despite arriving as a write: the request data carries the channel's address and
// the reply its status.
VOID WriteDigitalStatus(RequestContext& context, TCardObject* card) {
    const ULONG replyBytes = 16;
    ChannelAddress address;
    // Request and reply must each have 16 data bytes, the size of the four words sent back.
    if (context.dataLength < replyBytes || context.room < replyBytes || !RequestData(context, &address))
        return;
    TChannel* channel = ChannelAt(card, address);
    if (!channel)
        return;
    LONG words[4] = {};
    // The status sits in the last of the four words; the first three go back as zero.
    words[3] = GetChannelDigitalStatus(channel);
    ReplyWith(context, words);
}

// Also a query sent as a write, for the sake of the channel address in its data.
VOID WriteChannelState(RequestContext& context, TCardObject* card) {
    ChannelAddress address;
    if (context.dataLength < sizeof(ChannelStateReply) || context.room < sizeof(ChannelStateReply) ||
        !RequestData(context, &address))
        return;
    TChannel* channel = ChannelAt(card, address);
    if (!channel)
        return;
    ChannelStateReply state = {};
    state.Owner = ChannelOwner(channel);
    state.Open = channel->Open;
    state.Started = channel->Started;
    state.Paused = channel->Paused;
    state.PassCount = channel->PassCount;
    state.CurrentSource = CurrentSourceIndex(channel);
    ReplyWith(context, state);
}

VOID WriteBlockSize(RequestContext& context) {
    LONG pair[2];
    if (!RequestData(context, &pair))
        return;
    // The change is tried on the cards first and stored only after it succeeded.
    const LONG result = SetBlockSizeAllCards(pair[0], pair[1]);
    if (result != 1) {
        // A size the transfer cannot take, or a card that did not start again,
        // leaves the stored settings as they were.
        context.reply.Result = result == 0 ? PARAM_RESULT_UNSUPPORTED : result;
        return;
    }
    // Every slot gets the values, including those without a card at present, so that all slots
    // agree.
    for (CardSettings& slot : DriverSettings.Cards) {
        slot.DmaNumBlocks = static_cast<ULONG>(pair[0]);
        slot.AcceptAnyRevId = static_cast<ULONG>(pair[1]);
    }
    context.reply.Result = PARAM_RESULT_OK;
}

// Writes reach only the registers the firmware upload needs, and only from
// an administrator; a refused write changes nothing.
VOID WriteWindowWords(RequestContext& context, TCardObject* card) {
    WindowBlock block;
    if (!card || !RequestData(context, &block) || !CallerIsAdministrator())
        return;
    if (block.Window != PARAM_WINDOW_REGISTERS || block.Count > PARAM_WINDOW_WORDS_MAX ||
        !WordsInside(block.Offset, block.Count, card->WindowLengths[0]))
        return;
    // All words are checked before the first is written. If the second of two words names another
    // register, the first is not written either.
    for (LONG i = 0; i < block.Count; ++i) {
        if (!IsFirmwareUploadRegister(FindRegisterByOffset(card, block.Offset + 4 * i)))
            return;
    }
    for (LONG i = 0; i < block.Count; ++i)
        WriteRegister(FindRegisterByOffset(card, block.Offset + 4 * i), block.Words[i]);
    // Also reached with a count of 0, where both loops do nothing.
    context.reply.Result = PARAM_RESULT_OK;
}

VOID WriteRegisterParameter(RequestContext& context, TCardObject* card) {
    RegisterAccess access;
    // Writes go through the register map alone; a direct access is refused here although
    // ReadRegisterParameter accepts one.
    if (!card || !RequestData(context, &access) || access.Op != REGISTER_ACCESS_MAP)
        return;
    if (!WordsInside(access.Register, 1, card->WindowLengths[0]) || !CallerIsAdministrator())
        return;
    TRegisterEntry* entry = FindRegisterByOffset(card, access.Register);
    if (!IsFirmwareUploadRegister(entry))
        return;
    WriteRegister(entry, static_cast<ULONG>(access.Value));
    context.reply.Result = PARAM_RESULT_OK;
}

VOID WriteAsioClock(RequestContext& context) {
    ULONG source;
    if (!RequestData(context, &source))
        return;
    // Only the stored setting changes; no clock is switched here.
    FirstCardSlot()->AsioDefClkSrc = source;
    context.reply.Result = PARAM_RESULT_OK;
}

VOID WriteParameter(RequestContext& context, bool* handled) {
    TCardObject* card = RequestCard(context);
    *handled = true;
    switch (context.request.ParamId) {
    case PARAM_SAMPLER_CLOCK:
        WriteSamplerClock(context);
        break;
    case PARAM_DIGITAL_STATUS:
        WriteDigitalStatus(context, card);
        break;
    case PARAM_CHANNEL_STATE:
        WriteChannelState(context, card);
        break;
    case PARAM_BLOCK_SIZE:
        WriteBlockSize(context);
        break;
    case PARAM_WINDOW_WORDS:
        WriteWindowWords(context, card);
        break;
    case PARAM_REGISTER:
        WriteRegisterParameter(context, card);
        break;
    case PARAM_ASIO_CLOCK:
        WriteAsioClock(context);
        break;
    // Known but without effect: the request is claimed and answered with PARAM_RESULT_UNSUPPORTED.
    case PARAM_RESERVED_23:
        break;
    case PARAM_GLOBAL_FLAG:
        SetGlobalFlag();
        context.reply.Result = PARAM_RESULT_OK;
        break;
    default:
        *handled = false;
        break;
    }
}

} // namespace

// Accepts a null entry, so the result of FindRegisterByOffset can be passed in directly and an
// unknown offset counts as not writable.
BOOLEAN IsFirmwareUploadRegister(const TRegisterEntry* Entry) {
    return Entry && Entry->Id == REG_FIRMWARE_PORT ? TRUE : FALSE;
}

LONG ParameterIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                    PULONG_PTR Information, PULONG Claimed) {
    // This test and the next guarantee the header bytes on both sides. Without them the
    // subtractions below would wrap to huge lengths.
    if (OutputLength < ReplyHeaderBytes || !OutputBuffer)
        return 1;
    if (InputLength < RequestHeaderBytes || !InputBuffer)
        return 0;
    if (Code != IOCTL_READ_PARAMETER && Code != IOCTL_WRITE_PARAMETER)
        return 1;
    // The request and the reply share one buffer: the request is taken whole first.
    auto* context = static_cast<RequestContext*>(AllocZeroed(sizeof(RequestContext)));
    if (!context)
        return 1;
    const ULONG taken = InputLength < sizeof(ParamRequest) ? InputLength : sizeof(ParamRequest);
    RtlCopyMemory(&context->request, InputBuffer, taken);
    context->dataLength = InputLength - RequestHeaderBytes;
    const ULONG output = OutputLength < sizeof(ParamReply) ? OutputLength : sizeof(ParamReply);
    // An output of 24 bytes leaves room for 16 data bytes, just enough for the digital status.
    context->room = output - ReplyHeaderBytes;
    // The default answer: a handler that returns early has refused the request without writing
    // anything.
    context->reply.Result = PARAM_RESULT_UNSUPPORTED;
    bool handled = false;
    if (Code == IOCTL_READ_PARAMETER)
        ReadParameter(*context, &handled);
    else
        WriteParameter(*context, &handled);
    if (handled) {
        // Only the header and the data actually filled in are copied: a card count makes 8 + 4 =
        // 12 bytes.
        const ULONG replyBytes = ReplyHeaderBytes + static_cast<ULONG>(context->reply.Length);
        RtlCopyMemory(OutputBuffer, &context->reply, replyBytes);
        *Information = replyBytes;
        *Claimed = 1;
    }
    FreeAndClear(&context);
    // Returned for an unknown parameter too; the caller tells the cases apart by Claimed.
    return 0;
}
