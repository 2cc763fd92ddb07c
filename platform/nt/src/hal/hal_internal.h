// What the HAL's sources share with the memory manager and the machine's
// fault handler: register windows seen through views in user processes.
#pragma once

#include <nt/ke.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace hal {

// ---- io_space.cpp ------------------------------------------------------------------------------
// True when [physical, physical + length) lies in one registered register window.
bool RegisterWindowHolds(ULONG64 physical, SIZE_T length);
// Makes [address, address + length), pages the host cannot touch, a view of
// the register window at physical; false when no more views can be kept.
bool AddRegisterView(uintptr_t address, SIZE_T length, ULONG64 physical, bool writable);
void RemoveRegisterView(uintptr_t address);
bool InRegisterView(uintptr_t address);
// One register access through a view; false when the address is in no view,
// or for a write through a read-only one. A pulled device reads as all ones.
bool AccessRegisterView(uintptr_t address, ULONG width, bool write, ULONG* value);
// The physical address behind an address of a kernel mapping (MmMapIoSpace).
bool PhysicalOfIoSpace(const void* address, ULONG64* physical);

// ---- register_views.cpp -------------------------------------------------------------------------
// One move instruction between a general register (or an immediate) and memory.
struct RegisterMove {
    ULONG width;            // bytes of memory accessed: 1, 2, 4 or 8
    ULONG destinationWidth; // loads: bytes of the register written
    bool write;
    bool hasImmediate;
    uint64_t immediate;
    bool zeroExtend; // MOVZX
    bool highByte;   // AH, CH, DH or BH
    int registerNumber;
    size_t length; // bytes of the instruction
};
// Decodes the instruction at code; false for any other instruction.
bool DecodeRegisterMove(const uint8_t* code, RegisterMove* move);
// Carries out a faulting access of a register view as the register access
// and moves the thread past the instruction; false when the fault is not one.
bool EmulateRegisterViewFault(siginfo_t* info, void* context);

} // namespace hal
