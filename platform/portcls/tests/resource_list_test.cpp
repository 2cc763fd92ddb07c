// Resource lists on their own: copies of the lists they were made from,
// sublists filled from a parent, interfaces and references.
#include "pc_fixture.h"

#include <ntemu/pool_testing.h>

namespace pctest {
namespace {

// The pool tag that the leak checks below watch; memory allocated under a different tag would go
// unnoticed by them.
constexpr ULONG kPoolTag = HCX_TAG('P', 'c', 'C', 'r');

class ResourceListTest : public ::testing::Test {
protected:
    // The leak checkers are locals of the test bodies, so they are destroyed before TearDown
    // resets the session.
    void SetUp() override { session_ = std::make_unique<ntemu::KernelSession>(); }
    void TearDown() override { session_.reset(); }

    // Hands the caller one reference, to be given back with Release. EXPECT_EQ is used because
    // ASSERT_EQ needs a function returning void, so after a failure the caller still gets a
    // pointer, possibly null.
    PRESOURCELIST NewList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
        PRESOURCELIST list = nullptr;
        EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, translated, untranslated), STATUS_SUCCESS);
        return list;
    }

    std::unique_ptr<ntemu::KernelSession> session_;
};

TEST_F(ResourceListTest, AListKeepsItsOwnCopyOfTheResources) {
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    ResourceListBuilder builder;
    builder.Memory(0x1000, 0x100).Interrupt(5, 0x35, 1);
    PCM_RESOURCE_LIST source = builder.List();
    PRESOURCELIST list = NewList(source, nullptr);
    ASSERT_NE(list, nullptr);
    // Changes the source after the list was made: a list that merely pointed at it would now
    // report 0xDEAD instead of 0x100.
    source->List[0].PartialResourceList.PartialDescriptors[0].u.Memory.Length = 0xDEAD;
    EXPECT_EQ(list->FindTranslatedMemory(0)->u.Memory.Length, 0x100u);
    EXPECT_NE(list->TranslatedList(), source);
    EXPECT_EQ(list->TranslatedList()->List[0].InterfaceType, PCIBus);
    EXPECT_EQ(list->UntranslatedList(), nullptr);
    // Without an untranslated list the lookup answers null, even though the translated side does
    // hold an interrupt.
    EXPECT_EQ(list->FindUntranslatedInterrupt(0), nullptr);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceListTest, EntriesAreFoundByTypeAndIndexWithinTheType) {
    ResourceListBuilder builder;
    // Ports and memory alternate, so an index within a type differs from the position in the list:
    // port 1 is the third entry (0x200) and memory 1 the fourth (0x2000).
    builder.Port(0x100, 8).Memory(0x1000, 0x100).Port(0x200, 8).Memory(0x2000, 0x200);
    PRESOURCELIST list = NewList(builder.List(), builder.List());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->NumberOfEntries(), 4u);
    EXPECT_EQ(list->NumberOfPorts(), 2u);
    EXPECT_EQ(list->NumberOfDmas(), 0u);
    EXPECT_EQ(StartOf(list->FindTranslatedPort(1)), 0x200);
    EXPECT_EQ(StartOf(list->FindUntranslatedMemory(1)), 0x2000);
    EXPECT_EQ(list->FindTranslatedPort(2), nullptr);
    EXPECT_EQ(list->FindTranslatedDma(0), nullptr);
    list->Release();
}

TEST_F(ResourceListTest, ASublistTakesTheEntriesItIsGivenUpToItsSize) {
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    ResourceListBuilder translated, untranslated;
    translated.Memory(0x1000, 0x100).Interrupt(5, 0x35, 1).Port(0x300, 4);
    // The interrupt is the one entry that differs from the translated side, vector 11 against
    // 0x35, so the checks below can tell which half a descriptor came from.
    untranslated.Memory(0x1000, 0x100).Interrupt(11, 11, 1).Port(0x300, 4);
    PRESOURCELIST parent = NewList(translated.List(), untranslated.List());
    PRESOURCELIST sublist = nullptr;
    ASSERT_EQ(PcNewResourceSublist(&sublist, nullptr, NonPagedPool, parent, 2), STATUS_SUCCESS);
    EXPECT_EQ(sublist->NumberOfEntries(), 0u);
    EXPECT_EQ(sublist->AddInterruptFromParent(parent, 0), STATUS_SUCCESS);
    // A failed add uses up no room: the port added next still fits as the second of two entries.
    EXPECT_EQ(sublist->AddMemoryFromParent(parent, 1), STATUS_INVALID_PARAMETER)
        << "the parent has one memory range";
    EXPECT_EQ(sublist->AddPortFromParent(parent, 0), STATUS_SUCCESS);
    EXPECT_EQ(sublist->AddMemoryFromParent(parent, 0), STATUS_INSUFFICIENT_RESOURCES) << "room for two";
    EXPECT_EQ(sublist->NumberOfEntries(), 2u);
    EXPECT_EQ(sublist->FindTranslatedInterrupt(0)->u.Interrupt.Vector, 0x35u);
    EXPECT_EQ(sublist->FindUntranslatedInterrupt(0)->u.Interrupt.Vector, 11u);
    // The count inside each raw list follows the entries added, here the interrupt and the port,
    // not the number of attempts.
    EXPECT_EQ(sublist->TranslatedList()->List[0].PartialResourceList.Count, 2u);
    EXPECT_EQ(sublist->UntranslatedList()->List[0].PartialResourceList.Count, 2u);
    // A list made from the start request has no room left.
    EXPECT_EQ(parent->AddEntry(translated.List()->List[0].PartialResourceList.PartialDescriptors,
                               untranslated.List()->List[0].PartialResourceList.PartialDescriptors),
              STATUS_INSUFFICIENT_RESOURCES);
    sublist->Release();
    parent->Release();
}

TEST_F(ResourceListTest, AListAnswersForItsInterfacesAndLivesWhileReferenced) {
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    PRESOURCELIST list = NewList(nullptr, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->NumberOfEntries(), 0u);
    PVOID unknown = nullptr;
    // Each successful query adds a reference. With the one from creation that makes three, so the
    // releases at the end return 2, 1 and 0.
    ASSERT_EQ(list->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    PVOID again = nullptr;
    ASSERT_EQ(list->QueryInterface(IID_IResourceList, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, list);
    // Starts out non-null, so the null check below proves that a refused query clears the pointer.
    PVOID other = reinterpret_cast<PVOID>(1);
    const GUID someOtherInterface = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(list->QueryInterface(someOtherInterface, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(static_cast<PUNKNOWN>(unknown)->Release(), 2u);
    EXPECT_EQ(static_cast<PRESOURCELIST>(again)->Release(), 1u);
    EXPECT_EQ(list->Release(), 0u);
}

TEST_F(ResourceListTest, ListsThatDoNotDescribeTheSameEntriesAreRefused) {
    ntemu::ExpectNoPoolLeaks leaks({kPoolTag});
    ResourceListBuilder two, one;
    // Two entries against one: the lists cannot be paired entry by entry. The leak check also
    // covers whatever the refused calls allocated under the tag.
    two.Memory(0x1000, 0x100).Interrupt(5, 0x35, 1);
    one.Memory(0x1000, 0x100);
    PRESOURCELIST list = nullptr;
    EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPool, two.List(), one.List()),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(list, nullptr);
    PRESOURCELIST sublist = nullptr;
    EXPECT_EQ(PcNewResourceSublist(&sublist, nullptr, NonPagedPool, nullptr, 4), STATUS_INVALID_PARAMETER);
}

} // namespace
} // namespace pctest
