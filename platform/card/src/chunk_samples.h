// A chunk's few samples copied or zeroed: four per SSE2 step, then two and one. The compiler
// makes a plain loop a call of memmove or memset, or expands it to a string move, either of
// which costs more than the 1-16 frames of a short chunk. (The zero is hidden from the
// compiler for that reason.)
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace card {

inline void copy_samples(std::int32_t* to, const std::int32_t* from, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    if (count - i >= 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + i)));
        i += 2;
    }
    if (i < count)
        to[i] = from[i];
}

inline void zero_samples(std::int32_t* to, std::size_t count) {
    __m128i zero = _mm_setzero_si128();
    asm("" : "+x"(zero));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), zero);
    if (count - i >= 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), zero);
        i += 2;
    }
    if (i < count)
        to[i] = _mm_cvtsi128_si32(zero);
}

} // namespace card
