// What the process objects need from the kernel core (which defines these):
// process bodies, the process of the current thread, and the rundown and
// end of a process's threads.
#pragma once

#include <nt/ob.h>

namespace ob::glue {

// A new process body of the kernel core (not yet an object).
PEPROCESS NewProcessBody();
// Gives back a body from NewProcessBody when its object goes.
void FreeProcessBody(PEPROCESS process);
// The kernel core's system process.
PEPROCESS SystemProcessBody();
// The process the current thread runs in (the system process when none is set).
PEPROCESS CurrentThreadProcess();
// Makes the current thread run in `process` (nullptr: back to the system
// process); returns the process it ran in before.
PEPROCESS SwitchCurrentThreadProcess(PEPROCESS process);
// The kernel core's object of the current thread, or nullptr.
PVOID CurrentThreadObject();
// Lets the other threads of the process that run now reach their next wait
// or their end, then marks each as terminating: their system services fail,
// their user-mode waits end, and each unwinds to its start on its way back to
// user mode. Returns once none of them runs kernel code any more (each wait
// at most two seconds).
void TerminateThreads(PEPROCESS process);
// Runs down the pending user APCs of every thread of the process.
void RundownUserApcs(PEPROCESS process);
// Marks the process ended (exit status kept, STATUS_SUCCESS when none was
// set) and signals its dispatcher object: waiters on the process wake.
void SignalProcessEnded(PEPROCESS process);

} // namespace ob::glue
