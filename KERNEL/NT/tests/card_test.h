// Fixture of the card-life tests: the driver loaded with its entry, and up to
// five small stand-in cards on a test bus. Each stand-in answers the status,
// DMA control and block-size registers as the card does (ready bit, block
// events at every half ring on the virtual clock, events cleared by the
// status read) and can be told to misbehave, so that a test shows the
// driver's reaction without the whole simulated card.
#pragma once

#include "driver_test.h"
#include "key_reads.h"
#include "cardlife.h"
#include "cardobj.h"

#include <ntemu/clock.h>
#include <ntemu/hal.h>
#include <ntemu/interrupts.h>
#include <ntemu/pnp.h>

#include <memory>
#include <mutex>

// The id Plug gives a card unless told otherwise. Tests that want a mismatch pass a string that
// differs from it in the revision or by one extra letter.
inline const std::u16string ExpectedHardwareId = u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06";

// Plain registers just store what is written; the status is put together anew at each read from
// the flags below. mutex_ guards that state. It is not recursive, so the interrupt line is raised
// and dropped only after it is released: an interrupt routine that reads the status from within
// such a call comes back into ReadRegister.
class StandInCard : public ntemu::DeviceRegisters {
public:
    static constexpr ULONG kStatus = 0x00;
    static constexpr ULONG kBlockSize = 0x10;
    static constexpr ULONG kDmaControl = 0x84;
    static constexpr ULONG kDmaInit = 0xAC;
    static constexpr ULONG kBlockEvent = 0x800;
    static constexpr ULONG kOverrun = 0x100;
    static constexpr ULONG kFirstHalf = 0x4000;
    static constexpr ULONG kReady = 0x10;
    static constexpr ULONG kNotInitialised = 0x1;
    // registers_ has one ULONG for every four bytes of this window, 64 in all, so an offset must
    // stay below 0x100.
    static constexpr ULONG kWindowBytes = 0x100;
    // Sets the pace of the block events only. A rate the driver writes to the card does not change
    // it.
    static constexpr ULONG kSampleRate = 48000;

    // Set these between Plug and Insert: faults() hands them out without the lock, and the driver
    // touches the card from its start on.
    struct Faults {
        // Withholds the ready bit alone; block events and interrupts still come.
        bool neverReady = false;
        ULONG initErrors = 0;   // status bits 1-3 that stay set
        // Used as a divisor, so it must not be 0. Events that are not delivered still flip the
        // half and count as blocks.
        ULONG deliverEvery = 1; // only every n-th block event raises the line
        // ScheduleBlock then plans nothing, so the block count stays 0 after a DMA start.
        bool noBlockEvents = false;
    };

    StandInCard(ULONG64 base, ULONG vector) : base_(base), vector_(vector) {}
    // A planned event holds a pointer to this object, so it has to be cancelled before the object
    // goes.
    ~StandInCard() override { Stop(); }

    ULONG ReadRegister(ULONG offset, ULONG width) override {
        UNREFERENCED_PARAMETER(width);
        std::unique_lock lock(mutex_);
        if (offset != kStatus)
            return registers_[offset / 4];
        // Two delivered blocks without a read between them latch 0x900 (event and overrun) and
        // bring the ring back to its first half, so a ready card reads 0x4000 + 0x900 + 0x10 =
        // 0x4910. The next read gives 0x4010, as the events are gone.
        ULONG status = latched_ | (firstHalf_ ? kFirstHalf : 0);
        if (!initialised_)
            status |= kNotInitialised;
        status |= faults_.initErrors & 0xE;
        // Ready needs the low four bits clear, so an init error of 0x4 both shows itself and keeps
        // the ready bit away.
        if (initialised_ && (status & 0xF) == 0 && !faults_.neverReady)
            status |= kReady;
        latched_ = 0;
        // Remembered before the flag is cleared, so that the line is dropped once, after the
        // unlock, and only if this card had raised it.
        const bool wasAsserted = asserted_;
        asserted_ = false;
        lock.unlock();
        if (wasAsserted)
            ntemu::DeassertInterruptLine(vector_);
        return status;
    }

    void WriteRegister(ULONG offset, ULONG width, ULONG value) override {
        UNREFERENCED_PARAMETER(width);
        std::unique_lock lock(mutex_);
        const ULONG old = registers_[offset / 4];
        registers_[offset / 4] = value;
        // Bit 1 here marks the card as initialised for good; no later write takes it back.
        if (offset == kDmaInit && (value & 2))
            initialised_ = true;
        // Only a change of bit 1 starts or stops the ring. Going from 0 to 3 starts it; going from
        // 3 to 2 leaves bit 1 as it was and must not plan a second chain of events.
        if (offset != kDmaControl || ((old ^ value) & 2) == 0)
            return;
        if (value & 2) {
            started_ = true;
            firstHalf_ = true;
            // The count runs from the latest start. A stop leaves it, so a test can still read it
            // after the driver has halted the card.
            blocks_ = 0;
            // ScheduleBlock takes mutex_ itself and would deadlock if it were still held.
            lock.unlock();
            ScheduleBlock();
        } else {
            started_ = false;
            firstHalf_ = false;
            lock.unlock();
            CancelBlock();
        }
    }

    // Clears started_ before the cancel, so that a Block running in between plans no successor. A
    // second call finds nothing pending and does nothing.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            started_ = false;
        }
        CancelBlock();
    }

    Faults& faults() { return faults_; }
    // The value last written at an offset.
    ULONG Register(ULONG offset) {
        std::lock_guard lock(mutex_);
        return registers_[offset / 4];
    }
    ULONG64 base() const { return base_; }
    ULONG vector() const { return vector_; }
    ULONG BlockEvents() {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

private:
    // Half a ring of frames at the card's rate, in 100 ns units.
    ULONGLONG HalfRingTime() {
        // The caller holds mutex_. An unwritten block size counts as 16, which gives 16 * 8 = 128
        // frames and 26666 units, about 2.7 ms. The product is taken in 64 bits because a block
        // size of 64 already exceeds 32.
        const ULONG samples = registers_[kBlockSize / 4] ? registers_[kBlockSize / 4] : 16;
        return ULONGLONG{samples} * 8 * 10'000'000ULL / kSampleRate;
    }

    // At most one event is pending: a DMA start plans the first and each Block plans the next. The
    // block size is read anew each time, so a change counts from the next planned event.
    void ScheduleBlock() {
        std::lock_guard lock(mutex_);
        if (!started_ || faults_.noBlockEvents)
            return;
        event_ = ntemu::ScheduleDeviceEvent(ntemu::Now() + HalfRingTime(), [this] { Block(); });
        eventPending_ = true;
    }

    // The id is taken under the lock but cancelled after it, since Block needs the same mutex to
    // finish.
    void CancelBlock() {
        ntemu::DeviceEventId event;
        {
            std::lock_guard lock(mutex_);
            if (!eventPending_)
                return;
            eventPending_ = false;
            event = event_;
        }
        ntemu::CancelDeviceEvent(event);
    }

    void Block() {
        bool raise = false;
        {
            std::lock_guard lock(mutex_);
            // This event has fired, so its id must no longer be offered to CancelBlock, even if
            // the ring has stopped meanwhile.
            eventPending_ = false;
            if (!started_)
                return;
            firstHalf_ = !firstHalf_;
            // An earlier event that no status read has fetched yet means the driver was late.
            if (latched_ & kBlockEvent)
                latched_ |= kOverrun;
            ++blocks_;
            if (blocks_ % faults_.deliverEvery == 0) {
                latched_ |= kBlockEvent;
                // The line is level-triggered: once raised it stays up until the status read, so a
                // further block only adds to latched_.
                raise = !asserted_;
                asserted_ = true;
            }
        }
        // Planned before the line is raised, so that an interrupt routine that stops the DMA finds
        // the next event pending and cancels it.
        ScheduleBlock();
        if (raise)
            ntemu::AssertInterruptLine(vector_);
    }

    const ULONG64 base_;
    const ULONG vector_;
    std::mutex mutex_;
    ULONG registers_[kWindowBytes / 4] = {};
    Faults faults_;
    bool initialised_ = false;
    bool started_ = false;
    bool firstHalf_ = false;
    bool asserted_ = false;
    ULONG latched_ = 0;
    ULONG blocks_ = 0;
    bool eventPending_ = false;
    ntemu::DeviceEventId event_ = 0;
};

// A card on the test bus: its physical device object, the stand-in behind its
// registers, and the resources the bus gives its start.
struct TestBusCard {
    // Null once a test has deleted the device itself; Pull and TearDown then leave it alone.
    PDEVICE_OBJECT pdo = nullptr;
    // Held by pointer because the bus registers its address, which must not change when cards_
    // grows and moves its elements.
    std::unique_ptr<StandInCard> hardware;
    // Turned into a resource list at each request, so a test may change it between Plug and
    // Insert.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
};

class CardLifeTest : public DriverTest {
protected:
    static constexpr ULONG64 kFirstWindow = 0xF000'0000ULL;
    static constexpr ULONG kFirstVector = 0x60;
    static constexpr KIRQL kDeviceIrql = 5;

    void SetUp() override {
        DriverTest::SetUp();
        // The bus comes first, as its driver object owns the devices that Plug creates.
        ASSERT_EQ(ntemu::IoLoadDriver(u"testbus",
                                      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testbus",
                                      BusEntry, &bus_),
                  STATUS_SUCCESS);
        ASSERT_EQ(Load(DriverEntry), STATUS_SUCCESS);
    }

    void TearDown() override {
        for (size_t i = 0; i < cards_.size(); ++i)
            Pull(i);
        DriverTest::TearDown();
        for (TestBusCard& card : cards_) {
            card.hardware->Stop();
            ntemu::UnregisterDeviceRegisters(card.hardware->base());
            // Null if the test has already deleted the device and unregistered its node.
            if (card.pdo) {
                ntemu::UnregisterDeviceNode(card.pdo);
                IoDeleteDevice(card.pdo);
            }
        }
        cards_.clear();
        if (bus_)
            ntemu::IoUnloadDriver(bus_);
    }

    static NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        UNREFERENCED_PARAMETER(path);
        // A driver without an unload routine cannot be unloaded, which TearDown needs.
        driver->DriverUnload = [](PDRIVER_OBJECT) {};
        // The bus answers every plug-and-play request for its devices.
        driver->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        return STATUS_SUCCESS;
    }

    // A new card on the bus with its register window, interrupt line and id.
    size_t Plug(const std::u16string& hardwareId = ExpectedHardwareId) {
        // The index yields all that tells cards apart: index 2 gives TestBusCard2, the window at
        // 0xF0002000 and vector 0x62. The names have room for one digit, so indexes end at 9.
        const size_t index = cards_.size();
        TestBusCard card;
        // A named device, as a bus's physical device objects are: device interfaces link to the name.
        const std::u16string deviceName = u"\\Device\\TestBusCard" + std::u16string(1, static_cast<char16_t>(u'0' + index));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, deviceName.c_str());
        EXPECT_EQ(IoCreateDevice(bus_, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &card.pdo), STATUS_SUCCESS);
        // The I/O manager clears this flag by itself only for devices made in a driver's entry
        // routine, and nothing may attach while it is set.
        card.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        ntemu::DeviceNodeInfo node;
        // The id under test comes first; the second, without a revision, is the same for every
        // card.
        node.hardwareIds = {hardwareId, u"PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE"};
        node.enumeratorName = u"PCI";
        // An instance path of its own, which the subdevices' device interfaces are named after.
        node.enumKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1F3A&DEV_4444\\" +
                           std::u16string(1, static_cast<char16_t>(u'0' + index));
        EXPECT_EQ(ntemu::RegisterDeviceNode(card.pdo, node), STATUS_SUCCESS);
        const ULONG64 base = kFirstWindow + index * 0x1000;
        const ULONG vector = kFirstVector + static_cast<ULONG>(index);
        card.hardware = std::make_unique<StandInCard>(base, vector);
        EXPECT_EQ(ntemu::RegisterDeviceRegisters(base, StandInCard::kWindowBytes, card.hardware.get()),
                  STATUS_SUCCESS);
        card.resources = {MemoryResource(base, StandInCard::kWindowBytes), InterruptResource(vector)};
        cards_.push_back(std::move(card));
        return index;
    }

    static CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(ULONG64 base, ULONG length) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR resource{};
        resource.Type = CmResourceTypeMemory;
        resource.ShareDisposition = CmResourceShareDeviceExclusive;
        resource.u.Memory.Start.QuadPart = static_cast<LONGLONG>(base);
        resource.u.Memory.Length = length;
        return resource;
    }
    static CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG vector) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR resource{};
        resource.Type = CmResourceTypeInterrupt;
        resource.ShareDisposition = CmResourceShareShared;
        resource.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        resource.u.Interrupt.Level = kDeviceIrql;
        resource.u.Interrupt.Vector = vector;
        resource.u.Interrupt.Affinity = 1;
        return resource;
    }
    // A kind of resource the card does not have, for tests of a start that must refuse it.
    static CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource() {
        CM_PARTIAL_RESOURCE_DESCRIPTOR resource{};
        resource.Type = CmResourceTypePort;
        resource.Flags = CM_RESOURCE_PORT_IO;
        resource.u.Port.Start.QuadPart = 0x300;
        resource.u.Port.Length = 16;
        return resource;
    }

    NTSTATUS AddCard(size_t index) { return driver_->DriverExtension->AddDevice(driver_, cards_[index].pdo); }

    // Returns the physical device itself when nothing is attached, which the callers use as the
    // sign of a card without a driver. The reference is given back at once, so ask again after a
    // request that may have changed the stack.
    PDEVICE_OBJECT StackTop(size_t index) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(cards_[index].pdo);
        ObDereferenceObject(top);
        return top;
    }

    // A plug-and-play request sent to the top of the card's stack.
    NTSTATUS SendPnp(size_t index, UCHAR minor) {
        PDEVICE_OBJECT top = StackTop(index);
        // Without this the bus would answer the request itself and report success although no
        // driver saw it.
        if (top == cards_[index].pdo)
            return STATUS_NO_SUCH_DEVICE;
        std::vector<UCHAR> list = ResourceList(cards_[index].resources);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        if (minor == IRP_MN_START_DEVICE) {
            stack->Parameters.StartDevice.AllocatedResources =
                reinterpret_cast<PCM_RESOURCE_LIST>(list.data());
            stack->Parameters.StartDevice.AllocatedResourcesTranslated =
                reinterpret_cast<PCM_RESOURCE_LIST>(list.data());
        }
        // The completion routine copies the final status here, then keeps the I/O manager from
        // finishing the request, so that the IRP is still ours to free below. This relies on the
        // request being completed before IoCallDriver returns.
        NTSTATUS status = STATUS_PENDING;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
                *static_cast<NTSTATUS*>(context) = done->IoStatus.Status;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &status, TRUE, TRUE, TRUE);
        IoCallDriver(top, irp);
        IoFreeIrp(irp);
        return status;
    }

    NTSTATUS StartCardAt(size_t index) { return SendPnp(index, IRP_MN_START_DEVICE); }

    // Adds and starts the card.
    NTSTATUS Insert(size_t index) {
        NTSTATUS status = AddCard(index);
        if (!NT_SUCCESS(status))
            return status;
        return StartCardAt(index);
    }

    // A card pulled while it runs: surprise removal, then removal.
    void Pull(size_t index) {
        // Makes a repeated pull harmless, so TearDown can call it for every card whatever the test
        // did.
        if (!cards_[index].pdo || StackTop(index) == cards_[index].pdo)
            return;
        SendPnp(index, IRP_MN_SURPRISE_REMOVAL);
        SendPnp(index, IRP_MN_REMOVE_DEVICE);
    }

    static std::vector<UCHAR> ResourceList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& resources) {
        // CM_RESOURCE_LIST already contains one descriptor, so the buffer has room for one more
        // than is needed.
        const size_t bytes =
            sizeof(CM_RESOURCE_LIST) + resources.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        std::vector<UCHAR> buffer(bytes);
        auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(buffer.data());
        list->Count = 1;
        list->List[0].InterfaceType = PCIBus;
        list->List[0].PartialResourceList.Version = 1;
        list->List[0].PartialResourceList.Revision = 1;
        list->List[0].PartialResourceList.Count = static_cast<ULONG>(resources.size());
        // The array is declared with one element, so the descriptors are addressed by their offset
        // in the buffer.
        auto* descriptors = reinterpret_cast<CM_PARTIAL_RESOURCE_DESCRIPTOR*>(
            buffer.data() + offsetof(CM_RESOURCE_LIST, List) +
            offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
            offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors));
        std::copy(resources.begin(), resources.end(), descriptors);
        return buffer;
    }

    // Null when nothing is attached, but also while the adapter device has no record: before its
    // start and after its teardown.
    CardRecord* RecordOf(size_t index) {
        PDEVICE_OBJECT top = StackTop(index);
        return top == cards_[index].pdo ? nullptr : DescriptorOf(top)->CardRecord;
    }

    static std::u16string CardDevicesKeyPath(ULONG card) {
        return ParametersKeyPath + u"\\Card" + static_cast<char16_t>(u'0' + card) + u"\\Devices";
    }

    // The values of a "Devices" key in their order.
    static std::vector<std::u16string> ValueNames(const std::u16string& keyPath) {
        return ValueNamesOf(keyPath);
    }

    PDRIVER_OBJECT bus_ = nullptr;
    // Entries stay until TearDown, even for pulled cards, so indexes remain valid. An index is not
    // the driver's card number: a card plugged fifth may get number 1.
    std::vector<TestBusCard> cards_;
};
