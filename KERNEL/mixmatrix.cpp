// The mixing matrix: the settings that shape the card's mixing program, the
// Q13 coefficients computed from them, the address words that tie inputs, mix
// rows, outputs and TDM slots together, and the writes of changed entries.
#include "mixer.h"

#include <cmath>

namespace {

// Program register offsets in memory window 0.
const ULONG MatrixIndexOffset = 176;
const ULONG MatrixValueOffset = 180;
// Written after the value, as the second half of a pair.
const ULONG MatrixAddressOffset = 184;

// Source kinds of an address word.
const LONG KindMixSlot = 2;
// Kinds tell the card where a source number counts: among the mix results, the playback channels
// or the inputs.
const LONG KindPlayback = 4;
const LONG KindInput = 15;

// Settings count 32768 as 1.0, and the card's coefficients count 8192 as 1.0. A 16-bit coefficient
// therefore reaches just under 4.0.
const double Unity = 32768.0;
const double Q13 = 8192.0;

// Element counts of a mode. ResetMatrix stores them minus one as the Last fields, so -1 there
// means none and loops up to them do not run.
struct TMatrixSizes {
    LONG Inputs;
    LONG Outputs;
    LONG TdmSlots;
    LONG Buses;
};

// Two master rows plus one row per bus always make two rows per TDM slot, which SetTdmSlot relies
// on: mode 3 has 2 + 6 = 8 rows for 4 slots. Mode 0 has no program.
const TMatrixSizes SizesByMode[4] = {{0, 0, 0, 0}, {24, 8, 1, 0}, {24, 8, 2, 2}, {24, 8, 4, 6}};

const TMatrixSizes& SizesOf(LONG mode) {
    return SizesByMode[mode >= 0 && mode <= 3 ? mode : 0];
}

// Rows 0 and 1 are the left and right master sums, and bus b is row 2 + b.
LONG MixRows(const TMixingMatrix* m) {
    return m->LastInput < 0 ? 0 : 2 + m->LastBus + 1;
}

LONG RowEntry(LONG column, LONG row) {
    return column + row * MATRIX_INPUTS;
}

// Values past 16 bits (levels near 2.0 multiplied up) are held at the limits
// rather than wrapped into the opposite sign.
SHORT Saturate(double value) {
    if (value > 32767.0)
        return 32767;
    if (value < -32768.0)
        return -32768;
    return static_cast<SHORT>(value);
}

// A Q13 coefficient rounded half to even.
SHORT Coefficient(double factor) {
    // A factor of 0.5 gives 4096. Gain, send and sum volume near 2.0 each multiply to almost 8.0,
    // which is held at 32767.
    return Saturate(std::nearbyint(factor * Q13));
}

volatile ULONG* ProgramRegister(TMixingMatrix* m, ULONG offset) {
    return reinterpret_cast<volatile ULONG*>(m->Card->Windows[0] + offset);
}

// Writes to whatever index the card holds, so the caller must have set it or be writing entries in
// sequence. The cast to USHORT keeps a negative value's sign out of the upper register half.
void WriteProgramPair(TMixingMatrix* m, LONG index) {
    WRITE_REGISTER_ULONG(ProgramRegister(m, MatrixValueOffset), static_cast<USHORT>(m->Value[index]));
    WRITE_REGISTER_ULONG(ProgramRegister(m, MatrixAddressOffset), m->Address[index]);
}

// ---- coefficients -------------------------------------------------------------------------------

double PanLeft(const TMatrixInput& input) {
    // Pan works as a balance: a side stays at full level until the pan moves past the centre away
    // from it. At 0xC000 the right factor is 1.0 and the left 16383 / 32768, about 0.5; at 0 the
    // left is capped at 1.0 and the right is 0.
    return std::fmin((0xFFFF - input.Pan) / Unity, 1.0);
}

double PanRight(const TMatrixInput& input) {
    return std::fmin(input.Pan / Unity, 1.0);
}

// Computes an input's coefficient in one bus row. A post-fader send follows mute and master, while
// a pre-fader send depends on neither; solo affects neither kind. With gain and sum at 32768 and
// send and master at 16384, post gives 0.25 or 2048, and pre gives 0.5 or 4096.
void ComputeSend(TMixingMatrix* m, LONG column, LONG bus) {
    const TMatrixInput& input = m->Inputs[column];
    const TMatrixBusSend& send = input.Buses[bus];
    double x = (input.Gain / Unity) * (send.Send / Unity) * (m->SumVolume[2 + bus] / Unity);
    if (!send.Pre)
        x = input.Mute ? 0.0 : x * input.Master / Unity;
    const LONG entry = RowEntry(column, 2 + bus);
    m->Value[entry] = Coefficient(x);
    // WriteMatrixEntry sends the stored value, so the store has to come first.
    WriteMatrixEntry(m, entry);
}

// Computes an input's coefficients in the two master rows. It reads AnySolo, which must already
// match the inputs' Solo settings.
void ComputeMaster(TMixingMatrix* m, LONG column) {
    const TMatrixInput& input = m->Inputs[column];
    double left = 0.0;
    double right = 0.0;
    if (!input.Mute) {
        const double base = (input.Gain / Unity) * (input.Master / Unity);
        left = m->SumVolume[0] / Unity * base;
        right = m->SumVolume[1] / Unity * base;
    }
    // Once any input is soloed, the others fall silent in the master rows only; their bus sends
    // keep running.
    if (m->AnySolo && !input.Solo)
        left = right = 0.0;
    m->Value[RowEntry(column, 0)] = Coefficient(PanLeft(input) * left);
    m->Value[RowEntry(column, 1)] = Coefficient(PanRight(input) * right);
    WriteMatrixEntry(m, RowEntry(column, 0));
    WriteMatrixEntry(m, RowEntry(column, 1));
}

void RecomputeColumn(TMixingMatrix* m, LONG column) {
    for (LONG bus = 0; bus <= m->LastBus; ++bus)
        ComputeSend(m, column, bus);
    ComputeMaster(m, column);
}

// Counted afresh over the mode's inputs, because switching one solo off does not tell whether
// another is still on.
void TakeAnySolo(TMixingMatrix* m) {
    m->AnySolo = 0;
    for (LONG column = 0; column <= m->LastInput; ++column) {
        if (m->Inputs[column].Solo)
            m->AnySolo = 1;
    }
}

// One solo change can silence or restore every other input, so all columns are recomputed. Only
// the master rows need it, since sends do not depend on solo.
void UpdateSolo(TMixingMatrix* m) {
    TakeAnySolo(m);
    for (LONG column = 0; column <= m->LastInput; ++column)
        ComputeMaster(m, column);
}

// ---- outputs and routes ---------------------------------------------------------------------------

LONG LeftVolumeEntry(const TMixingMatrix* m, LONG output) {
    // Output entries follow the mix rows in descending order, two per output: output 0 has offsets
    // 15 and 14, output 7 has 1 and 0. The 16 matches the two entries for each of 8 outputs
    // counted in MatrixProgramLength.
    return MixRows(m) * MATRIX_INPUTS + 16 - 1 - 2 * output;
}

LONG RightVolumeEntry(const TMixingMatrix* m, LONG output) {
    // Directly below the left entry; SetOutputSource addresses it as left - 1.
    return MixRows(m) * MATRIX_INPUTS + 16 - 2 - 2 * output;
}

SHORT OutputVolume(const TMatrixOutput& output, LONG volume) {
    // Dividing by 4 turns the 32768 unity into the 8192 of Q13. It truncates, so 65535 becomes
    // 16383.
    return output.Mute ? 0 : Saturate(volume / 4);
}

void WriteOutputLeft(TMixingMatrix* m, LONG output) {
    const LONG entry = LeftVolumeEntry(m, output);
    m->Value[entry] = OutputVolume(m->Outputs[output], m->Outputs[output].VolumeLeft);
    WriteMatrixEntry(m, entry);
}

void WriteOutputRight(TMixingMatrix* m, LONG output) {
    const LONG entry = RightVolumeEntry(m, output);
    m->Value[entry] = OutputVolume(m->Outputs[output], m->Outputs[output].VolumeRight);
    WriteMatrixEntry(m, entry);
}

void SetOutputSource(TMixingMatrix* m, LONG output, LONG source, LONG kind) {
    // Input pairs count from 0 in the address word. Pairs 12 to 15 need no step here, because the
    // 16-bit cut in MatrixAddressWord has the same effect: 2 * 12 = 24 leaves 8 in the top four
    // bits.
    if (source >= 8 && source <= 11)
        source -= 8;
    const LONG left = LeftVolumeEntry(m, output);
    m->Address[left] = MatrixAddressWord(2 * source, kind, 2 * output, 2, 3);
    m->Address[left - 1] = MatrixAddressWord(2 * source + 1, kind, 2 * output + 1, 2, 3);
    WriteMatrixEntry(m, left);
    WriteMatrixEntry(m, left - 1);
}

// Directs a pair of mix rows to an output's mix slots, or to none when the output is -1. The
// destination sits in the low byte of each row's last address word; the high byte still names that
// column's source and must be kept. Output 3 gets low bytes 0x6F and 0x7F.
void SetTdmSlot(TMixingMatrix* m, LONG slot, LONG output) {
    const LONG first = (2 * slot + 1) * MATRIX_INPUTS - 1;
    const LONG second = (2 * slot + 2) * MATRIX_INPUTS - 1;
    const USHORT firstLow = static_cast<USHORT>(output == -1 ? 2 : (2 * output) * 16 + 15);
    const USHORT secondLow = static_cast<USHORT>(output == -1 ? 2 : (2 * output + 1) * 16 + 15);
    m->Address[first] = static_cast<USHORT>((m->Address[first] & 0xFF00) | firstLow);
    m->Address[second] = static_cast<USHORT>((m->Address[second] & 0xFF00) | secondLow);
    WriteMatrixEntry(m, first);
    WriteMatrixEntry(m, second);
}

// Assigns TDM slots to outputs that play a sum. The first output on a sum owns its slot and later
// ones read the owner's mix: with outputs 1 and 4 on route 16, output 1 owns slot 0 and output 4
// takes its source from output 1. Ownership is rebuilt from nothing, because the owner leaving a
// sum passes the slot to the next output, whose source then changes too.
void RebuildRoutes(TMixingMatrix* m, LONG changed) {
    for (LONG slot = 0; slot <= m->LastTdm; ++slot)
        m->TdmOwner[slot] = -1;
    for (LONG p = 0; p <= m->LastOutput; ++p) {
        const LONG route = m->Outputs[p].Route;
        if (route < ROUTE_FIRST_SUM) {
            // Other outputs on plain routes do not depend on slot ownership, so their entries stay
            // as they are.
            if (p == changed)
                SetOutputSource(m, p, route, route < 8 ? KindPlayback : KindInput);
            continue;
        }
        const LONG slot = route - ROUTE_FIRST_SUM;
        if (slot > m->LastTdm)
            continue;
        if (m->TdmOwner[slot] == -1) {
            m->TdmOwner[slot] = p;
            SetTdmSlot(m, slot, p);
            SetOutputSource(m, p, p, KindMixSlot);
        } else {
            SetOutputSource(m, p, m->TdmOwner[slot], KindMixSlot);
        }
    }
    // Done last, when all claims are known, so that a slot nobody plays stops feeding its former
    // output.
    for (LONG slot = 0; slot <= m->LastTdm; ++slot) {
        if (m->TdmOwner[slot] == -1)
            SetTdmSlot(m, slot, -1);
    }
}

// ---- SetMatrixValue by section ----------------------------------------------------------------------

void SetInputValue(TMixingMatrix* m, LONG column, LONG control, LONG sub, LONG value) {
    if (column < 0 || column > m->LastInput)
        return;
    TMatrixInput& input = m->Inputs[column];
    switch (control) {
    case CHN_INPSEL:
        // Only remembered; no coefficient depends on it.
        input.InpSel = value;
        return;
    case CHN_GAIN:
        input.Gain = value;
        RecomputeColumn(m, column);
        return;
    case CHN_BUS_VOL:
    case CHN_BUS_PRE:
        if (sub < 0 || sub >= MIXER_BUSES)
            return;
        if (control == CHN_BUS_VOL)
            input.Buses[sub].Send = value;
        else
            input.Buses[sub].Pre = value;
        // A send to a bus that the mode lacks is stored without being computed, and takes effect
        // when ResetMatrix brings in a mode with that bus.
        if (sub <= m->LastBus)
            ComputeSend(m, column, sub);
        return;
    case CHN_MUTE:
        input.Mute = value;
        RecomputeColumn(m, column);
        return;
    case CHN_SOLO:
        input.Solo = value;
        // Solo reaches beyond its own column, unlike the other input controls.
        UpdateSolo(m);
        return;
    case CHN_MASTER_PAN:
        input.Pan = value;
        RecomputeColumn(m, column);
        return;
    case CHN_MASTER_VOL:
        input.Master = value;
        RecomputeColumn(m, column);
        return;
    default:
        return;
    }
}

void SetSumValue(TMixingMatrix* m, LONG column, LONG control, LONG value) {
    if (control != SUM_VOL || column < 0 || column >= MIXER_SUMS)
        return;
    // Stored even for a bus the current mode lacks, so a later ResetMatrix can use it.
    m->SumVolume[column] = value;
    if (column < 2) {
        for (LONG k = 0; k <= m->LastInput; ++k)
            RecomputeColumn(m, k);
        return;
    }
    const LONG bus = column - 2;
    if (bus > m->LastBus)
        return;
    for (LONG k = 0; k <= m->LastInput; ++k)
        ComputeSend(m, k, bus);
}

void SetOutputValue(TMixingMatrix* m, LONG output, LONG control, LONG value) {
    if (output < 0 || output > m->LastOutput)
        return;
    TMatrixOutput& out = m->Outputs[output];
    switch (control) {
    case OUT_ROUTE:
        // -1 is the output's own playback; a sum the mode has no TDM slot for is not taken.
        if (value < MATRIX_ROUTE_OWN || value > m->LastTdm + ROUTE_FIRST_SUM)
            return;
        out.Route = value;
        RebuildRoutes(m, output);
        return;
    case OUT_MUTE:
        out.Mute = value;
        WriteOutputLeft(m, output);
        WriteOutputRight(m, output);
        return;
    case OUT_VOL_LEFT:
        out.VolumeLeft = value;
        WriteOutputLeft(m, output);
        return;
    case OUT_VOL_RIGHT:
        out.VolumeRight = value;
        WriteOutputRight(m, output);
        return;
    default:
        return;
    }
}

} // namespace

// Packs three 4-bit fields and two 2-bit fields, highest first; a source past 15 loses its upper
// bits to the mask. Source 2, kind 4, destination 2 with 2 and 3 gives 0x242B, the left word of
// output 1 playing playback pair 1.
USHORT MatrixAddressWord(LONG Source, LONG Kind, LONG Destination, LONG OpHigh, LONG OpLow) {
    return static_cast<USHORT>((Source * 4096 + Kind * 256 + Destination * 16 + OpHigh * 4 + OpLow) & 0xFFFF);
}

// Zero for a mode without a program, which makes WriteMatrixEntry refuse every index.
LONG MatrixProgramLength(LONG Mode) {
    const TMatrixSizes& sizes = SizesOf(Mode);
    if (sizes.Inputs == 0)
        return 0;
    return (2 + sizes.Buses) * MATRIX_INPUTS + 2 * sizes.Outputs;
}

VOID WriteMatrixEntry(TMixingMatrix* Matrix, LONG Index) {
    // A single write never reaches past the program of the mode it was built for.
    if (!Matrix->Card || Matrix->WritesHeld || Index < 0 || Index >= MatrixProgramLength(Matrix->Mode))
        return;
    WRITE_REGISTER_ULONG(ProgramRegister(Matrix, MatrixIndexOffset), static_cast<ULONG>(Index));
    WriteProgramPair(Matrix, Index);
}

VOID InitMatrixObject(TMixingMatrix* Matrix) {
    // No program until the first reset gives the mode.
    Matrix->Mode = 0;
    // With -1 everywhere, loops over inputs, outputs, slots and buses do nothing and the setters
    // refuse every column and output.
    Matrix->LastInput = Matrix->LastOutput = Matrix->LastTdm = Matrix->LastBus = -1;
    Matrix->AnySolo = 0;
    for (LONG& owner : Matrix->TdmOwner)
        owner = -1;
}

// Rebuilds the program for a mode from the settings kept in the object. Input, sum and output
// settings survive, apart from routes the new mode cannot serve.
VOID ResetMatrix(TMixingMatrix* Matrix, LONG Mode) {
    TMixingMatrix* m = Matrix;
    const TMatrixSizes& sizes = SizesOf(Mode);
    m->Mode = (Mode >= 0 && Mode <= 3) ? Mode : 0;
    m->LastInput = sizes.Inputs - 1;
    m->LastOutput = sizes.Outputs - 1;
    m->LastTdm = sizes.TdmSlots - 1;
    m->LastBus = sizes.Buses - 1;
    for (LONG& owner : m->TdmOwner)
        owner = -1;
    // A stored route to a sum the new mode has no TDM slot for plays the output's own pair.
    for (TMatrixOutput& output : m->Outputs) {
        if (output.Route > m->LastTdm + ROUTE_FIRST_SUM)
            output.Route = MATRIX_ROUTE_OWN;
    }
    // This also clears the outputs' volume and source entries, which the code below does not
    // refill; they come back as SetMatrixValue sets each output's controls.
    RtlZeroMemory(m->Address, sizeof(m->Address));
    RtlZeroMemory(m->Value, sizeof(m->Value));
    for (LONG row = 0; row < MixRows(m); ++row) {
        USHORT* block = &m->Address[row * MATRIX_INPUTS];
        // Each row takes the same sources: playback channels 0 to 7 in columns 0 to 7, then inputs
        // 0 to 14 in columns 8 to 22.
        for (LONG i = 0; i < 8; ++i) {
            block[i] = MatrixAddressWord(i, KindPlayback, 0, 0, 0);
            block[8 + i] = MatrixAddressWord(i, KindInput, 0, 0, 0);
        }
        for (LONG i = 8; i <= 14; ++i)
            block[8 + i] = MatrixAddressWord(i, KindInput, 0, 0, 0);
        // The last column takes input 15, and its low byte is the part SetTdmSlot replaces later.
        block[23] = MatrixAddressWord(15, 15, 2, 3, 0);
    }
    // Needed before the columns, since ComputeMaster reads AnySolo and the new mode may cover a
    // different number of inputs.
    TakeAnySolo(m);
    // The columns reach the card with the whole program below.
    const LONG held = m->WritesHeld;
    m->WritesHeld = 1;
    for (LONG column = 0; column <= m->LastInput; ++column)
        RecomputeColumn(m, column);
    m->WritesHeld = held;
    // If the caller was already holding writes, the program stays in memory until the caller's own
    // WriteWholeMatrix.
    if (!held)
        WriteWholeMatrix(m);
}

VOID HoldMatrixWrites(TMixingMatrix* Matrix) {
    Matrix->WritesHeld = 1;
}

VOID WriteWholeMatrix(TMixingMatrix* Matrix) {
    // The hold ends even when no card is attached.
    Matrix->WritesHeld = 0;
    if (!Matrix->Card)
        return;
    // The card advances its index after each pair.
    WRITE_REGISTER_ULONG(ProgramRegister(Matrix, MatrixIndexOffset), 0);
    // Runs past the end of the mode's program too, so entries left on the card by a longer program
    // are overwritten.
    for (LONG i = 0; i < MATRIX_ENTRIES; ++i)
        WriteProgramPair(Matrix, i);
}

// Settings are stored first and the entries that depend on them recomputed after. Unknown sections
// and controls are ignored, and SubControl, the bus number, matters only for inputs.
VOID SetMatrixValue(TMixingMatrix* Matrix, LONG Section, LONG Column, LONG Control, LONG SubControl,
                    LONG Value) {
    switch (Section) {
    case MIXER_SECTION_INPUTS:
        SetInputValue(Matrix, Column, Control, SubControl, Value);
        return;
    case MIXER_SECTION_SUMS:
        SetSumValue(Matrix, Column, Control, Value);
        return;
    case MIXER_SECTION_OUTPUTS:
        SetOutputValue(Matrix, Column, Control, Value);
        return;
    default:
        return;
    }
}
