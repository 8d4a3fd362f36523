// The files side of the history: which auto-save files are this instance's,
// in what order, how many frames they really hold, which of them follow on,
// their frames and peaks read back exactly, and the index that keeps them.
#include "history/FileFrames.h"
#include "files/FlacComments.h"
#include "files/FlacWriter.h"
#include "history/HistoryIndex.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unistd.h>

using namespace testing_helpers;
namespace files = retrograb::files;
namespace history = retrograb::history;

namespace
{
    // The instance id a written file gets unless a row says otherwise. The scans and the index are
    // asked for this id, so a file written with another one must stay out of their results.
    const juce::String ours = "history-test-instance";

    /** What an auto-save file to write holds and says of itself. */
    struct FileToWrite
    {
        // The extension has to agree with format: writeFile picks the encoder by format, while
        // decoded and the scan's format check go by the extension.
        juce::String name;
        juce::Time firstFrame;
        /** -1: the reference the writer would compute from firstFrame. */
        juce::int64 timeReference = -1;
        // Used only when writeFile makes the signal itself. With a content buffer given, the
        // buffer's own length decides.
        int frames = 1000;
        double rate = 8000.0;
        files::AutoSaveFormat format = files::AutoSaveFormat::wav;
        juce::String instance = ours;
        int bits = 24;
        // Sets the width of the generated signal and of the WAV writer. The FLAC branch always
        // hands over two channel pointers, so one channel would go out twice there.
        int channels = 2;
        // Only the WAV branch looks at this; a FLAC file gets its comments either way.
        bool marked = true;
        /** Where in the test signal the file's first frame is. */
        juce::int64 signalStart = 0;

        // Takes two arguments and is not explicit, so a row in a case table can be written as {
        // name, time }.
        FileToWrite (juce::String n, juce::Time t) : name (std::move (n)), firstFrame (t) {}
        // Like the other setters, changes this object and returns a copy of it, so calls can be
        // chained on a temporary inside a table. A const FileToWrite has to be copied first, as
        // the last test does with FileToWrite (good).withFrames (47000).
        FileToWrite withTimeReference (juce::int64 v)
        {
            timeReference = v;
            return *this;
        }
        FileToWrite withFrames (int v)
        {
            frames = v;
            return *this;
        }
        FileToWrite withRate (double v)
        {
            rate = v;
            return *this;
        }
        FileToWrite withFormat (files::AutoSaveFormat v)
        {
            format = v;
            return *this;
        }
        FileToWrite withInstance (juce::String v)
        {
            instance = std::move (v);
            return *this;
        }
        FileToWrite withBits (int v)
        {
            bits = v;
            return *this;
        }
        FileToWrite withChannels (int v)
        {
            channels = v;
            return *this;
        }
        FileToWrite withMarked (bool v)
        {
            marked = v;
            return *this;
        }
        FileToWrite withSignalStart (juce::int64 v)
        {
            signalStart = v;
            return *this;
        }
    };

    // juce::Time counts months from 0, so March, given as 3, is passed on as 2. The last argument
    // asks for local time.
    juce::Time localTime (int year, int month, int day, int h, int m, int s, int ms = 0)
    {
        return juce::Time (year, month - 1, day, h, m, s, ms, true);
    }

    // Writes one auto-save file, replacing a file of the same name, and returns it closed and
    // complete. The samples are content when given, otherwise toWrite.frames of the test signal
    // from signalStart on.
    juce::File writeFile (const juce::File& dir, const FileToWrite& toWrite, const juce::AudioBuffer<float>* content = nullptr)
    {
        const auto file = dir.getChildFile (toWrite.name);
        // A juce::FileOutputStream on an existing file appends to it, so a leftover file would
        // grow instead of being replaced.
        file.deleteFile();
        // Zero is a real reference, the first frame at midnight, so only a negative value asks for
        // the computed one.
        const auto tr = toWrite.timeReference >= 0 ? toWrite.timeReference : files::samplesSinceMidnight (toWrite.firstFrame, toWrite.rate);
        const auto audio = content != nullptr ? *content : signalBlock (toWrite.signalStart, toWrite.frames, toWrite.channels);

        if (toWrite.format == files::AutoSaveFormat::flac)
        {
            auto comments = files::autoSaveFlacComments (toWrite.firstFrame, toWrite.rate, toWrite.instance, 10.0);
            // The generated comments hold the reference worked out from firstFrame. It is
            // overwritten with tr so that a row can give a reference that differs from the clock,
            // as the WAV branch does through its metadata.
            for (auto& c : comments)
                if (c.first == files::flacComment::timeReference)
                    c.second = juce::String (tr);
            int error = 0;
            auto writer = files::FlacWriter::create (std::make_unique<juce::FileOutputStream> (file), toWrite.rate, toWrite.bits, comments, error);
            EXPECT_NE (writer, nullptr);
            // The second pointer is the last channel: channel 1 of a stereo buffer, channel 0
            // again of a mono one.
            const float* channels[2] = { audio.getReadPointer (0), audio.getReadPointer (audio.getNumChannels() - 1) };
            EXPECT_TRUE (writer->write (channels, audio.getNumSamples()));
            EXPECT_TRUE (writer->finish());
            return file;
        }

        // With an empty set of values the WAV file carries neither description nor instance id,
        // which is what makes it unmarked.
        const auto metadata = toWrite.marked ? juce::WavAudioFormat::createBWAVMetadata (files::autoSaveDescription, files::originator, toWrite.instance,
                                                                                         toWrite.firstFrame, tr, {})
                                             : juce::StringPairArray();
        // The writer takes over the stream. It is destroyed on return, which brings the header up
        // to date and closes the file, so callers can patch, cut or scan it straight away.
        auto* stream = new juce::FileOutputStream (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream, toWrite.rate, (unsigned) toWrite.channels, toWrite.bits, metadata, 0));
        EXPECT_NE (writer, nullptr);
        EXPECT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
        return file;
    }

    /** The byte offset of a WAV file's data chunk body and its declared size's position. */
    juce::int64 dataStartOf (const juce::File& file)
    {
        // Looks for the four letters from byte 12 on, just past "RIFF", the size and "WAVE". This
        // is a search through bytes and not a walk from chunk to chunk, so the letters must not
        // turn up earlier, in the metadata. The result lies 8 bytes after the match, behind the id
        // and the 32-bit size; the size field is therefore at the result minus 4.
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const auto* p = static_cast<const char*> (bytes.getData());
        for (size_t i = 12; i + 8 <= bytes.getSize(); ++i)
            if (std::memcmp (p + i, "data", 4) == 0)
                return (juce::int64) i + 8;
        return -1;
    }

    // Overwrites four bytes in place and leaves the rest of the file alone. The stream opens at
    // the end of the file, hence the setPosition. writeInt writes little-endian, the order RIFF
    // sizes use, and the cast keeps the bits of values above the int range such as 0xfffffff0.
    void patch32 (const juce::File& file, juce::int64 at, juce::uint32 value)
    {
        juce::FileOutputStream out (file);
        out.setPosition (at);
        out.writeInt ((int) value);
    }

    // Cuts the existing file itself and makes no new one, so a reader that already has it open
    // meets the shorter length. A failed ASSERT leaves only this helper; the calling test goes on.
    void truncateTo (const juce::File& file, juce::int64 size)
    {
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) size), 0);
    }

    /** The whole file as float: a FLAC file as libFLAC decodes it (JUCE's
        own FLAC reader shifts negative samples, which the sanitizer run
        refuses), anything else as JUCE's readers do; both give a sample k of
        depth b as k / 2^(b-1). */
    juce::AudioBuffer<float> decoded (const juce::File& file)
    {
        if (file.hasFileExtension ("flac"))
        {
            auto flac = readFlac (file);
            EXPECT_TRUE (flac.valid) << file.getFullPathName();
            if (flac.audio.getNumChannels() == 1)
            {
                // A mono file is doubled so that the result has a left and a right channel, as
                // referenceFold reads channels 0 and 1 without asking.
                juce::AudioBuffer<float> stereo (2, flac.audio.getNumSamples());
                stereo.copyFrom (0, 0, flac.audio, 0, 0, flac.audio.getNumSamples());
                stereo.copyFrom (1, 0, flac.audio, 0, 0, flac.audio.getNumSamples());
                return stereo;
            }
            return flac.audio;
        }

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        // A file no reader accepts gives a buffer of zero frames, which then fails the caller's
        // comparison of lengths or peaks instead of crashing here.
        juce::AudioBuffer<float> audio (2, reader != nullptr ? (int) reader->lengthInSamples : 0);
        if (reader != nullptr)
            reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    /** The ring's fold written out one value at a time, from zero per block. */
    history::PeakData referenceFold (const juce::AudioBuffer<float>& audio)
    {
        // Gives four floats per block: lowest and highest of the left channel, then lowest and
        // highest of the right. Starting from zero, the lowest is at most 0 and the highest at
        // least 0: a block with samples from 0.2 to 0.5 folds to 0 and 0.5. A last block that is
        // not full gets its four values too.
        history::PeakData peaks;
        for (int start = 0; start < audio.getNumSamples(); start += history::peakBlockFrames)
        {
            float acc[4] = {};
            for (int i = start; i < juce::jmin (audio.getNumSamples(), start + history::peakBlockFrames); ++i)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const float v = audio.getSample (ch, i);
                    // The order of the operands matters. A comparison with NaN is false, so NaN
                    // leaves the accumulator as it was, and -0.0 < 0.0 is false too, so a negative
                    // zero never replaces the positive one. Swapping the operands or using a
                    // library min could change the resulting bits.
                    acc[ch * 2] = v < acc[ch * 2] ? v : acc[ch * 2];
                    acc[ch * 2 + 1] = acc[ch * 2 + 1] < v ? v : acc[ch * 2 + 1];
                }
            peaks.insert (peaks.end(), acc, acc + 4);
        }
        return peaks;
    }

    // Compares bytes and not values: == would take -0.0 and 0.0 for equal and a NaN for different
    // from itself. The sizes are compared first, so memcmp stays inside both arrays.
    bool sameBits (const history::PeakData& a, const history::PeakData& b)
    {
        return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
    }

    // Reads the entry of a file that must have one. If there is none the test is marked failed and
    // goes on with a default entry, without reaching into an empty optional.
    history::FileEntry entryOf (const juce::File& file)
    {
        auto entry = history::readEntry (file);
        EXPECT_TRUE (entry.has_value()) << file.getFileName();
        return entry.value_or (history::FileEntry {});
    }

    // A whole second in local time, 43200 s after midnight. At 8000 Hz that is a time reference of
    // 345600000 frames.
    const auto noon = localTime (2025, 3, 14, 12, 0, 0);
}

// Each row writes its files into a folder of its own, damages them if it has a tamper, scans, and
// compares names and frame counts in order. What the scan reports is then read back through
// FileFrames.
TEST (HistoryFiles, ScanFindsThisInstancesFilesInCaptureOrderWithTheFramesTheyHold)
{
    using Tamper = std::function<void (const juce::File& dir)>;
    struct Expected
    {
        juce::String name;
        juce::int64 frames;
    };
    struct Case
    {
        const char* what;
        std::vector<FileToWrite> files;
        // Runs after all files of the row are written and closed. An empty function leaves them as
        // they are.
        Tamper tamper;
        // In capture order, since the scan's result is compared with it index by index. Each name
        // here must also be in files, where the check of the start time looks it up.
        std::vector<Expected> expected;
    };

    const auto wav = files::AutoSaveFormat::wav;
    const auto flac = files::AutoSaveFormat::flac;
    const auto sec = [] (int s) { return noon + juce::RelativeTime::seconds (s); };

    // The first row is built so that sorting by name fails: the names run 115959, 120000, 120010,
    // but their capture times are 25, 40 and 10 s past noon, which puts 120010 first.
    const std::vector<Case> cases {
        { "names out of order against capture times",
          { { "Retrograb_20250314_120000.wav", sec (40) }, { "Retrograb_20250314_120010.wav", sec (10) }, { "Retrograb_20250314_115959.wav", sec (25) } },
          {},
          { { "Retrograb_20250314_120010.wav", 1000 }, { "Retrograb_20250314_115959.wav", 1000 }, { "Retrograb_20250314_120000.wav", 1000 } } },
        { "another instance's file left out",
          { { "Retrograb_20250314_120000.wav", sec (0) }, FileToWrite ("Retrograb_20250314_120030.wav", sec (30)).withInstance ("someone-else") },
          {},
          { { "Retrograb_20250314_120000.wav", 1000 } } },
        { "unmarked file and marked file of another name left out",
          { FileToWrite ("Retrograb_20250314_120000.wav", sec (0)).withMarked (false), { "take.wav", sec (5) }, { "Retrograb_20250314_120030.wav", sec (30) } },
          {},
          { { "Retrograb_20250314_120030.wav", 1000 } } },
        { "killed writer: header claims more than the file holds",
          { FileToWrite ("Retrograb_20250314_120000.wav", sec (0)).withFrames (3000) },
          [] (const juce::File& dir) {
              const auto f = dir.getChildFile ("Retrograb_20250314_120000.wav");
              // A frame is 6 bytes, two channels of 24 bits. 6003 bytes of samples are left, which
              // make 1000 whole frames and 3 bytes over, while the header still declares 18000
              // bytes.
              truncateTo (f, dataStartOf (f) + 1000 * 6 + 3); // half a frame cut off too
          },
          { { "Retrograb_20250314_120000.wav", 1000 } } },
        { "killed writer: header lags the samples that reached the disk",
          { FileToWrite ("Retrograb_20250314_120000.wav", sec (0)).withFrames (3000) },
          [] (const juce::File& dir) {
              const auto f = dir.getChildFile ("Retrograb_20250314_120000.wav");
              // The declared size becomes 6000 bytes, 1000 frames, though 18000 bytes of samples
              // are in the file. The expected 3000 frames can only come from what the file holds.
              patch32 (f, dataStartOf (f) - 4, 1000 * 6);
          },
          { { "Retrograb_20250314_120000.wav", 3000 } } },
        { "a chunk after the samples is no audio",
          { FileToWrite ("Retrograb_20250314_120000.wav", sec (0)).withFrames (3000) },
          [] (const juce::File& dir) {
              juce::FileOutputStream out (dir.getChildFile ("Retrograb_20250314_120000.wav"));
              // Adds a well-formed chunk after the samples: id, size and 100 bytes, 108 in all.
              // Counting everything up to the end of the file as audio would give 18 frames too
              // many, so this row keeps the row above from being met that way.
              out.setPosition (out.getFile().getSize());
              out.write ("LIST", 4);
              out.writeInt (100);
              out.writeRepeatedByte (0, 100);
          },
          { { "Retrograb_20250314_120000.wav", 3000 } } },
        { "a WAV whose samples claim to run past 4 GB",
          { FileToWrite ("Retrograb_20250314_120000.wav", sec (0)).withFrames (3000) },
          [] (const juce::File& dir) {
              const auto f = dir.getChildFile ("Retrograb_20250314_120000.wav");
              // Declares 4294967280 bytes of samples where 18000 are present. The count must again
              // come from the file's length.
              patch32 (f, dataStartOf (f) - 4, 0xfffffff0u);
          },
          { { "Retrograb_20250314_120000.wav", 3000 } } },
        { "hostile files: oversized chunk, garbage, a link to one of ours",
          { { "Retrograb_20250314_120000.wav", sec (0) }, { "Retrograb_20250314_120100.wav", sec (60) } },
          [] (const juce::File& dir) {
              // The bext chunk (first after fmt and JUNK) claims 2 GB.
              const auto f = dir.getChildFile ("Retrograb_20250314_120100.wav");
              juce::MemoryBlock bytes;
              f.loadFileAsData (bytes);
              const auto* p = static_cast<const char*> (bytes.getData());
              for (size_t i = 12; i + 4 <= bytes.getSize(); ++i)
                  if (std::memcmp (p + i, "bext", 4) == 0)
                  {
                      // The chunk's size follows its four-letter id. With 2147483632 in it the
                      // chunk would end far past the end of the file, and the row expects the file
                      // to be left out.
                      patch32 (f, (juce::int64) i + 4, 0x7ffffff0u);
                      break;
                  }
              // A fixed seed gives the same garbage on each run, so a failure can be repeated.
              juce::Random random (7);
              juce::MemoryBlock garbage (4096);
              random.fillBitsRandomly (garbage.getData(), garbage.getSize());
              // The first 16 bytes look like the start of a marked WAV file, so a reader gets past
              // the opening ids and then meets random bytes, the size of the bext chunk first.
              std::memcpy (garbage.getData(), "RIFF\xff\xff\xff\xffWAVEbext", 16);
              dir.getChildFile ("Retrograb_20250314_120200.wav").replaceWithData (garbage.getData(), garbage.getSize());
              // The link has a name of the right form and leads to a good file of this instance.
              // Following it would list the same audio twice, so only the real file is expected.
              dir.getChildFile ("Retrograb_20250314_120000.wav").createSymbolicLink (dir.getChildFile ("Retrograb_20250314_120300.wav"), true);
          },
          { { "Retrograb_20250314_120000.wav", 1000 } } },
        { "FLAC files read like WAV files, mixed in one history",
          { FileToWrite ("Retrograb_20250314_120000.flac", sec (0)).withFrames (5000).withFormat (flac),
            FileToWrite ("Retrograb_20250314_120030.wav", sec (30)).withFrames (4000).withFormat (wav),
            FileToWrite ("Retrograb_20250314_120100.flac", sec (60)).withFrames (3000).withFormat (flac).withInstance ("someone-else") },
          {},
          { { "Retrograb_20250314_120000.flac", 5000 }, { "Retrograb_20250314_120030.wav", 4000 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        for (const auto& toWrite : c.files)
            writeFile (temp.dir, toWrite);
        if (c.tamper)
            c.tamper (temp.dir);

        const auto found = history::scanFolder (temp.dir, ours);
        // Has to stop the test on a mismatch, because the loop below indexes expected by the
        // position in found.
        ASSERT_EQ (found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i)
        {
            EXPECT_EQ (found[i].file.getFileName(), c.expected[i].name);
            EXPECT_EQ (found[i].frames, c.expected[i].frames);
            EXPECT_EQ (found[i].instanceId, ours);
            EXPECT_EQ (found[i].rate, 8000.0);
            EXPECT_EQ (found[i].format, found[i].file.hasFileExtension ("flac") ? flac : wav);
            // Every file here was started on a whole second.
            const auto written = std::find_if (c.files.begin(), c.files.end(), [&] (const FileToWrite& s) { return s.name == c.expected[i].name; });
            // One frame at 8000 Hz, 0.125 ms, is the most the start may be off.
            EXPECT_NEAR (found[i].startSeconds, (double) written->firstFrame.toMilliseconds() / 1000.0, 1.0 / 8000.0);
        }

        // Frames the scan reports are frames that can be read, every one of them.
        for (const auto& entry : found)
        {
            juce::String why;
            auto reader = history::FileFrames::open (entry, why);
            ASSERT_NE (reader, nullptr) << why;
            std::vector<float> l ((size_t) entry.frames), r ((size_t) entry.frames);
            EXPECT_TRUE (reader->read (0, (int) entry.frames, l.data(), r.data())) << reader->error();
            // Together with the read before it this pins the count from both sides: that many
            // frames can be read, and one more is refused.
            EXPECT_FALSE (reader->read (0, (int) entry.frames + 1, l.data(), r.data()));
        }
    }
}

// Feeds captureSeconds marks made by hand, without any file, and compares the result with noon on
// 14 March 2025.
TEST (HistoryFiles, CaptureTimeTakesTheSecondFromTheClockAndTheFractionFromTheTimeReference)
{
    const double rate = 48000.0;
    const auto second = (double) noon.toMilliseconds() / 1000.0;
    const auto noonFrames = (juce::int64) (43200 * rate);
    struct Case
    {
        const char* what;
        juce::String date, time;
        std::optional<juce::int64> timeReference;
        // Seconds from noon on 14 March to the expected capture time. Empty where the mark must
        // give no time at all.
        std::optional<double> expectedOffset;
    };
    // The reference settles the fraction only while it agrees roughly with the clock. 12000 frames
    // past noon at 48000 Hz are 0.25 s, and 24000 before it are -0.5 s. When it is an hour off,
    // its extra 12000 frames are dropped as well and the clock's 0.0 stands. Past midnight the
    // reference has run on to 86410.5 s; less a day that is 10.5 s, next to the clock's 00:00:10.
    const Case cases[] {
        { "a quarter second in", "2025-03-14", "12:00:00", noonFrames + 12000, 0.25 },
        { "reference a little behind the clock", "2025-03-14", "12:00:00", noonFrames - 24000, -0.5 },
        { "no reference: the clock alone", "2025-03-14", "12:00:00", std::nullopt, 0.0 },
        { "an hour off (a DST change): the clock alone", "2025-03-14", "12:00:00", noonFrames + 3600 * 48000 + 12000, 0.0 },
        { "reference carried on past midnight", "2025-03-15", "00:00:10", (juce::int64) (86410.5 * rate), 86400.0 - 43200.0 + 10.5 },
        { "garbage date", "2025-13-14", "12:00:00", noonFrames, std::nullopt },
        { "garbage time", "2025-03-14", "12:0x:00", noonFrames, std::nullopt },
        { "empty", "", "", noonFrames, std::nullopt },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        files::BextFields mark;
        mark.originationDate = c.date;
        mark.originationTime = c.time;
        mark.timeReference = c.timeReference;
        const auto seconds = history::captureSeconds (mark, rate);
        // Checks that a time is given exactly where one is expected, so that the branch below can
        // read both optionals.
        ASSERT_EQ (seconds.has_value(), c.expectedOffset.has_value());
        if (seconds.has_value())
        {
            // The tolerance of a microsecond is well below one frame, which lasts about 21
            // microseconds at 48000 Hz.
            EXPECT_NEAR (*seconds - second, *c.expectedOffset, 1e-6);
        }
    }
}

// Writes a file a and a file b per row and asks whether b continues a. The rows move b's reference
// and b's clock separately: a reference one frame off is enough to break the link, a clock 0.3 s
// off is not, but a clock a whole day off is, even though the reference matches.
TEST (HistoryFiles, OnlyAFileThatStartsExactlyWhereTheLastEndedContinuesIt)
{
    // a's first frame is at 12:00:00 + 0.5 s in every row but the midnight one.
    struct Case
    {
        const char* what;
        juce::Time aStart;
        double bRate;
        juce::int64 referenceOffset; // b's reference against a's end
        double startOffset;          // b's capture time against a's end, seconds
        bool expected;
    };
    const double rate = 8000.0;
    // At 8000 Hz this is half a second, so a file that starts at 12:00:00.5 ends at 12:00:01.
    const int frames = 4000;
    const auto half = noon + juce::RelativeTime::milliseconds (500);
    // A half-second file from here ends 0.25 s after midnight, so b's reference has to wrap.
    const auto lateNight = localTime (2025, 3, 14, 23, 59, 59, 750);
    const Case cases[] {
        { "exact continuation", half, rate, 0, 0.0, true },
        { "exact, clocks drifted apart a little", half, rate, 0, 0.3, true },
        { "one frame dropped", half, rate, 1, 0.0, false },
        { "one frame early", half, rate, -1, 0.0, false },
        { "another rate", half, 16000.0, 0, 0.0, false },
        { "same reference a day later (the app closed)", half, rate, 0, 86400.0, false },
        { "continuation across midnight", lateNight, rate, 0, 0.0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        // Worked out here and written explicitly into a, so that b's reference below starts from
        // the very same number.
        const auto aRef = files::samplesSinceMidnight (c.aStart, rate);
        const auto a = entryOf (writeFile (temp.dir, FileToWrite ("Retrograb_20250314_120000.wav", c.aStart).withTimeReference (aRef).withFrames (frames)));

        // b's reference in its own rate, wrapped at midnight as a writer's would be.
        const auto bStart = c.aStart + juce::RelativeTime::seconds ((double) frames / rate + c.startOffset);
        // A day in frames of b's rate: 691200000 at 8000 Hz, twice that at 16000 Hz.
        const auto day = (juce::int64) (86400 * c.bRate);
        // Converts a's end into b's rate, shifts it by the row's offset and wraps it. For the late
        // file, 691198000 + 4000 is 691202000, which wraps to 2000 frames, 0.25 s. For the row
        // with another rate, 345608000 becomes 691216000: the same moment, so the rate alone has
        // to make the answer no.
        const auto bRef = ((juce::int64) std::llround ((double) (aRef + frames) * c.bRate / rate) + c.referenceOffset) % day;
        const auto b = entryOf (writeFile (temp.dir, FileToWrite ("Retrograb_20250314_120001.wav", bStart).withTimeReference (bRef).withFrames (frames).withRate (c.bRate)));

        EXPECT_EQ (history::continues (a, b), c.expected);
        // The relation has a direction: the earlier file does not continue the later one in any
        // row, the exact continuations included.
        EXPECT_FALSE (history::continues (b, a));
    }
}

// For each format, compares what FileFrames reads with a second decoder's output, then makes it
// fail: reads outside the file, a file cut while open, a deleted file and a replaced one.
TEST (HistoryFiles, FileFramesReadExactFramesAndFailWhenTheFileIsNoLongerThere)
{
    struct Case
    {
        files::AutoSaveFormat format;
        int channels, bits;
    };
    for (const auto c : { Case { files::AutoSaveFormat::wav, 2, 24 }, Case { files::AutoSaveFormat::wav, 1, 16 }, Case { files::AutoSaveFormat::wav, 2, 32 },
                          Case { files::AutoSaveFormat::flac, 2, 24 }, Case { files::AutoSaveFormat::flac, 2, 16 } })
    {
        SCOPED_TRACE ((c.format == files::AutoSaveFormat::flac ? "flac " : "wav ") + std::to_string (c.channels) + " ch " + std::to_string (c.bits));
        TempFolder temp;
        const auto name = juce::String ("Retrograb_20250314_120000.") + (c.format == files::AutoSaveFormat::flac ? "flac" : "wav");
        // The signal starts at 777 here and at 0 in the replacement written at the end, so the two
        // files share name, mark and length but hold different samples.
        const auto file = writeFile (temp.dir, FileToWrite (name, noon).withFrames (20000).withFormat (c.format).withBits (c.bits).withChannels (c.channels).withSignalStart (777));
        const auto entry = entryOf (file);
        const auto reference = decoded (file);
        // The comparisons below index the reference up to frame 19999, so the length has to be
        // right before they run.
        ASSERT_EQ (reference.getNumSamples(), 20000);

        juce::String why;
        auto reader = history::FileFrames::open (entry, why);
        ASSERT_NE (reader, nullptr) << why;

        // Forward, backward, across FLAC blocks, up to the last frame.
        struct Span
        {
            juce::int64 from;
            int n;
        };
        // One reader serves all the spans in this order, so some reads have to go back: after
        // frames 4000 to 12999 comes frame 100. The last span ends exactly at 20000, the length of
        // the file.
        for (const auto span : { Span { 0, 1 }, Span { 4000, 9000 }, Span { 100, 50 }, Span { 4095, 2 }, Span { 19999, 1 }, Span { 0, 20000 }, Span { 12345, 7655 } })
        {
            std::vector<float> l ((size_t) span.n), r ((size_t) span.n);
            ASSERT_TRUE (reader->read (span.from, span.n, l.data(), r.data())) << reader->error() << " at " << span.from;
            for (int i = 0; i < span.n; ++i)
            {
                ASSERT_EQ (l[(size_t) i], reference.getSample (0, (int) span.from + i)) << span.from + i;
                // A mono file has to come out on both sides, so its right samples are compared
                // with the only channel there is.
                ASSERT_EQ (r[(size_t) i], reference.getSample (c.channels == 1 ? 0 : 1, (int) span.from + i)) << span.from + i;
            }
            // The values are the signal's, not just the same wrong ones twice.
            EXPECT_NEAR (l[0], signalValue (777 + span.from, 0), 1.0 / (1 << (c.bits - 2)));
        }

        std::vector<float> l (100), r (100);
        // 19950 + 51 is 20001, one frame past the end. The read is refused as a whole and does not
        // deliver the 50 frames that exist.
        EXPECT_FALSE (reader->read (19950, 51, l.data(), r.data()));
        EXPECT_EQ (reader->error(), history::readFailure::shorter);
        EXPECT_FALSE (reader->read (-1, 2, l.data(), r.data()));

        // Cut short under an open reader: a failure, never silence.
        truncateTo (file, file.getSize() / 2);
        // Frames 15000 to 15099 of a WAV file lie in the half just cut off. The reader was opened
        // before the cut, so the length it learned then no longer holds.
        EXPECT_FALSE (reader->read (15000, 100, l.data(), r.data()));

        // Gone, or another file under the same name.
        ASSERT_TRUE (file.deleteFile());
        EXPECT_EQ (history::FileFrames::open (entry, why), nullptr);
        EXPECT_EQ (why, history::readFailure::gone);
        // Same name, start time, format and frame count; for a WAV file the size in bytes is the
        // same too. Opening by the old entry must still notice that this is another file.
        writeFile (temp.dir, FileToWrite (name, noon).withFrames (20000).withFormat (c.format).withBits (c.bits).withChannels (c.channels));
        EXPECT_EQ (history::FileFrames::open (entry, why), nullptr);
        EXPECT_EQ (why, history::readFailure::replaced);
    }
}

// Compares computePeaks bit for bit with the plain fold of referenceFold, once from the start and
// once carried on from a shorter look at the same file.
TEST (HistoryFiles, PeaksFoldBitIdenticallyToTheRingsFoldIncludingAPartialLastBlock)
{
    // Values that tell folds apart: NaN, infinities, both zeros, tiny steps.
    juce::AudioBuffer<float> tricky (2, 256 * 9 + 77);
    juce::Random random (42);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < tricky.getNumSamples(); ++i)
            tricky.setSample (ch, i, random.nextFloat() * 1.8f - 0.9f);
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 1e-30f, -1e-30f };
    for (int i = 0; i < (int) std::size (specials); ++i)
    {
        // Puts seven special values into the left channel's block 3, nine frames apart, so that
        // ordinary samples are folded between them.
        tricky.setSample (0, 256 * 3 + i * 9, specials[i]);
        tricky.setSample (1, 256 * 9 + i, specials[i]); // in the partial block
    }
    // Nothing in this block passes either comparison of the fold, so its lowest and highest both
    // stay positive zero. A fold that lets a negative zero or a NaN through gives other bits.
    for (int i = 256 * 5; i < 256 * 6; ++i) // a block of only negative zeros and NaN
        tricky.setSample (0, i, i % 2 == 0 ? -0.0f : std::numeric_limits<float>::quiet_NaN());

    struct Case
    {
        files::AutoSaveFormat format;
        int bits;
        const juce::AudioBuffer<float>* content;
        int frames;
    };
    // The special values go into the 32-bit WAV only, as 16 and 24-bit files hold integers, which
    // have no NaN or infinity. The lengths try the last block with 77 frames, with 1, with 255 and
    // completely full.
    const Case cases[] {
        { files::AutoSaveFormat::wav, 32, &tricky, tricky.getNumSamples() },
        { files::AutoSaveFormat::wav, 24, nullptr, 256 * 40 + 1 },
        { files::AutoSaveFormat::flac, 24, nullptr, 256 * 40 + 255 },
        { files::AutoSaveFormat::flac, 16, nullptr, 256 * 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.bits) + " bits, " + std::to_string (c.frames) + " frames");
        TempFolder temp;
        const auto file = writeFile (temp.dir, FileToWrite (juce::String ("Retrograb_20250314_120000.") + (c.format == files::AutoSaveFormat::flac ? "flac" : "wav"), noon).withFrames (c.frames).withFormat (c.format).withBits (c.bits),
                                     c.content);
        const auto entry = entryOf (file);
        const auto expected = referenceFold (decoded (file));
        // A partial block counts as a block: 2381 frames are nine full blocks and 77 frames over,
        // which makes 10 blocks and 40 floats.
        ASSERT_EQ ((juce::int64) expected.size(), history::peakBlocksFor (c.frames) * 4);

        juce::String why;
        const auto peaks = history::computePeaks (entry, why);
        ASSERT_TRUE (peaks.has_value()) << why;
        EXPECT_TRUE (sameBits (*peaks, expected));

        // Continued from the peaks of a shorter look at the same file (the file being written).
        auto earlierEntry = entry;
        // Ends the shorter look inside a block in each row: for 2381 frames it covers 1193, four
        // full blocks and 169 frames. The continuation must therefore complete that block, and
        // cannot just add new blocks after it.
        earlierEntry.frames = c.frames / 2 + 3;
        const auto earlier = history::computePeaks (earlierEntry, why);
        ASSERT_TRUE (earlier.has_value()) << why;
        // The earlier peaks are passed by pointer together with the number of frames they cover.
        // The result must be the peaks of the whole file, not just those of the added part.
        const auto continued = history::computePeaks (entry, why, &*earlier, earlierEntry.frames);
        ASSERT_TRUE (continued.has_value()) << why;
        EXPECT_TRUE (sameBits (*continued, expected));
    }
}

// Each row first proves that stored peaks load again, then tampers and expects the load to be
// refused, and at last stores once more and expects that to work.
TEST (HistoryFiles, PeakFilesAreUsedOnlyWhileTheyMatchTheAudioFileAndAreWellFormed)
{
    using Tamper = std::function<void (const juce::File& peakFile, const juce::File& audio)>;
    struct Case
    {
        const char* what;
        Tamper tamper;
        /** The tamper changed the audio file: the entry is read again. */
        bool audioChanged;
    };
    // The rows get at one check after another. The touched file keeps its size, so its changed
    // time has to count; the garbage is as long as the real peak file, so a check of the length
    // alone does not catch it.
    const Case cases[] {
        { "audio file grew", [] (const juce::File&, const juce::File& audio) { juce::FileOutputStream (audio).writeRepeatedByte (0, 6 * 256); }, true },
        { "audio file touched", [] (const juce::File&, const juce::File& audio) { audio.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)); }, true },
        { "peak file cut short", [] (const juce::File& peaks, const juce::File&) { truncateTo (peaks, peaks.getSize() - 4); }, false },
        { "peak file of garbage", [] (const juce::File& peaks, const juce::File&) { peaks.replaceWithText (juce::String::repeatedString ("x", (int) peaks.getSize())); }, false },
        { "peak file claims a huge count",
          [] (const juce::File& peaks, const juce::File&) {
              juce::FileOutputStream out (peaks);
              // This position has to be the one where the peak file keeps its count. If the layout
              // changes, it must change too, or the row damages something else.
              out.setPosition (40);
              out.writeInt64 (std::numeric_limits<juce::int64>::max() / 8);
          },
          false },
        { "peak file is a link to matching peaks",
          [] (const juce::File& peaks, const juce::File&) {
              // The peaks behind the link are still the right ones, so only its being a link can
              // make the load refuse it.
              const auto elsewhere = peaks.getSiblingFile ("elsewhere");
              ASSERT_TRUE (peaks.moveFileTo (elsewhere));
              ASSERT_TRUE (elsewhere.createSymbolicLink (peaks, true));
          },
          false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        const auto cacheDir = temp.dir.getChildFile ("cache");
        const auto audio = writeFile (temp.dir, FileToWrite ("Retrograb_20250314_120000.wav", noon).withFrames (3000));
        const auto entry = entryOf (audio);
        history::PeakCache cache (cacheDir);
        juce::String why;
        const auto peaks = history::computePeaks (entry, why);
        ASSERT_TRUE (peaks.has_value());
        ASSERT_TRUE (cache.store (entry, *peaks));
        const auto peakFile = cacheDir.getChildFile (history::PeakCache::nameFor (audio));
        const auto loaded = cache.load (entry);
        ASSERT_TRUE (loaded.has_value());
        EXPECT_TRUE (sameBits (*loaded, *peaks));

        c.tamper (peakFile, audio);
        // When the audio file was changed, the entry is read anew and describes the file as it is
        // now, while the stored peaks still describe the old one. Otherwise the same entry is used
        // and only the peak file differs.
        const auto now = c.audioChanged ? entryOf (audio) : entry;
        EXPECT_FALSE (cache.load (now).has_value());

        // The next store replaces it, and a link's target is left alone.
        const auto target = cacheDir.getChildFile ("elsewhere");
        // The target exists only in the row with the link. In the others the size is 0 here and
        // again at the end.
        const auto targetBefore = target.getSize();
        const auto fresh = history::computePeaks (now, why);
        ASSERT_TRUE (fresh.has_value());
        ASSERT_TRUE (cache.store (now, *fresh));
        const auto reloaded = cache.load (now);
        ASSERT_TRUE (reloaded.has_value());
        EXPECT_TRUE (sameBits (*reloaded, *fresh));
        EXPECT_EQ (target.getSize(), targetBefore);
    }
}

// Runs a HistoryIndex over a folder from the first look to the last: entries, then peaks, the
// clearing of old peak files, a deleted file and finally no folder at all.
TEST (HistoryFiles, IndexPublishesEntriesFirstThenPeaksAndDropsFilesThatGoAway)
{
    TempFolder temp;
    const auto cacheDir = temp.dir.getChildFile ("cache");
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();

    // Enough work that the thread is seen busy: 8 files of 10 s at 48 kHz.
    constexpr int count = 8, frames = 480000;
    // The files start 10 s apart and hold 480000 frames at 48000 Hz, exactly 10 s, so each one
    // starts where the one before it ends.
    for (int i = 0; i < count; ++i)
        writeFile (audioDir, FileToWrite ("Retrograb_20250314_1200" + juce::String (i * 10).paddedLeft ('0', 2) + ".wav", noon + juce::RelativeTime::seconds (i * 10)).withFrames (frames).withRate (48000.0));
    // Lies in the same folder but belongs to another instance, so the counts below must stay at 8.
    writeFile (audioDir, FileToWrite ("Retrograb_20250314_130000.wav", noon).withInstance ("someone-else"));

    // Peak files of audio deleted while nothing watched go once they are old.
    const auto peakFileOfGoneAudio = [&] (const juce::String& name) {
        // Written outside the watched folder, so the index never has this audio among its files.
        // Only the peak file is left when the lambda returns.
        const auto audio = writeFile (temp.dir, FileToWrite (name, noon));
        const auto entry = entryOf (audio);
        juce::String why;
        EXPECT_TRUE (history::PeakCache (cacheDir).store (entry, history::computePeaks (entry, why).value()));
        audio.deleteFile();
        return cacheDir.getChildFile (history::PeakCache::nameFor (audio));
    };
    const auto orphan = peakFileOfGoneAudio ("Retrograb_20250314_110000.wav"), recent = peakFileOfGoneAudio ("Retrograb_20250314_110100.wav");
    ASSERT_TRUE (orphan.existsAsFile() && recent.existsAsFile());
    // The two peak files now differ only in age: one is a day past the limit, the other new. Both
    // lack their audio, so the age decides which one goes.
    orphan.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (history::HistoryIndex::staleCacheDays + 1));

    history::HistoryIndex index (cacheDir);
    EXPECT_TRUE (index.snapshot()->files.empty());
    index.watch (audioDir, ours);

    // Polled while the thread works: every call returns, and one of them sees
    // all the entries before all their peaks.
    bool sawEntriesBeforePeaks = false, sawScannedWithout = false;
    // Holds on to a snapshot while the index publishes newer ones. It is still used after the
    // rescan below, for the deleted file's entry and for comparing versions.
    std::shared_ptr<const history::Snapshot> latest;
    // If the work is not done after a minute, the loop ends and the checks after it report what is
    // missing.
    const auto deadline = juce::Time::getMillisecondCounter() + 60000;
    for (;;)
    {
        latest = index.snapshot();
        const auto withPeaks = std::count_if (latest->files.begin(), latest->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; });
        if (latest->files.size() == count && withPeaks < count)
            sawEntriesBeforePeaks = true;
        // A view waits for this before its first look: it must never say all is there when it is not.
        if (latest->scanned && latest->files.size() != count)
            sawScannedWithout = true;
        if (withPeaks == count || juce::Time::getMillisecondCounter() > deadline)
            break;
        // Short enough to catch the state between entries and peaks, which lasts only as long as
        // the thread is folding.
        juce::Thread::sleep (1);
    }
    EXPECT_TRUE (sawEntriesBeforePeaks);
    EXPECT_FALSE (sawScannedWithout);
    EXPECT_TRUE (latest->scanned);
    ASSERT_EQ (latest->files.size(), (size_t) count);
    for (int i = 0; i < count; ++i)
    {
        const auto& f = latest->files[(size_t) i];
        EXPECT_EQ (f.entry.frames, frames);
        EXPECT_EQ (f.peakFrames, frames);
        ASSERT_NE (f.peaks, nullptr);
        // Four floats per block: 480000 frames are exactly 1875 blocks of 256, which makes 7500
        // floats.
        EXPECT_EQ ((juce::int64) f.peaks->size(), history::peakBlocksFor (frames) * 4);
        // Written back to back, each starting where the last ended.
        EXPECT_EQ (f.continuesPrevious, i > 0);
        // The first file has none before it to compare with.
        if (i > 0)
        {
            EXPECT_LT (latest->files[(size_t) i - 1].entry.startSeconds, f.entry.startSeconds);
        }
    }
    // The peaks went to the cache too.
    EXPECT_TRUE (history::PeakCache (cacheDir).load (latest->files.back().entry).has_value());
    EXPECT_FALSE (orphan.exists());
    EXPECT_TRUE (recent.exists());

    // A file deleted while shown is gone from the next snapshot.
    const auto gone = latest->files[3].entry.file;
    ASSERT_TRUE (gone.deleteFile());
    // Asks for another look now; the result comes from the index's thread, so the test polls for
    // it.
    index.rescanNow();
    ASSERT_TRUE (runUntil ([&] { return index.snapshot()->files.size() == count - 1; }, 10000));
    const auto after = index.snapshot();
    // The version has to grow with the change, so that a reader can tell the newer snapshot from
    // the one it holds.
    EXPECT_GT (after->version, latest->version);
    for (const auto& f : after->files)
        EXPECT_NE (f.entry.file, gone);
    // Where it was is a gap now.
    ASSERT_EQ (after->files.size(), (size_t) count - 1);
    // With the fourth file gone, the former fifth is at index 3 and starts 10 s after the file
    // before it ends. The former sixth, now at index 4, still follows directly on the fifth.
    EXPECT_FALSE (after->files[3].continuesPrevious);
    EXPECT_TRUE (after->files[4].continuesPrevious);
    // Its peaks went with it.
    EXPECT_FALSE (cacheDir.getChildFile (history::PeakCache::nameFor (gone)).exists());
    EXPECT_TRUE (cacheDir.getChildFile (history::PeakCache::nameFor (after->files.front().entry.file)).exists());

    // Watching nothing empties it.
    index.watch ({}, ours);
    // The empty folder is taken up by the thread as well, so the snapshot may still show the old
    // files for a moment after the call.
    ASSERT_TRUE (runUntil ([&] { return index.snapshot()->files.empty(); }, 10000));
}

// Keeps a WAV writer open, adds one second at a time, and watches how the index follows the file's
// length first and its peaks later.
TEST (HistoryFiles, TheFileBeingWrittenIsShownAsItGrowsItsPeaksCaughtUpEveryFewSeconds)
{
    TempFolder temp;
    const auto cacheDir = temp.dir.getChildFile ("cache");
    const auto file = temp.dir.getChildFile ("Retrograb_20250314_120000.wav");
    constexpr double rate = 48000.0;
    constexpr int second = 48000;

    auto* stream = new juce::FileOutputStream (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
        stream, rate, 2, 24, files::autoSaveMarkFor (noon, rate, ours, 10.0), 0));
    ASSERT_NE (writer, nullptr);
    // Like the recorder: the header is refreshed, the file stays open.
    auto append = [&] (juce::int64 first) {
        // Adds one second of the signal from frame first on. Without the flush the header and the
        // last samples might not be on disk when the index looks.
        const auto block = signalBlock (first, second);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, second));
        ASSERT_TRUE (writer->flush());
    };
    append (0);

    history::HistoryIndex index (cacheDir);
    index.watch (temp.dir, ours);
    // Returns a copy, because the snapshot it comes from may be gone once the lambda returns.
    // Unless there is exactly one file, it gives a default entry, so the polling simply goes on.
    auto onlyFile = [&] { const auto s = index.snapshot(); return s->files.size() == 1 ? s->files[0] : history::HistoryFile {}; };
    ASSERT_TRUE (runUntil ([&] { return onlyFile().peakFrames == second; }, 10000));

    append (second);
    index.rescanNow();
    bool sawOldPeaksOnNewLength = false;
    ASSERT_TRUE (runUntil ([&] {
        const auto f = onlyFile();
        // Collects a state that passes: 96000 frames listed while the peaks still cover 48000. It
        // has to be noted on each poll, as it is over by the time the wait ends.
        sawOldPeaksOnNewLength |= f.entry.frames == 2 * second && f.peakFrames == second && f.peaks != nullptr;
        return f.peakFrames == 2 * second;
    },
                           3 * history::HistoryIndex::growingPeaksIntervalMs));
    EXPECT_TRUE (sawOldPeaksOnNewLength);

    // Caught up from the earlier peaks, yet the same as folding the whole file.
    const auto f = onlyFile();
    juce::String why;
    const auto whole = history::computePeaks (f.entry, why);
    ASSERT_TRUE (whole.has_value()) << why;
    ASSERT_NE (f.peaks, nullptr);
    // The first second ends inside a block: 48000 frames are 187 blocks of 256 and 128 frames
    // over. Block 187 therefore has to take in samples of the next second too for the bits to
    // agree.
    EXPECT_TRUE (sameBits (*f.peaks, *whole));
    EXPECT_TRUE (sameBits (*whole, referenceFold (decoded (file))));
}

// Damages a good file 400 times with a fixed seed and checks only what must hold for whatever
// still reads as an entry; the values of the peaks are not compared.
TEST (HistoryFiles, MangledHeadersGiveNoEntryOrAnEntryThatReadsOrFailsCleanly)
{
    // Bytes changed in the headers and files cut anywhere: the reader must
    // neither crash nor trust a size the file does not back.
    for (const auto format : { files::AutoSaveFormat::wav, files::AutoSaveFormat::flac })
    {
        SCOPED_TRACE (format == files::AutoSaveFormat::flac ? "flac" : "wav");
        TempFolder temp;
        const auto name = juce::String ("Retrograb_20250314_120000.") + (format == files::AutoSaveFormat::flac ? "flac" : "wav");
        const auto original = writeFile (temp.dir, FileToWrite (name, noon).withFrames (3000).withFormat (format));
        juce::MemoryBlock pristine;
        ASSERT_TRUE (original.loadFileAsData (pristine));

        juce::Random random (1234);
        int entries = 0;
        for (int round = 0; round < 400; ++round)
        {
            // Each round starts again from the undamaged bytes, so the damage does not add up.
            juce::MemoryBlock bytes (pristine);
            auto* p = static_cast<unsigned char*> (bytes.getData());
            const int headerBytes = juce::jmin ((int) bytes.getSize(), 900);
            // Changes one to six bytes, all within the first 900. The new value may happen to
            // equal the old one.
            for (int n = 1 + random.nextInt (6); --n >= 0;)
                p[random.nextInt (headerBytes)] = (unsigned char) random.nextInt (256);
            // Every third round also cuts the file to a random length, which can be 0 but is
            // always shorter than the original.
            if (round % 3 == 0)
                bytes.setSize ((size_t) random.nextInt ((int) bytes.getSize()));
            ASSERT_TRUE (original.replaceWithData (bytes.getData(), bytes.getSize()));

            const auto entry = history::readEntry (original);
            if (! entry.has_value())
                continue;
            ++entries;
            if (format == files::AutoSaveFormat::wav)
            {
                // Allows at least two bytes to a frame, so a frame count taken from a mangled size
                // field shows up here. It is not asked of FLAC, where compression can put many
                // frames into few bytes.
                EXPECT_LE (entry->frames, entry->size / 2) << "round " << round;
            }
            juce::String why;
            // Damaged audio may give no peaks at all. If it does give some, they have to cover all
            // the frames the entry claims.
            if (const auto peaks = history::computePeaks (*entry, why))
            {
                EXPECT_EQ ((juce::int64) peaks->size(), history::peakBlocksFor (entry->frames) * 4) << "round " << round;
            }
        }
        // Most changes miss what matters: the readers were exercised, not just refused.
        EXPECT_GT (entries, 50);
    }
}

// A damaged file has to move from the files to the unreadable ones in the snapshot, with its start
// time kept, and come back once it is written whole.
TEST (HistoryFiles, AFileOfOursWhoseAudioCannotBeReadIsListedAsUnreadableUntilItChanges)
{
    TempFolder temp;
    const auto cacheDir = temp.dir.getChildFile ("cache");
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();
    const auto good = FileToWrite ("Retrograb_20250314_120000.flac", noon).withFrames (48000).withFormat (files::AutoSaveFormat::flac);
    const auto file = writeFile (audioDir, good);

    // The header reads; the audio frames after it are damaged.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    // Makes sure that the 2000 bytes changed from the middle on stay inside the buffer.
    ASSERT_GT (bytes.getSize(), 4000u);
    auto* p = static_cast<unsigned char*> (bytes.getData());
    for (size_t i = bytes.getSize() / 2; i < bytes.getSize() / 2 + 2000; ++i)
        p[i] = (unsigned char) (i * 37);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    // The row of events below needs a file that still gives an entry: the damage must show only
    // when the audio is decoded.
    ASSERT_TRUE (history::readEntry (file).has_value());

    history::HistoryIndex index (cacheDir);
    index.watch (audioDir, ours);
    // Waits for both, as the damage is found only when the thread gets to the audio of the file.
    ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->scanned && ! s->unreadable.empty(); }, 20000));
    auto snap = index.snapshot();
    EXPECT_TRUE (snap->files.empty());
    ASSERT_EQ (snap->unreadable.size(), 1u);
    EXPECT_EQ (snap->unreadable[0].file, file);
    EXPECT_NEAR (snap->unreadable[0].startSeconds, (double) noon.toMilliseconds() / 1000.0, 1.0);

    // Written again whole (another size, whatever the clock says), it is history again.
    ASSERT_TRUE (file.deleteFile());
    writeFile (audioDir, FileToWrite (good).withFrames (47000));
    index.rescanNow();
    // Waits for the peaks and not just for the entry, since a damaged file gives an entry as well.
    ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->files.size() == 1 && s->files[0].peaks != nullptr; }, 20000));
    EXPECT_TRUE (index.snapshot()->unreadable.empty());
}
