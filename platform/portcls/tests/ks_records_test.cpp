// Kernel streaming's ids and records as clients and drivers exchange them:
// every id against its published text, and the field offsets of the
// records that cross from user mode (their sizes are checked where they
// are declared).
#include <portcls.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// Compares the constants and record layouts that the kernel-streaming header declares with literal
// values written out here, so a slip in a declaration shows up as a named mismatch. Ids are turned
// into text by one helper and compared as strings, while request codes and property numbers are
// compared directly. Field offsets come from offsetof. No driver, session or device is needed, and
// the tests share no state, so they can run in any order.
std::string Text(const GUID& guid) {
    // The text has 32 digits and 4 dashes, 36 characters, plus the ending zero, so 40 is enough.
    char text[40];
    // The digits are upper case and padded with zeros, and the table below must be written the
    // same way: a Data1 of 1 gives "00000001", as in the PCM subtype. The first two bytes of Data4
    // form a group of their own before the last dash. Data1 is cast because %X takes an unsigned
    // int, which ULONG need not be.
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// A new id needs a row with its name and its text. The text should come from the published value
// and not be copied from the header, or the row would prove nothing.
TEST(KsIds, EveryIdHasItsPublishedValue) {
    const struct {
        // A reference, so the row reads the declared id itself and not a copy.
        const GUID& id;
        const char* name;
        const char* text;
    } cases[] = {
        {KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO", "6994AD04-93EF-11D0-A3CC-00A0C9223196"},
        {KSCATEGORY_RENDER, "KSCATEGORY_RENDER", "65E8773E-8F56-11D0-A3B9-00A0C9223196"},
        {KSCATEGORY_CAPTURE, "KSCATEGORY_CAPTURE", "65E8773D-8F56-11D0-A3B9-00A0C9223196"},
        {KSNODETYPE_SPEAKER, "KSNODETYPE_SPEAKER", "DFF21CE1-F70F-11D0-B917-00A0C9223196"},
        {KSNODETYPE_LINE_CONNECTOR, "KSNODETYPE_LINE_CONNECTOR", "DFF21FE3-F70F-11D0-B917-00A0C9223196"},
        {KSNODETYPE_VOLUME, "KSNODETYPE_VOLUME", "3A5ACC00-C557-11D0-8A2B-00A0C9255AC1"},
        {KSNODETYPE_MUTE, "KSNODETYPE_MUTE", "02B223C0-C557-11D0-8A2B-00A0C9255AC1"},
        {KSNODETYPE_DEV_SPECIFIC, "KSNODETYPE_DEV_SPECIFIC", "941C7AC0-C559-11D0-8A2B-00A0C9255AC1"},
        {KSAUDFNAME_MASTER_VOLUME, "KSAUDFNAME_MASTER_VOLUME", "185FEDE3-9905-11D1-95A9-00C04FB925D3"},
        {KSAUDFNAME_MASTER_MUTE, "KSAUDFNAME_MASTER_MUTE", "185FEDE4-9905-11D1-95A9-00C04FB925D3"},
        {KSEVENTSETID_AudioControlChange, "KSEVENTSETID_AudioControlChange", "E85E9698-FA2F-11D1-95BD-00C04FB925D3"},
        {KSPROPSETID_Audio, "KSPROPSETID_Audio", "45FFAAA0-6E1B-11D0-BCF2-444553540000"},
        {KSPROPSETID_Pin, "KSPROPSETID_Pin", "8C134960-51AD-11CF-878A-94F801C10000"},
        {KSPROPSETID_Topology, "KSPROPSETID_Topology", "720D4AC0-7533-11D0-A5D6-28DB04C10000"},
        {KSPROPSETID_Connection, "KSPROPSETID_Connection", "1D58C920-AC9B-11CF-A5D6-28DB04C10000"},
        {KSPROPTYPESETID_General, "KSPROPTYPESETID_General", "97E99BA0-BDEA-11CF-A5D6-28DB04C10000"},
        {KSNAME_Pin, "KSNAME_Pin", "146F1A80-4791-11D0-A5D6-28DB04C10000"},
        {KSINTERFACESETID_Standard, "KSINTERFACESETID_Standard", "1A8766A0-62CE-11CF-A5D6-28DB04C10000"},
        {KSMEDIUMSETID_Standard, "KSMEDIUMSETID_Standard", "4747B320-62CE-11CF-A5D6-28DB04C10000"},
        {KSDATAFORMAT_TYPE_AUDIO, "KSDATAFORMAT_TYPE_AUDIO", "73647561-0000-0010-8000-00AA00389B71"},
        {KSDATAFORMAT_SUBTYPE_PCM, "KSDATAFORMAT_SUBTYPE_PCM", "00000001-0000-0010-8000-00AA00389B71"},
        {KSDATAFORMAT_SUBTYPE_ANALOG, "KSDATAFORMAT_SUBTYPE_ANALOG", "6DBA3190-67BD-11CF-A0F7-0020AFD156E4"},
        {KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "KSDATAFORMAT_SPECIFIER_WAVEFORMATEX",
         "05589F81-C356-11CE-BF01-00AA0055595A"},
        {KSDATAFORMAT_SPECIFIER_DSOUND, "KSDATAFORMAT_SPECIFIER_DSOUND", "518590A2-A184-11D0-8522-00C04FD9BAF3"},
        {KSDATAFORMAT_SPECIFIER_NONE, "KSDATAFORMAT_SPECIFIER_NONE", "0F6417D6-C318-11D0-A43F-00A0C9223196"},
        {IID_IPortEvents, "IID_IPortEvents", "A80F29C4-5498-11D2-95D9-00C04FB925D3"},
        {IID_IPortWavePci, "IID_IPortWavePci", "B4C90A50-5791-11D0-86F9-00A0C911B544"},
        {IID_IMiniportWavePci, "IID_IMiniportWavePci", "B4C90A52-5791-11D0-86F9-00A0C911B544"},
        {IID_IServiceGroup, "IID_IServiceGroup", "22C6AC65-851B-11D0-9A7F-00AA0038ACFE"},
        {IID_IAdapterPowerManagement, "IID_IAdapterPowerManagement", "793417D0-35FE-11D1-AD08-00A0C90AB1B0"},
    };
    // EXPECT and not ASSERT, so one run lists all the wrong ids. The name is printed because two
    // differing texts alone would not tell which constant is meant.
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.id), c.text) << c.name;
}

// The request codes follow the usual control code layout: device type in the high 16 bits, access
// from bit 14, function from bit 2, method in the low two bits. For IOCTL_KS_WRITE_STREAM that is
// 0x2F0000 + 0x8000 (write access) + 4 * 4 + 3 = 0x2F8013. The method is 3 in all five, so the
// driver gets the caller's own buffer addresses.
TEST(KsIds, RequestCodesAndPropertyIdsHaveTheirPublishedValues) {
    EXPECT_EQ(IOCTL_KS_PROPERTY, 0x002F0003u);
    EXPECT_EQ(IOCTL_KS_ENABLE_EVENT, 0x002F0007u);
    EXPECT_EQ(IOCTL_KS_DISABLE_EVENT, 0x002F000Bu);
    EXPECT_EQ(IOCTL_KS_WRITE_STREAM, 0x002F8013u);
    // The read code asks for read access, 0x4000, where the write code asks for write access, and
    // its function is 5: 5 * 4 + 3 = 0x17.
    EXPECT_EQ(IOCTL_KS_READ_STREAM, 0x002F4017u);
    // These ids lie well inside their sets. Where a set is numbered by counting, an entry lost or
    // added ahead of them would move them and fail here.
    EXPECT_EQ(KSPROPERTY_AUDIO_VOLUMELEVEL, 4);
    EXPECT_EQ(KSPROPERTY_AUDIO_MUTE, 13);
    EXPECT_EQ(KSPROPERTY_AUDIO_CPU_RESOURCES, 33);
    EXPECT_EQ(KSPROPERTY_PIN_CONSTRAINEDDATARANGES, 13);
    // The verbs are bits that can be joined: 1 for get, 2 for set and 512 for basic support,
    // giving 513 and, with set, 515. A node's access flags are compared with such sums.
    EXPECT_EQ(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, 513u);
    EXPECT_EQ(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT, 515u);
    EXPECT_EQ(KSPROPERTY_MEMBER_STEPPEDRANGES, 2);
    // The variant type number of a signed 32-bit integer.
    EXPECT_EQ(VT_I4, 3);
}

// The fields a client and the kernel both read sit where the 32-bit platform puts them.
TEST(KsRecords, UserModeRecordsKeepTheirThirtyTwoBitOffsets) {
    // The offsets follow from the sizes of the fields in front. A GUID is 16 bytes, so Id is at
    // 16, Flags at 20 and PinId, after the whole identifier, at 24. Handles and pointers must take
    // 4 bytes: Priority follows PinToHandle at 56, and OptionsFlags follows Data at 44. With
    // 8-byte ones both would move, and a client's record would be misread.
    const struct {
        size_t offset;
        size_t expected;
        const char* field;
    } cases[] = {
        {offsetof(KSIDENTIFIER, Id), 16, "KSIDENTIFIER.Id"},
        {offsetof(KSIDENTIFIER, Flags), 20, "KSIDENTIFIER.Flags"},
        {offsetof(KSP_PIN, PinId), 24, "KSP_PIN.PinId"},
        {offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel), 32, "KSNODEPROPERTY_AUDIO_CHANNEL.Channel"},
        {offsetof(KSPIN_CONNECT, Medium), 24, "KSPIN_CONNECT.Medium"},
        {offsetof(KSPIN_CONNECT, PinId), 48, "KSPIN_CONNECT.PinId"},
        {offsetof(KSPIN_CONNECT, PinToHandle), 52, "KSPIN_CONNECT.PinToHandle"},
        {offsetof(KSPIN_CONNECT, Priority), 56, "KSPIN_CONNECT.Priority"},
        {offsetof(KSDATAFORMAT, MajorFormat), 16, "KSDATAFORMAT.MajorFormat"},
        {offsetof(KSDATAFORMAT, Specifier), 48, "KSDATAFORMAT.Specifier"},
        {offsetof(KSDATARANGE_AUDIO, MaximumChannels), 64, "KSDATARANGE_AUDIO.MaximumChannels"},
        {offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency), 80, "KSDATARANGE_AUDIO.MaximumSampleFrequency"},
        {offsetof(KSSTREAM_HEADER, PresentationTime), 8, "KSSTREAM_HEADER.PresentationTime"},
        {offsetof(KSSTREAM_HEADER, Duration), 24, "KSSTREAM_HEADER.Duration"},
        {offsetof(KSSTREAM_HEADER, FrameExtent), 32, "KSSTREAM_HEADER.FrameExtent"},
        {offsetof(KSSTREAM_HEADER, DataUsed), 36, "KSSTREAM_HEADER.DataUsed"},
        {offsetof(KSSTREAM_HEADER, Data), 40, "KSSTREAM_HEADER.Data"},
        {offsetof(KSSTREAM_HEADER, OptionsFlags), 44, "KSSTREAM_HEADER.OptionsFlags"},
        {offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet), 8, "KSPROPERTY_DESCRIPTION.PropTypeSet"},
        {offsetof(KSPROPERTY_DESCRIPTION, MembersListCount), 32, "KSPROPERTY_DESCRIPTION.MembersListCount"},
        {offsetof(KSALLOCATOR_FRAMING, FrameSize), 12, "KSALLOCATOR_FRAMING.FrameSize"},
        {offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask), 20, "WAVEFORMATEXTENSIBLE.dwChannelMask"},
        {offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24, "WAVEFORMATEXTENSIBLE.SubFormat"},
        {offsetof(KSAUDIO_POSITION, WriteOffset), 8, "KSAUDIO_POSITION.WriteOffset"},
    };
    // Goes through all rows even after a mismatch. One field of the wrong size usually moves those
    // behind it, so the first failing row of a record is the one to look at.
    for (const auto& c : cases)
        EXPECT_EQ(c.offset, c.expected) << c.field;
}

} // namespace
