#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** What the recorder and the clip export know about the WAV files they write:
    names, the Broadcast WAV mark that says who wrote a file and when its first
    frame was played, exclusive creation, and the rules for what pruning may
    delete. */
namespace retrograb::files
{
    inline const juce::String originator = "Retrograb";
    inline const juce::String autoSaveDescription = "Retrograb auto-save";
    inline const juce::String clipDescription = "Retrograb clip";

    /** Name of an auto-save file opened at a local time, e.g. Retrograb_20250314_093005.wav. */
    juce::String autoSaveName (juce::Time openedAt);

    /** True for exactly an auto-save name, with or without the "(n)" a clash adds. */
    bool isAutoSaveName (const juce::String& fileName);

    /** Frames since local midnight at a moment, at a rate: the BWAV time reference. */
    juce::int64 samplesSinceMidnight (juce::Time moment, double rate);

    /** The bext values for a file whose first frame was played at firstFrame. */
    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, double rate);

    /** Same, with a given time reference (a host timeline position, say). */
    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, juce::int64 timeReference);

    /** True when the file's bext chunk says our auto-save wrote it. */
    bool hasAutoSaveMark (const juce::File& file);

    /** Why writing a file failed, in the words the strip and the menu use. */
    enum class Failure
    {
        none = 0,
        folderUnavailable,
        notWritable,
        diskFull,
        writeError,
        folderRemoved,
        formatRefused
    };

    /** "disk full", "folder not writable", ...; empty for none. */
    juce::String describe (Failure failure);

    /** The failure an errno value stands for. */
    Failure failureFromErrno (int error);

    /** Creates file, or its first free "(n)" sibling, such that no other
        writer (another instance, another process) can be handed the same one.
        Returns the file created, or an empty File with failureOut set. */
    juce::File createExclusively (const juce::File& file, Failure& failureOut);

    /** What pruning may delete: a regular file (no symlink) of this user, with
        an auto-save name and mark, older than cutoffMs (ms since 1970), and not
        the file being written. */
    bool mayPrune (const juce::File& file, const juce::File& openFile, juce::int64 cutoffMs);

    /** After a failed write: cuts a WAV file back to the whole frames its data
        chunk really holds and makes its header say so. Returns the frames kept
        (-1 when the file is not a WAV this can read). */
    juce::int64 trimToWrittenFrames (const juce::File& file);
}
