#pragma once

#include "AutoSaveWriter.h"
#include "FlacComments.h"

#include <FLAC/stream_encoder.h>

namespace retrograb::files
{
    /**
        A stereo FLAC file written with libFLAC's stream encoder through a
        stream it owns (the checked descriptor of the recorder's file): every
        byte, the final STREAMINFO rewrite included, goes through that stream.

        Encoded frames are handed to the stream whole, one write each, as the
        encoder finishes each block; flush() hands them to the system and
        counts them in STREAMINFO, finish() fills in the final totals and MD5.
        The comment block, with the marks, and a padding block fill the
        header's page (see markedHeaderBytes), where flush() and finish()
        rewrite them in one write when the marks changed.
    */
    class FlacWriter final : public AutoSaveWriter
    {
    public:
        static constexpr int compressionLevel = 5;

        /** nullptr when libFLAC refused the format or the stream refused the
            first bytes (writeError then holds the errno); out is then deleted. */
        static std::unique_ptr<FlacWriter> create (std::unique_ptr<juce::OutputStream> out, double rate, int bits,
                                                   const FlacComments& comments, int& writeError);

        ~FlacWriter() override;

        bool write (const float* const* channels, int numFrames) override;
        bool flush (bool sync) override;
        bool finish() override;
        int setMarks (const std::vector<FileMark>& marks) override;
        TrimToWholeFrames trimmer() const override;
        juce::OutputStream* stream() const override { return out.get(); }

    private:
        FlacWriter (std::unique_ptr<juce::OutputStream> out, int bits);
        bool start (double rate, const FlacComments& comments);
        /** The comment and padding blocks as the marks stand, over the old ones. */
        bool writeMarks();

        struct Callbacks;

        std::unique_ptr<juce::OutputStream> out;
        int bits;
        FLAC__StreamEncoder* encoder = nullptr;
        FLAC__StreamMetadata* commentBlock = nullptr;
        FLAC__StreamMetadata* paddingBlock = nullptr;
        FlacComments comments;
        std::vector<FileMark> marks;
        /** The metadata ends where the header's page does, so the marks can be rewritten there. */
        bool marksFit = false, marksChanged = false;
        std::vector<juce::int32> left, right;
        /** Byte offset after each frame the stream took, and the frames up to it;
            the first entry is the end of the metadata. */
        std::vector<std::pair<juce::int64, juce::int64>> frameEnds;
        juce::int64 framesEncoded = 0;
        bool failed = false, finished = false;
        int writeErrno = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FlacWriter)
    };

    /** Float samples as integers of the given depth, as libFLAC takes them
        (toIntegerSamples unshifted): a WAV and a FLAC of the same audio hold
        the same samples. */
    void toFlacSamples (const float* in, juce::int32* out, int count, int bits) noexcept;

    /** Cuts a FLAC file back to the end of the last frame in frameEnds (byte
        offset, frames up to it) that is wholly on the disk; the frames kept. */
    juce::int64 trimFlacToWholeFrames (const FileHandle& file, const std::vector<std::pair<juce::int64, juce::int64>>& frameEnds);
}
