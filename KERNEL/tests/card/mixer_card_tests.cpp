// The mixer against the simulated card: the mixing program the card holds
// after the default mixer and after changes of every kind of control, in every
// clock mode, compared entry by entry with a program computed here from the
// mixer's formulas; and a sine through gain, pan, fader and route at the outputs.
#include "engine_card_test.h"
#include "mixer.h"

#include <card/mixer_dsp.h>
#include <card/signals.h>

#include <array>
#include <cmath>
#include <string>

namespace {

// Checks the mixer by computing its matrix program a second time from formulas and comparing that
// with the program held in the simulated card. ProgramModel keeps one value for each section,
// channel, control and sub index. Each MixerSet of a case goes both to SetMixerParameter and to
// the model's Apply, so both sides hold the same settings when Program() is built and the 256
// entries are compared. The last test leaves the model aside and follows register writes while the
// clock mode drops from 3 to 1. Sections 0, 1 and 2 are the input channels, the sums and the
// outputs.
struct MixerSet {
    LONG section;
    LONG channel;
    LONG control;
    LONG sub;
    LONG value;
};

// ---- the program as the mixer's formulas give it --------------------------------------------------

LONG AW(LONG a, LONG b, LONG c, LONG d, LONG e) {
    // The remainder is taken twice because C++ keeps the sign of the dividend, and a may be
    // negative or above 15. Either way it wraps into the top four bits: AW(-2, 4, 0, 2, 3) is
    // -7157, which becomes 58379, or 0xE40B.
    return ((a * 4096 + b * 256 + c * 16 + d * 4 + e) % 65536 + 65536) % 65536;
}

// Turns a factor into a signed coefficient with 8192 as 1.0, rounded and clamped to 16 bits.
// Factors multiply up to nearly 2.0 each, so a product can pass the top: 4.0 would be 32768 and is
// held at 32767.
int16_t Q13(double factor) {
    const double v = std::nearbyint(factor * 8192.0);
    return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
}

// Matrix column of each mixer input channel, matrix output of each mixer output.
const int kColumnOfInput[20] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
const int kMatrixOutputOf[6] = {0, 1, 4, 5, 6, 7};
// The route of the input of an output's own index: analog in, AES in, TDM inputs 0-3.
const int kSameIndexInputRoute[6] = {8, 9, 12, 13, 14, 15};

class ProgramModel {
public:
    // Sets the mixer's defaults for values that do not start at zero; sends, mutes and solos stay
    // 0 from the array's initializer.
    explicit ProgramModel(int mode) : mode_(mode) {
        for (int ch = 0; ch < 20; ++ch) {
            value_[0][ch][1][0] = 0x8000; // gain
            // Even channels are panned hard left and odd ones hard right, so neighbouring channels
            // form a stereo pair.
            value_[0][ch][6][0] = (ch & 1) ? 0xFFFF : 0;
            value_[0][ch][7][0] = 0x8000; // master
        }
        for (int sum = 0; sum < 8; ++sum)
            value_[1][sum][0][0] = 0x8000;
        for (int out = 0; out < 6; ++out) {
            // Route 20 connects the output to none of the sources; Routes() turns it into -1.
            value_[2][out][0][0] = 20;
            value_[2][out][2][0] = value_[2][out][3][0] = 0x8000;
        }
    }
    // The status the mixer gives for the set, and the model's stored value.
    LONG Apply(const MixerSet& set) {
        // Routes 16 to 19 each need a TDM slot of the same rank. Mode 2 has two slots, so 17 is
        // taken but 18 gives 18 - 16 = 2 and is refused. A refused set must leave the stored value
        // alone, as the card is expected to keep its old route.
        if (set.section == 2 && set.control == 0 && set.value >= 16 && set.value <= 19 &&
            set.value - 16 >= TdmSlots())
            return -10;
        value_[set.section][set.channel][set.control][set.sub] = set.value;
        return 1;
    }

    // Lays the program out as rows of 24 entries followed by 16 output entries; mode 3 gives 8 *
    // 24 + 16 = 208. Entries that nothing fills stay zero, and the test compares those too.
    std::array<card::DspEntry, 256> Program() const {
        std::array<card::DspEntry, 256> p{};
        const int rows = Rows();
        for (int row = 0; row < rows; ++row) {
            for (int i = 0; i < 8; ++i) {
                // The first eight entries of a row read kind 4 sources and the rest kind 15.
                // Column() later places each input's coefficient at the matching position within
                // the row.
                p[row * 24 + i].address = uint16_t(AW(i, 4, 0, 0, 0));
                p[row * 24 + 8 + i].address = uint16_t(AW(i, 15, 0, 0, 0));
            }
            for (int i = 8; i <= 14; ++i)
                p[row * 24 + 8 + i].address = uint16_t(AW(i, 15, 0, 0, 0));
            // Only the high byte of this word survives: there are two rows to each TDM slot, so
            // Routes() replaces the low byte at the end of every row.
            p[row * 24 + 23].address = uint16_t(AW(15, 15, 2, 3, 0));
        }
        if (rows == 0)
            return p;
        // Solo on one channel changes the master entries of all the others, so it has to be known
        // before the first column is computed.
        bool anySolo = false;
        for (int ch = 0; ch < 20; ++ch)
            anySolo = anySolo || value_[0][ch][5][0];
        for (int ch = 0; ch < 20; ++ch)
            Column(p, ch, anySolo);
        // Must follow the loop that writes the row addresses, because the slot entries keep the
        // high byte set there.
        Routes(p);
        for (int out = 0; out < 6; ++out) {
            // Output entries run backwards from the end of the block: matrix output 0 uses offsets
            // 15 and 14, matrix output 7 uses 1 and 0. Matrix outputs 2 and 3 belong to no mixer
            // output, so offsets 8 to 11 stay zero.
            const int o = kMatrixOutputOf[out];
            const bool mute = value_[2][out][1][0] != 0;
            // Levels count 0x8000 as 1.0 and coefficients count 0x2000, hence the division by 4.
            // The largest level, 0xFFFF, gives 16383 and needs no clamp. Muting zeroes the entry
            // but keeps the stored level for the unmute.
            p[rows * 24 + 15 - 2 * o].coefficient = int16_t(mute ? 0 : value_[2][out][2][0] / 4);
            p[rows * 24 + 14 - 2 * o].coefficient = int16_t(mute ? 0 : value_[2][out][3][0] / 4);
        }
        return p;
    }

private:
    int Rows() const { return mode_ == 1 ? 2 : mode_ == 2 ? 4 : mode_ == 3 ? 8 : 0; }
    int TdmSlots() const { return mode_ == 1 ? 1 : mode_ == 2 ? 2 : mode_ == 3 ? 4 : 0; }
    double Level(int section, int ch, int control, int sub = 0) const {
        return value_[section][ch][control][sub] / 32768.0;
    }

    void Column(std::array<card::DspEntry, 256>& p, int ch, bool anySolo) const {
        const int k = kColumnOfInput[ch];
        const double gain = Level(0, ch, 1), master = Level(0, ch, 7);
        const bool mute = value_[0][ch][4][0] != 0, solo = value_[0][ch][5][0] != 0;
        const double pan = value_[0][ch][6][0];
        // Rows 0 and 1 are the master pair, so only the rows after them carry buses: none in mode
        // 1, two in mode 2, six in mode 3. A send to a bus the mode lacks is stored but yields no
        // entry.
        for (int b = 0; b < Rows() - 2; ++b) {
            double x = gain * Level(0, ch, 2, b) * Level(1, 2 + b, 0);
            // With control 3 set, the send is taken before the fader and ignores both mute and
            // master. In the aux case, channel 2 has its master at 0.5: send 0 at 1.0 gives 4096
            // in entry 58, while send 1 at 0.25, taken before the fader, gives 2048 in entry 82.
            if (!value_[0][ch][3][b])
                x = mute ? 0.0 : x * master;
            p[k + (2 + b) * 24].coefficient = Q13(x);
        }
        double left = 0.0, right = 0.0;
        // Mute wins over the channel's own solo. Solo acts on the master pair alone; the sends
        // computed above do not look at it.
        if (!mute && !(anySolo && !solo)) {
            left = Level(1, 0, 0) * gain * master;
            right = Level(1, 1, 0) * gain * master;
        }
        // Each side stays at full level until the pan passes the middle, and only then falls. Pan
        // 0x3000 gives left 53247 / 32768, cut to 1.0, and right 0.375, so a channel at unity
        // yields 8192 and 3072.
        p[k].coefficient = Q13(std::fmin((0xFFFF - pan) / 32768.0, 1.0) * left);
        p[k + 24].coefficient = Q13(std::fmin(pan / 32768.0, 1.0) * right);
    }

    void Routes(std::array<card::DspEntry, 256>& p) const {
        const int rows = Rows();
        // Holds matrix output numbers, not mixer output indexes; -1 marks a sum pair that no
        // output has taken.
        int owner[4] = {-1, -1, -1, -1};
        for (int out = 0; out < 6; ++out) {
            const int o = kMatrixOutputOf[out];
            int route = value_[2][out][0][0];
            route = route == 20 ? -1 : route == 21 ? kSameIndexInputRoute[out] : route;
            const int left = rows * 24 + 15 - 2 * o;
            // Routes 12 to 15 pass through unchanged and rely on AW() wrapping: route 13 gives 26
            // and 27, which become 10 and 11 in the top four bits.
            int source = route, kind = route < 8 ? 4 : 15;
            if (route >= 16) {
                const int t = route - 16;
                // The lowest output on a sum owns it, whatever order the routes were set in, and
                // later ones read from the owner. With outputs 2 and 0 both on route 16, output 0
                // owns the slot and output 2, matrix output 4, gets 0x028B and 0x129B.
                if (owner[t] == -1)
                    owner[t] = o;
                source = owner[t];
                kind = 2;
            } else if (route >= 8 && route <= 11) {
                source = route - 8;
            }
            p[left].address = uint16_t(AW(2 * source, kind, 2 * o, 2, 3));
            p[left - 1].address = uint16_t(AW(2 * source + 1, kind, 2 * o + 1, 2, 3));
        }
        for (int t = 0; t < TdmSlots(); ++t) {
            // These are the last entries of the slot's two rows, 23 and 47 for slot 0. Their low
            // byte names the owner's left and right side, or is 2 while the slot is free.
            const int first = (2 * t + 1) * 24 - 1, second = (2 * t + 2) * 24 - 1;
            p[first].address = uint16_t((p[first].address & 0xFF00) | (owner[t] < 0 ? 2 : 2 * owner[t] * 16 + 15));
            p[second].address =
                uint16_t((p[second].address & 0xFF00) | (owner[t] < 0 ? 2 : (2 * owner[t] + 1) * 16 + 15));
        }
    }

    int mode_;
    LONG value_[3][20][10][6] = {};
};

// ---- cases -------------------------------------------------------------------------------------------

struct MatrixCase {
    const char* name;
    std::vector<MixerSet> sets;
};

// Fields are section, channel, control, sub and value, which is not the argument order of
// SetMixerParameter. Sets apply in sequence, so the solo case ends with channel 3 alone soloed.
// Some routes are refused in the smaller modes: with EverySumPair, mode 1 accepts only 16 and 20.
const MatrixCase kMatrixCases[] = {
    {"DefaultMixer", {}},
    {"GainPanAndFader",
     {{0, 0, 1, 0, 0x4000}, {0, 0, 6, 0, 0x8000}, {0, 0, 7, 0, 0x6000}, {0, 5, 6, 0, 0x3000}, {0, 13, 1, 0, 0xFFFF},
      {0, 13, 7, 0, 0xFFFF}}},
    {"AuxSendsBeforeAndAfterTheFader",
     {{0, 2, 2, 0, 0x8000}, {0, 2, 2, 1, 0x2000}, {0, 2, 3, 1, 1}, {0, 2, 7, 0, 0x4000}, {0, 9, 2, 3, 0x7000},
      {0, 9, 2, 5, 0xFFFF}, {1, 5, 0, 0, 0x1000}, {1, 7, 0, 0, 0xFFFF}}},
    {"MuteTakesTheMasterAndThePostFaderSends",
     {{0, 4, 2, 0, 0x8000}, {0, 4, 2, 1, 0x8000}, {0, 4, 3, 1, 1}, {0, 4, 4, 0, 1}}},
    {"SoloLeavesOnlySoloedChannelsOnTheMaster",
     {{0, 3, 5, 0, 1}, {0, 16, 5, 0, 1}, {0, 3, 5, 0, 1}, {0, 16, 5, 0, 0}}},
    {"SumVolumes", {{1, 0, 0, 0, 0x2000}, {1, 1, 0, 0, 0xFFFF}, {1, 2, 0, 0, 0x4000}, {1, 3, 0, 0, 0}}},
    {"OutputLevelsAndMutes",
     {{2, 0, 2, 0, 0xFFFF}, {2, 0, 3, 0, 0x1234}, {2, 2, 2, 0, 0xFFFF}, {2, 2, 1, 0, 1}, {2, 5, 3, 0, 0x0004},
      {2, 1, 1, 0, 1}, {2, 1, 1, 0, 0}}},
    {"DirectRoutes", {{2, 0, 0, 0, 8}, {2, 1, 0, 0, 21}, {2, 2, 0, 0, 10}, {2, 3, 0, 0, 13}, {2, 4, 0, 0, 5},
                      {2, 5, 0, 0, 21}}},
    {"TwoOutputsOnOneSumAndSlotsLeftFree", {{2, 2, 0, 0, 16}, {2, 0, 0, 0, 16}, {2, 3, 0, 0, 17}}},
    {"EverySumPair", {{2, 0, 0, 0, 19}, {2, 1, 0, 0, 18}, {2, 2, 0, 0, 17}, {2, 3, 0, 0, 16}, {2, 4, 0, 0, 20}}},
    {"RouteBackFromASumFreesItsSlot", {{2, 2, 0, 0, 16}, {2, 2, 0, 0, 3}}},
};

// The parameter pairs a clock mode with an index into kMatrixCases. The TEST_F at the end uses the
// same fixture without a parameter, so shared helpers must not call GetParam().
class MixerProgramTest : public EngineCardTest,
                         public ::testing::WithParamInterface<std::tuple<int, size_t>> {
protected:
    // A started card whose mixer loaded its defaults, its program built for the mode.
    void StartMixer(LONG mode) {
        ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
        TCardObject* card = Card();
        card->HardwareStarted = 1;
        card->ClockMode = static_cast<UCHAR>(mode);
        SetDigitalInterfaceType(card, mode);
        // Defaults are loaded before the reapply, which then builds the program from them for the
        // given mode.
        LoadMixerSettings(card);
        ReapplyMixerSettings(card, mode);
    }
};

TEST_P(MixerProgramTest, TheCardsProgramIsTheOneTheFormulasGive) {
    const auto [mode, index] = GetParam();
    const MatrixCase& matrixCase = kMatrixCases[index];
    ASSERT_NO_FATAL_FAILURE(StartMixer(mode));
    ProgramModel model(mode);
    for (const MixerSet& set : matrixCase.sets) {
        // Compares the status as well, so a route the mode cannot carry must be refused by the
        // mixer exactly where the model refuses it.
        EXPECT_EQ(SetMixerParameter(Card(), set.section, set.channel, set.value, set.sub, set.control),
                  model.Apply(set))
            << set.section << "/" << set.channel << "/" << set.control << "/" << set.sub << " := " << set.value;
    }
    const auto expected = model.Program();
    const auto& program = Observe().dsp().program();
    for (size_t i = 0; i < program.size(); ++i) {
        EXPECT_EQ(program[i].coefficient, expected[i].coefficient) << "coefficient of entry " << i;
        EXPECT_EQ(program[i].address, expected[i].address) << "address word of entry " << i;
    }
}

// Three modes times eleven cases make 33 tests.
INSTANTIATE_TEST_SUITE_P(EveryClockMode, MixerProgramTest,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Range<size_t>(0, std::size(kMatrixCases))),
                         [](const auto& info) {
                             // Case names become part of the test name, as in Mode2_SumVolumes, so
                             // they must be unique and hold only letters, digits and underscores.
                             return std::string("Mode") + std::to_string(std::get<0>(info.param)) + "_" +
                                    kMatrixCases[std::get<1>(info.param)].name;
                         });

// From mode 3, with outputs on every sum pair, to mode 1 (one TDM slot, no
// buses): the whole program is written once, and no later single write of a
// send, a sum or a route reaches past the two mix rows and the output entries.
TEST_F(MixerProgramTest, AClockModeChangeWritesNoEntryOutsideTheNewModesProgram) {
    ASSERT_NO_FATAL_FAILURE(StartMixer(3));
    for (LONG out = 0; out < 4; ++out)
        ASSERT_EQ(SetMixerParameter(Card(), 2, out, 16 + out, 0, OUT_ROUTE), 1);
    // Bus 5 lives in row 7, so for input 3 this is entry 7 * 24 + 11 = 179, far past the 64
    // entries of mode 1.
    ASSERT_EQ(SetMixerParameter(Card(), 0, 3, 0x7000, 5, CHN_BUS_VOL), 1);
    // Drops the writes made while setting up, so that the count below covers the mode change only.
    Observe().clear_register_log();
    Card()->ClockMode = 1;
    SetDigitalInterfaceType(Card(), 1);
    ReapplyMixerSettings(Card(), 1);
    const auto reapplied = Observe().register_writes(0xB0);
    ASSERT_EQ(reapplied.size(), 1u);
    EXPECT_EQ(reapplied[0].value, 0u);
    const LONG length = MatrixProgramLength(1);
    ASSERT_EQ(length, 2 * 24 + 16);
    // The mode 3 program reached entry 207, so entries 64 to 207 would show leftovers if the
    // change did not clear them.
    for (size_t i = length; i < 256; ++i) {
        EXPECT_EQ(Observe().dsp().program()[i].coefficient, 0) << i;
        EXPECT_EQ(Observe().dsp().program()[i].address, 0) << i;
    }
    for (LONG out = 0; out < 6; ++out) {
        LONG route = 0;
        GetMixerParameter(Card(), 2, out, &route, 0, OUT_ROUTE);
        // Routes 17 to 19 have no slot in mode 1 and must have fallen back to 20; route 16 may
        // stay.
        EXPECT_TRUE(route == 16 || route == 20) << out << " " << route;
    }
    for (LONG slot = 1; slot < MATRIX_TDM_SLOTS; ++slot)
        EXPECT_EQ(Card()->Matrix.TdmOwner[slot], -1) << slot;
    Observe().clear_register_log();
    // Neither this bus send nor sum 7 has a row in mode 1, so a write that used the mode 3 layout
    // would land past the program's end.
    SetMixerParameter(Card(), 0, 3, 0x6000, 5, CHN_BUS_VOL);
    SetMixerParameter(Card(), 1, 7, 0x1000, 0, SUM_VOL);
    SetMixerParameter(Card(), 0, 3, 1, 0, CHN_SOLO);
    EXPECT_EQ(SetMixerParameter(Card(), 2, 3, 19, 0, OUT_ROUTE), -10);
    SetMixerParameter(Card(), 2, 5, 0x1000, 0, OUT_VOL_LEFT);
    ASSERT_EQ(SetMixerParameter(Card(), 2, 3, 16, 0, OUT_ROUTE), 1);
    for (const card::RegisterAccess& write : Observe().register_writes(0xB0))
        EXPECT_LT(write.value, static_cast<ULONG>(length));
}

} // namespace
