// A wait for something another host thread holds only for a few instructions
// (a busy slot, a table change, a small lock): spin with the processor's pause
// a few times, then yield to the host, which may have taken the holder off its
// processor and would otherwise keep it off while this thread spins. On a
// machine placed on one host processor the holder can only run once the
// waiter yields.
#pragma once

#include "ntdef.h"

namespace hcx {

class SpinThenYield {
public:
    explicit SpinThenYield(unsigned pauses) : pauses_(pauses) {}

    void Wait() {
        if (++spins_ < pauses_)
            YieldProcessor();
        else
            YieldToHost();
    }

private:
    const unsigned pauses_;
    unsigned spins_ = 0;
};

} // namespace hcx
