// The wave drivers' loading: the driver messages in Windows' order and the
// end in reverse, device ids over two libraries in alias order, counts asked
// again, each process with its own copy of a library, and the values under
// Drivers32 that are refused (no path from the registry is ever loaded).
#include "wave_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace w32test {
namespace {

using Lines = std::vector<std::string>;

// The driver-level records of one driver in one process, without its name and process.
Lines LifeOf(const std::string& driver, DWORD process) {
    Lines life;
    // A record starts with the driver and the process number. The space after the number keeps
    // process 1 from matching process 12. From "FakeA 5 DRV_LOAD id 0" the prefix is cut and
    // "DRV_LOAD id 0" remains; the wave-out and wave-in messages, marked wod and wid, are dropped.
    const std::string prefix = driver + " " + std::to_string(process) + " ";
    for (const std::string& record : DriverRecords())
        if (record.starts_with(prefix) && record.find(" wod ") == std::string::npos &&
            record.find(" wid ") == std::string::npos)
            life.push_back(record.substr(prefix.size()));
    return life;
}

// Installs no aliases itself. Each test writes its own, and its driver settings, before the first
// wave call that depends on them.
class WaveLoaderTest : public WaveTest {};

TEST_F(WaveLoaderTest, DriversStartInAliasOrderWithWindowsMessagesAndEndInReverse) {
    AsUser([] {
        // wave1 is written first: the alias order decides, not the registry's.
        InstallWaveAliases({{"wave1", "fakeb.dll"}, {"wave", "fakea.dll"}});
        // Two outputs from each library. The second count below must not load anything again,
        // which the single start sequence in the records confirms.
        EXPECT_EQ(waveOutGetNumDevs(), 4u);
        EXPECT_EQ(waveInGetNumDevs(), 2u);
        winmmemu::DetachProcess();
    });
    const DWORD process = machine().UserProcessId();
    // Load and enable come before any driver instance exists and carry id 0, as do disable and
    // free after it is gone. The close is sent to the opened instance and carries that instance's
    // id.
    const Lines start = {"attach", "DRV_LOAD id 0", "DRV_ENABLE id 0", "DRV_OPEN id 0"};
    const Lines end = {"DRV_CLOSE id 90", "DRV_DISABLE id 0", "DRV_FREE id 0", "detach"};
    Lines expected = start;
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(LifeOf("FakeA", process), expected);
    EXPECT_EQ(LifeOf("FakeB", process), expected);
    // FakeA starts first and ends last.
    const Lines all = DriverRecords();
    // A line that is not found gives the size of the list, which would satisfy the right side of
    // the comparisons below. The checks of both drivers' lives above have to come first, as they
    // prove that the lines exist.
    auto at = [&](const std::string& line) {
        return std::find(all.begin(), all.end(), line + "") - all.begin();
    };
    const std::string a = "FakeA " + std::to_string(process) + " ", b = "FakeB " + std::to_string(process) + " ";
    // The two lives do not interleave: FakeA is fully open before FakeB is even attached, and
    // FakeB is detached before FakeA gets its close.
    EXPECT_LT(at(a + "DRV_OPEN id 0"), at(b + "attach"));
    EXPECT_LT(at(b + "detach"), at(a + "DRV_CLOSE id 90"));
    const auto events = winmmemu::WaveDriverEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].alias, "wave");
    EXPECT_EQ(events[0].outcome, "loaded libfakea.so");
    EXPECT_EQ(events[1].alias, "wave1");
    EXPECT_TRUE(events[1].loaded);
}

TEST_F(WaveLoaderTest, ADriverRefusingLoadOrOpenIsEndedAndLeftOut) {
    AsUser([] {
        // There is no wave1; the event for FakeB below shows that a gap in the numbers does not
        // end the search.
        InstallWaveAliases({{"wave", "fakea.dll"}, {"wave2", "fakeb.dll"}});
        SetFakeSetting("FakeA", "RefuseLoad", 1);
        SetFakeSetting("FakeB", "RefuseOpen", 1);
        EXPECT_EQ(waveOutGetNumDevs(), 0u);
        winmmemu::DetachProcess();
    });
    const DWORD process = machine().UserProcessId();
    // A failed load is undone by the detach alone, with no disable or free. A failed open has a
    // load and an enable to undo, so those get their counterparts in reverse, but no DRV_CLOSE,
    // since nothing was opened.
    EXPECT_EQ(LifeOf("FakeA", process), (Lines{"attach", "DRV_LOAD id 0", "detach"}));
    EXPECT_EQ(LifeOf("FakeB", process), (Lines{"attach", "DRV_LOAD id 0", "DRV_ENABLE id 0", "DRV_OPEN id 0",
                                               "DRV_DISABLE id 0", "DRV_FREE id 0", "detach"}));
    const auto events = winmmemu::WaveDriverEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].outcome, "refused: libfakea.so answered DRV_LOAD with 0");
    EXPECT_EQ(events[1].outcome, "refused: libfakeb.so answered DRV_OPEN with 0");
}

// Outputs are asked through the ANSI call and inputs through the wide one, so both forms are
// covered. A failure comes back as text, such as "error 2" for MMSYSERR_BADDEVICEID, so that it
// can stand in the same list as the names.
std::string NameOf(bool output, UINT id) {
    if (output) {
        WAVEOUTCAPSA caps{};
        const MMRESULT result = waveOutGetDevCapsA(id, &caps, sizeof caps);
        return result == MMSYSERR_NOERROR ? caps.szPname : "error " + std::to_string(result);
    }
    WAVEINCAPSW caps{};
    const MMRESULT result = waveInGetDevCapsW(id, &caps, sizeof caps);
    std::string name;
    // The record was zeroed, so the loop also ends at once when the call failed and filled in
    // nothing. Narrowing by cast is enough for the plain ASCII names of the test drivers.
    for (const WCHAR* c = caps.szPname; *c; ++c)
        name += static_cast<char>(*c);
    return result == MMSYSERR_NOERROR ? name : "error " + std::to_string(result);
}

TEST_F(WaveLoaderTest, DeviceIdsRunOverBothLibrariesAndFollowTheirCounts) {
    AsUser([] {
        InstallWaveAliases({{"wave", "fakea.dll"}, {"wave1", "fakeb.dll"}});
        SetFakeSetting("FakeB", "OutDevices", 3);
        SetFakeSetting("FakeB", "InDevices", 2);
        // FakeA has two outputs and one input, so the totals are 2 + 3 = 5 and 1 + 2 = 3.
        EXPECT_EQ(waveOutGetNumDevs(), 5u);
        EXPECT_EQ(waveInGetNumDevs(), 3u);
        // One entry more than there are devices: ids 0 to 4 have names and id 5 must be refused.
        const Lines outputs = {"FakeA Out 0", "FakeA Out 1", "FakeB Out 0", "FakeB Out 1", "FakeB Out 2",
                               "error 2"};
        for (UINT id = 0; id < outputs.size(); ++id)
            EXPECT_EQ(NameOf(true, id), outputs[id]) << "wave-out " << id;
        const Lines inputs = {"FakeA In 0", "FakeB In 0", "FakeB In 1", "error 2"};
        for (UINT id = 0; id < inputs.size(); ++id)
            EXPECT_EQ(NameOf(false, id), inputs[id]) << "wave-in " << id;

        // A handle on FakeB's first device, then FakeA's cards go: the ids
        // move down, and the open handle stays on its device.
        WAVEFORMATEX format = StereoFormat();
        HWAVEOUT wave = nullptr;
        ASSERT_EQ(waveOutOpen(&wave, 2, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        // With FakeA's two outputs gone, FakeB's first moves from id 2 to id 0. The totals follow
        // without a reload, so the layer may not keep the counts from the start.
        SetFakeSetting("FakeA", "OutDevices", 0);
        EXPECT_EQ(waveOutGetNumDevs(), 3u);
        EXPECT_EQ(NameOf(true, 0), "FakeB Out 0");
        WAVEOUTCAPSA caps{};
        // The call takes a handle in place of an id. Going by the handle still finds the device,
        // where the old id 2 would now mean FakeB's third output.
        ASSERT_EQ(waveOutGetDevCapsA(reinterpret_cast<UINT_PTR>(wave), &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_STREQ(caps.szPname, "FakeB Out 0");
        UINT id = 99;
        EXPECT_EQ(waveOutGetID(wave, &id), MMSYSERR_NOERROR);
        EXPECT_EQ(id, 2u) << "the id it was opened with";
        // A short capabilities record gets only what fits.
        WAVEOUTCAPSA part;
        // The fill shows which bytes were written. Eight bytes cover wMid, wPid and
        // vDriverVersion, so the name begins right after them and must still hold 0x55.
        std::memset(&part, 0x55, sizeof part);
        ASSERT_EQ(waveOutGetDevCapsA(0, &part, 8), MMSYSERR_NOERROR);
        EXPECT_EQ(part.wMid, 0x7F);
        EXPECT_EQ(static_cast<unsigned char>(part.szPname[0]), 0x55u);
        EXPECT_EQ(waveOutClose(wave), MMSYSERR_NOERROR);
        winmmemu::DetachProcess();
    });
}

TEST_F(WaveLoaderTest, EachProcessLoadsItsOwnCopyOfALibrary) {
    AsUser([] {
        InstallWaveAliases({{"wave", "fakea.dll"}});
        // Does not detach, so this process's copy stays loaded, with its volume set, while the
        // other process loads the library.
        EXPECT_EQ(waveOutSetVolume(reinterpret_cast<HWAVEOUT>(1), 0x12345678), MMSYSERR_NOERROR);
    });
    const size_t other = machine().AddUserProcess();
    // Starts at 1, so the 0 expected below must have been written by the call.
    DWORD seen = 1;
    machine().RunTogether({{other, [&] {
                                EXPECT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(1), &seen), MMSYSERR_NOERROR);
                                winmmemu::DetachProcess();
                            }}});
    EXPECT_EQ(seen, 0u) << "the other process's copy has its own globals";
    DWORD own = 0;
    AsUser([&] {
        EXPECT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(1), &own), MMSYSERR_NOERROR);
        winmmemu::DetachProcess();
    });
    // The first copy kept its value while the other was loaded, read and ended.
    EXPECT_EQ(own, 0x12345678u);
    EXPECT_EQ(LifeOf("FakeA", machine().UserProcessId(other)).front(), "attach");
}

// A library the host keeps mapped after its unload (it has a unique symbol,
// as C++ inline variables make them) is not handed to the next process: each
// process after it still starts with a copy of its own.
TEST_F(WaveLoaderTest, ALibraryTheHostCannotUnloadIsNotHandedToTheNextProcess) {
    // The first round starts fresh in any case; the later two are the real check. Shared globals
    // would show the 0x0BADF00D left by the round before instead of 0.
    for (int process = 0; process < 3; ++process) {
        SCOPED_TRACE("process " + std::to_string(process));
        AsUser([] {
            InstallWaveAliases({{"wave", "fakesticky.dll"}});
            DWORD volume = 1;
            EXPECT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(1), &volume), MMSYSERR_NOERROR);
            EXPECT_EQ(volume, 0u) << "a fresh copy";
            EXPECT_EQ(waveOutSetVolume(reinterpret_cast<HWAVEOUT>(1), 0x0BADF00D), MMSYSERR_NOERROR);
            winmmemu::DetachProcess();
        });
    }
}

TEST_F(WaveLoaderTest, ValuesThatAreNoPlainDriverFileAreRefused) {
    struct Case {
        std::string value;
        std::string outcome;
    };
    // The name is judged before the ending, and the ending before the file: "sub/fakea.dll" ends
    // correctly but has a folder, and a second dot as in "fakea.dll.dll" is not plain either. The
    // last value passes both checks and names a library that exists, but it lacks the entry point.
    const std::vector<Case> cases = {
        {"..\\fakea.dll", "refused: not a plain driver file name (no folders or drives)"},
        {"C:\\WINDOWS\\system32\\fakea.dll", "refused: not a plain driver file name (no folders or drives)"},
        {"/tmp/libfakea.so", "refused: not a plain driver file name (no folders or drives)"},
        {"sub/fakea.dll", "refused: not a plain driver file name (no folders or drives)"},
        {"fake a.dll", "refused: not a plain driver file name (no folders or drives)"},
        {"fakea.dll.dll", "refused: not a plain driver file name (no folders or drives)"},
        {"fakea", "refused: a driver file is NAME.dll or NAME.drv"},
        {"fakea.exe", "refused: a driver file is NAME.dll or NAME.drv"},
        {"notadriver.dll", "refused: libnotadriver.so has no DriverProc"},
    };
    AsUser([&] {
        // The good value comes first, under "wave", and the nine bad ones follow as wave1 to
        // wave9. That is why the event for case index is found at index + 1 below.
        std::vector<std::pair<std::string, std::string>> aliases = {{"wave", "FAKEA.DRV"}};
        for (size_t index = 0; index < cases.size(); ++index)
            aliases.emplace_back("wave" + std::to_string(index + 1), cases[index].value);
        InstallWaveAliases(aliases);
        EXPECT_EQ(waveOutGetNumDevs(), 2u) << "only the plain name, found ignoring case";
        winmmemu::DetachProcess();
    });
    const auto events = winmmemu::WaveDriverEvents();
    ASSERT_EQ(events.size(), cases.size() + 1);
    EXPECT_EQ(events[0].outcome, "loaded libfakea.so");
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(events[index + 1].value, cases[index].value);
        EXPECT_FALSE(events[index + 1].loaded);
        EXPECT_EQ(events[index + 1].outcome, cases[index].outcome) << cases[index].value;
    }
}

TEST_F(WaveLoaderTest, AMissingFileAFileThatIsNoLibraryAndAValueThatIsNoStringAreRefused) {
    namespace fs = std::filesystem;
    // An array and not a pointer to the literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/winmm-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the loader opens the file.
    std::ofstream(folder / "libjunk.so") << "not a library";
    // Must come before the first wave call, which looks for the libraries in this folder.
    winmmemu::SetWaveDriverDirectory(folder);
    AsUser([] {
        InstallWaveAliases({{"wave", "junk.dll"}, {"wave1", "missing.dll"}});
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0,
                                KEY_SET_VALUE, &key),
                  ERROR_SUCCESS);
        const DWORD number = 7;
        // Written directly, as a number under an alias name, to give the loader a value of the
        // wrong registry type.
        RegSetValueExA(key, "wave2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        RegCloseKey(key);
        EXPECT_EQ(waveOutGetNumDevs(), 0u);
        HWAVEOUT wave = nullptr;
        WAVEFORMATEX format = StereoFormat();
        // With no device at all, the mapper reports that there is no driver, while a definite id
        // is simply out of range.
        EXPECT_EQ(waveOutOpen(&wave, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL),
                  static_cast<MMRESULT>(MMSYSERR_NODRIVER));
        EXPECT_EQ(waveOutOpen(&wave, 0, &format, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
    });
    fs::remove_all(folder);
    const auto events = winmmemu::WaveDriverEvents();
    // All three refusals leave an event, so a bad value does not stop the loader from going on to
    // the next alias.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].outcome, "refused: libjunk.so is not a shared library");
    EXPECT_EQ(events[1].outcome, "refused: no libmissing.so in " + folder.string());
    EXPECT_EQ(events[2].alias, "wave2");
    EXPECT_EQ(events[2].outcome, "refused: the value is not a string");
}

} // namespace
} // namespace w32test
