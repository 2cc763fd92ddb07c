// What the host processor offers the card's signal kernels, asked once per kernel table.
#pragma once

namespace card {

inline bool processor_has_avx2() {
    __builtin_cpu_init(); // may run before the processor model is set up by its own constructor
    return __builtin_cpu_supports("avx2");
}

inline bool processor_has_avx2_fma() {
    return processor_has_avx2() && __builtin_cpu_supports("fma");
}

} // namespace card
