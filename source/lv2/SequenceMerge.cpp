/*
 * Merges two event sequences in a single pass, with one cursor on each input and the earlier event
 * appended to the output at each step. Both inputs must already be in frame order, as only their
 * front events are compared.
 */
#include "SequenceMerge.h"

// The LV2 headers are not on a system include path, and util.h trips our warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <lv2/atom/util.h>
#pragma GCC diagnostic pop

namespace retrograb::lv2
{
    namespace
    {
        /** Walks one input sequence; an absent one is empty. */
        struct Cursor
        {
            explicit Cursor (const LV2_Atom_Sequence* s) noexcept
                : seq (s), at (s != nullptr ? lv2_atom_sequence_begin (&s->body) : nullptr) {}

            // The null test comes first, so an absent input is done at once and its event is never
            // read.
            bool done() const noexcept { return seq == nullptr || lv2_atom_sequence_is_end (&seq->body, seq->atom.size, at); }
            const LV2_Atom_Event* event() const noexcept { return at; }
            void next() noexcept { at = lv2_atom_sequence_next (at); }

            const LV2_Atom_Sequence* seq;
            const LV2_Atom_Event* at;
        };
    }

    std::uint32_t mergeSequences (const LV2_Atom_Sequence* first, const LV2_Atom_Sequence* second,
                                  LV2_Atom_Sequence& out, std::uint32_t capacity, LV2_URID sequenceType) noexcept
    {
        out.atom.type = sequenceType;
        // Set before the loop because each append finds its write position from this size and then
        // increases it.
        out.atom.size = sizeof (LV2_Atom_Sequence_Body);
        out.body.unit = 0; // frames, as both inputs count them
        out.body.pad = 0;

        // lv2_atom_sequence_append_event measures the capacity from the body.
        const auto bodyCapacity = capacity >= sizeof (LV2_Atom) ? capacity - (std::uint32_t) sizeof (LV2_Atom) : 0u;
        std::uint32_t dropped = 0;
        Cursor a (first), b (second);

        while (! a.done() || ! b.done())
        {
            // Frames 0 and 64 in first with 64 and 100 in second come out as 0, 64 from first, 64
            // from second, 100.
            const bool takeA = ! a.done() && (b.done() || a.event()->time.frames <= b.event()->time.frames);
            auto& from = takeA ? a : b;
            // The loop goes on after an event that does not fit, so a smaller one behind it may
            // still be written.
            if (lv2_atom_sequence_append_event (&out, bodyCapacity, from.event()) == nullptr)
                ++dropped;
            from.next();
        }
        return dropped;
    }
}
