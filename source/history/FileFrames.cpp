/*
 * Gives checked access to the frames of one recorded file as floats. Opening compares the
 * descriptor with the entry, then builds a WAV or FLAC source on that same descriptor, so a file
 * later put at the path is not what gets read. A read checks its range, the stop request and the
 * file's size, lets the source write 32-bit integers straight into the caller's float buffers, and
 * converts them there unless they are float bits already. Both sources treat missing data as
 * failure. The sources hold references to the handle and, for FLAC, the stop function, so these
 * must outlive them.
 */
#include "FileFrames.h"
#include "files/DescriptorStream.h"

#include <FLAC/stream_decoder.h>

#include <cstring>
#include <vector>

namespace retrograb::history
{
    namespace
    {
        /** JUCE's scale from its left-aligned integers to float, so every
            reader in the product gives the same values for the same file. */
        constexpr float fixedToFloat = 1.0f / static_cast<float> (0x7fffffff);
    }

    /** Delivers left-aligned 32-bit integers (float bits for a float WAV). */
    struct FileFrames::Source
    {
        virtual ~Source() = default;
        // Fills both channels with n frames or returns false with why set. The range has been
        // checked against the entry by FileFrames::read, so sources do not repeat that.
        virtual bool read (juce::int64 from, int n, int* left, int* right, juce::String& why) = 0;
        virtual bool isFloat() const = 0;
    };

    namespace
    {
        /**
            A file's samples behind a plain header made from the layout we
            checked: JUCE's reader parses that header and never the file's
            own chunks, which may claim sizes it would allocate or formats
            that differ from ours (it stops at a chunk we walk past, and a
            reader taking another channel count from an earlier chunk never
            gets through a read). The samples end where the entry's frames do.
        */
        class LaidOutStream final : public juce::InputStream
        {
        public:
            // The samples are given an end offset in the file: where the entry's last frame ends,
            // not where the file does now. What a writer has added since stays out of reach.
            LaidOutStream (const files::FileHandle& handle, const WavLayout& layout, juce::int64 frames)
                : samples (handle, layout.dataStart + frames * layout.blockAlign), dataStart (layout.dataStart),
                  length (headerBytes + frames * layout.blockAlign)
            {
                // WAV sizes are 32 bits wide. The cap leaves room for the RIFF size, which is 36
                // more than this one, so neither wraps around; create() sets the real length on
                // the reader afterwards.
                const auto dataBytes = (juce::uint32) juce::jmin<juce::int64> (frames * layout.blockAlign, 0xffffffffll - headerBytes);
                auto* h = header;
                const auto put = [&h] (juce::uint32 v, int bytes) {
                    // Lowest byte first, as RIFF wants: 44100 is 0xac44 and goes out as 44 ac 00
                    // 00.
                    for (int i = 0; i < bytes; ++i)
                        *h++ = (char) ((v >> (8 * i)) & 0xff);
                };
                const auto tag = [&h] (const char* id) {
                    std::memcpy (h, id, 4);
                    h += 4;
                };
                tag ("RIFF");
                // The RIFF size leaves out its own tag and size field. For 1000 frames of 4 bytes
                // it is 4000 + 44 - 8 = 4036.
                put (dataBytes + headerBytes - 8, 4);
                tag ("WAVE");
                tag ("fmt ");
                put (16, 4);
                // Format tag 3 is IEEE float and 1 is integer PCM. It decides whether JUCE's
                // reader hands out float bits or integers, so it must agree with the isFloat given
                // to WavSource.
                put (layout.isFloat ? 3u : 1u, 2);
                put ((juce::uint32) layout.channels, 2);
                put ((juce::uint32) layout.rate, 4);
                put ((juce::uint32) (layout.rate * layout.blockAlign), 4);
                put ((juce::uint32) layout.blockAlign, 2);
                put ((juce::uint32) layout.bits, 2);
                tag ("data");
                put (dataBytes, 4);
            }

            juce::int64 getTotalLength() override { return length; }
            bool isExhausted() override { return position >= length; }
            juce::int64 getPosition() override { return position; }

            bool setPosition (juce::int64 newPosition) override
            {
                // A position out of range is clamped and still reported as success; at the end,
                // reads then return 0 bytes.
                position = juce::jlimit<juce::int64> (0, length, newPosition);
                return true;
            }

            int read (void* dest, int bytes) override
            {
                auto* out = static_cast<char*> (dest);
                int done = 0;
                // One read may cross from the header into the samples. At position 40, a read of
                // 100 bytes takes 4 from the header and up to 96 from the file.
                if (position < headerBytes && bytes > 0)
                {
                    const int n = (int) juce::jmin<juce::int64> (bytes, headerBytes - position);
                    std::memcpy (out, header + position, (size_t) n);
                    position += n;
                    done += n;
                }
                if (done < bytes && position < length)
                {
                    // Stream position 44 is dataStart in the file. The offset is set afresh before
                    // each read of samples, so setPosition() has no need to touch the file.
                    samples.setPosition (dataStart + position - headerBytes);
                    const int n = samples.read (out + done, bytes - done);
                    position += n;
                    done += n;
                }
                return done;
            }

            /** Whether a read since the last clearShortRead() got less than the file held. */
            bool shortRead() const noexcept { return samples.shortRead(); }
            void clearShortRead() noexcept { samples.clearShortRead(); }

        private:
            // 12 bytes of RIFF and WAVE, 24 of "fmt " with its 16-byte body, 8 of "data" header.
            // The constructor's puts must add up to this, or the samples no longer follow the
            // header directly.
            static constexpr juce::int64 headerBytes = 44;
            files::DescriptorStream samples;
            char header[headerBytes] {};
            juce::int64 dataStart, length, position = 0;
        };

        class WavSource final : public FileFrames::Source
        {
        public:
            static std::unique_ptr<WavSource> create (const files::FileHandle& handle, const FileEntry& entry)
            {
                const auto layout = readWavLayout (handle);
                // More frames than the entry has are fine, as the file may still be growing. Fewer
                // mean that frames promised by the entry are not there.
                if (! layout.has_value() || layout->rate != entry.rate || layout->frames < entry.frames)
                    return nullptr;

                // Ownership goes to createReaderFor: its true argument makes JUCE delete the
                // stream when no reader can be made, and otherwise the reader deletes it. The raw
                // pointer is kept to ask for short reads.
                auto* stream = new LaidOutStream (handle, *layout, entry.frames);
                std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (stream, true));
                if (reader == nullptr)
                    return nullptr;
                reader->lengthInSamples = entry.frames; // a killed writer's header may claim otherwise
                return std::unique_ptr<WavSource> (new WavSource (std::move (reader), stream, layout->isFloat));
            }

            bool read (juce::int64 from, int n, int* left, int* right, juce::String& why) override
            {
                // The flag stays up once set, so without this an earlier failure would also fail a
                // good read after it.
                stream->clearShortRead();
                int* dest[2] = { left, right };
                // JUCE's WAV reader fills missing bytes with silence and still returns true, hence
                // the second test. The last argument copies a mono file's channel into right.
                if (! reader->read (dest, 2, from, n, true) || stream->shortRead())
                {
                    why = readFailure::shorter;
                    return false;
                }
                return true;
            }

            bool isFloat() const override { return floatData; }

        private:
            WavSource (std::unique_ptr<juce::AudioFormatReader> r, LaidOutStream* s, bool f) : reader (std::move (r)), stream (s), floatData (f) {}

            std::unique_ptr<juce::AudioFormatReader> reader;
            LaidOutStream* stream; // owned by reader
            bool floatData;
        };

        /**
            libFLAC's decoder reading the checked descriptor. Decoded frames
            land in a reservoir; a read takes them from there, decodes on, or
            seeks, and fails on any decoding error or an early end.
        */
        class FlacSource final : public FileFrames::Source
        {
        public:
            static std::unique_ptr<FlacSource> create (const files::FileHandle& handle, const FileEntry& entry, const std::function<bool()>& shouldStop)
            {
                const auto info = readFlacInfo (handle);
                if (! info.has_value() || info->rate != entry.rate || info->totalFrames < entry.frames)
                    return nullptr;

                // Made before the decoder is set up, because the callbacks get this object's
                // address. It lives on the heap, so handing the unique_ptr on does not move it.
                std::unique_ptr<FlacSource> source (new FlacSource (handle, info->bits, shouldStop));
                // The order matters: the decoder must exist before it is initialised, and reading
                // the metadata already calls back into the object. Errors in the callbacks arrive
                // through decodeError, so it is checked as well as the return value.
                if (source->decoder == nullptr
                    || FLAC__stream_decoder_init_stream (source->decoder, readCallback, seekCallback, tellCallback, lengthCallback,
                                                         eofCallback, writeCallback, nullptr, errorCallback, source.get())
                           != FLAC__STREAM_DECODER_INIT_STATUS_OK
                    || ! FLAC__stream_decoder_process_until_end_of_metadata (source->decoder) || source->decodeError)
                    return nullptr;
                return source;
            }

            ~FlacSource() override
            {
                if (decoder != nullptr)
                    FLAC__stream_decoder_delete (decoder);
            }

            // Serves frames from the reservoir and refills it until n is used up. With frames 0 to
            // 4095 held, a read of 6000 from 1000 copies 3096, decodes the block at 4096 and goes
            // on from there; if that block has 4096 frames, the remaining 2904 come out of it.
            bool read (juce::int64 from, int n, int* left, int* right, juce::String& why) override
            {
                while (n > 0)
                {
                    if (from >= start && from < start + held)
                    {
                        const auto offset = (size_t) (from - start);
                        const int count = (int) juce::jmin<juce::int64> (n, start + held - from);
                        for (int i = 0; i < count; ++i)
                        {
                            // Moves the sample to the top of the 32 bits: with 16-bit audio the
                            // shift is 16 and 0x1234 becomes 0x12340000. The shift is done
                            // unsigned because samples may be negative.
                            left[i] = (int) ((juce::uint32) reservoir[0][offset + (size_t) i] << shift);
                            right[i] = (int) ((juce::uint32) reservoir[1][offset + (size_t) i] << shift);
                        }
                        left += count;
                        right += count;
                        from += count;
                        n -= count;
                        continue;
                    }

                    const auto before = start + held;
                    // Reading on from the end of the reservoir decodes the next block, which is
                    // cheaper than a seek. Any other position seeks, and so does an empty
                    // reservoir, as on the first read or after a failure.
                    const bool ok = from == before && held > 0 ? FLAC__stream_decoder_process_single (decoder)
                                                               : FLAC__stream_decoder_seek_absolute (decoder, (FLAC__uint64) from);
                    // A successful call is not enough: at the end of the stream the decoder can
                    // return true without delivering a block. Checking that from is now held turns
                    // that into a failure; otherwise the loop would go round forever.
                    if (! ok || decodeError || ! (from >= start && from < start + held))
                    {
                        // A failed seek leaves the decoder needing a flush before it can be used again.
                        FLAC__stream_decoder_flush (decoder);
                        // The reservoir is given up and the flags are cleared, so the next read
                        // starts with a seek and is not blamed for this failure.
                        held = 0;
                        decodeError = false;
                        why = stopped ? readFailure::stopped : readFailure::shorter;
                        stopped = false;
                        return false;
                    }
                }
                return true;
            }

            bool isFloat() const override { return false; }

        private:
            // The shift follows from the stream's bit depth: 24-bit samples move up by 8. It is
            // fixed for the whole file.
            FlacSource (const files::FileHandle& h, int bits, const std::function<bool()>& stop)
                : handle (h), shift (32 - bits), shouldStop (stop), decoder (FLAC__stream_decoder_new()) {}

            static FlacSource& self (void* data) { return *static_cast<FlacSource*> (data); }

            /** The file as the decoder sees it ends at its first hole: a
                sparse file's zeros are no frames, and libFLAC would read
                through all of them looking for one. */
            juce::int64 streamLength() const { return handle.dataEnd (0); }

            static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
            {
                auto& s = self (data);
                // Looking for a frame's sync in a damaged file can take one call through all of it.
                if (s.shouldStop && s.shouldStop())
                {
                    // Tells a requested stop apart from a read error, since the decoder sees the
                    // same abort for both; read() picks its reason by this flag.
                    s.stopped = true;
                    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
                }
                // Cut to what is left before the stream's end. After a seek past the end the
                // difference is negative, the limit makes it 0, and the decoder is told the stream
                // has ended.
                const auto wanted = (size_t) juce::jlimit<juce::int64> (0, (juce::int64) *bytes, s.streamLength() - s.position);
                const auto got = wanted > 0 ? s.handle.readAt (s.position, buffer, wanted) : 0;
                if (got < 0)
                    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
                s.position += got;
                *bytes = (size_t) got;
                return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
            }

            static FLAC__StreamDecoderSeekStatus seekCallback (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
            {
                // Just notes the offset. One beyond the end is accepted here and shows up as end
                // of stream at the next read.
                self (data).position = (juce::int64) offset;
                return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
            }

            static FLAC__StreamDecoderTellStatus tellCallback (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
            {
                *offset = (FLAC__uint64) self (data).position;
                return FLAC__STREAM_DECODER_TELL_STATUS_OK;
            }

            static FLAC__StreamDecoderLengthStatus lengthCallback (const FLAC__StreamDecoder*, FLAC__uint64* length, void* data)
            {
                *length = (FLAC__uint64) self (data).streamLength();
                return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
            }

            static FLAC__bool eofCallback (const FLAC__StreamDecoder*, void* data)
            {
                return self (data).position >= self (data).streamLength();
            }

            static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                                 const FLAC__int32* const buffer[], void* data)
            {
                // Replaces the whole reservoir with the new block, so it holds one block at a
                // time. A mono block goes into both channels, which lets read() copy two without
                // asking.
                auto& s = self (data);
                const auto n = (size_t) frame->header.blocksize;
                const auto channels = frame->header.channels;
                // There are two channels to fill, and start is taken from the sample number, so a
                // block that is numbered in another way could not be placed.
                if (channels < 1 || channels > 2 || frame->header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
                {
                    s.decodeError = true;
                    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
                }
                // A block holds at most 65535 frames, so this stays bounded.
                for (unsigned c = 0; c < 2; ++c)
                    s.reservoir[c].assign (buffer[juce::jmin (c, channels - 1)], buffer[juce::jmin (c, channels - 1)] + n);
                s.start = (juce::int64) frame->header.number.sample_number;
                s.held = (juce::int64) n;
                return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
            }

            static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
            {
                // The decoder may recover from an error and carry on after a gap. The flag makes
                // read() fail instead of joining up the audio on either side.
                self (data).decodeError = true;
            }

            // A reference to the handle inside FileFrames, as shouldStop below is to its function.
            // Both are declared before source there, so they are destroyed after it.
            const files::FileHandle& handle;
            const int shift;
            const std::function<bool()>& shouldStop;
            bool stopped = false;
            FLAC__StreamDecoder* decoder;
            // The byte offset of the decoder's next read, moved by the read and seek callbacks. It
            // is kept here because readAt takes its offset as an argument.
            juce::int64 position = 0;
            std::vector<FLAC__int32> reservoir[2];
            // The reservoir holds frames [start, start + held) of the file; held at 0 means it is
            // empty.
            juce::int64 start = 0, held = 0;
            bool decodeError = false;
        };
    }

    FileFrames::FileFrames (const FileEntry& entry, files::FileHandle h, std::unique_ptr<Source> s, std::function<bool()> stop)
        : fileEntry (entry), handle (std::move (h)), shouldStop (std::move (stop)), source (std::move (s)) {}

    FileFrames::~FileFrames() = default;

    std::unique_ptr<FileFrames> FileFrames::open (const FileEntry& entry, juce::String& why, std::function<bool()> shouldStop)
    {
        int error = 0;
        const auto folder = files::FileHandle::openFolder (entry.file.getParentDirectory(), error);
        auto handle = folder.openForReading (entry.file.getFileName(), error);
        const auto info = handle.info();
        if (! info.has_value())
        {
            why = readFailure::gone;
            return nullptr;
        }
        // The one being written grows; any other change makes it another file.
        if (! mayBeHistory (*info) || info->device != entry.device || info->inode != entry.inode || info->size < entry.size)
        {
            why = readFailure::replaced;
            return nullptr;
        }

        // Made without a source first: the handle and the stop function must be in their final
        // place before a source takes references to them.
        std::unique_ptr<FileFrames> frames (new FileFrames (entry, std::move (handle), nullptr, std::move (shouldStop)));
        if (entry.format == files::AutoSaveFormat::flac)
            frames->source = FlacSource::create (frames->handle, entry, frames->shouldStop);
        else
            frames->source = WavSource::create (frames->handle, entry);

        if (frames->source == nullptr)
        {
            // A source can be missing because the decoder was stopped while reading metadata, so a
            // stop is asked about before the file is called unreadable.
            why = frames->shouldStop && frames->shouldStop() ? readFailure::stopped : readFailure::unreadable;
            return nullptr;
        }
        return frames;
    }

    bool FileFrames::fail (const juce::String& reason)
    {
        why = reason;
        return false;
    }

    bool FileFrames::read (juce::int64 from, int n, float* left, float* right)
    {
        // Written as a subtraction so that a huge from cannot overflow. With 100 frames in the
        // entry and n at 10, 90 is the last start that passes.
        if (n < 0 || from < 0 || from > fileEntry.frames - n)
            return fail (readFailure::shorter);
        if (n == 0)
            return true;
        if (shouldStop && shouldStop())
            return fail (readFailure::stopped);

        // Asked again at each read, since the file may have been cut short after it was opened.
        // Growth is allowed.
        const auto info = handle.info();
        if (! info.has_value() || info->size < fileEntry.size)
            return fail (readFailure::shorter);

        // Decoded in place: the integers take the floats' room.
        auto* l = reinterpret_cast<int*> (left);
        auto* r = reinterpret_cast<int*> (right);
        // Sets why itself when it fails, so there is no call to fail() here.
        if (! source->read (from, n, l, r, why))
            return false;

        // Float sources have already left float bits in the buffers; scaling those as integers
        // would ruin them. Integer sources are scaled in place: a 16-bit 0x4000 arrives as
        // 0x40000000 and becomes 0.5.
        if (! source->isFloat())
        {
            juce::FloatVectorOperations::convertFixedToFloat (left, l, fixedToFloat, n);
            juce::FloatVectorOperations::convertFixedToFloat (right, r, fixedToFloat, n);
        }
        return true;
    }
}
