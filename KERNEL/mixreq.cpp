// The mixer and meter-image requests of the driver-wide device: single mixer
// values got and set, meter images attached, read and released, and the
// registration of their handlers in the extension request table.
#include "mixer.h"
#include "extioctl.h"

namespace {

// The position in this table is also the index into the card's MixerHandlers, so entry i here is
// the code that handler i was registered for.
const ULONG MixerRequestCodes[MIXER_REQUEST_CODES] = {IOCTL_SYS_GET_MIXER_VALUE, IOCTL_SYS_SET_MIXER_VALUE,
                                                      IOCTL_SYS_METERS_RESERVED, IOCTL_SYS_METERS_RELEASE,
                                                      IOCTL_SYS_METERS_READ,     IOCTL_SYS_METERS_ATTACH};
// The request lengths are matched exactly: a get sends 20 bytes, a set 24.
const ULONG GetRequestLength = 20;
const ULONG SetRequestLength = 24;
const LONG ImageNotSupported = -9;
// MeterImageIoctl puts this into the image before it acts, so it reaches the caller whenever no
// branch writes another status.
const LONG ImageNotDone = -10;
// Image entries below this index belong to channel meters. From it on they belong to the card's
// sum meters, two entries to a meter.
const LONG FirstSumEntry = METER_CHANNEL_ITEMS;
const LONG NoFreeClient = -1;

// Holds the card's poll lock for one scope, so every return gives it back. It can't be copied,
// since a second destructor would leave the lock twice.
class NestedPollLock {
public:
    explicit NestedPollLock(TCardObject* card) : card_(card) { EnterPollLock(card_); }
    ~NestedPollLock() { LeavePollLock(card_); }
    NestedPollLock(const NestedPollLock&) = delete;
    NestedPollLock& operator=(const NestedPollLock&) = delete;

private:
    TCardObject* card_;
};

// ---- mixer values --------------------------------------------------------------------------------

LONG MixerValueResult(ULONG code, const MixerValueRequest& request, ULONG inputLength, LONG* value) {
    const bool get = code == IOCTL_SYS_GET_MIXER_VALUE;
    // The length as the caller sent it is tested, not the part that was copied, so a request
    // longer than the structure is refused as well.
    if (inputLength != (get ? GetRequestLength : SetRequestLength))
        return MIXER_REFUSED;
    // Only the low byte selects the section: 0x0102 addresses section 2.
    const LONG section = request.Section & 0xFF;
    // The address has to pass before the lookup, because the card pointer is used below without a
    // null check.
    if (!ValidateMixerAddress(static_cast<ULONG>(request.Card), section, request.Channel, request.Control,
                              request.SubControl))
        return MIXER_REFUSED;
    TCardObject* card = CardObjectByNumber(static_cast<ULONG>(request.Card));
    NestedPollLock lock(card);
    if (get)
        return GetMixerParameter(card, section, request.Channel, value, request.SubControl, request.Control);
    return SetMixerParameter(card, section, request.Channel, request.Value, request.SubControl, request.Control);
}

// ---- sum meter clients -------------------------------------------------------------------------------

TSumMeter& SumMeterOf(TCardObject* card, LONG entry) {
    // Both sides of a sum share one meter: FirstSumEntry and the entry after it give meter 0, the
    // next two give meter 1.
    return card->SumMeters[(entry - FirstSumEntry) / 2];
}

// Handles count from 1, so that 0 can mean no client. A handle out of range or one whose slot is
// not in use gives nullptr.
TMeterClient* SumClient(TCardObject* card, LONG entry, ULONG handle) {
    if (handle == 0 || handle > CHANNEL_METER_CLIENTS)
        return nullptr;
    TMeterClient* client = &SumMeterOf(card, entry).Clients[handle - 1];
    return client->InUse ? client : nullptr;
}

// Takes the first free slot of the entry's sum meter; slot 0 becomes handle 1. When every slot is
// taken the handle stays 0 and NoFreeClient comes back, which AttachMeterImage stores as the
// entry's state.
LONG TakeSumClient(TCardObject* card, LONG entry, ULONG* handle) {
    *handle = 0;
    TSumMeter& meter = SumMeterOf(card, entry);
    for (ULONG slot = 0; slot < CHANNEL_METER_CLIENTS; ++slot) {
        TMeterClient& client = meter.Clients[slot];
        if (client.InUse)
            continue;
        // The slot is zeroed before it is marked, so the new client starts without levels of an
        // earlier holder.
        RtlZeroMemory(&client, sizeof(client));
        client.InUse = 1;
        client.Started = 1;
        client.State = 1;
        ++meter.ClientCount;
        *handle = slot + 1;
        return 1;
    }
    return NoFreeClient;
}

void FreeSumClient(TCardObject* card, LONG entry, ULONG handle) {
    TMeterClient* client = SumClient(card, entry, handle);
    // A client already given back is not found again, so ClientCount drops once for each client
    // taken.
    if (!client)
        return;
    RtlZeroMemory(client, sizeof(*client));
    --SumMeterOf(card, entry).ClientCount;
}

// ---- the card's copy of its image ----------------------------------------------------------------------

// Owner of the channel meter clients that meter images take.
PVOID ImageOwner(TCardObject* card) {
    // The address serves purely as an identity. Taking and releasing a channel client must name
    // the same one.
    return &card->MeterImageCopy;
}

// Gives back the client the card's copy holds for the entry.
void ReleaseHeldClient(TCardObject* card, LONG entry) {
    MeterEntry& held = card->MeterImageCopy.Entries[entry];
    if (held.Client == 0)
        return;
    // Channel clients go back through the channel's own release with the owner they were taken
    // under; sum clients are slots kept by this code.
    if (entry < FirstSumEntry)
        ReleaseMeterClient(MeterItemChannel(card, entry), held.Client, ImageOwner(card));
    else
        FreeSumClient(card, entry, held.Client);
    // With the handle cleared, a second call for the same entry returns early.
    held.Client = 0;
    held.State = 0;
}

LONG AttachEntry(TCardObject* card, LONG entry, ULONG* handle) {
    if (entry < FirstSumEntry)
        return AttachMeterClient(MeterItemChannel(card, entry), handle, ImageOwner(card));
    return TakeSumClient(card, entry, handle);
}

// Tells whether the held client can be kept on a new attach. The entry must hold one, since its
// handle less 1 indexes the channel's clients. Sum clients count as running because TakeSumClient
// starts them as it takes them.
bool HeldClientRuns(TCardObject* card, LONG entry) {
    const MeterEntry& held = card->MeterImageCopy.Entries[entry];
    if (entry >= FirstSumEntry)
        return true;
    TChannel* channel = MeterItemChannel(card, entry);
    const TMeterClient& client = channel->MeterClients[held.Client - 1];
    return client.Started == 1 && held.State == 1;
}

// Replaces the whole copy, handles included. A client still held but missing from the image would
// be lost, so callers settle every entry first.
void SaveCopy(TCardObject* card, const MeterImage* image) {
    RtlCopyMemory(&card->MeterImageCopy, image, sizeof(*image));
}

// Client, State and RefCount are left alone; only what the meter measures is cleared.
void ZeroLevels(MeterEntry& entry) {
    entry.Peak = entry.PostGain = entry.PostFader = entry.Weighted = entry.Flag = entry.Changed = 0;
}

// Finds the client behind a handle for either kind of entry, or nullptr when the channel is
// missing, the handle is out of range or the slot is not in use.
TMeterClient* HeldClient(TCardObject* card, LONG entry, ULONG handle) {
    if (entry >= FirstSumEntry)
        return SumClient(card, entry, handle);
    TChannel* channel = MeterItemChannel(card, entry);
    if (!channel || handle == 0 || handle > CHANNEL_METER_CLIENTS || !channel->MeterClients[handle - 1].InUse)
        return nullptr;
    return &channel->MeterClients[handle - 1];
}

} // namespace

LONG MixerParameterIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                         ULONG OutputLength, PULONG_PTR Information, PULONG Claimed) {
    *Information = 0;
    if (OutputLength != sizeof(MixerValueReply))
        return 1;
    // A get request is shorter than the structure, so the fields it does not carry stay zero.
    MixerValueRequest request{};
    RtlCopyMemory(&request, InputBuffer, InputLength < sizeof(request) ? InputLength : sizeof(request));
    *Information = sizeof(MixerValueReply);
    // A refusal travels in the reply's Result; the call itself still returns 0 and is claimed.
    MixerValueReply reply{MIXER_REFUSED, 0};
    reply.Result = MixerValueResult(Code, request, InputLength, &reply.Value);
    if (Code == IOCTL_SYS_SET_MIXER_VALUE)
        reply.Value = 0;
    RtlCopyMemory(OutputBuffer, &reply, sizeof(reply));
    *Claimed = 1;
    return 0;
}

LONG MeterImageIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                     PULONG_PTR Information, PULONG Claimed) {
    *Information = 0;
    if (InputLength != sizeof(MeterImage) || OutputLength != sizeof(MeterImage))
        return 1;
    MeterImage image;
    RtlCopyMemory(&image, InputBuffer, sizeof(image));
    image.Status = ImageNotDone;
    *Information = sizeof(MeterImage);
    // The sign is tested before the cast, which would turn -1 into a very large card number.
    TCardObject* card = image.Card >= 0 ? CardObjectByNumber(static_cast<ULONG>(image.Card)) : nullptr;
    // Callers rely on a card that is not there answering success without data.
    if (!card)
        return 0;
    {
        // The lock covers the whole operation, so the copy, the clients and the owner change
        // together as the other requests see them.
        NestedPollLock lock(card);
        switch (Code) {
        case IOCTL_SYS_METERS_RESERVED:
            image.Status = ImageNotSupported;
            break;
        case IOCTL_SYS_METERS_RELEASE:
            ReleaseMeterImage(card, &image);
            break;
        case IOCTL_SYS_METERS_READ:
            ReadMeterImage(card, &image);
            break;
        case IOCTL_SYS_METERS_ATTACH:
            // The requester is remembered as the image's owner, which lets ReleaseMeterImagesOf
            // find the card again.
            AttachMeterImage(card, &image, ExtIoctlRequester);
            break;
        default:
            break;
        }
    }
    RtlCopyMemory(OutputBuffer, &image, sizeof(image));
    *Claimed = 1;
    return 0;
}

// Stops at the first code that can't be registered. Handlers registered up to then stay in
// MixerHandlers, where UnregisterMixerRequests finds them; the matrix is set up only after all
// codes succeeded.
BOOLEAN RegisterMixerRequests(TCardObject* Card) {
    for (ULONG i = 0; i < MIXER_REQUEST_CODES; ++i) {
        const ULONG code = MixerRequestCodes[i];
        const bool mixer = code == IOCTL_SYS_GET_MIXER_VALUE || code == IOCTL_SYS_SET_MIXER_VALUE;
        Card->MixerHandlers[i] = RegisterExtIoctl(code, mixer ? MixerParameterIoctl : MeterImageIoctl);
        if (!Card->MixerHandlers[i])
            return FALSE;
    }
    Card->Matrix.Card = Card;
    InitMatrixObject(&Card->Matrix);
    return TRUE;
}

VOID UnregisterMixerRequests(TCardObject* Card) {
    for (TExtIoctlHandler*& handler : Card->MixerHandlers) {
        UnregisterExtIoctl(handler);
        handler = nullptr;
    }
}

// Brings the driver's clients in line with the reference counts of the request, with the poll lock
// held by the caller. The first pass gives back what is no longer wanted and the second takes new
// clients, so slots freed by a late entry can already serve an early one.
VOID AttachMeterImage(TCardObject* Card, MeterImage* Image, PVOID Owner) {
    MeterImage& copy = Card->MeterImageCopy;
    for (LONG e = 0; e < METER_IMAGE_ENTRIES; ++e) {
        MeterEntry& entry = Image->Entries[e];
        MeterEntry& held = copy.Entries[e];
        entry.Channel = MeterItemChannelHandle(e);
        // A request that does not carry the client the driver holds for the entry
        // (a manager that started again) gets that client given back first.
        if (held.Client != 0 && entry.Client != held.Client)
            ReleaseHeldClient(Card, e);
        // From here the driver's record decides, not the request. If the copy holds client 3 and
        // the request carries 0, client 3 was just released, and the second pass attaches afresh
        // when RefCount is above 0.
        entry.Client = held.Client;
        entry.State = held.Client ? held.State : 0;
        if (entry.RefCount <= 0 && entry.Client) {
            ReleaseHeldClient(Card, e);
            entry.Client = 0;
            entry.State = 0;
        }
    }
    for (LONG e = 0; e < METER_IMAGE_ENTRIES; ++e) {
        MeterEntry& entry = Image->Entries[e];
        if (entry.RefCount <= 0)
            continue;
        // A client that no longer runs is exchanged for a new one instead of being kept.
        if (entry.Client && !HeldClientRuns(Card, e)) {
            ReleaseHeldClient(Card, e);
            entry.Client = 0;
        }
        if (!entry.Client) {
            // The result of the attach becomes the entry's state. A sum entry that found no slot
            // keeps handle 0, so the next attach request tries again.
            entry.State = AttachEntry(Card, e, &entry.Client);
            copy.Entries[e].Client = entry.Client;
        }
        ZeroLevels(entry);
    }
    Image->Status = 1;
    // Saved last, because both passes still need the old handles in the copy.
    SaveCopy(Card, Image);
    Card->MeterImageOwner = Owner;
}

VOID ReadMeterImage(TCardObject* Card, MeterImage* Image) {
    MeterImage& copy = Card->MeterImageCopy;
    for (LONG e = 0; e < METER_IMAGE_ENTRIES; ++e) {
        MeterEntry& entry = Image->Entries[e];
        MeterEntry& held = copy.Entries[e];
        ZeroLevels(entry);
        // Levels are given only to a request that carries the handle the driver holds; with
        // another handle the entry comes back zeroed with state 0.
        TMeterClient* client =
            held.Client != 0 && entry.Client == held.Client ? HeldClient(Card, e, held.Client) : nullptr;
        if (!client) {
            entry.State = entry.Client == held.Client ? held.State : 0;
            continue;
        }
        // Even entries read side 0 and odd entries side 1 of their client.
        const LONG side = e % 2;
        entry.Peak = client->Peak[side];
        entry.PostGain = client->PostGain[side];
        entry.PostFader = client->PostFader[side];
        entry.Weighted = client->Weighted[side];
        entry.Flag = client->Flag[side];
        entry.Changed = client->Changed;
        entry.State = client->State;
        held.State = client->State;
        // The read restarts the hold; the flag stays until the meter pass changes it.
        client->Changed = 0;
        // Only the side just read is cleared, so the next read reports the highest levels since
        // this one.
        client->Peak[side] = client->Weighted[side] = client->PostGain[side] = client->PostFader[side] = 0;
    }
    Image->Status = 1;
}

VOID ReleaseMeterImage(TCardObject* Card, MeterImage* Image) {
    // Everything the driver holds for the card's image goes, whatever the request carries.
    for (LONG e = 0; e < METER_IMAGE_ENTRIES; ++e) {
        ReleaseHeldClient(Card, e);
        MeterEntry& entry = Image->Entries[e];
        entry.Client = 0;
        entry.State = 0;
        entry.RefCount = 0;
    }
    Image->Status = 1;
    SaveCopy(Card, Image);
    Card->MeterImageOwner = nullptr;
}

VOID ReleaseMeterImagesOf(PVOID Owner) {
    // A card without an attached image has a null owner and would otherwise match.
    if (!Owner)
        return;
    for (TCardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card)) {
        if (card->MeterImageOwner != Owner)
            continue;
        NestedPollLock lock(card);
        MeterImage image;
        // The release works on a separate image because it reads the card's copy while it changes
        // the image, and then copies the image over it.
        RtlCopyMemory(&image, &card->MeterImageCopy, sizeof(image));
        ReleaseMeterImage(card, &image);
    }
}
