// DAT-marker packing: with the marker mode on, each AES input word carries the top 16 bits of the
// sample in bits 8-23 and the marker byte of that frame (from the marker source) in bits 0-7.
#include "card_core.h"

namespace card {

const std::int32_t* CardCore::pack_dat_marker(const std::int32_t* samples, std::size_t frames,
                                              unsigned side) {
    std::int32_t* marked = buffers_->marked;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t top16 = samples ? (std::uint32_t(samples[i]) >> 8) & 0xFFFFu : 0;
        const std::uint8_t marker = ports_.marker ? ports_.marker(ports_.aes_frame + i, side) : 0;
        marked[i] = std::int32_t(std::uint32_t(top16 << 8 | marker) << 8) >> 8;
    }
    return marked;
}

} // namespace card
