#include "AutoSaveWriter.h"
#include "FlacWriter.h"
#include "IntegerSamples.h"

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
                    auto* p = packed.data();
                    for (int i = 0; i < n; ++i)
                        for (const float* channel : { channels[0], channels[1] })
                            p = pack (channel[done + i], p);
                    if (! out->write (packed.data(), (size_t) (p - packed.data())))
                        return fail();
                    frames += n;
                    done += n;
                }
                return true;
            }

            bool flush (bool sync) override
            {
                const auto end = out->getPosition();
                if (failed || ! out->setPosition (0) || ! writeHeader() || ! out->setPosition (end))
                    return fail();
                if (sync)
                    out->flush();
                return true;
            }

            bool finish() override { return flush (true); }

            int setMarks (const std::vector<FileMark>& wanted) override
            {
                marks = wanted;
                int kept = 0;
                wavMarkChunks (marks, regionBytes(), kept);
                return kept;
            }

            TrimToWholeFrames trimmer() const override { return [] (const FileHandle& file) { return trimToWrittenFrames (file); }; }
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

            /** One sample as the file holds it: floats as they are at 32 bits,
                else through integerSample, little-endian. */
            char* pack (float x, char* p) const noexcept
            {
                if (bits == 32)
                {
                    juce::uint32 v;
                    std::memcpy (&v, &x, 4);
                    v = juce::ByteOrder::swapIfBigEndian (v);
                    std::memcpy (p, &v, 4);
                    return p + 4;
                }
                const auto v = (juce::uint32) integerSample (x, bits);
                for (int b = 0; b < bits / 8; ++b)
                    *p++ = (char) (v >> (8 * b));
                return p;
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
