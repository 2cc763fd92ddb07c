// The host side of the processor's pause (ntdef.h: YieldProcessor).
#include "ntdef.h"

#include <sched.h>

namespace hcx {

void YieldToHost() {
    sched_yield();
}

} // namespace hcx
