#pragma once

// FLAC files of digital silence put together frame by frame, without an
// encoder: any block size, any length, and a STREAMINFO total that may say
// something else than the frames held. Hours of audio take a few megabytes
// and a blink to make, as they do for whoever plants such a file.
#include "files/FlacComments.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace testing_helpers
{
    struct CraftedFlac
    {
        double rate = 48000.0;
        int bits = 16;
        /** Frames per FLAC frame: 4096 as our writer makes them, up to 65535. */
        int blockSize = 4096;
        /** Frames the file really holds. */
        juce::int64 frames = 0;
        /** What STREAMINFO says; -1 for the frames held. */
        juce::int64 claimed = -1;
        retrograb::files::FlacComments comments;
    };

    namespace crafted
    {
        struct Bits
        {
            std::vector<unsigned char> bytes;
            void put (juce::uint64 value, int count)
            {
                for (int i = count - 1; i >= 0; --i)
                {
                    if (used % 8 == 0)
                        bytes.push_back (0);
                    bytes.back() |= (unsigned char) (((value >> i) & 1u) << (7 - used % 8));
                    ++used;
                }
            }
            size_t used = 0;
        };

        inline unsigned char crc8 (const unsigned char* p, size_t n)
        {
            unsigned crc = 0;
            for (size_t i = 0; i < n; ++i)
            {
                crc ^= p[i];
                for (int b = 0; b < 8; ++b)
                    crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
            }
            return (unsigned char) crc;
        }

        inline juce::uint16 crc16 (const unsigned char* p, size_t n)
        {
            unsigned crc = 0;
            for (size_t i = 0; i < n; ++i)
            {
                crc ^= (unsigned) p[i] << 8;
                for (int b = 0; b < 8; ++b)
                    crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xffff : (crc << 1) & 0xffff;
            }
            return (juce::uint16) crc;
        }

        /** A frame number as FLAC codes it (UTF-8 style, up to 31 bits). */
        inline void putCodedNumber (std::vector<unsigned char>& out, juce::uint32 v)
        {
            if (v < 0x80)
            {
                out.push_back ((unsigned char) v);
                return;
            }
            int extra = v < 0x800 ? 1 : v < 0x10000 ? 2
                                    : v < 0x200000  ? 3
                                    : v < 0x4000000 ? 4
                                                    : 5;
            const unsigned char lead[] = { 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc };
            out.push_back ((unsigned char) (lead[extra] | (v >> (6 * extra))));
            for (int i = extra - 1; i >= 0; --i)
                out.push_back ((unsigned char) (0x80 | ((v >> (6 * i)) & 0x3f)));
        }

        /** One frame of silence: two CONSTANT subframes of value 0. */
        inline std::vector<unsigned char> frame (juce::uint32 number, int blockFrames, int bits)
        {
            std::vector<unsigned char> f { 0xff, 0xf8 };
            const bool standard = blockFrames == 4096;
            f.push_back ((unsigned char) ((standard ? 12 : 7) << 4));               // sample rate from STREAMINFO
            f.push_back ((unsigned char) ((1 << 4) | ((bits == 24 ? 6 : 4) << 1))); // two independent channels
            putCodedNumber (f, number);
            if (! standard)
            {
                f.push_back ((unsigned char) ((blockFrames - 1) >> 8));
                f.push_back ((unsigned char) ((blockFrames - 1) & 0xff));
            }
            f.push_back (crc8 (f.data(), f.size()));
            for (int ch = 0; ch < 2; ++ch)
            {
                f.push_back (0); // CONSTANT, no wasted bits
                for (int b = 0; b < bits / 8; ++b)
                    f.push_back (0);
            }
            const auto crc = crc16 (f.data(), f.size());
            f.push_back ((unsigned char) (crc >> 8));
            f.push_back ((unsigned char) (crc & 0xff));
            return f;
        }
    }

    /** Writes the file; its size in bytes. */
    inline juce::int64 writeCraftedFlac (const juce::File& file, const CraftedFlac& c)
    {
        using crafted::Bits;
        juce::MemoryOutputStream out;
        out.write ("fLaC", 4);

        Bits info;
        info.put (0, 1); // not the last block
        info.put (0, 7); // STREAMINFO
        info.put (34, 24);
        info.put ((juce::uint64) c.blockSize, 16);
        info.put ((juce::uint64) c.blockSize, 16);
        info.put (0, 24);
        info.put (0, 24);
        info.put ((juce::uint64) c.rate, 20);
        info.put (1, 3);
        info.put ((juce::uint64) c.bits - 1, 5);
        info.put ((juce::uint64) (c.claimed >= 0 ? c.claimed : c.frames), 36);
        for (int i = 0; i < 16; ++i)
            info.put (0, 8); // no MD5
        out.write (info.bytes.data(), info.bytes.size());

        juce::MemoryOutputStream comments;
        comments.writeInt (7);
        comments.write ("crafted", 7);
        comments.writeInt ((int) c.comments.size());
        for (const auto& [name, value] : c.comments)
        {
            const auto text = name + "=" + value;
            comments.writeInt ((int) text.getNumBytesAsUTF8());
            comments.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        }
        const auto length = comments.getDataSize();
        const unsigned char blockHeader[] = { 0x80 | 4, (unsigned char) (length >> 16), (unsigned char) (length >> 8), (unsigned char) length };
        out.write (blockHeader, 4);
        out.write (comments.getData(), length);

        juce::FileOutputStream file_ (file);
        file_.setPosition (0);
        file_.truncate();
        file_.write (out.getData(), out.getDataSize());
        juce::int64 written = (juce::int64) out.getDataSize();
        juce::uint32 number = 0;
        // Whole frames are all alike but for their number: made once per number.
        for (juce::int64 done = 0; done < c.frames; ++number)
        {
            const auto n = (int) juce::jmin<juce::int64> (c.blockSize, c.frames - done);
            const auto f = crafted::frame (number, n, c.bits);
            file_.write (f.data(), f.size());
            written += (juce::int64) f.size();
            done += n;
        }
        file_.flush();
        return written;
    }
}
