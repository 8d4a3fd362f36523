#include "FlacWriter.h"
#include "IntegerSamples.h"

#include <FLAC/metadata.h>

#include <array>
#include <cerrno>
#include <cmath>

namespace retrograb::files
{
    struct FlacWriter::Callbacks
    {
        static FLAC__StreamEncoderWriteStatus write (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                     uint32_t samples, uint32_t, void* client)
        {
            auto& self = *static_cast<FlacWriter*> (client);
            if (self.failed || ! self.out->write (buffer, bytes))
            {
                self.failed = true;
                self.writeErrno = errno;
                return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
            }

            // Metadata comes with no samples: the STREAMINFO rewrite at the end too.
            if (samples > 0)
            {
                self.framesEncoded += samples;
                self.frameEnds.emplace_back (self.out->getPosition(), self.framesEncoded);
            }
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        }

        static FLAC__StreamEncoderSeekStatus seek (const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client)
        {
            auto& self = *static_cast<FlacWriter*> (client);
            return self.out->setPosition ((juce::int64) offset) ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                                                                : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        }

        static FLAC__StreamEncoderTellStatus tell (const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client)
        {
            *offset = (FLAC__uint64) static_cast<FlacWriter*> (client)->out->getPosition();
            return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
        }
    };

    FlacWriter::FlacWriter (std::unique_ptr<juce::OutputStream> stream, int bitsPerSample)
        : out (std::move (stream)), bits (bitsPerSample)
    {
        // A 30-second file at 48 kHz has about 350 frames.
        frameEnds.reserve (512);
    }

    FlacWriter::~FlacWriter()
    {
        // Without finish() (a failed file) deleting the encoder writes nothing more.
        if (encoder != nullptr)
            FLAC__stream_encoder_delete (encoder);
        if (commentBlock != nullptr)
            FLAC__metadata_object_delete (commentBlock);
        if (paddingBlock != nullptr)
            FLAC__metadata_object_delete (paddingBlock);
    }

    std::unique_ptr<FlacWriter> FlacWriter::create (std::unique_ptr<juce::OutputStream> out, double rate, int bits,
                                                    const FlacComments& comments, int& writeError)
    {
        if (out == nullptr || (bits != 16 && bits != 24))
            return nullptr;

        std::unique_ptr<FlacWriter> writer (new FlacWriter (std::move (out), bits));
        if (! writer->start (rate, comments))
        {
            if (writer->failed)
                writeError = writer->writeErrno != 0 ? writer->writeErrno : EIO;
            return nullptr;
        }
        return writer;
    }

    bool FlacWriter::start (double rate, const FlacComments& fileComments)
    {
        comments = fileComments;
        encoder = FLAC__stream_encoder_new();
        commentBlock = FLAC__metadata_object_new (FLAC__METADATA_TYPE_VORBIS_COMMENT);
        paddingBlock = FLAC__metadata_object_new (FLAC__METADATA_TYPE_PADDING);
        if (encoder == nullptr || commentBlock == nullptr || paddingBlock == nullptr || ! (rate >= 1.0 && rate <= 1048575.0))
            return false;

        for (const auto& [name, value] : comments)
        {
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            if (! FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair (&entry, name.toRawUTF8(), value.toRawUTF8())
                || ! FLAC__metadata_object_vorbiscomment_append_comment (commentBlock, entry, false))
                return false;
        }

        // Padding up to the end of the header's page: the room the marks are written into.
        constexpr juce::int64 streamInfoEnd = 4 + 4 + 34;
        const auto room = (juce::int64) markedHeaderBytes - streamInfoEnd - 4 - (juce::int64) commentBlock->length - 4;
        FLAC__StreamMetadata* metadata[] = { commentBlock, paddingBlock };
        paddingBlock->length = (uint32_t) juce::jmax<juce::int64> (0, room);
        const bool configured = FLAC__stream_encoder_set_channels (encoder, 2)
                                && FLAC__stream_encoder_set_bits_per_sample (encoder, (uint32_t) bits)
                                && FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) std::lround (rate))
                                && FLAC__stream_encoder_set_compression_level (encoder, compressionLevel)
                                && FLAC__stream_encoder_set_metadata (encoder, metadata, room >= 0 ? 2 : 1);
        if (! configured)
            return false;

        // The encoder keeps the audio's MD5 by default. With seek and tell it
        // goes back through the stream at the end to fill in the STREAMINFO
        // totals and MD5.
        if (FLAC__stream_encoder_init_stream (encoder, Callbacks::write, Callbacks::seek, Callbacks::tell, nullptr, this)
            != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
            return false;

        frameEnds.emplace_back (out->getPosition(), 0);
        marksFit = room >= 0 && frameEnds.front().first == markedHeaderBytes;
        return ! failed;
    }

    int FlacWriter::setMarks (const std::vector<FileMark>& wanted)
    {
        if (! marksFit)
            return 0;
        marks = wanted;
        marksChanged = true;
        int kept = 0;
        flacMarkBlocks (FLAC__VENDOR_STRING, comments, marks, (size_t) (markedHeaderBytes - (4 + 4 + 34)), kept);
        return kept;
    }

    bool FlacWriter::writeMarks()
    {
        if (! marksChanged || failed)
            return ! failed;

        // One write inside the header's page, which only ever holds metadata.
        constexpr juce::int64 at = 4 + 4 + 34;
        int kept = 0;
        const auto blocks = flacMarkBlocks (FLAC__VENDOR_STRING, comments, marks, (size_t) (markedHeaderBytes - at), kept);
        const auto end = out->getPosition();
        if (blocks.isEmpty() || ! out->setPosition (at) || ! out->write (blocks.getData(), blocks.getSize()) || ! out->setPosition (end))
        {
            failed = true;
            writeErrno = errno;
            return false;
        }
        marksChanged = false;
        return true;
    }

    bool FlacWriter::write (const float* const* channels, int numFrames)
    {
        if (failed || finished)
            return false;

        constexpr int piece = 4096;
        if (left.size() < (size_t) piece)
        {
            left.resize ((size_t) piece);
            right.resize ((size_t) piece);
        }

        for (int done = 0; done < numFrames;)
        {
            const int n = juce::jmin (piece, numFrames - done);
            toFlacSamples (channels[0] + done, left.data(), n, bits);
            toFlacSamples (channels[1] + done, right.data(), n, bits);

            const FLAC__int32* buffers[] = { left.data(), right.data() };
            if (! FLAC__stream_encoder_process (encoder, buffers, (uint32_t) n))
            {
                failed = true;
                errno = writeErrno; // why the stream refused, for the message
                return false;
            }
            done += n;
        }
        return true;
    }

    void toFlacSamples (const float* in, juce::int32* out, int count, int bits) noexcept
    {
        toIntegerSamples (in, out, count, bits, 0);
    }

    namespace
    {
        /** Where STREAMINFO's 36-bit total of frames starts: after the
            signature, the block header and 13 bytes of the block, sharing
            that byte with the low bits of the depth. */
        constexpr juce::int64 totalFramesOffset = 4 + 4 + 13;

        std::array<unsigned char, 5> totalFramesBytes (unsigned char sharedByte, juce::int64 frames)
        {
            const auto v = (juce::uint64) frames;
            return { (unsigned char) ((sharedByte & 0xf0) | ((v >> 32) & 0x0f)), (unsigned char) (v >> 24), (unsigned char) (v >> 16),
                     (unsigned char) (v >> 8), (unsigned char) v };
        }
    }

    bool FlacWriter::flush (bool sync)
    {
        if (failed || finished)
            return ! failed;

        // The frames handed over so far go to the system first (moving the
        // stream's position writes out its buffer), then STREAMINFO counts them, so a killed process leaves a file that readers going
        // by the total (JUCE's among them) read up to there. The stream only
        // ever gets whole frames, so the file also ends on one for decoders
        // that read to the end.
        if (! writeMarks())
            return false;
        const auto end = out->getPosition();
        const auto total = totalFramesBytes ((unsigned char) (((bits - 1) & 0x0f) << 4), frameEnds.back().second);
        if (! out->setPosition (totalFramesOffset) || ! out->write (total.data(), total.size()) || ! out->setPosition (end))
        {
            failed = true;
            writeErrno = errno;
        }
        if (sync)
            out->flush();
        return ! failed;
    }

    bool FlacWriter::finish()
    {
        if (finished)
            return ! failed;

        finished = true;
        writeMarks();
        const bool encoded = ! failed && FLAC__stream_encoder_finish (encoder);
        if (failed)
            errno = writeErrno;
        out->flush();
        return encoded && ! failed;
    }

    TrimToWholeFrames FlacWriter::trimmer() const
    {
        return [ends = frameEnds] (const FileHandle& file) { return trimFlacToWholeFrames (file, ends); };
    }

    juce::int64 trimFlacToWholeFrames (const FileHandle& file, const std::vector<std::pair<juce::int64, juce::int64>>& frameEnds)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular || ! isFlac (file))
            return -1;

        for (auto it = frameEnds.rbegin(); it != frameEnds.rend(); ++it)
        {
            if (it->first > info->size)
                continue;

            // In place, and shrinking: nothing here needs space on a full disk.
            // STREAMINFO's total may be older than the frames kept.
            unsigned char shared = 0;
            int error = 0;
            if (file.readAt (totalFramesOffset, &shared, 1) != 1)
                return -1;
            const auto total = totalFramesBytes (shared, it->second);
            if (! file.truncate (it->first, error) || ! file.writeAt (totalFramesOffset, total.data(), total.size(), error))
                return -1;
            file.sync (error);
            return it->second;
        }
        return 0;
    }
}
