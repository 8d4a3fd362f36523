#pragma once

#include "FlacComments.h"

#include <functional>
#include <optional>
#include <vector>

/** The marks an auto-save file carries: WAV cue points with LIST/adtl
    labels, or Vorbis comments of a FLAC file, all inside the file's first
    page, so that rewriting them is one write a killed process either made
    or did not. */
namespace retrograb::files
{
    /** A mark in a file: the boundary before the file's frame `frame`, and
        its label (empty for an unnamed one). */
    struct FileMark
    {
        juce::int64 frame = 0;
        juce::String label;

        bool operator== (const FileMark& other) const noexcept { return frame == other.frame && label == other.label; }
    };

    /** Where an auto-save file's audio starts: its header, the marks in it,
        fills exactly one page of the file system's cache. A write inside one
        page is never cut short by a signal, so a process killed while it
        rewrites the marks leaves the old ones or the new, never a header
        that no longer leads to the audio. */
    inline constexpr int markedHeaderBytes = 4096;

    /** The most marks a file is written or read with. */
    inline constexpr int maxMarksPerFile = 128;

    /** The longest label kept, in characters (what an OSC label is cut to). */
    inline constexpr int maxMarkLabelChars = 64;

    /** The Vorbis comment a FLAC file's mark is: "RETROGRAB_MARK=<frame>;<label>". */
    inline constexpr const char* flacMarkName = "RETROGRAB_MARK";

    /** A WAV file's cue, LIST/adtl and JUNK chunks, exactly bytes long
        (even, at least 8): the oldest marks first, as many as fit; kept says
        how many. Unnamed marks have a cue point and no label. */
    juce::MemoryBlock wavMarkChunks (const std::vector<FileMark>& marks, size_t bytes, int& kept);

    /** A FLAC file's VORBIS_COMMENT block (vendor, comments, then one comment
        per mark) and a last PADDING block, with their headers, exactly bytes
        long; the oldest marks first, as many as fit; kept says how many.
        Empty when even the comments do not fit. */
    juce::MemoryBlock flacMarkBlocks (const juce::String& vendor, const FlacComments& comments, const std::vector<FileMark>& marks,
                                      size_t bytes, int& kept);

    /** The value of a mark's comment, and back; none for a value that is not
        a plain frame number, a ';' and a label. */
    juce::String flacMarkValue (const FileMark& mark);
    std::optional<FileMark> flacMarkFrom (const juce::String& value);

    /** A label as kept: control characters out, at most maxMarkLabelChars, trimmed. */
    juce::String cleanMarkLabel (const juce::String& label);

    /** The marks of a WAV or FLAC file, oldest first, one per frame, at most
        maxMarksPerFile and none past frames; bounded reads, whatever the file
        claims of counts and sizes. */
    std::vector<FileMark> readFileMarks (const FileHandle& file, juce::int64 frames);

    /** Puts marks in place of those a closed auto-save file of ours holds, in
        one write inside its first page. False, writing nothing, for a file
        not laid out so (from before files held marks, or another writer's),
        or when the write failed; kept says how many marks went in. */
    bool rewriteFileMarks (const FileHandle& file, const std::vector<FileMark>& marks, int& kept);

    /** Changes the marks of file, when it is a closed auto-save file of
        instanceId's (not openFile), checked and rewritten through one
        descriptor: edit is given the marks the file holds and changes them.
        False when the file is no such file or could not be rewritten. */
    bool editFileMarks (const juce::File& file, const juce::String& instanceId, const std::optional<FileInfo>& openFile,
                        const std::function<void (std::vector<FileMark>&)>& edit);
}
