// Views of device register windows in user processes. A view is a range of
// pages below 2 GB that the host cannot touch; a user program's plain load or
// store there faults, and the machine's SIGSEGV handler carries the access
// out as the device's register access and goes on after the instruction,
// as the bus would for a real card's window.
//
// The handler decodes the one instruction at the faulting address: the moves
// a compiler emits for volatile register accesses (MOV to or from a general
// register, MOV of an immediate, MOVZX of a byte or word), with their prefixes,
// ModRM, SIB and displacement. Anything else is left to the next handler (a
// fault of the program).
#include "hal_internal.h"

#include <ucontext.h>

#include <cstdint>
#include <cstring>

namespace hal {

#if defined(__x86_64__)

namespace {

// gregs index of each general register by its encoding number.
constexpr int kRegisterSlot[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                   REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

} // namespace

bool DecodeRegisterMove(const uint8_t* code, RegisterMove* move) {
    RegisterMove result{};
    size_t at = 0;
    bool operandSize16 = false;
    uint8_t rex = 0;
    for (;; ++at) {
        if (at >= 4)
            return false;
        if (code[at] == 0x66) {
            operandSize16 = true;
            continue;
        }
        break;
    }
    if ((code[at] & 0xF0) == 0x40)
        rex = code[at++];
    const bool wide = (rex & 0x08) != 0;
    const uint8_t opcode = code[at++];
    enum class Form { Load, Store, StoreImmediate, LoadZeroExtend } form;
    if (opcode == 0x8B || opcode == 0x8A) {
        form = Form::Load;
        result.width = opcode == 0x8A ? 1 : wide ? 8 : operandSize16 ? 2 : 4;
    } else if (opcode == 0x89 || opcode == 0x88) {
        form = Form::Store;
        result.width = opcode == 0x88 ? 1 : wide ? 8 : operandSize16 ? 2 : 4;
    } else if (opcode == 0xC7 || opcode == 0xC6) {
        form = Form::StoreImmediate;
        result.width = opcode == 0xC6 ? 1 : wide ? 8 : operandSize16 ? 2 : 4;
    } else if (opcode == 0x0F && (code[at] == 0xB6 || code[at] == 0xB7)) {
        form = Form::LoadZeroExtend;
        result.width = code[at++] == 0xB6 ? 1 : 2;
        result.destinationWidth = wide ? 8 : operandSize16 ? 2 : 4;
    } else {
        return false;
    }
    const uint8_t modrm = code[at++];
    const uint8_t mod = modrm >> 6;
    const uint8_t reg = (modrm >> 3) & 7;
    const uint8_t rm = modrm & 7;
    if (mod == 3)
        return false; // a register operand: not an access of memory
    if (rm == 4) {
        const uint8_t sib = code[at++];
        if (mod == 0 && (sib & 7) == 5)
            at += 4;
    } else if (mod == 0 && rm == 5) {
        at += 4; // RIP-relative
    }
    at += mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (form == Form::StoreImmediate) {
        if (reg != 0)
            return false;
        const size_t bytes = result.width == 1 ? 1 : result.width == 2 ? 2 : 4;
        int64_t value = 0;
        if (bytes == 1)
            value = static_cast<int8_t>(code[at]);
        else if (bytes == 2)
            value = static_cast<int16_t>(code[at] | code[at + 1] << 8);
        else {
            int32_t word;
            std::memcpy(&word, code + at, 4);
            value = word;
        }
        at += bytes;
        result.immediate = static_cast<uint64_t>(value);
        result.hasImmediate = true;
    }
    result.write = form == Form::Store || form == Form::StoreImmediate;
    result.zeroExtend = form == Form::LoadZeroExtend;
    if (!result.zeroExtend)
        result.destinationWidth = result.width;
    result.registerNumber = reg | ((rex & 0x04) ? 8 : 0);
    // Without a REX prefix, byte registers 4-7 are AH, CH, DH and BH.
    result.highByte = result.width == 1 && !result.zeroExtend && rex == 0 && reg >= 4;
    if (result.highByte)
        result.registerNumber = reg - 4;
    result.length = at;
    *move = result;
    return true;
}

namespace {

uint64_t Mask(ULONG width) {
    return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1;
}

uint64_t ReadGeneralRegister(const ucontext_t& context, const RegisterMove& move) {
    const auto value = static_cast<uint64_t>(context.uc_mcontext.gregs[kRegisterSlot[move.registerNumber]]);
    return move.highByte ? (value >> 8) & 0xFF : value & Mask(move.width);
}

void WriteGeneralRegister(ucontext_t& context, const RegisterMove& move, uint64_t value) {
    auto& slot = context.uc_mcontext.gregs[kRegisterSlot[move.registerNumber]];
    auto current = static_cast<uint64_t>(slot);
    if (move.highByte)
        current = (current & ~uint64_t{0xFF00}) | (value & 0xFF) << 8;
    else if (move.destinationWidth == 4)
        current = value & 0xFFFFFFFF; // a 32-bit destination clears the upper half
    else if (move.destinationWidth == 8)
        current = value;
    else
        current = (current & ~Mask(move.destinationWidth)) | (value & Mask(move.destinationWidth));
    slot = static_cast<greg_t>(current);
}

} // namespace

bool EmulateRegisterViewFault(siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (!InRegisterView(address))
        return false;
    auto& machine = *static_cast<ucontext_t*>(context);
    const auto* code = reinterpret_cast<const uint8_t*>(machine.uc_mcontext.gregs[REG_RIP]);
    RegisterMove move;
    if (!DecodeRegisterMove(code, &move))
        return false;
    // A 64-bit move is two 32-bit register accesses, low word first.
    const ULONG parts = move.width == 8 ? 2 : 1;
    const ULONG width = move.width == 8 ? 4 : move.width;
    uint64_t value = move.write ? (move.hasImmediate ? move.immediate : ReadGeneralRegister(machine, move)) : 0;
    for (ULONG part = 0; part < parts; ++part) {
        // A write gives the device exactly the bytes of its width.
        ULONG word = static_cast<ULONG>((value >> (32 * part)) & Mask(width));
        if (!AccessRegisterView(address + 4 * part, width, move.write, &word))
            return false;
        if (!move.write)
            value |= static_cast<uint64_t>(word & Mask(width)) << (32 * part);
    }
    if (!move.write)
        WriteGeneralRegister(machine, move, value);
    machine.uc_mcontext.gregs[REG_RIP] += static_cast<greg_t>(move.length);
    return true;
}

#else

bool DecodeRegisterMove(const uint8_t*, RegisterMove*) {
    return false;
}

bool EmulateRegisterViewFault(siginfo_t*, void*) {
    return false;
}

#endif

} // namespace hal
