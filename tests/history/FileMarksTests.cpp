// Marks in the auto-save files: written into the file that holds their frame,
// read back by us and by independent readers, taken out again, kept whole
// through a killed writer, and read with bounds from files that lie.
#include "CraftedFlac.h"
#include "files/DiskRecorder.h"
#include "files/FileMarks.h"
#include "history/HistoryFiles.h"
#include "TestHelpers.h"
#include "SignalChecks.h"

#include <FLAC/metadata.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>

using namespace testing_helpers;
namespace files = retrograb::files;
namespace history = retrograb::history;
using Marks = std::vector<files::FileMark>;

namespace
{
    // The id the recorders under test write and the folder scan looks for; a file carrying any
    // other id must be left out of the results and never rewritten.
    const juce::String ours = "file-marks-test";
    // A signal frame maps to a file and a place in it by division: frame 45000 is in file 45000 /
    // 30000 = 1, at frame 45000 - 30000 = 15000.
    constexpr double rate = 1000.0; // 30,000 frames to a file

    // One row of the table the tests loop over; bits becomes the recorder's bitDepth, name is what
    // the trace of a failure shows.
    struct Format
    {
        DiskRecorder::Format format;
        int bits;
        const char* name;
    };
    // The order matters: one test picks formats[1] and formats[4] by position and needs a WAV and
    // a FLAC row there.
    const Format formats[] = { { DiskRecorder::Format::wav, 16, "WAV 16" },
                               { DiskRecorder::Format::wav, 24, "WAV 24" },
                               { DiskRecorder::Format::wav, 32, "WAV float" },
                               { DiskRecorder::Format::flac, 16, "FLAC 16" },
                               { DiskRecorder::Format::flac, 24, "FLAC 24" } };

    void startRecorder (DiskRecorder& rec, const juce::File& dir, const Format& f)
    {
        rec.sampleRate = rate;
        rec.bitDepth = f.bits;
        rec.format = f.format;
        rec.setInstanceId (ours);
        rec.setFolder (dir.getFullPathName());
    }

    // The sleep runs only once the fifo is empty and the marks are settled; the comma operator
    // then makes the whole expression true. After 10 s without that, && skips the sleep and the
    // result is false, which callers assert on.
    bool settle (DiskRecorder& rec)
    {
        // Twice round the recorder's loop: what it took is written, and the marks placed.
        return runUntil ([&] { return rec.fifo.getNumReady() == 0 && rec.marksSettled(); }, 10000) && (juce::Thread::sleep (700), true);
    }

    // Callers index the result by age: entries[0] must be the file that starts at signal frame 0,
    // entries[1] the one that starts at 30000.
    std::vector<history::FileEntry> entriesIn (const juce::File& dir) { return history::scanFolder (dir, ours); }

    // One string holds frames, labels, order and count, so a single comparison checks them
    // together and a failure prints both lists. A mark without a label keeps its colon, as in
    // "1234:", and an empty list gives an empty string.
    juce::String describe (const Marks& marks)
    {
        juce::StringArray parts;
        for (const auto& m : marks)
            parts.add (juce::String (m.frame) + ":" + m.label);
        return parts.joinIntoString (", ");
    }

    /** The cue points libsndfile reads: sample offsets and names. */
    Marks sndfileCues (const juce::File& file)
    {
        Marks cues;
        SF_INFO info {};
        SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
        // A failure comes back as a mark on frame -1, which no expected list contains, so the
        // comparison fails and prints libsndfile's reason.
        if (sf == nullptr)
            return { { -1, sf_strerror (nullptr) } };
        // Being static, it still holds the previous file's cues on the next call. It may be read
        // only after SFC_GET_CUE has filled it for this file, hence the two conditions before the
        // loop.
        static SF_CUES all {};
        uint32_t count = 0;
        sf_command (sf, SFC_GET_CUE_COUNT, &count, sizeof (count));
        if (count > 0 && sf_command (sf, SFC_GET_CUE, &all, sizeof (all)) == SF_TRUE)
            for (uint32_t i = 0; i < all.cue_count && i < count; ++i)
                cues.push_back ({ (juce::int64) all.cue_points[i].sample_offset, juce::String::fromUTF8 (all.cue_points[i].name) });
        sf_close (sf);
        return cues;
    }

    /** The cue points and labels JUCE's WAV reader finds. */
    Marks juceCues (const juce::File& file)
    {
        // The true makes JUCE delete the stream when no reader can be made; otherwise the reader
        // owns it and closes the file when this function returns.
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (file), true));
        Marks cues;
        if (reader == nullptr)
            return { { -1, "unreadable" } };
        const auto& meta = reader->metadataValues;
        // JUCE gives cues and labels as two separately numbered lists in the metadata. They are
        // joined by identifier, not by position, so a file with fewer labels than cues still pairs
        // correctly; a cue that no label names keeps an empty one.
        for (int i = 0; i < meta.getValue ("NumCuePoints", "0").getIntValue(); ++i)
        {
            const auto id = meta.getValue ("Cue" + juce::String (i) + "Identifier", {});
            juce::String label;
            for (int l = 0; l < meta.getValue ("NumCueLabels", "0").getIntValue(); ++l)
                if (meta.getValue ("CueLabel" + juce::String (l) + "Identifier", {}) == id)
                    label = meta.getValue ("CueLabel" + juce::String (l) + "Text", {});
            cues.push_back ({ meta.getValue ("Cue" + juce::String (i) + "Offset", "0").getLargeIntValue(), label });
        }
        return cues;
    }

    /** The RETROGRAB_MARK comments libFLAC's own metadata reader finds. */
    juce::StringArray flacMarkComments (const juce::File& file)
    {
        juce::StringArray found;
        // On success libFLAC allocates the block and the caller owns it, so the way out below must
        // delete it; on failure there is nothing to free.
        FLAC__StreamMetadata* tags = nullptr;
        if (! FLAC__metadata_get_tags (file.getFullPathName().toRawUTF8(), &tags))
            return { "unreadable" };
        for (FLAC__uint32 i = 0; i < tags->data.vorbis_comment.num_comments; ++i)
        {
            const auto& c = tags->data.vorbis_comment.comments[i];
            // The entry's own length bounds the text, so nothing depends on a terminator.
            const auto text = juce::String::fromUTF8 ((const char*) c.entry, (int) c.length);
            // Cutting at the first "=" keeps a label that itself contains one whole:
            // "RETROGRAB_MARK=5;a=b" gives "5;a=b".
            if (text.startsWith ("RETROGRAB_MARK="))
                found.add (text.fromFirstOccurrenceOf ("=", false, false));
        }
        // The texts in found are copies, so they outlive the block.
        FLAC__metadata_object_delete (tags);
        return found;
    }

    // Expected marks in the form a comment's value has, frame and label with a semicolon between.
    // The semicolon stays when the label is empty: frame 1234 without a label is "1234;".
    juce::StringArray asComments (const Marks& marks)
    {
        juce::StringArray texts;
        for (const auto& m : marks)
            texts.add (juce::String (m.frame) + ";" + m.label);
        return texts;
    }

    // The extension alone decides which reader is used.
    juce::AudioBuffer<float> audioOf (const juce::File& file)
    {
        return file.hasFileExtension ("flac") ? readFlac (file).audio : readWav (file).audio;
    }

    // Checks that audio is the test signal from frame first on, which also shows that rewriting
    // marks has not shifted or damaged the samples.
    void expectSignal (const juce::AudioBuffer<float>& audio, juce::int64 first, int bits)
    {
        // One step of the sample format is allowed: 1/32768 for 16 bits, 1/8388608 for 24. Float
        // samples must match exactly, and that branch also avoids shifting an int by 31.
        const float tolerance = bits >= 32 ? 0.0f : 1.0f / (float) (1 << (bits - 1));
        // The qualified name is needed: this function hides the shared helper of the same name.
        testing_helpers::expectSignal (audio, { first, -1, 0, 97, tolerance, 1 });
    }
}

// Marks go into the file that holds their frame, those that came before
// their frame and those that came after it was written, and every reader
// finds them where they were put, with the audio untouched.
TEST (AutoSaveMarks, MarksLandInTheFileThatHoldsTheirFrameAndEveryReaderFindsThem)
{
    for (const auto& f : formats)
    {
        SCOPED_TRACE (f.name);
        TempFolder temp;
        {
            DiskRecorder rec;
            startRecorder (rec, temp.dir, f);
            rec.addMark (0, 0, "first");
            rec.addMark (1234, 0, {});
            // The two sides of the file boundary: 29999 is the last frame of the first file, and
            // 30000 becomes frame 0 of the second.
            rec.addMark (29999, 0, "last frame of the first file");
            rec.addMark (30000, 0, "the second file's first");
            rec.addMark (45000, 0, juce::String::fromUTF8 ("Take 3 \xc3\xa9t\xc3\xa9 \xe2\x9c\x93"));
            // Frame 47000 is among the 50000 pushed and would be 17000 in the second file. That it
            // is expected nowhere shows that the second argument has to match too, not just the
            // frame.
            rec.addMark (47000, 1, "a later ring's, never written");
            // 30000 frames fill and close the first file; the other 20000 leave the second one
            // open.
            pushSignal (rec, 0, 50000);
            // Without this wait the two marks below could still arrive before their frames were
            // written, and the late path would go untested.
            ASSERT_TRUE (settle (rec));

            // After their frames went by: one into the closed file, one into the open one.
            rec.addMark (10000, 0, "late, closed file");
            rec.addMark (40000, 0, "late, open file");
            ASSERT_TRUE (settle (rec));
        }

        // The recorder is gone by now, its scope has ended, so the second file is finished as
        // well.
        const auto entries = entriesIn (temp.dir);
        ASSERT_EQ (entries.size(), 2u);
        // Frames count from the start of each file and the lists are in frame order, not in the
        // order of adding: 10000 came last but stands between 1234 and 29999.
        const Marks first { { 0, "first" }, { 1234, "" }, { 10000, "late, closed file" }, { 29999, "last frame of the first file" } };
        const Marks second { { 0, "the second file's first" }, { 10000, "late, open file" }, { 15000, juce::String::fromUTF8 ("Take 3 \xc3\xa9t\xc3\xa9 \xe2\x9c\x93") } };
        EXPECT_EQ (describe (entries[0].marks), describe (first));
        EXPECT_EQ (describe (entries[1].marks), describe (second));

        for (size_t i = 0; i < entries.size(); ++i)
        {
            const auto& file = entries[i].file;
            const auto& expected = i == 0 ? first : second;
            if (f.format == DiskRecorder::Format::wav)
            {
                EXPECT_EQ (describe (juceCues (file)), describe (expected)) << "JUCE's reader";
                EXPECT_EQ (describe (sndfileCues (file)), describe (expected)) << "libsndfile";
            }
            else
            {
                EXPECT_EQ (flacMarkComments (file).joinIntoString ("|"), asComments (expected).joinIntoString ("|")) << "libFLAC";
                EXPECT_TRUE (readFlac (file).valid);
            }
            const auto audio = audioOf (file);
            EXPECT_EQ (audio.getNumSamples(), i == 0 ? 30000 : 20000);
            expectSignal (audio, (juce::int64) i * 30000, f.bits == 32 && f.format == DiskRecorder::Format::flac ? 24 : f.bits);
        }
    }
}

// A deleted mark leaves the file it went into, the open one and a closed
// one, also when a recorder started later is asked; the audio stays as it was.
TEST (AutoSaveMarks, DeletedMarksLeaveTheirFilesWhereverTheyWent)
{
    for (const auto& f : formats)
    {
        SCOPED_TRACE (f.name);
        TempFolder temp;
        {
            DiskRecorder rec;
            startRecorder (rec, temp.dir, f);
            for (const juce::int64 frame : { 100, 200, 300, 40000, 41000 })
                rec.addMark (frame, 0, "m" + juce::String (frame));
            pushSignal (rec, 0, 45000);
            ASSERT_TRUE (settle (rec));
            // Here a mark is named as it was added, by signal frame and the second argument; 41000
            // is frame 11000 of the second file.
            rec.removeMark (200, 0);   // in the closed file
            rec.removeMark (41000, 0); // in the open one
            rec.removeMark (5, 0);     // nowhere: changes nothing
            ASSERT_TRUE (settle (rec));
        }

        auto entries = entriesIn (temp.dir);
        ASSERT_EQ (entries.size(), 2u);
        EXPECT_EQ (describe (entries[0].marks), "100:m100, 300:m300");
        EXPECT_EQ (describe (entries[1].marks), "10000:m40000");
        // Taken before the second file loses its last mark, to show that an edit works within the
        // space the file already has and leaves its length alone.
        const auto bytesBefore = entries[1].file.getSize();

        {
            // After a restart the files' own marks are taken out by file and frame.
            DiskRecorder later;
            // This recorder gets the instance id and nothing else: no folder, rate or format. What
            // it needs for the edit has to come from the files.
            later.setInstanceId (ours);
            later.removeFileMark (entries[0].file, 100);
            // The frame is now the one within the file: the mark added at 40000 is at 40000 -
            // 30000 = 10000.
            later.removeFileMark (entries[1].file, 10000);
            ASSERT_TRUE (runUntil ([&] { return later.marksSettled(); }, 5000));
        }
        entries = entriesIn (temp.dir);
        ASSERT_EQ (entries.size(), 2u);
        EXPECT_EQ (describe (entries[0].marks), "300:m300");
        EXPECT_TRUE (entries[1].marks.empty());
        EXPECT_EQ (entries[1].file.getSize(), bytesBefore);
        expectSignal (audioOf (entries[0].file), 0, f.bits == 32 && f.format == DiskRecorder::Format::flac ? 24 : f.bits);
        expectSignal (audioOf (entries[1].file), 30000, f.bits == 32 && f.format == DiskRecorder::Format::flac ? 24 : f.bits);
        // Only the text before the first colon is compared, which is the first cue's frame. Had
        // the mark at 100 stayed, this would read "100".
        if (f.format == DiskRecorder::Format::wav)
            EXPECT_EQ (describe (sndfileCues (entries[0].file)).upToFirstOccurrenceOf (":", false, false), "300");
        else
            EXPECT_TRUE (readFlac (entries[0].file).valid);
    }
}

// Only a closed auto-save file of this instance's, laid out as ours are, is
// rewritten: another instance's file, a file from before files held marks
// and the file being written stay byte for byte as they were.
TEST (AutoSaveMarks, OnlyOurOwnClosedFilesAreRewritten)
{
    TempFolder temp;
    const auto firstFrame = juce::Time (2025, 2, 14, 12, 0, 0, 0, true);
    // Writes a file with a genuine auto-save mark for the given instance, but through JUCE's own
    // writer, so its chunks are not laid out as the recorder lays them out. The one cue, at frame
    // 10, is what a wrongly accepted edit would remove.
    auto juceWav = [&] (const juce::String& name, const juce::String& instance) {
        const auto file = temp.dir.getChildFile (name);
        juce::StringPairArray meta = files::autoSaveMarkFor (firstFrame, rate, instance, 10.0);
        meta.set ("NumCuePoints", "1");
        meta.set ("Cue0Identifier", "1");
        meta.set ("Cue0Offset", "10");
        // The writer is destroyed as the lambda returns, which completes and closes the file
        // before the caller reads it.
        std::unique_ptr<juce::AudioFormatWriter> w (juce::WavAudioFormat().createWriterFor (new juce::FileOutputStream (file), rate, 2, 24, meta, 0));
        const auto audio = signalBlock (0, 100);
        EXPECT_TRUE (w != nullptr && w->writeFromAudioSampleBuffer (audio, 0, 100));
        return file;
    };
    const auto older = juceWav ("Retrograb_20250214_120000.wav", ours);
    const auto theirs = juceWav ("Retrograb_20250214_120100.wav", "someone else");

    for (const auto& file : { older, theirs })
    {
        const auto before = file.loadFileAsString();
        // Clearing the list is the edit that would show most plainly if it went through; a refusal
        // returns false.
        EXPECT_FALSE (files::editFileMarks (file, ours, std::nullopt, [] (Marks& m) { m.clear(); })) << file.getFileName();
        EXPECT_EQ (file.loadFileAsString(), before) << file.getFileName();
    }

    DiskRecorder rec;
    startRecorder (rec, temp.dir, formats[1]);
    rec.addMark (10, 0, "open");
    pushSignal (rec, 0, 100);
    ASSERT_TRUE (settle (rec));
    // 100 of 30000 frames are in, so the newest file is the one still being written.
    const auto open = rec.writtenFiles().back().file;
    int error = 0;
    const auto folder = files::FileHandle::openFolder (temp.dir, error);
    // This file has our id and our layout, so neither is a reason to refuse it. The third
    // argument, which describes the open file, is; the calls above passed none.
    EXPECT_FALSE (files::editFileMarks (open, ours, folder.infoOf (open.getFileName()), [] (Marks& m) { m.clear(); }));
}

// More marks than a file's header holds: the oldest stay, the strip says the
// rest were not kept, and a deleted one makes room for the next.
TEST (AutoSaveMarks, AFileKeepsTheOldestMarksThatFitAndSaysSo)
{
    for (const auto& f : { formats[1], formats[4] })
    {
        SCOPED_TRACE (f.name);
        TempFolder temp;
        // Labels of the greatest length use up the header's room soonest, so 100 marks are more
        // than enough to overflow it.
        const auto label = juce::String::repeatedString ("x", files::maxMarkLabelChars);
        {
            DiskRecorder rec;
            startRecorder (rec, temp.dir, f);
            for (int i = 0; i < 100; ++i)
                rec.addMark (100 + i, 0, label);
            pushSignal (rec, 0, 1000);
            ASSERT_TRUE (settle (rec));
            EXPECT_EQ (rec.statusText (juce::Time::getMillisecondCounter()), "Auto-save kept only the marks that fit in a file");
        }
        const auto entries = entriesIn (temp.dir);
        ASSERT_EQ (entries.size(), 1u);
        const auto& marks = entries[0].marks;
        // How many fit depends on the container, so the count is only bracketed. The loop then
        // pins down which ones stayed: 100, 101, 102 and so on without a gap.
        ASSERT_GE (marks.size(), 20u);
        ASSERT_LT (marks.size(), 100u);
        for (size_t i = 0; i < marks.size(); ++i)
            EXPECT_EQ (marks[i].frame, 100 + (juce::int64) i);
        EXPECT_TRUE (audioOf (entries[0].file).getNumSamples() == 1000);
    }
}

// A file may claim any number of marks of any size: what is read stays
// within the bounds, whatever the counts and lengths say.
TEST (AutoSaveMarks, HostileMarkBlocksAreReadWithinBounds)
{
    TempFolder temp;
    // The second argument is the file's length in frames, against which mark positions are
    // checked; the caller supplies it.
    auto readFrom = [] (const juce::File& file, juce::int64 frames) {
        int error = 0;
        return files::readFileMarks (files::FileHandle::openFile (file, error), frames);
    };
    // RIFF numbers are little-endian, and so is writeInt. The cast keeps the bits, so 0xffffffff
    // is written as four 0xff bytes.
    auto le32 = [] (juce::MemoryOutputStream& out, juce::uint32 v) { out.writeInt ((int) v); };

    struct Case
    {
        // The chunks function writes whatever goes between the format and data chunks; expected is
        // in the form describe gives.
        const char* what;
        std::function<void (juce::MemoryOutputStream&)> chunks;
        juce::String expected;
    };
    const Case cases[] = {
        { "a cue chunk claiming four billion cues in 52 bytes",
          [&] (juce::MemoryOutputStream& o) {
              // 52 bytes are 4 for the count and 24 for each of two cues. The count claims
              // 0xffffffff, so the reader has to stop at the chunk's size and find just the cues
              // at 10 and 20.
              o.write ("cue ", 4), le32 (o, 52), le32 (o, 0xffffffffu);
              for (juce::uint32 id : { 1u, 2u })
                  le32 (o, id), le32 (o, 0), o.write ("data", 4), le32 (o, 0), le32 (o, 0), le32 (o, id * 10);
          },
          "10:, 20:" },
        { "cues past the end, on one frame twice, and not in the data chunk",
          [&] (juce::MemoryOutputStream& o) {
              o.write ("cue ", 4), le32 (o, 4 + 24 * 4), le32 (o, 4);
              // Of the four cues one survives: the first 5. 999999 is beyond the file's 100
              // frames, the second 5 repeats a frame, and 7 refers to a "slnt" chunk instead of
              // "data".
              const juce::uint32 offsets[] = { 5, 999999, 5, 7 };
              for (juce::uint32 i = 0; i < 4; ++i)
                  le32 (o, i + 1), le32 (o, 0), o.write (i == 3 ? "slnt" : "data", 4), le32 (o, 0), le32 (o, 0), le32 (o, offsets[i]);
          },
          "5:" },
        { "a label longer than its chunk, a LIST claiming 4 GB, control characters",
          [&] (juce::MemoryOutputStream& o) {
              o.write ("cue ", 4), le32 (o, 4 + 48), le32 (o, 2);
              for (juce::uint32 id : { 1u, 2u })
                  le32 (o, id), le32 (o, 0), o.write ("data", 4), le32 (o, 0), le32 (o, 0), le32 (o, id);
              // 304 characters, two of them control characters. Those are dropped before the label
              // is cut to its greatest length, so "ok" is followed by maxMarkLabelChars - 2 times
              // "y".
              const juce::String bad = juce::String ("ok\x01\x07") + juce::String::repeatedString ("y", 300);
              o.write ("LIST", 4), le32 (o, 0xfffffff0u), o.write ("adtl", 4);
              o.write ("labl", 4), le32 (o, (juce::uint32) (4 + bad.length() + 1)), le32 (o, 1), o.write (bad.toRawUTF8(), (size_t) bad.length() + 1);
              // The size claims 0x7fffffff bytes where 5 are written; cue 2 must be kept, but with
              // an empty label.
              o.write ("labl", 4), le32 (o, 0x7fffffffu), le32 (o, 2), o.write ("never", 5);
          },
          "1:ok" + juce::String::repeatedString ("y", files::maxMarkLabelChars - 2) + ", 2:" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::MemoryOutputStream body;
        c.chunks (body);
        juce::MemoryOutputStream out;
        // The RIFF size is left at 0, one more length that does not agree with the file.
        out.write ("RIFF", 4), le32 (out, 0), out.write ("WAVE", 4);
        out.write ("fmt ", 4), le32 (out, 16), out.writeShort (1), out.writeShort (2), le32 (out, 1000), le32 (out, 4000), out.writeShort (4), out.writeShort (16);
        out << body.getMemoryBlock();
        // Stereo 16-bit frames take 4 bytes, so 400 bytes are the 100 frames passed to readFrom.
        out.write ("data", 4), le32 (out, 400);
        out.writeRepeatedByte (0, 400);
        const auto file = temp.dir.getChildFile ("hostile.wav");
        ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
        EXPECT_EQ (describe (readFrom (file, 100)), c.expected);
    }

    // A FLAC comment block with more marks than any file keeps, and mark comments that are not marks.
    CraftedFlac flac;
    flac.frames = 4096;
    // All 150 marks are well formed and lie within the 4096 frames, so nothing but the limit on
    // their number can leave any out.
    for (int i = 0; i < 150; ++i)
        flac.comments.emplace_back ("RETROGRAB_MARK", juce::String (i) + ";");
    const auto file = temp.dir.getChildFile ("many.flac");
    writeCraftedFlac (file, flac);
    const auto many = readFrom (file, 4096);
    EXPECT_EQ (many.size(), (size_t) files::maxMarksPerFile);

    CraftedFlac odd;
    odd.frames = 4096;
    // Only "7;\x01seven" is a mark, and it loses its control character. The others have a
    // negative, malformed or missing frame, a number too large for 64 bits, a frame past 4096, or
    // no semicolon. The lower-case name is still recognised, as Vorbis comment names ignore case.
    for (const auto* v : { "-5;minus", "12x;x", "no frame", ";empty", "99999999999999999999;huge", "5000;past the end", "7;\x01seven", "3" })
        odd.comments.emplace_back ("retrograb_mark", v);
    const auto oddFile = temp.dir.getChildFile ("odd.flac");
    writeCraftedFlac (oddFile, odd);
    EXPECT_EQ (describe (readFrom (oddFile, 4096)), "7:seven");
}

// The chunks a mark list is written as are exactly the size asked for and
// read back as the marks that fit, the oldest first, however many there are.
TEST (AutoSaveMarks, MarkChunksFillExactlyTheRoomGivenAndReadBackAsWritten)
{
    TempFolder temp;
    // None, one, a few that fit, and far too many: 1000 cues of 24 bytes alone would need 24000
    // bytes, against the 3000 given.
    for (const int count : { 0, 1, 10, 1000 })
    {
        Marks marks;
        // Marks with and without a label alternate. The highest frame is 3 * 999 = 2997, inside
        // the 10000 passed when reading back, so no mark is lost for its position.
        for (int i = 0; i < count; ++i)
            marks.push_back ({ 3 * i, i % 2 == 0 ? juce::String() : "label " + juce::String (i) });
        // Starts at a value no check accepts, so a call that fails to set it is noticed.
        int kept = -1;
        const auto chunks = files::wavMarkChunks (marks, 3000, kept);
        EXPECT_EQ (chunks.getSize(), 3000u);
        // Small lists must be kept whole. For 1000 marks the exact number depends on label
        // lengths, so it is held between a floor and the limit per file.
        auto expectKept = [count] (int n, int atLeast) {
            if (count <= 10)
                EXPECT_EQ (n, count);
            else
                EXPECT_TRUE (n >= atLeast && n <= files::maxMarksPerFile) << n;
        };
        expectKept (kept, 80);

        juce::MemoryOutputStream out;
        out.write ("RIFF", 4), out.writeInt (0), out.write ("WAVE", 4);
        out << chunks;
        out.write ("data", 4), out.writeInt (40000);
        out.writeRepeatedByte (0, 40000);
        const auto file = temp.dir.getChildFile ("chunks.wav");
        ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
        int error = 0;
        // This has to use kept before the FLAC call below overwrites it with its own count.
        const Marks written (marks.begin(), marks.begin() + kept);
        EXPECT_EQ (describe (files::readFileMarks (files::FileHandle::openFile (file, error), 10000)), describe (written)) << count;

        const auto flac = files::flacMarkBlocks ("vendor", { { "DESCRIPTION", "Retrograb auto-save" } }, marks, 4054, kept);
        EXPECT_EQ (flac.getSize(), 4054u);
        expectKept (kept, 100);
    }
}

// A killed writer's files keep every mark but those of about its last
// second, each where its frame is, and stay readable.
TEST (AutoSaveMarks, AKilledWriterLosesAtMostTheMarksOfItsLastSecond)
{
    for (const juce::String format : { "wav", "flac" })
    {
        SCOPED_TRACE (format);
        TempFolder temp;
        // Kept outside the folder the helper records into, so the search for files there does not
        // find it.
        const auto progress = temp.dir.getChildFile ("progress");
        const auto out = temp.dir.getChildFile ("files");

        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { RECORDER_KILL_HELPER, out.getFullPathName(), progress.getFullPathName(), format, "marks" }));
        constexpr juce::int64 killRate = 48000;
        // 48000 * 13 / 4 = 156000 frames, 3.25 s of signal, have to be reported before the kill.
        ASSERT_TRUE (runUntil ([&] { return progress.loadFileAsString().getLargeIntValue() >= killRate * 13 / 4; }, 20000));
        ASSERT_TRUE (child.kill());
        // Once the process has ended nothing can write to the file any more, so what is read below
        // stays the same.
        child.waitForProcessToFinish (5000);

        const auto found = out.findChildFiles (juce::File::findFiles, false, "*." + format);
        ASSERT_EQ (found.size(), 1); // 3 s: the first file, left open
        const auto audio = audioOf (found[0]);
        ASSERT_GT (audio.getNumSamples(), killRate * 2);
        EXPECT_TRUE (format == "wav" ? readWav (found[0]).valid : readFlac (found[0]).valid);

        int error = 0;
        const auto marks = files::readFileMarks (files::FileHandle::openFile (found[0], error), audio.getNumSamples());
        juce::StringArray expected;
        // Marks come every quarter second, 12000 frames, and those of the last 1.5 s are not
        // required. With 144000 frames on disk, f stays below 72000 and six marks are expected, at
        // 0 to 60000.
        for (juce::int64 f = 0; f < audio.getNumSamples() - killRate * 3 / 2; f += killRate / 4)
            expected.add (juce::String (f) + ":at " + juce::String (f));
        // Must stop the test here: with fewer marks than expected, the range taken below would run
        // past the end of the vector.
        ASSERT_GE (marks.size(), (size_t) expected.size()) << describe (marks);
        const Marks older (marks.begin(), marks.begin() + expected.size());
        EXPECT_EQ (describe (older), expected.joinIntoString (", "));
        for (const auto& m : marks)
            EXPECT_EQ (m.label, "at " + juce::String (m.frame)); // the newest too: where their frames are
    }
}
