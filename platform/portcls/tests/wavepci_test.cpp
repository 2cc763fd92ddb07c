// The WavePci port with a fake miniport: binding the miniport, service
// groups, subdevices offered as device interfaces (with their keys under
// DeviceClasses), the filter's property and event requests, and the
// adapter's power changes.
#include "ks_client.h"
#include "wavepci_fixture.h"

#include <nt/zw.h>
#include <ntemu/pnp.h>

#include <cstring>

namespace pctest {
namespace {

// An adapter power object that records the states it is told and asked.
class CFakePower : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // There is no outer unknown, so the object answers for itself. The log belongs to the test and
    // has to outlive the object.
    explicit CFakePower(std::vector<std::string>* log) : CUnknown(nullptr), log_(log) {}
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
        // PowerDeviceD0 has the value 1, so one is subtracted to get the usual name: PowerDeviceD3
        // is 4 and is logged as "change D3".
        log_->push_back("change D" + std::to_string(state.DeviceState - 1));
    }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE state) override {
        log_->push_back("query D" + std::to_string(state.DeviceState - 1));
        // D2 alone is refused, and just when asked: PowerChangeState returns nothing, so a direct
        // change to D2 is still recorded.
        return state.DeviceState == PowerDeviceD2 ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

private:
    std::vector<std::string>* log_;
};

STDMETHODIMP_(NTSTATUS) CFakePower::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
    *object = nullptr;
    // The caller's pointer was cleared above, so a refused interface leaves null behind. Both
    // accepted ids lead to the same interface pointer.
    if (!IsEqualGUIDAligned(id, IID_IUnknown) && !IsEqualGUIDAligned(id, IID_IAdapterPowerManagement))
        return STATUS_INVALID_PARAMETER;
    *object = static_cast<PADAPTERPOWERMANAGEMENT>(this);
    // The returned pointer carries a reference of its own, which the caller has to release.
    AddRef();
    return STATUS_SUCCESS;
}

// A sink that counts its service and may ask its group for more meanwhile.
class CCountingSink : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CCountingSink(std::vector<int>* log, int id) : CUnknown(nullptr), log_(log), id_(id) {}
    STDMETHODIMP_(void) RequestService() override {
        // Logged before asking again, so the log shows the order in which services began; ids from
        // a nested pass would follow this one directly.
        log_->push_back(id_);
        if (reenter_)
            reenter_->RequestService();
    }
    // Null means the sink does not ask again. It is a plain pointer without a reference, so the
    // group has to be alive whenever the sink is served.
    PSERVICEGROUP reenter_ = nullptr;

private:
    std::vector<int>* log_;
    int id_;
};

STDMETHODIMP_(NTSTATUS) CCountingSink::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
    *object = nullptr;
    // Answers in the same way as the power object: one pointer for both ids, null for others, and
    // a reference added on success.
    if (!IsEqualGUIDAligned(id, IID_IUnknown) && !IsEqualGUIDAligned(id, IID_IServiceSink))
        return STATUS_INVALID_PARAMETER;
    *object = static_cast<PSERVICESINK>(this);
    AddRef();
    return STATUS_SUCCESS;
}

// ---- service groups ------------------------------------------------------------------------------------
TEST_F(PortClassTest, AServiceGroupServesItsMembersInOrderAndOnePassAtATime) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    std::vector<int> served;
    // New gives the test one reference to each sink and AddMember adds the group's, so a sink can
    // be released here only once the group has let it go.
    auto* first = New<CCountingSink>(&served, 1);
    auto* second = New<CCountingSink>(&served, 2);
    auto* third = New<CCountingSink>(&served, 3);
    ASSERT_EQ(group->AddMember(first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(second), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(third), STATUS_SUCCESS);
    second->reenter_ = group; // asks for service from inside its own: gets none
    group->RequestService();
    // Had the request from inside the second sink started another pass, further ids would stand
    // between 2 and 3 or after 3.
    EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));

    group->RemoveMember(second);
    // The count reaches 0 here, so the second sink is gone and must not be touched again; the
    // group's next pass has just 1 and 3 to serve.
    EXPECT_EQ(second->Release(), 0u) << "the group gave its reference back";
    served.clear();
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql); // the card's DPC asks at DISPATCH_LEVEL
    group->RequestService();
    KeLowerIrql(irql);
    EXPECT_EQ(served, (std::vector<int>{1, 3}));
    EXPECT_EQ(group->AddMember(nullptr), STATUS_INVALID_PARAMETER);
    group->Release(); // the members' references go with the group
    // The results of 0 prove that releasing the group dropped its references: the test's were the
    // last ones left.
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(third->Release(), 0u);
}

// ---- the port and its miniport -------------------------------------------------------------------------
TEST_F(WavePciTest, InitBindsTheMiniportAndTakesItsDescription) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    // Has to be set before StartWithSubdevice, which creates the miniport and runs its Init.
    log_.serviceGroup = group;
    StartWithSubdevice();
    // The comparison is exact and covers both Init and the registration of the subdevice, so the
    // description is fetched once over the two steps.
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"Init", "GetDescription"}));
    ASSERT_NE(log_.port, nullptr) << "the miniport got the port";
    // Notify is given the group, and the miniport's service shows up in the log only if the port
    // is a member of that group.
    log_.port->Notify(group); // the port joined the miniport's group
    EXPECT_EQ(log_.calls.back(), "Service");
    group->Release();

    PPORT other = nullptr;
    // An interface id is passed where a class id is expected; the call is refused and the pointer
    // stays null.
    EXPECT_EQ(PcNewPort(&other, IID_IPortWavePci), STATUS_INVALID_PARAMETER) << "not a port class";
    EXPECT_EQ(other, nullptr);
}

TEST_F(WavePciTest, AMiniportThatFailsItsInitLeavesAPortThatCannotBeASubdevice) {
    ASSERT_EQ(AddAdapter(), STATUS_SUCCESS);
    ASSERT_EQ(SendStart(nullptr, nullptr), STATUS_SUCCESS);
    // StartWithSubdevice asserts that Init succeeds, so this test goes through the steps itself
    // and sets the failing status beforehand.
    log_.initStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
    PUNKNOWN miniport = NewFakeMiniport(&log_);
    EXPECT_EQ(port->Init(Adapter(), nullptr, miniport, nullptr, nullptr), STATUS_DEVICE_CONFIGURATION_ERROR);
    // Drops the test's own reference. "Released" can appear in the log only if the port kept none
    // after its failed Init.
    miniport->Release();
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"Init", "Released"})) << "the port let the miniport go";
    // The refused registration takes no lasting reference to the port, which is why the release
    // below returns 0.
    EXPECT_EQ(PcRegisterSubdevice(Adapter(), const_cast<PWSTR>(u"wave0"), port), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(port->Release(), 0u);
}

// ---- subdevices ----------------------------------------------------------------------------------------
TEST_F(WavePciTest, ASubdeviceIsOfferedUnderItsCategoriesWithKeysUnderDeviceClasses) {
    StartWithSubdevice();
    const std::u16string classes = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";
    const struct {
        const GUID& category;
        const char16_t* guid;
    } cases[] = {
        {KSCATEGORY_AUDIO, u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}"},
        {KSCATEGORY_RENDER, u"{65e8773e-8f56-11d0-a3b9-00a0c9223196}"},
        {KSCATEGORY_CAPTURE, u"{65e8773d-8f56-11d0-a3b9-00a0c9223196}"},
    };
    for (const auto& c : cases) {
        const std::vector<std::u16string> links = Links(c.category, State().pdo);
        ASSERT_EQ(links.size(), 1u);
        const std::u16string expected = std::u16string(u"\\??\\PCI#VEN_1F3A&DEV_4444#1#") + c.guid + u"\\wave0";
        // Compared without regard to case, since the link's spelling may differ from the expected
        // text in upper and lower case alone.
        EXPECT_TRUE(links[0].size() == expected.size() &&
                    std::equal(links[0].begin(), links[0].end(), expected.begin(),
                               [](char16_t a, char16_t b) { return std::towupper(a) == std::towupper(b); }))
            << std::string(links[0].begin(), links[0].end());
        const std::u16string interfaceKey = classes + c.guid + u"\\##?#" + links[0].substr(4, links[0].size() - 10);
        EXPECT_EQ(ReadString(interfaceKey, u"DeviceInstance"), u"PCI\\VEN_1F3A&DEV_4444\\1");
        EXPECT_EQ(ReadString(interfaceKey + u"\\#wave0", u"SymbolicLink"), u"\\\\?\\" + links[0].substr(4));
        // ReadString turns a numeric 1 into the text "1".
        EXPECT_EQ(ReadString(interfaceKey + u"\\#wave0\\Control", u"Linked"), u"1");
    }
    // The driver's values go to the interface's Device Parameters key.
    std::u16string link = Links(KSCATEGORY_RENDER, State().pdo)[0];
    // Points into the local string link, which therefore has to stay unchanged while the name is
    // in use.
    UNICODE_STRING linkName{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&linkName, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"FriendlyName");
    WCHAR friendly[] = u"Card 1 Out 1";
    // sizeof counts the terminating null, as REG_SZ data should; ReadString strips it again before
    // the comparison below.
    ASSERT_EQ(ZwSetValueKey(key, &valueName, 0, REG_SZ, friendly, sizeof(friendly)), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(ReadString(classes + u"{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\##?#" +
                             link.substr(4, link.size() - 10) + u"\\#wave0\\Device Parameters",
                         u"FriendlyName"),
              u"Card 1 Out 1");

    // Removal takes the interfaces away.
    ASSERT_EQ(SendPnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    // The lookup goes by the physical device object, which the test still has after the adapter
    // was removed, and finds no enabled interface on it.
    EXPECT_TRUE(Links(KSCATEGORY_AUDIO, State().pdo).empty());
    EXPECT_EQ(log_.calls.back(), "Released") << "the port let its miniport go";
}

TEST_F(WavePciTest, AFilterWithoutACapturePinIsNoCaptureDevice) {
    StartWithSubdevice(true);
    EXPECT_EQ(Links(KSCATEGORY_AUDIO, State().pdo).size(), 1u);
    EXPECT_EQ(Links(KSCATEGORY_RENDER, State().pdo).size(), 1u);
    // The flag makes the lookup include disabled interfaces as well, so an empty answer means that
    // none was registered for capture, not just that it is switched off.
    EXPECT_TRUE(Links(KSCATEGORY_CAPTURE, State().pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE).empty());
}

TEST_F(WavePciTest, SubdeviceNamesAreUniqueAndTheirNumberLimited) {
    StartWithSubdevice();
    std::vector<PPORT> ports;
    // Makes an initialised port and passes its one reference to the caller. The miniport's
    // reference is dropped at once, since the port keeps its own.
    auto newPort = [&]() {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        PUNKNOWN miniport = NewFakeMiniport(&log_);
        EXPECT_EQ(port->Init(Adapter(), nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        miniport->Release();
        return port;
    };
    PPORT twin = newPort();
    // wave0 is already taken by the fixture's subdevice, and a difference in case does not make a
    // new name.
    EXPECT_EQ(PcRegisterSubdevice(Adapter(), const_cast<PWSTR>(u"WAVE0"), twin), STATUS_OBJECT_NAME_COLLISION);
    // A backslash separates the reference string from the rest of an interface link, so it cannot
    // be part of a name.
    EXPECT_EQ(PcRegisterSubdevice(Adapter(), const_cast<PWSTR>(u"a\\b"), twin), STATUS_INVALID_PARAMETER);
    // The fixture's adapter takes 8 subdevices.
    for (int i = 1; i < 8; ++i) {
        // Gives wave1 to wave7, which together with wave0 makes 8. That all seven succeed also
        // shows that the two refused names used up no place, and that one port can be registered
        // under several names.
        std::u16string name = u"wave" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        EXPECT_EQ(PcRegisterSubdevice(Adapter(), name.data(), twin), STATUS_SUCCESS) << i;
    }
    // The ninth subdevice: its name is new and valid, so the limit is what refuses it.
    EXPECT_EQ(PcRegisterSubdevice(Adapter(), const_cast<PWSTR>(u"wave8"), twin), STATUS_INSUFFICIENT_RESOURCES);
    twin->Release();
}

// ---- the filter's properties -----------------------------------------------------------------------------
TEST_F(WavePciTest, TheFilterAnswersItsPinsAndTopologyFromTheDescription) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    // The pin count concerns the whole filter, so a bare KSPROPERTY without a pin number is
    // enough.
    KSPROPERTY ctypes{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET}}};
    ULONG count = 0;
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ctypes, sizeof(ctypes), &count, sizeof(count)), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    const struct {
        // What each pin has to report. The bridge pin has no communication and no possible
        // instances, as it cannot be opened by a client.
        ULONG pin;
        ULONG dataflow;
        ULONG communication;
        const GUID& category;
        ULONG possible;
    } pins[] = {
        {kRenderPin, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, KSCATEGORY_AUDIO, 1},
        {kCapturePin, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, KSCATEGORY_AUDIO, 1},
        {kBridgePin, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, KSNODETYPE_SPEAKER, 0},
    };
    for (const auto& p : pins) {
        ULONG value = 0;
        EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_DATAFLOW, p.pin, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, p.dataflow) << p.pin;
        EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_COMMUNICATION, p.pin, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, p.communication) << p.pin;
        GUID category{};
        EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_CATEGORY, p.pin, &category), STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(category, p.category)) << p.pin;
        KSPIN_CINSTANCES instances{};
        EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_CINSTANCES, p.pin, &instances), STATUS_SUCCESS);
        EXPECT_EQ(instances.PossibleCount, p.possible) << p.pin;
        // Opening the filter creates no pin, so the current count is 0 for each of them.
        EXPECT_EQ(instances.CurrentCount, 0u);
    }
    // The capture pin's ranges: the header and the one 88-byte range.
    struct {
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
    } ranges{};
    ULONG_PTR bytes = 0;
    EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_DATARANGES, kCapturePin, &ranges, &bytes), STATUS_SUCCESS);
    // The 8 bytes of KSMULTIPLE_ITEM and one range of 88 bytes; the header's Size counts the
    // header itself too.
    EXPECT_EQ(bytes, 96u);
    EXPECT_EQ(ranges.header.Size, 96u);
    EXPECT_EQ(ranges.header.Count, 1u);
    EXPECT_EQ(ranges.range.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(ranges.range.MaximumSampleFrequency, 96000u);
    ULONG pinOutOfRange = 0;
    // Three pins are numbered 0 to 2, so 3 is the first number out of range.
    EXPECT_EQ(GetPin(filter, KSPROPERTY_PIN_DATAFLOW, 3, &pinOutOfRange), STATUS_INVALID_PARAMETER);

    // The topology: node types and connections as described.
    KSPROPERTY nodes{{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET}}};
    struct {
        KSMULTIPLE_ITEM header;
        GUID types[2];
    } nodeTypes{};
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &nodes, sizeof(nodes), &nodeTypes, sizeof(nodeTypes)), STATUS_SUCCESS);
    // Count gives the number of items after the header: two GUIDs of 16 bytes each.
    EXPECT_EQ(nodeTypes.header.Count, 2u);
    EXPECT_TRUE(IsEqualGUID(nodeTypes.types[0], KSNODETYPE_VOLUME));
    EXPECT_TRUE(IsEqualGUID(nodeTypes.types[1], KSNODETYPE_MUTE));
    KSPROPERTY connections{{{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET}}};
    struct {
        KSMULTIPLE_ITEM header;
        KSTOPOLOGY_CONNECTION links[3];
    } topology{};
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &connections, sizeof(connections), &topology, sizeof(topology)),
              STATUS_SUCCESS);
    EXPECT_EQ(topology.header.Count, 3u);
    // The last connection leaves the filter: KSFILTER_NODE stands for the filter itself, so
    // ToNodePin is here the number of a filter pin.
    EXPECT_EQ(topology.links[2].FromNode, kMuteNode);
    EXPECT_EQ(topology.links[2].ToNode, KSFILTER_NODE);
    EXPECT_EQ(topology.links[2].ToNodePin, kBridgePin);
    ObDereferenceObject(filter);
}

TEST_F(WavePciTest, BuffersOfTheWrongSizeAndUnknownPropertiesGetClearAnswers) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    KSP_PIN ranges{{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}}}, kRenderPin, 0};
    ULONG_PTR bytes = 0;
    UCHAR small[8];
    // With no output buffer the request asks for the size alone. STATUS_BUFFER_OVERFLOW is a
    // warning, and the byte count comes back with it: 8 + 88 = 96.
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ranges, sizeof(ranges), nullptr, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes, 96u) << "an empty buffer learns the size";
    // A buffer that exists but is shorter than the 96 bytes gets an error instead of the size
    // answer.
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ranges, sizeof(ranges), small, sizeof(small), &bytes),
              STATUS_BUFFER_TOO_SMALL);
    // KSPROPERTY takes 24 bytes: a 16-byte set, the id and the flags. Sixteen bytes end right
    // after the set, so the id and verb are absent.
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &ranges, 16, small, sizeof(small)), STATUS_INVALID_PARAMETER)
        << "shorter than a property";
    // Sent without the topology flag, so it is addressed to the filter itself, which has no such
    // property; the audio set is answered at its nodes.
    KSPROPERTY unknown{{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, KSPROPERTY_TYPE_GET}}};
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &unknown, sizeof(unknown), small, sizeof(small)), STATUS_NOT_FOUND);
    // The property itself exists, as the pin count test shows; asking to get and set in one
    // request is what gets it refused.
    KSPROPERTY twoVerbs{{{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET}}};
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &twoVerbs, sizeof(twoVerbs), small, sizeof(small)),
              STATUS_INVALID_PARAMETER);
    ObDereferenceObject(filter);
}

TEST_F(WavePciTest, IntersectionHandsTheClientsRangesToTheMiniportInTheirOrder) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    // Callers vary just the channels and rates. Each range in a request has its own channel count,
    // which identifies it in the miniport's log.
    auto clientRange = [](ULONG channels, ULONG minimumRate, ULONG maximumRate) {
        return ksclient::AudioRange(channels, 0, 0, minimumRate, maximumRate);
    };
    // The layout of an intersection request: the pin property, then the header, then the ranges
    // one after the other.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO ranges[2];
    } request{};
    request.pin = {{{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}}}, kCapturePin, 0};
    // Size covers the header and both ranges but not the pin property in front: 8 + 2 * 88 = 184.
    request.header = {sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE_AUDIO), 2};
    request.ranges[0] = clientRange(1, 8000, 22050); // below the capture pin's rates
    request.ranges[1] = clientRange(4, 8000, 48000);
    KSDATAFORMAT_WAVEFORMATEX format{};
    ULONG_PTR bytes = 0;
    ASSERT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &format, sizeof(format), &bytes),
              STATUS_SUCCESS);
    // The first range was tried and did not match, then the second did: the channel counts appear
    // in the order the client gave.
    EXPECT_EQ(log_.intersected, (std::vector<ULONG>{1, 4}));
    EXPECT_EQ(bytes, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    // The client's 8000 to 48000 and the pin's 44100 to 96000 overlap from 44100 to 48000, and the
    // answer is the top of that. The client's 4 channels come down to 2.
    EXPECT_EQ(format.WaveFormatEx.nSamplesPerSec, 48000u);
    EXPECT_EQ(format.WaveFormatEx.nChannels, 2u);

    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, &bytes), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(bytes, sizeof(KSDATAFORMAT_WAVEFORMATEX));
    // Neither range now reaches the pin's lowest rate of 44100: their maxima are 22050 and 11025.
    request.ranges[1] = clientRange(2, 8000, 11025);
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &format, sizeof(format)), STATUS_NO_MATCH);
    // A range that claims more bytes than the request holds is refused before the miniport sees it.
    log_.intersected.clear();
    request.ranges[1].DataRange.FormatSize = 4096;
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &format, sizeof(format)),
              STATUS_INVALID_PARAMETER);
    // The header now claims 4096 bytes where 184 follow, so this request is refused before any
    // range is passed on.
    request.header.Size = 4096;
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &format, sizeof(format)),
              STATUS_INVALID_PARAMETER);
    // Two requests left one entry: the first handed over its whole first range before meeting the
    // bad one, the second handed over none.
    EXPECT_EQ(log_.intersected, (std::vector<ULONG>{1})) << "the first range was whole";
    ObDereferenceObject(filter);
}

// ---- nodes -------------------------------------------------------------------------------------------------
TEST_F(WavePciTest, NodePropertiesReachTheNodesHandlerWithTheChannelAsInstance) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    KSNODEPROPERTY_AUDIO_CHANNEL level{};
    level.NodeProperty.Property.Set = KSPROPSETID_Audio;
    level.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    level.NodeProperty.Property.Flags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    level.NodeProperty.NodeId = kVolumeNode;
    level.Channel = 1;
    // Volume levels are in units of 1/65536 dB, so the shift by 16 makes this -6 dB.
    LONG value = -6 << 16;
    ASSERT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &level, sizeof(level), &value, sizeof(value)), STATUS_SUCCESS);
    EXPECT_EQ(log_.lastNode, kVolumeNode);
    // The instance is what follows the 32 bytes of KSNODEPROPERTY: the 40-byte request leaves 8.
    EXPECT_EQ(log_.lastInstanceSize, 8u) << "the channel and its reserved field";
    EXPECT_EQ(log_.volume[1], -6 << 16);
    level.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    // Cleared so that the -6 dB read below must come from the handler and not from the earlier
    // set.
    value = 0;
    ULONG_PTR bytes = 0;
    ASSERT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &level, sizeof(level), &value, sizeof(value), &bytes), STATUS_SUCCESS);
    EXPECT_EQ(value, -6 << 16);
    EXPECT_EQ(bytes, sizeof(LONG));

    // Each case spoils one thing and gets its own status: the node, the property at an existing
    // node, and the verb of an existing property. The filter has two nodes, so node 2 is the first
    // that does not exist.
    const struct {
        ULONG node;
        ULONG id;
        ULONG verb;
        NTSTATUS expected;
    } refused[] = {
        {2, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, STATUS_INVALID_PARAMETER},       // no such node
        {kMuteNode, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND},        // not its property
        {kVolumeNode, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT,
         STATUS_INVALID_DEVICE_REQUEST},                                                          // verb not taken
    };
    for (const auto& r : refused) {
        level.NodeProperty.NodeId = r.node;
        level.NodeProperty.Property.Id = r.id;
        level.NodeProperty.Property.Flags = r.verb | KSPROPERTY_TYPE_TOPOLOGY;
        EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &level, sizeof(level), &value, sizeof(value)), r.expected) << r.node;
    }
    // 28 bytes hold the property and the node number but not the reserved field that completes the
    // 32 bytes. The request still carries the refused verb of the last case, so this different
    // status shows that the length is checked first.
    EXPECT_EQ(Ks(filter, IOCTL_KS_PROPERTY, &level, sizeof(KSPROPERTY) + 4, &value, sizeof(value)),
              STATUS_INVALID_PARAMETER)
        << "a node property shorter than KSNODEPROPERTY";
    ObDereferenceObject(filter);
}

TEST_F(WavePciTest, AnEnabledNodeEventIsSetWhenTheNodeChangesUntilItIsDisabled) {
    StartWithSubdevice();
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_NE(filter, nullptr);
    HANDLE eventHandle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // A notification event stays signalled until it is cleared, hence the ZwClearEvent after each
    // successful wait; otherwise a later check would see the old signal.
    ASSERT_EQ(ZwCreateEvent(&eventHandle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE), STATUS_SUCCESS);
    KSE_NODE enable{{{{KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                       KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}}},
                    kVolumeNode,
                    0};
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(eventHandle));
    ASSERT_EQ(Ks(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof(enable), &data, sizeof(data)), STATUS_SUCCESS);
    // Enabling reaches the miniport's handler and is logged as "Event 1"; disabling further down
    // is logged as "Event 2".
    EXPECT_EQ(log_.calls.back(), "Event 1");
    ASSERT_NE(log_.lastEvent, nullptr);
    EXPECT_EQ(log_.lastEvent->NodeId, kVolumeNode);

    // Sets the volume node's level the way a client would and returns the status, so that it can
    // be asserted before and after the event is disabled.
    auto setVolume = [&] {
        KSNODEPROPERTY_AUDIO_CHANNEL level{};
        level.NodeProperty.Property = {{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                         KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}}};
        level.NodeProperty.NodeId = kVolumeNode;
        LONG value = -1 << 16;
        return Ks(filter, IOCTL_KS_PROPERTY, &level, sizeof(level), &value, sizeof(value));
    };
    // A zero timeout makes the waits below mere polls: they return STATUS_WAIT_0 if the event is
    // set and STATUS_TIMEOUT at once if not.
    LARGE_INTEGER now{};
    ASSERT_EQ(setVolume(), STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(eventHandle, FALSE, &now), STATUS_WAIT_0);
    ZwClearEvent(eventHandle);

    // The card's DPC generates events too.
    PPORTEVENTS events = nullptr;
    // The query adds a reference to the port's event interface, given back once the events have
    // been generated.
    ASSERT_EQ(log_.port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&events)), STATUS_SUCCESS);
    GUID controlChange = KSEVENTSETID_AudioControlChange;
    GUID other = KSPROPSETID_Audio;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // FALSE and -1 leave the pin out of the match; TRUE and the node number bring the node in.
    // This call has the wrong set and the next the wrong node, so neither may signal the client's
    // event.
    events->GenerateEventList(&other, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, kVolumeNode);
    events->GenerateEventList(&controlChange, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, kMuteNode);
    // The IRQL is lowered before the wait, because Zw calls belong at PASSIVE_LEVEL.
    KeLowerIrql(irql);
    EXPECT_EQ(ZwWaitForSingleObject(eventHandle, FALSE, &now), STATUS_TIMEOUT) << "another set or node";
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    events->GenerateEventList(&controlChange, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, kVolumeNode);
    KeLowerIrql(irql);
    EXPECT_EQ(ZwWaitForSingleObject(eventHandle, FALSE, &now), STATUS_WAIT_0);
    ZwClearEvent(eventHandle);
    events->Release();

    // The same KSEVENTDATA that enabled the event identifies it for disabling, so data has to stay
    // unchanged until here.
    EXPECT_EQ(Ks(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(log_.calls.back(), "Event 2");
    // Setting the volume still succeeds; it just no longer signals the event, which was cleared
    // above.
    ASSERT_EQ(setVolume(), STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(eventHandle, FALSE, &now), STATUS_TIMEOUT);
    // The first disable removed the entry, so there is nothing left to match the same data.
    EXPECT_EQ(Ks(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0), STATUS_NOT_FOUND);

    KSE_NODE noNode = enable;
    // Copies the request that worked and changes the node alone, to a number the filter does not
    // have.
    noNode.NodeId = 7;
    EXPECT_EQ(Ks(filter, IOCTL_KS_ENABLE_EVENT, &noNode, sizeof(noNode), &data, sizeof(data)),
              STATUS_INVALID_PARAMETER);
    data.EventHandle.Event = 0x7ffc; // no handle of the caller
    // Any failure will do here; the check is that a bad handle does not enable the event.
    EXPECT_NE(Ks(filter, IOCTL_KS_ENABLE_EVENT, &enable, sizeof(enable), &data, sizeof(data)), STATUS_SUCCESS);
    ZwClose(eventHandle);
    ObDereferenceObject(filter);
}

// ---- power ----------------------------------------------------------------------------------------------
TEST_F(WavePciTest, DeviceStatesReachTheAdapterAndTheMiniportsInAnyOrder) {
    StartWithSubdevice();
    std::vector<std::string> power;
    auto* adapterPower = New<CFakePower>(&power);
    ASSERT_EQ(PcRegisterAdapterPowerManagement(adapterPower, Adapter()), STATUS_SUCCESS);
    // The registration holds its own reference, so the pointer may still be used below after the
    // test's is dropped.
    adapterPower->Release();
    EXPECT_EQ(PcRegisterAdapterPowerManagement(adapterPower, State().pdo), STATUS_INVALID_PARAMETER)
        << "not an adapter device";
    // Drops the Init and GetDescription entries from the start, leaving just the power calls to
    // compare.
    log_.calls.clear();
    // Seven states, among them jumps between low-power states without D0 in between, such as D3 to
    // D1. D0 is sent twice in a row, so six changes are expected.
    const DEVICE_POWER_STATE order[] = {PowerDeviceD3, PowerDeviceD1, PowerDeviceD0, PowerDeviceD0,
                                        PowerDeviceD2, PowerDeviceD3, PowerDeviceD0};
    for (DEVICE_POWER_STATE state : order)
        ASSERT_EQ(SendSetDevicePower(state), STATUS_SUCCESS);
    // A state equal to the current one is nothing new.
    EXPECT_EQ(power, (std::vector<std::string>{"change D3", "change D1", "change D0", "change D2", "change D3",
                                               "change D0"}));
    // The miniport's log has the raw enumeration value, one above the D number: D3 appears as
    // "Power 4" here and as "change D3" in the adapter's log.
    EXPECT_EQ(log_.calls, (std::vector<std::string>{"Power 4", "Power 2", "Power 1", "Power 3", "Power 4",
                                                    "Power 1"}));
    EXPECT_EQ(ntemu::ReportedDevicePowerState(State().pdo), PowerDeviceD0);

    // A state the adapter refuses fails the query and goes no further down.
    const size_t busRequests = State().busLog.size();
    EXPECT_EQ(SendQueryDevicePower(PowerDeviceD2), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(SendQueryDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    // Two queries but one more request at the bus: the refused D2 stopped at the adapter, while D3
    // was passed on.
    EXPECT_EQ(State().busLog.size(), busRequests + 1);
    EXPECT_EQ(power.back(), "query D3");
}

} // namespace
} // namespace pctest
