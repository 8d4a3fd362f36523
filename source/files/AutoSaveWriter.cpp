/*
 * Builds the writer for one auto-save file from its settings. FLAC goes to FlacWriter; any other
 * format gets a JUCE WAV writer wrapped in a local class, which passes samples through the shared
 * writeSamples helper. Either way the first frame's time, the rate, the instance and the keep time
 * go in as metadata at creation.
 */
#include "AutoSaveWriter.h"
#include "FlacWriter.h"
#include "IntegerSamples.h"

namespace retrograb::files
{
    namespace
    {
        /** JUCE's WAV writer, whose flush rewrites the header in place. */
        class WavWriter final : public AutoSaveWriter
        {
        public:
            // s must be the stream w already owns: it is kept as a bare pointer for stream() and
            // not deleted here.
            WavWriter (std::unique_ptr<juce::AudioFormatWriter> w, juce::OutputStream* s, int b) : writer (std::move (w)), out (s), bits (b) {}

            bool write (const float* const* channels, int numFrames) override { return writeSamples (*writer, channels, numFrames, bits, left, right); }
            bool flush (bool) override { return writer->flush(); } // its stream always syncs
            bool finish() override { return writer->flush(); }
            TrimToWholeFrames trimmer() const override { return [] (const FileHandle& file) { return trimToWrittenFrames (file); }; }
            juce::OutputStream* stream() const override { return out; }

        private:
            std::unique_ptr<juce::AudioFormatWriter> writer;
            juce::OutputStream* out; // owned by writer
            int bits;
            std::vector<int> left, right;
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

        juce::WavAudioFormat wav;
        auto* stream = out.get();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, wanted.rate, juce::AudioChannelSet::stereo(), wanted.bitDepth,
                                                                              autoSaveMarkFor (wanted.firstFrame, wanted.rate, wanted.instanceId, wanted.keepMinutes, wanted.timeReference), 0));
        // On a refusal out still holds the stream, so returning destroys it; writeError keeps the
        // caller's value.
        if (writer == nullptr)
            return nullptr;

        // Releasing before the check would leak the stream on a refusal; not releasing would have
        // it deleted twice.
        out.release(); // the writer owns it now
        return std::make_unique<WavWriter> (std::move (writer), stream, wanted.bitDepth);
    }
}
