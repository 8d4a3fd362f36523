/*
 * Checks mergeSequences, which joins two LV2 event sequences into one ordered by frame and returns
 * how many events it left out. Sequence builds an input by appending padded events, and also
 * serves as the output buffer, whose contents are read back as comparable records. An event's body
 * is filled with a single tag byte, so a record shows both which event came out and whether its
 * bytes stayed together. The cases cover ordering, absent or empty inputs and an output that is
 * too small.
 */
#include "lv2/SequenceMerge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using retrograb::lv2::mergeSequences;

namespace
{
    // The numbers only have to differ from each other. sequenceType is handed to the merge, which
    // must put it in the output's header.
    constexpr LV2_URID sequenceType = 7, midiType = 11, objectType = 13;

    /** An atom sequence in an 8-byte aligned buffer of its own. */
    struct Sequence
    {
        explicit Sequence (std::uint32_t capacityBytes = 4096) : words (capacityBytes / 8), capacity (capacityBytes)
        {
            // atom.size leaves out the 8-byte atom header but counts the 8-byte sequence body
            // header, so a sequence without events has size 8, not 0.
            seq()->atom = { sizeof (LV2_Atom_Sequence_Body), sequenceType };
            seq()->body = { 0, 0 };
        }

        LV2_Atom_Sequence* seq() { return reinterpret_cast<LV2_Atom_Sequence*> (words.data()); }

        /** Appends an event whose body is `size` bytes, all `tag`. */
        Sequence& add (std::int64_t frame, LV2_URID type, std::uint8_t tag, std::uint32_t size = 3)
        {
            // Whole 64-bit words keep the event aligned; the division rounds up, so 16 + 3 bytes
            // take 3 words.
            std::vector<std::uint64_t> event ((sizeof (LV2_Atom_Event) + size + 7) / 8);
            auto* e = reinterpret_cast<LV2_Atom_Event*> (event.data());
            e->time.frames = frame;
            e->body = { size, type };
            std::memset (e + 1, tag, size);
            const auto total = (std::uint32_t) (sizeof (LV2_Atom_Event) + size);
            // atom.size counts from body, so body plus that size, rounded up to 8, is where the
            // next event starts.
            auto* end = reinterpret_cast<std::uint8_t*> (&seq()->body) + ((seq()->atom.size + 7u) & ~7u);
            std::memcpy (end, e, total);
            // The padding counts too: a 3-byte body makes a 19-byte event that adds 24 to the
            // size.
            seq()->atom.size += (total + 7u) & ~7u;
            return *this;
        }

        struct Seen
        {
            std::int64_t frame;
            LV2_URID type;
            std::uint8_t tag;
            std::uint32_t size;
            bool operator== (const Seen& o) const { return frame == o.frame && type == o.type && tag == o.tag && size == o.size; }
        };

        /** The events as they stand, each checked to hold its tag throughout. */
        std::vector<Seen> events()
        {
            std::vector<Seen> out;
            const auto* body = reinterpret_cast<const std::uint8_t*> (&seq()->body);
            // Offsets count from body, so the first event is at 8 and a size of 8 yields no
            // events.
            for (std::uint32_t at = sizeof (LV2_Atom_Sequence_Body); at < seq()->atom.size;)
            {
                const auto* e = reinterpret_cast<const LV2_Atom_Event*> (body + at);
                const auto* data = reinterpret_cast<const std::uint8_t*> (e + 1);
                // data[0] is the reference for the remaining bytes, so an event mixed from two
                // tags fails here.
                for (std::uint32_t i = 1; i < e->body.size; ++i)
                    EXPECT_EQ (data[i], data[0]) << "event body torn at byte " << i;
                out.push_back ({ e->time.frames, e->body.type, data[0], e->body.size });
                at += (std::uint32_t) ((sizeof (LV2_Atom_Event) + e->body.size + 7u) & ~7u);
            }
            return out;
        }

        std::vector<std::uint64_t> words;
        std::uint32_t capacity;
    };

    // GoogleTest uses this to print a failed comparison. The tag is cast because a uint8_t would
    // print as a character.
    std::ostream& operator<< (std::ostream& os, const Sequence::Seen& s)
    {
        return os << "{frame " << s.frame << ", type " << s.type << ", tag " << (int) s.tag << ", " << s.size << " bytes}";
    }
}

TEST (SequenceMerge, EventsComeOutInFrameOrderWithTheFirstInputsFirstAtEqualFrames)
{
    // Transport and parameter events (objects) in the first input, MIDI in the second.
    Sequence control, midi, out;
    // Frames 0 and 100 occur in both inputs; these are the ties that the control events must win.
    control.add (0, objectType, 1, 40).add (100, objectType, 2, 24).add (511, objectType, 3, 8);
    midi.add (0, midiType, 10).add (99, midiType, 11).add (100, midiType, 12).add (300, midiType, 13);

    EXPECT_EQ (mergeSequences (control.seq(), midi.seq(), *out.seq(), out.capacity, sequenceType), 0u);
    EXPECT_EQ (out.seq()->atom.type, sequenceType);
    EXPECT_EQ (out.seq()->body.unit, 0u);
    const std::vector<Sequence::Seen> expected { { 0, objectType, 1, 40 }, { 0, midiType, 10, 3 }, { 99, midiType, 11, 3 }, { 100, objectType, 2, 24 }, { 100, midiType, 12, 3 }, { 300, midiType, 13, 3 }, { 511, objectType, 3, 8 } };
    EXPECT_EQ (out.events(), expected);
}

TEST (SequenceMerge, AnUnconnectedOrEmptyInputLeavesTheOtherAsItWas)
{
    Sequence midi, empty;
    midi.add (5, midiType, 1).add (6, midiType, 2);
    const auto expected = midi.events();

    struct Case
    {
        const char* name;
        LV2_Atom_Sequence* first;
        LV2_Atom_Sequence* second;
        std::vector<Sequence::Seen> result;
    };
    const Case cases[] = { { "no transport port", nullptr, midi.seq(), expected },
                           { "no MIDI port", midi.seq(), nullptr, expected },
                           { "an empty transport sequence", empty.seq(), midi.seq(), expected },
                           { "neither port", nullptr, nullptr, {} } };

    for (const auto& c : cases)
    {
        Sequence out;
        // The fill covers the header too, so the merge has to write a valid one even when both
        // inputs are null.
        std::memset (out.words.data(), 0xee, out.capacity); // what the last block left
        EXPECT_EQ (mergeSequences (c.first, c.second, *out.seq(), out.capacity, sequenceType), 0u) << c.name;
        EXPECT_EQ (out.events(), c.result) << c.name;
    }
}

TEST (SequenceMerge, EventsThatDoNotFitAreLeftOutAndCountedWithoutWritingPastTheBuffer)
{
    Sequence control, midi;
    control.add (0, objectType, 1, 64);
    for (int i = 0; i < 8; ++i)
        midi.add (10 + i, midiType, (std::uint8_t) (20 + i));

    // Room for the header, the object (16 + 64 bytes) and three MIDI events (16 + 8 each), in a larger buffer.
    const std::uint32_t capacity = sizeof (LV2_Atom_Sequence) + 80 + 3 * 24;
    // capacity is 16 + 80 + 72 = 168 bytes while the buffer holds 232, which leaves 64 guard bytes
    // behind it.
    Sequence out (capacity + 64);
    std::memset (out.words.data(), 0xee, out.capacity);

    // The merge is told 168, not the buffer's real size. Three of the eight MIDI events fit, so
    // five are counted as left out.
    EXPECT_EQ (mergeSequences (control.seq(), midi.seq(), *out.seq(), capacity, sequenceType), 5u);
    const std::vector<Sequence::Seen> expected { { 0, objectType, 1, 64 }, { 10, midiType, 20, 3 }, { 11, midiType, 21, 3 }, { 12, midiType, 22, 3 } };
    EXPECT_EQ (out.events(), expected);
    // The sequence fills its room exactly: 8 bytes of atom header plus a size of 160.
    EXPECT_EQ (sizeof (LV2_Atom) + out.seq()->atom.size, capacity);
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (out.words.data());
    for (std::uint32_t i = capacity; i < out.capacity; ++i)
        ASSERT_EQ (bytes[i], 0xee) << "written past the capacity at byte " << i;
}
