#pragma once

#include "FileHandle.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <optional>

/** What the recorder and the clip export know about the files they write:
    names, the mark that says who wrote a file and when its first frame was
    played (a Broadcast WAV bext chunk, or a FLAC file's Vorbis comments),
    exclusive creation, and the rules for what pruning may delete. */
namespace retrograb::files
{
    inline const juce::String originator = "Retrograb";
    inline const juce::String autoSaveDescription = "Retrograb auto-save";
    inline const juce::String clipDescription = "Retrograb clip";

    /** The file format of the rolling auto-save. */
    enum class AutoSaveFormat
    {
        wav,
        flac
    };

    /** Name of an auto-save file opened at a local time, e.g. Retrograb_20250314_093005.wav. */
    juce::String autoSaveName (juce::Time openedAt, AutoSaveFormat format = AutoSaveFormat::wav);

    /** True for exactly an auto-save name (.wav or .flac), with or without the "(n)" a clash adds. */
    bool isAutoSaveName (const juce::String& fileName);
    /** The same for a name's UTF-8 bytes, as a folder listing gives them. */
    bool isAutoSaveName (const char* utf8);

    /** Frames since local midnight at a moment, at a rate: the BWAV time reference. */
    juce::int64 samplesSinceMidnight (juce::Time moment, double rate);

    /** The bext values for a file whose first frame was played at firstFrame. */
    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, double rate);

    /** Same, with a given time reference (a host timeline position, say). */
    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, juce::int64 timeReference);

    /** The bext values of an auto-save file: the mark, the instance that
        wrote it (its OriginatorReference) and that writer's Keep, which
        tells other instances how long the file is wanted. */
    juce::StringPairArray autoSaveMarkFor (juce::Time firstFrame, double rate, const juce::String& instanceId, double keepMinutes,
                                           std::optional<juce::int64> timeReference = std::nullopt);

    /** The mark fields pruning looks at, named after the bext chunk's. A FLAC
        file's Vorbis comments give the same values, its writer's Keep in the
        coding history's "keep-minutes=N" form. */
    struct BextFields
    {
        bool present = false;
        juce::String description, originator, originatorReference, codingHistory;
        /** Local date and time of the first frame, as written ("2025-03-14", "09:30:05"). */
        juce::String originationDate, originationTime;
        /** The first frame in frames since local midnight; none when the file has no readable one. */
        std::optional<juce::int64> timeReference;
    };

    /** Text read from a file: UTF-8 as it stands when it is valid, else its
        ASCII bytes with '?' for the rest (JUCE's string functions may read
        past the end of malformed UTF-8). */
    juce::String textFromBytes (const char* bytes, size_t size);

    /** Reads a WAV file's bext chunk with bounded reads: sizes claimed by
        the file decide nothing about how much is read or allocated. */
    BextFields readBext (const FileHandle& file);

    /** The mark of a WAV or a FLAC file, whichever the file is; bounded reads. */
    BextFields readMark (const FileHandle& file);

    /** True when the fields say our auto-save wrote the file. */
    bool isAutoSaveMark (const BextFields& bext);

    /** The Keep, in minutes, that the file's writer recorded in it. */
    std::optional<double> recordedKeepMinutes (const BextFields& bext);

    /** True when the file's mark says our auto-save wrote it. */
    bool hasAutoSaveMark (const juce::File& file);

    /** Makes folder and the parents it lacks; true when it is a folder then.
        juce::File::createDirectory alone fails when another thread or process
        makes one of the parents at the same moment (the clips folder and the
        auto-save folder beside it, say): this tries again. */
    bool makeFolder (const juce::File& folder);

    /** A fresh random id for an instance's auto-save files (fits the 31
        characters an OriginatorReference holds). */
    juce::String newInstanceId();

    /** Why writing a file failed, in the words the strip and the menu use. */
    enum class Failure
    {
        none = 0,
        folderUnavailable,
        notWritable,
        diskFull,
        writeError,
        folderRemoved,
        formatRefused,
        overtaken,   // the capture overwrote the audio before it was written
        loopReset,   // the ring was rebuilt since the audio was chosen
        sourceGone,  // an auto-save file the audio was to come from is gone or changed
        lowDiskSpace // writing would leave less free than the writer's floor
    };

    /** "disk full", "folder not writable", ...; empty for none. */
    juce::String describe (Failure failure);

    /** The failure an errno value stands for. */
    Failure failureFromErrno (int error);

    /** A file made by createExclusively: its handle, through which it is
        written, and its path for telling the user. */
    struct CreatedFile
    {
        FileHandle handle;
        juce::File file;
        bool ok() const noexcept { return handle.isOpen(); }
    };

    /** Creates file in folder (its parent's handle), or its first free "(n)"
        sibling, such that no other writer (another instance, another process)
        can be handed the same one, and never through a link planted under
        the name. On failure the result is not ok() and failureOut is set. */
    CreatedFile createExclusively (const FileHandle& folder, const juce::File& file, Failure& failureOut);

    /** Same, opening the folder first. */
    CreatedFile createExclusively (const juce::File& file, Failure& failureOut);

    /** Whose Keep applies to which auto-save file. */
    struct PruneRules
    {
        /** This instance's id; its files, and unmarked-by-writer ones from
            before files carried it, go after keepMinutes. */
        juce::String instanceId;
        double keepMinutes = 10.0;
        /** Now, in ms since 1970. */
        juce::int64 nowMs = 0;
    };

    /** What pruning may delete: a regular file (no symlink) of this user,
        with an auto-save name and mark, not the file being written, and older
        than its Keep: this instance's for its own files, the one recorded in
        the file for another instance's. */
    bool mayPrune (const juce::String& name, const FileInfo& info, const BextFields& bext,
                   const std::optional<FileInfo>& openFile, const PruneRules& rules);

    /** True when the mark says this instance wrote the file, or a writer from
        before files named theirs: then this instance's Keep applies. */
    bool isOwnMark (const BextFields& mark, const PruneRules& rules);

    /** How a file's mark is read; tests hand in one that counts. */
    using MarkReader = std::function<BextFields (const FileHandle&)>;

    /** What one look at a name through its descriptor found, and whether the
        file was deleted for it. */
    struct PruneLook
    {
        /** The opened file's; none when the name could not be opened as a file. */
        std::optional<FileInfo> info;
        BextFields mark;
        bool removed = false;
        bool own = false;
    };

    /** Decides on name in folder through one descriptor and deletes it only
        while the name still refers to the file decided on. */
    PruneLook lookAndPrune (const FileHandle& folder, const juce::String& name, const std::optional<FileInfo>& openFile,
                            const PruneRules& rules, const MarkReader& readMarkOf);

    /** Decides on name in folder through one descriptor and deletes it only
        while the name still refers to the file decided on. True when deleted;
        then own says whether it went by this instance's Keep. */
    bool pruneIfAllowed (const FileHandle& folder, const juce::String& name,
                         const std::optional<FileInfo>& openFile, const PruneRules& rules, bool* own = nullptr);

    /** The decision for a file by path; openFile may be an empty File. */
    bool mayPrune (const juce::File& file, const juce::File& openFile, const PruneRules& rules);

    /** After a failed write: cuts a WAV file back to the whole frames its data
        chunk really holds and makes its header say so. Returns the frames kept
        (-1 when the file is not a WAV this can read). */
    juce::int64 trimToWrittenFrames (const FileHandle& file);
    juce::int64 trimToWrittenFrames (const juce::File& file);
}
