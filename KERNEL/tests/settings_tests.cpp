// Tests of the settings records as they cross to user mode byte for byte,
// and of the numbered value names of a card's key.
#include "kernel_test.h"
#include "settings.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the layout table. The setter reaches the field through its member name, while offset
// and size are plain numbers, so the compiler's layout is checked against figures that do not come
// from the struct itself.
struct FieldCase {
    const char* name;
    ULONG offset;
    ULONG size;
    // Takes a ULONG for every field; the one-byte fields narrow it to UCHAR, so only its lowest
    // byte is stored.
    std::function<void(CardSettings&, ULONG)> set;
};

// Every field at the offset user programs know it by; nothing else moves.
TEST(SettingsLayout, EveryFieldSitsAtItsOffsetWithItsWidthAndTouchesNothingElse) {
    // The offsets leave no alignment gaps: the single bytes at 108 and 109 put RemoveDc at 110,
    // which is not a multiple of four. Arrays are sampled, not listed in full. A clock source
    // takes 12 bytes from 44 on, so DefaultRate of source 2 is at 44 + 2 * 12 + 4 = 72.
    const std::vector<FieldCase> fields = {
        {"StartApp", 0, 4, [](CardSettings& s, ULONG v) { s.StartApp = v; }},
        {"SyncBusMaster", 4, 4, [](CardSettings& s, ULONG v) { s.SyncBusMaster = v; }},
        {"SyncBusClock", 8, 4, [](CardSettings& s, ULONG v) { s.SyncBusClock = v; }},
        {"model constant 0", 12, 4, [](CardSettings& s, ULONG v) { s.ModelConstants[0] = v; }},
        {"model constant 5", 32, 4, [](CardSettings& s, ULONG v) { s.ModelConstants[5] = v; }},
        {"MsgRate", 36, 4, [](CardSettings& s, ULONG v) { s.MsgRate = v; }},
        {"MsgDevConflict", 40, 4, [](CardSettings& s, ULONG v) { s.MsgDevConflict = v; }},
        {"csrc0 Synced", 44, 4, [](CardSettings& s, ULONG v) { s.ClockSources[0].Synced = v; }},
        {"csrc0 DefaultRate", 48, 4, [](CardSettings& s, ULONG v) { s.ClockSources[0].DefaultRate = v; }},
        {"csrc0 KeepLastRate", 52, 4, [](CardSettings& s, ULONG v) { s.ClockSources[0].KeepLastRate = v; }},
        {"csrc2 DefaultRate", 72, 4, [](CardSettings& s, ULONG v) { s.ClockSources[2].DefaultRate = v; }},
        {"csrc4 KeepLastRate", 100, 4, [](CardSettings& s, ULONG v) { s.ClockSources[4].KeepLastRate = v; }},
        {"PrefCsrc", 104, 4, [](CardSettings& s, ULONG v) { s.PrefCsrc = v; }},
        {"ClockSwitchMode", 108, 1,
         [](CardSettings& s, ULONG v) { s.ClockSwitchMode = static_cast<UCHAR>(v); }},
        {"StartStopMode", 109, 1, [](CardSettings& s, ULONG v) { s.StartStopMode = static_cast<UCHAR>(v); }},
        {"grp0 RemoveDc", 110, 4, [](CardSettings& s, ULONG v) { s.RemoveDc[0] = v; }},
        {"grp3 RemoveDc", 122, 4, [](CardSettings& s, ULONG v) { s.RemoveDc[3] = v; }},
        {"model value 0", 126, 4, [](CardSettings& s, ULONG v) { s.ModelValues[0] = v; }},
        {"model value 5", 146, 4, [](CardSettings& s, ULONG v) { s.ModelValues[5] = v; }},
        {"AsioDefClkSrc", 150, 4, [](CardSettings& s, ULONG v) { s.AsioDefClkSrc = v; }},
        {"model pair 0", 154, 4, [](CardSettings& s, ULONG v) { s.ModelPair[0] = v; }},
        {"model pair 1", 158, 4, [](CardSettings& s, ULONG v) { s.ModelPair[1] = v; }},
        {"gsifLatency", 162, 4, [](CardSettings& s, ULONG v) { s.GsifLatency = v; }},
        {"GsifDefClkSrc", 166, 4, [](CardSettings& s, ULONG v) { s.GsifDefClkSrc = v; }},
        {"gsifOffset", 170, 4, [](CardSettings& s, ULONG v) { s.GsifOffset = v; }},
        {"DmaNumBlocks", 174, 4, [](CardSettings& s, ULONG v) { s.DmaNumBlocks = v; }},
        {"AcceptAnyRevId", 178, 4, [](CardSettings& s, ULONG v) { s.AcceptAnyRevId = v; }},
        {"block count", 182, 4, [](CardSettings& s, ULONG v) { s.BlockCount = v; }},
        {"ClockMode", 186, 1, [](CardSettings& s, ULONG v) { s.ClockMode = static_cast<UCHAR>(v); }},
        {"AllowSrcUse", 187, 4, [](CardSettings& s, ULONG v) { s.AllowSrcUse = v; }},
        {"SrcPresent", 191, 4, [](CardSettings& s, ULONG v) { s.SrcPresent = v; }},
        {"AllowDatMarkerUse", 195, 4, [](CardSettings& s, ULONG v) { s.AllowDatMarkerUse = v; }},
        {"WcTerm", 199, 4, [](CardSettings& s, ULONG v) { s.WcTerm = v; }},
        {"WcMode", 203, 1, [](CardSettings& s, ULONG v) { s.WcMode = static_cast<UCHAR>(v); }},
    };
    // Four different nonzero bytes, so a field that is shifted, too narrow or in another byte
    // order shows up.
    const ULONG value = 0x44332211;
    for (const FieldCase& field : fields) {
        SCOPED_TRACE(field.name);
        CardSettings settings;
        // With all bytes zero beforehand, any nonzero byte outside the field means the setter
        // wrote too far or in the wrong place.
        std::memset(&settings, 0, sizeof(settings));
        field.set(settings, value);
        UCHAR bytes[sizeof(CardSettings)];
        std::memcpy(bytes, &settings, sizeof(bytes));
        for (ULONG i = 0; i < sizeof(bytes); ++i) {
            const bool inField = i >= field.offset && i < field.offset + field.size;
            // Low byte first: for RemoveDc[0] at 110, byte 112 is the value shifted right by 16,
            // cut to 0x33. A one-byte field expects just 0x11.
            const UCHAR expected = inField ? static_cast<UCHAR>(value >> (8 * (i - field.offset))) : 0;
            // A mismatch ends the whole test, so fields further down the table are then not
            // checked; the trace names the field that failed.
            ASSERT_EQ(bytes[i], expected) << "byte " << i;
        }
    }
}

// WcMode, one byte at 203, ends a record at 204 bytes, and four of them make 816. Tail padding
// would move every slot after the first.
TEST(SettingsLayout, TheBlockIsFourSlotsBackToBack) {
    EXPECT_EQ(sizeof(CardSettings), 204u);
    EXPECT_EQ(sizeof(SettingsBlock), 816u);
    SettingsBlock block;
    std::memset(&block, 0, sizeof(block));
    // The last byte of the last slot: 3 * 204 + 203 = 815.
    block.Cards[3].WcMode = 0x7F;
    // Slot 1 starts at 204, so its low byte 0x04 lies there and its high byte 0x01 at 207.
    block.Cards[1].StartApp = 0x01020304;
    const auto* bytes = reinterpret_cast<const UCHAR*>(&block);
    EXPECT_EQ(bytes[815], 0x7F);
    EXPECT_EQ(bytes[204], 0x04);
    EXPECT_EQ(bytes[207], 0x01);
}

TEST(SettingsValueNames, NumberedNamesArePrefixNumberUnderscoreNameInOneSharedBuffer) {
    EXPECT_STREQ(GrpValueName(2, "RemoveDc"), "grp2_RemoveDc");
    EXPECT_STREQ(CsrcValueName(12, "csrcDefaultRate"), "csrc12_csrcDefaultRate");
    EXPECT_STREQ(CndValueName(0, "PrefCsrc"), "cnd0_PrefCsrc");
    PCSZ first = CntValueName(0, "StartStopMode");
    EXPECT_STREQ(first, "cnt0_StartStopMode");
    // The largest 32-bit number, which would come out as -1 if it were formatted as signed.
    PCSZ second = GrpValueName(4294967295u, "x");
    // Compares the two addresses, not the text. After the second call, first also reads as the grp
    // name, so a caller must use or copy a name before asking for the next.
    EXPECT_EQ(first, second) << "each call overwrites the one buffer";
    EXPECT_STREQ(second, "grp4294967295_x");
}

TEST(SettingsValueNames, ANameLongerThanTheBufferIsCutAndStaysTerminated) {
    const std::string longName(400, 'n');
    // Uncut, the name would have 6 + 400 = 406 characters. The 255 that remain and the terminator
    // fill 256 bytes.
    const std::string built = CsrcValueName(1, longName.c_str());
    EXPECT_EQ(built.size(), 255u);
    // Searching back from position 0 can match only at the start, so this checks that the prefix
    // survives and the tail is what gets cut.
    EXPECT_EQ(built.rfind("csrc1_nnn", 0), 0u);
}

TEST(SettingsValueNames, DeviceAndSourceNamesAreTheNameFollowedByTheNumber) {
    EXPECT_STREQ(NumberedValueName("Format_Dev", 0), "Format_Dev0");
    EXPECT_STREQ(NumberedValueName("Format_Dev", 17), "Format_Dev17");
    EXPECT_STREQ(NumberedValueName("AllowSrcUse_Src", 0), "AllowSrcUse_Src0");
    // The texts differ, a1 and cnd1_b, but only the pointers are compared, so it does not matter
    // which call runs first.
    EXPECT_EQ(NumberedValueName("a", 1), CndValueName(1, "b")) << "one builder, one buffer";
}

} // namespace
