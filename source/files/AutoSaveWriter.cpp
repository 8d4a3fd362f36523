#include "AutoSaveWriter.h"
#include "FlacWriter.h"

#include <cerrno>
#include <cstring>

namespace retrograb::files
{
    namespace
    {
        /**
            A WAV file whose header, with the marks in it, fills its first
            page (see markedHeaderBytes) and is rewritten in one write: the
            sizes counted so far and the marks, once a second or when asked.
            Its fmt and bext chunks are JUCE's own, taken from the header
            JUCE's writer makes for the same settings.
        */
        class WavWriter final : public AutoSaveWriter
        {
        public:
            static std::unique_ptr<WavWriter> create (std::unique_ptr<juce::OutputStream> out, const AutoSaveFileSettings& wanted, int& writeError)
            {
                if (wanted.bitDepth != 16 && wanted.bitDepth != 24 && wanted.bitDepth != 32)
                    return nullptr;

                auto header = std::make_unique<juce::MemoryOutputStream>();
                auto* memory = header.get();
                juce::MemoryBlock prefix;
                {
                    juce::WavAudioFormat wav;
                    std::unique_ptr<juce::AudioFormatWriter> juceWriter (
                        wav.createWriterFor (header.get(), wanted.rate, juce::AudioChannelSet::stereo(), wanted.bitDepth,
                                             autoSaveMarkFor (wanted.firstFrame, wanted.rate, wanted.instanceId, wanted.keepMinutes, wanted.timeReference), 0));
                    if (juceWriter == nullptr)
                        return nullptr;
                    header.release(); // the writer owns it now
                    prefix = memory->getMemoryBlock();
                }

                // JUCE's header ends with an empty data chunk's; the marks go before it.
                const auto size = prefix.getSize();
                if (size < 20 || size % 2 != 0 || size + 8 + 8 > (size_t) markedHeaderBytes
                    || std::memcmp (static_cast<const char*> (prefix.getData()) + size - 8, "data", 4) != 0)
                    return nullptr;
                prefix.setSize (size - 8);

                std::unique_ptr<WavWriter> writer (new WavWriter (std::move (out), std::move (prefix), wanted.bitDepth));
                if (! writer->writeHeader())
                {
                    writeError = writer->writeErrno != 0 ? writer->writeErrno : EIO;
                    return nullptr;
                }
                return writer;
            }

            bool write (const float* const* channels, int numFrames) override
            {
                if (failed)
                    return false;

                constexpr int piece = 4096;
                const int bytes = bits / 8;
                packed.resize ((size_t) (piece * 2 * bytes));
                for (int done = 0; done < numFrames;)
                {
                    const int n = juce::jmin (piece, numFrames - done);
                    const float* l = channels[0] + done;
                    const float* r = channels[1] + done;
                    auto* p = reinterpret_cast<unsigned char*> (packed.data());
                    if (bits == 32)
                        packFloats (l, r, n, p);
                    else if (bits == 24)
                        packInts<3> (l, r, n, p);
                    else
                        packInts<2> (l, r, n, p);
                    if (! out->write (packed.data(), (size_t) (n * 2 * bytes)))
                        return fail();
                    frames += n;
                    done += n;
                }
                return true;
            }

            // The header goes to the system in place; like JUCE's writer before
            // it, nothing waits for the disk: a killed process loses nothing
            // the system has.
            bool flush (bool) override
            {
                const auto end = out->getPosition();
                if (failed || ! out->setPosition (0) || ! writeHeader() || ! out->setPosition (end))
                    return fail();
                return true;
            }

            bool finish() override { return flush (false); }

            int setMarks (const std::vector<FileMark>& wanted) override
            {
                marks = wanted;
                int kept = 0;
                wavMarkChunks (marks, regionBytes(), kept);
                return kept;
            }

            TrimToWholeFrames trimmer() const override
            {
                return [] (const FileHandle& file) { return trimToWrittenFrames (file); };
            }
            juce::OutputStream* stream() const override { return out.get(); }

        private:
            WavWriter (std::unique_ptr<juce::OutputStream> s, juce::MemoryBlock p, int b) : out (std::move (s)), prefix (std::move (p)), bits (b) {}

            size_t regionBytes() const { return (size_t) markedHeaderBytes - 8 - prefix.getSize(); }

            /** The whole first page, as the file stands, at the stream's position (its start). */
            bool writeHeader()
            {
                int kept = 0;
                const auto dataBytes = (juce::uint64) frames * 2 * (juce::uint64) (bits / 8);
                juce::MemoryOutputStream page ((size_t) markedHeaderBytes);
                page << prefix << wavMarkChunks (marks, regionBytes(), kept);
                page.write ("data", 4);
                page.writeInt ((int) (juce::uint32) dataBytes);
                auto* bytes = static_cast<char*> (const_cast<void*> (page.getData()));
                const auto riff = juce::ByteOrder::swapIfBigEndian ((juce::uint32) ((juce::uint64) markedHeaderBytes - 8 + dataBytes));
                std::memcpy (bytes + 4, &riff, 4);
                jassert (page.getDataSize() == (size_t) markedHeaderBytes);
                return out->write (page.getData(), page.getDataSize()) || fail();
            }

            /** Samples as the file holds them, interleaved and little-endian:
                rounded to the depth at 16 and 24 bits, floats as they are at 32. */
            template <int bytes>
            void packInts (const float* l, const float* r, int n, unsigned char* p)
            {
                // The same rounding as FLAC's (integerSample's, vectorised; a NaN is 0).
                left.resize ((size_t) n);
                right.resize ((size_t) n);
                toFlacSamples (l, left.data(), n, bits);
                toFlacSamples (r, right.data(), n, bits);
                for (int i = 0; i < n; ++i)
                {
                    const auto a = (juce::uint32) left[(size_t) i], b = (juce::uint32) right[(size_t) i];
                    for (int k = 0; k < bytes; ++k)
                        p[k] = (unsigned char) (a >> (8 * k));
                    for (int k = 0; k < bytes; ++k)
                        p[bytes + k] = (unsigned char) (b >> (8 * k));
                    p += 2 * bytes;
                }
            }

            static void packFloats (const float* l, const float* r, int n, unsigned char* p) noexcept
            {
                for (int i = 0; i < n; ++i, p += 8)
                {
                    juce::uint32 a, b;
                    std::memcpy (&a, l + i, 4);
                    std::memcpy (&b, r + i, 4);
                    a = juce::ByteOrder::swapIfBigEndian (a);
                    b = juce::ByteOrder::swapIfBigEndian (b);
                    std::memcpy (p, &a, 4);
                    std::memcpy (p + 4, &b, 4);
                }
            }

            bool fail()
            {
                writeErrno = errno;
                failed = true;
                return false;
            }

            std::unique_ptr<juce::OutputStream> out;
            juce::MemoryBlock prefix; // RIFF to the end of bext
            int bits;
            juce::int64 frames = 0;
            std::vector<FileMark> marks;
            std::vector<char> packed;
            std::vector<juce::int32> left, right;
            bool failed = false;
            int writeErrno = 0;
        };
    }

    std::unique_ptr<AutoSaveWriter> createAutoSaveWriter (std::unique_ptr<juce::OutputStream> out, const AutoSaveFileSettings& wanted, int& writeError)
    {
        if (wanted.format == AutoSaveFormat::flac)
        {
            // FLAC holds integers only: a float choice is written at its 24-bit precision.
            const int bits = wanted.bitDepth == 32 ? 24 : wanted.bitDepth;
            return FlacWriter::create (std::move (out), wanted.rate, bits,
                                       autoSaveFlacComments (wanted.firstFrame, wanted.rate, wanted.instanceId, wanted.keepMinutes, wanted.timeReference), writeError);
        }

        return WavWriter::create (std::move (out), wanted, writeError);
    }
}
