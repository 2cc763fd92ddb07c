// Interrupt lines of the emulated machine, as devices drive them: a device
// asserts and deasserts a level-sensitive line, or signals a latched one, by
// vector; the kernel runs the connected service routines on the calling thread.
#pragma once

#include <nt/ke.h>

namespace ntemu {

// While a level-sensitive line is asserted, the service routines connected
// to the vector run in connection order (each at its SynchronizeIrql under
// its spin lock), round after round as long as the line stays asserted and
// a routine claims it. A line that stays asserted with no routine claiming it
// for kInterruptStormRounds rounds, or claimed but never deasserted for
// kInterruptClaimedStormRounds rounds, stops the machine with
// HARDWARE_INTERRUPT_STORM (P1 the vector, P2 the first interrupt object,
// P3 its routine, P4 1 unclaimed / 2 never deasserted). The routines run on
// the calling thread; when that thread is at or above the interrupt's IRQL
// they run as soon as it lowers its IRQL. Nothing runs while no routine is
// connected; connecting to an asserted line runs the routines at once.
constexpr ULONG kInterruptStormRounds = 100;
constexpr ULONG kInterruptClaimedStormRounds = 100000;
void AssertInterruptLine(ULONG vector);
void DeassertInterruptLine(ULONG vector);
bool InterruptLineAsserted(ULONG vector);

// A latched (edge) interrupt: one round of the connected routines, stopping
// at the first that claims it.
void SignalLatchedInterrupt(ULONG vector);

// Connected interrupt objects on the vector, and service routine calls made
// on it since boot.
ULONG InterruptConnectionCount(ULONG vector);
ULONGLONG InterruptServiceCount(ULONG vector);

} // namespace ntemu
