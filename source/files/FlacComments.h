#pragma once

#include "RecordingFiles.h"

#include <optional>
#include <utility>
#include <vector>

/** The Vorbis comments that mark a FLAC auto-save file: the same values a
    WAV file's bext chunk carries, under names any tag reader shows. */
namespace retrograb::files::flacComment
{
    /** "Retrograb auto-save": the mark (the bext Description). */
    inline constexpr const char* description = "DESCRIPTION";
    /** "Retrograb" (the bext Originator). */
    inline constexpr const char* writer = "ENCODED_BY";
    /** The instance that wrote the file (the bext OriginatorReference). */
    inline constexpr const char* instance = "RETROGRAB_INSTANCE";
    /** That instance's Keep in minutes, for other instances' pruning. */
    inline constexpr const char* keepMinutes = "RETROGRAB_KEEP_MINUTES";
    /** Local date and time the first frame was played: 2025-03-14, 09:30:05. */
    inline constexpr const char* date = "DATE";
    inline constexpr const char* time = "TIME";
    /** The first frame's position in frames since local midnight (the BWAV time reference). */
    inline constexpr const char* timeReference = "TIME_REFERENCE";
}

namespace retrograb::files
{
    using FlacComments = std::vector<std::pair<juce::String, juce::String>>;

    /** The comments of an auto-save FLAC file whose first frame was played at firstFrame. */
    FlacComments autoSaveFlacComments (juce::Time firstFrame, double rate, const juce::String& instanceId, double keepMinutes,
                                       std::optional<juce::int64> timeReference = std::nullopt);

    /** True when the file starts with the FLAC signature. */
    bool isFlac (const FileHandle& file);

    /** A FLAC file's Vorbis comment block as read. */
    struct FlacCommentBlock
    {
        /** Where the block's header starts, and its length without it. */
        juce::int64 offset = 0, length = 0;
        /** Where the last PADDING block right after it ends; 0 when none follows so. */
        juce::int64 paddingEnd = 0;
        juce::String vendor;
        /** In the file's order, names as written. */
        FlacComments comments;
    };

    /** Reads a FLAC file's Vorbis comment block with bounded reads: lengths
        claimed by the file decide nothing about how much is read or
        allocated. None for a block longer than any we write, or one the file
        ends inside. */
    std::optional<FlacCommentBlock> readFlacComments (const FileHandle& file);

    /** Reads a FLAC file's mark from its Vorbis comments (see readFlacComments). */
    BextFields readFlacMark (const FileHandle& file);
}
