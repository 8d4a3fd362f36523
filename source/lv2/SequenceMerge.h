#pragma once

#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <cstdint>

namespace retrograb::lv2
{
    /**
        Writes the events of two atom sequences into one, in frame order (an
        event of `first` before one of `second` at the same frame). Either
        input may be null, as an unconnected port is. `out` holds `capacity`
        bytes, its header included, and must be 8-byte aligned; events that do
        not fit are left out, and their count is returned. No allocation, no
        locks: this runs on the audio thread.
    */
    std::uint32_t mergeSequences (const LV2_Atom_Sequence* first, const LV2_Atom_Sequence* second,
                                  LV2_Atom_Sequence& out, std::uint32_t capacity, LV2_URID sequenceType) noexcept;
}
