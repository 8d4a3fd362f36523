#include "AutoSaveWriter.h"
#include "FlacWriter.h"

namespace retrograb::files
{
    namespace
    {
        /** JUCE's WAV writer, whose flush rewrites the header in place. */
        class WavWriter final : public AutoSaveWriter
        {
        public:
            WavWriter (std::unique_ptr<juce::AudioFormatWriter> w, juce::OutputStream* s) : writer (std::move (w)), out (s) {}

            bool write (const float* const* channels, int numFrames) override { return writer->writeFromFloatArrays (channels, 2, numFrames); }
            bool flush (bool) override { return writer->flush(); } // its stream always syncs
            bool finish() override { return writer->flush(); }
            TrimToWholeFrames trimmer() const override { return [] (const FileHandle& file) { return trimToWrittenFrames (file); }; }
            juce::OutputStream* stream() const override { return out; }

        private:
            std::unique_ptr<juce::AudioFormatWriter> writer;
            juce::OutputStream* out; // owned by writer
        };
    }

    std::unique_ptr<AutoSaveWriter> createAutoSaveWriter (std::unique_ptr<juce::OutputStream> out, const AutoSaveFileSpec& spec, int& writeError)
    {
        if (spec.format == AutoSaveFormat::flac)
        {
            // FLAC holds integers only: a float choice is written at its 24-bit precision.
            const int bits = spec.bitDepth == 32 ? 24 : spec.bitDepth;
            return FlacWriter::create (std::move (out), spec.rate, bits,
                                       autoSaveFlacComments (spec.firstFrame, spec.rate, spec.instanceId, spec.keepMinutes), writeError);
        }

        juce::WavAudioFormat wav;
        auto* stream = out.get();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, spec.rate, juce::AudioChannelSet::stereo(), spec.bitDepth,
                                                                              autoSaveMarkFor (spec.firstFrame, spec.rate, spec.instanceId, spec.keepMinutes), 0));
        if (writer == nullptr)
            return nullptr;

        out.release(); // the writer owns it now
        return std::make_unique<WavWriter> (std::move (writer), stream);
    }
}
