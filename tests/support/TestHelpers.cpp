/*
 * Generates a deterministic stereo test signal, decodes recorded WAV and FLAC files back into
 * float buffers for comparison with it, and drives JUCE's message loop while a test waits. The
 * signal is a pure function of frame and channel, so a block can be regenerated from its absolute
 * start frame alone. The FLAC path runs through libFLAC callbacks that fill a shared state object,
 * from which the result is assembled once decoding ends. Both readers report failure through the
 * valid flag of what they return.
 */
#include "TestHelpers.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <vector>

namespace testing_helpers
{
    TempFolder::TempFolder()
    {
        // The random UUID keeps test processes that run side by side out of each other's folders.
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("retrograb-test-" + juce::Uuid().toString());
        dir.createDirectory();
    }

    TempFolder::~TempFolder() { dir.deleteRecursively(); }

    float signalValue (juce::int64 f, int ch)
    {
        // A ramp that repeats every 1000 frames, offset per channel, never exactly 0.
        const auto step = (float) ((f % 1000) + 1) / 1001.0f;
        // Frame 1499 gives step 500/1001, so about 0.45 on channel 0 and -0.35 on any other.
        // Frames 1000 apart are equal, so a shift by a multiple of 1000 frames can't be seen. f
        // must not be negative: -1 would yield 0.
        return ch == 0 ? step * 0.9f : -step * 0.7f;
    }

    juce::AudioBuffer<float> signalBlock (juce::int64 first, int numFrames, int numChannels)
    {
        juce::AudioBuffer<float> b (numChannels, numFrames);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numFrames; ++i)
                b.setSample (ch, i, signalValue (first + i, ch));
        return b;
    }

    WavContent readWav (const juce::File& file)
    {
        WavContent result;
        juce::WavAudioFormat wav;
        // The stream's ownership passes to the reader; true has it deleted even when no reader can
        // be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return result;

        result.sampleRate = reader->sampleRate;
        result.bitsPerSample = (int) reader->bitsPerSample;
        // The buffer needs its full size first, because the read only fills what is already
        // allocated.
        result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true);
        result.valid = true;
        return result;
    }

    namespace
    {
        // The client object handed to the three callbacks; content points at the caller's result
        // and must stay alive until decoding is over.
        struct FlacDecoding
        {
            std::vector<float> left, right;
            FlacContent* content;

            static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* client)
            {
                auto& self = *static_cast<FlacDecoding*> (client);
                // At 16 bits the scale is 32768, so a stored 16384 becomes 0.5.
                const auto scale = (float) (1 << (frame->header.bits_per_sample - 1));
                for (unsigned i = 0; i < frame->header.blocksize; ++i)
                {
                    self.left.push_back ((float) buffer[0][i] / scale);
                    // A mono file repeats its one channel on the right, so the result is stereo
                    // either way.
                    self.right.push_back ((float) buffer[frame->header.channels > 1 ? 1 : 0][i] / scale);
                }
                return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
            }

            static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client)
            {
                auto& c = *static_cast<FlacDecoding*> (client)->content;
                if (block->type != FLAC__METADATA_TYPE_STREAMINFO)
                    return;
                const auto& info = block->data.stream_info;
                c.sampleRate = info.sample_rate;
                c.bitsPerSample = (int) info.bits_per_sample;
                c.totalFrames = (juce::int64) info.total_samples;
                // FLAC uses an all-zero MD5 to say that none was stored.
                c.md5Set = std::any_of (std::begin (info.md5sum), std::end (info.md5sum), [] (FLAC__byte b) { return b != 0; });
            }

            static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
            {
                // Only counted: libFLAC resynchronises and goes on, so the count has to be checked
                // at the end.
                ++static_cast<FlacDecoding*> (client)->content->errors;
            }
        };
    }

    FlacContent readFlac (const juce::File& file)
    {
        FlacContent result;
        FlacDecoding decoding { {}, {}, &result };
        auto* decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr)
            return result;

        // Has to come before init, as libFLAC refuses settings on an initialised decoder.
        FLAC__stream_decoder_set_md5_checking (decoder, true);
        if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), FlacDecoding::write, FlacDecoding::metadata,
                                            FlacDecoding::error, &decoding)
            == FLAC__STREAM_DECODER_INIT_STATUS_OK)
        {
            const bool processed = FLAC__stream_decoder_process_until_end_of_stream (decoder);
            // Read before finish, which resets the decoder and its state.
            const bool atEnd = FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
            const bool md5Matches = FLAC__stream_decoder_finish (decoder); // false only for a set MD5 that differs
            result.valid = processed && atEnd && md5Matches && result.errors == 0;
        }
        FLAC__stream_decoder_delete (decoder);

        // Frames decoded before a failure are kept, so a damaged file still shows how far it got
        // even though valid is false.
        result.audio.setSize (2, (int) decoding.left.size());
        std::copy (decoding.left.begin(), decoding.left.end(), result.audio.getWritePointer (0));
        std::copy (decoding.right.begin(), decoding.right.end(), result.audio.getWritePointer (1));
        return result;
    }

    bool runUntil (std::function<bool()> predicate, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // The predicate is tested before the clock, so one that already holds succeeds even with a
        // zero timeout, and the last slice's work still counts. Must run on the message thread.
        while (! predicate())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;
            // Short slices bound how late a change is noticed.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
        return true;
    }

    void pumpMessages (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

    bool hasDisplay()
    {
        // JUCE lists no displays when it has no connection to a server.
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }
}

namespace testing_helpers
{
    juce::Array<juce::File> recordedFiles (const juce::File& dir, const juce::String& extension)
    {
        auto files = dir.findChildFiles (juce::File::findFiles, false, "Retrograb*." + extension);
        auto key = [] (const juce::File& f) {
            // "Retrograb_20250314_093005(2).wav" -> ("Retrograb_20250314_093005", 2)
            const auto name = f.getFileNameWithoutExtension();
            const auto stem = name.upToFirstOccurrenceOf ("(", false, false);
            // Compared as a number, so "(10)" follows "(2)", which plain text order would reverse.
            // A name with no bracket counts as 1 and comes first.
            const int n = name.contains ("(") ? name.fromLastOccurrenceOf ("(", false, false).getIntValue() : 1;
            return std::make_pair (stem, n);
        };
        std::sort (files.begin(), files.end(), [&] (const juce::File& a, const juce::File& b) { return key (a) < key (b); });
        return files;
    }
}
