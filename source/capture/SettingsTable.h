#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <variant>

class RetrograbProcessor;

/** Every setting the plug-in saves, in one table that drives saving, loading
    and the values of a new processor. */
namespace retrograb::settings
{
    /** Where a setting's value lives in a processor. */
    template <typename T>
    using Field = std::atomic<T>& (*) (RetrograbProcessor&);

    /** The auto-save folder, kept by the disk recorder: a full path, empty for off. */
    struct Folder
    {
    };

    /** The id the recorder's files carry to tell this instance's files from
        others'; a new processor makes one, a state without one keeps it. */
    struct InstanceId
    {
    };

    /** The auto-save file format, kept by the disk recorder, saved as
        "wav" or "flac"; anything else reads as "wav". */
    struct FileFormat
    {
    };

    struct Setting
    {
        /** The property name in the saved state. */
        const char* key;
        /** The value's type is the field's. */
        std::variant<Folder, InstanceId, FileFormat, Field<bool>, Field<int>, Field<double>, Field<float>> field;
        /** The value of a new processor and of a state that leaves the key out
            (the folder has its own, see applyDefaults). */
        double fallback;
        /** Applied after loading, on the message thread, instead of stored at
            once: the loop length reallocates the ring. */
        bool deferred = false;
    };

    /** In the order the state is written; earlier states read the same way. */
    const std::array<Setting, 21>& table();

    /** Gives a new processor the table's values, a new instance id, and
        auto-save into "Retrograb" in the user's music folder. */
    void applyDefaults (RetrograbProcessor& processor);

    /** The setting's current value, as it is saved. */
    juce::var valueOf (const Setting& setting, RetrograbProcessor& processor);

    /** Stores a loaded value, converted safely: a hand-made state may hold
        any type or size. Deferred settings are left alone. */
    void store (const Setting& setting, RetrograbProcessor& processor, const juce::var& value);

    /** A loaded value as a number of seconds, for a deferred setting. */
    double readDouble (const juce::var& value);
}
