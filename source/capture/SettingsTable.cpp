#include "SettingsTable.h"
#include "PluginProcessor.h"
#include "ring/SafeMath.h"

namespace retrograb::settings
{
    namespace files = retrograb::files;

    namespace
    {
        // Each holder of saved values gets a field function over its own struct.
        template <auto member>
        auto& engine (RetrograbProcessor& p) { return p.engine.settings.*member; }

        template <auto member>
        auto& view (RetrograbProcessor& p) { return p.view.*member; }

        template <auto member>
        auto& clips (RetrograbProcessor& p) { return p.clips.*member; }

        // Reaches into diskRecorder but still takes the processor, so recorder and processor
        // settings share one signature and one table.
        template <auto member>
        auto& recorder (RetrograbProcessor& p) { return p.diskRecorder.*member; }

        using E = retrograb::capture::EngineSettings;
        using V = retrograb::plugin::ViewSettings;
        using C = retrograb::control::ClipSettings;
        using R = DiskRecorder;

        /** The saved folder as a full path; anything that is not an absolute path
            (a relative path would land wherever the process was started) turns
            auto-save off. */
        juce::String folderFromState (const juce::String& saved)
        {
            if (saved.isEmpty() || ! juce::File::isAbsolutePath (saved))
                return {};

            return juce::File (saved).getFullPathName();
        }

        /** What goes into a file's OriginatorReference: short plain text only. */
        bool isUsableInstanceId (const juce::var& v)
        {
            // Checked first because a number such as 42 would turn into the text "42" and pass the
            // character test.
            if (! v.isString())
                return false;
            const auto text = v.toString();
            return text.length() > 0 && text.length() <= 31
                   && text.containsOnly ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-");
        }

        // The inverse of formatFromState: both must use the same words, or a saved flac comes back
        // as wav.
        juce::String formatName (files::AutoSaveFormat format)
        {
            return format == files::AutoSaveFormat::flac ? "flac" : "wav";
        }

        // An exact, case-sensitive match: "FLAC" gives wav, and so does the 0.0 passed in for a
        // state without the key.
        files::AutoSaveFormat formatFromState (const juce::var& v)
        {
            return v.isString() && v.toString() == "flac" ? files::AutoSaveFormat::flac : files::AutoSaveFormat::wav;
        }

        int readInt (const juce::var& v)
        {
            // These two always fit an int. Doubles, 64-bit integers and strings take the route
            // through double, since a plain cast of an out-of-range double is undefined.
            if (v.isInt() || v.isBool())
                return (int) v;
            return toIntSaturated (readDouble (v));
        }

        bool readBool (const juce::var& v)
        {
            if (! v.isString())
                return (bool) v;
            // Text is true when it parses to a nonzero number or spells true or yes: "0.5" and "
            // Yes " are true, "on" is false.
            const auto text = v.toString().trim();
            return readDouble (v) != 0.0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
        }

        // Inherits the call operator of every lambda, so std::visit picks one by the type the
        // variant holds. A new alternative in Setting::field stops each visit from compiling until
        // it gets a lambda there.
        template <typename... Ts>
        struct Overloaded : Ts...
        {
            using Ts::operator()...;
        };
        // Deduction guide: lambda types cannot be written out, so they are taken from the
        // arguments, and C++17 needs this spelled out for an aggregate.
        template <typename... Ts>
        Overloaded (Ts...) -> Overloaded<Ts...>;
    }

    // JUCE's own var conversions cast doubles to int unchecked; a hand-made
    // state holding NaN or 1e300 must not reach such a cast.
    double readDouble (const juce::var& value) { return (double) value; }

    const std::array<Setting, 21>& table()
    {
        static const std::array<Setting, 21> settings { {
            { "folder", Folder {}, 0.0 },
            { "keepMinutes", &recorder<&R::keepMinutes>, 10.0 },
            { "bitDepth", &recorder<&R::bitDepth>, 24.0 },
            { "viewSeconds", &view<&V::viewSeconds>, 0.0 },
            { "uiW", &view<&V::uiW>, 1600.0 },
            { "uiH", &view<&V::uiH>, 120.0 },
            { "duration", &engine<&E::duration>, 30.0, true },
            { "muteOutput", &engine<&E::muteOutput>, 0.0 },
            { "capturePlayback", &engine<&E::capturePlayback>, 0.0 },
            { "autoTrim", &clips<&C::autoTrim>, 1.0 },
            { "inputMode", &engine<&E::inputMode>, 0.0 },
            { "fps", &view<&V::fps>, 30.0 },
            { "openGL", &view<&V::openGL>, 0.0 },
            { "theme", &view<&V::theme>, 0.0 },
            { "visualMode", &view<&V::visualMode>, 1.0 },
            { "displayGain", &view<&V::displayGain>, 0.0 },
            { "instanceId", InstanceId {}, 0.0 },
            { "saveLastSeconds", &clips<&C::saveLastSeconds>, 30.0 },
            { "midiSaveTrigger", &engine<&E::midiSaveTrigger>, 0.0 },
            { "midiMarkTrigger", &engine<&E::midiMarkTrigger>, 0.0 },
            { "autoSaveFormat", FileFormat {}, 0.0 },
        } };
        return settings;
    }

    void applyDefaults (RetrograbProcessor& processor)
    {
        // Unlike store, this loop does not skip the deferred row: duration gets its 30.0 straight
        // away.
        for (const auto& s : table())
        {
            // Folder and InstanceId do nothing here because they are set after the loop. The
            // fallbacks are constants from the table, so plain casts do.
            std::visit (Overloaded {
                            [&] (Folder) {},
                            [&] (InstanceId) {},
                            [&] (FileFormat) { processor.diskRecorder.format = files::AutoSaveFormat::wav; },
                            [&] (Field<bool> f) { f (processor) = s.fallback != 0.0; },
                            [&] (Field<int> f) { f (processor) = (int) s.fallback; },
                            [&] (Field<double> f) { f (processor) = s.fallback; },
                            [&] (Field<float> f) { f (processor) = (float) s.fallback; },
                        },
                        s.field);
        }

        // Made afresh for every new processor; a usable id in a state loaded later replaces it
        // through store.
        processor.diskRecorder.setInstanceId (files::newInstanceId());

        // A saved state without a folder means auto-save off; a new processor saves.
        processor.diskRecorder.setFolder (juce::File::getSpecialLocation (juce::File::userMusicDirectory)
                                              .getChildFile ("Retrograb")
                                              .getFullPathName());
    }

    juce::var valueOf (const Setting& setting, RetrograbProcessor& processor)
    {
        // Each lambda returns a juce::var because std::visit needs one return type for all
        // alternatives. A float is widened to double, which is exact, so the same value loads
        // back.
        return std::visit (Overloaded {
                               [&] (Folder) { return juce::var (processor.diskRecorder.getFolder()); },
                               [&] (InstanceId) { return juce::var (processor.diskRecorder.getInstanceId()); },
                               [&] (FileFormat) { return juce::var (formatName (processor.diskRecorder.format.load())); },
                               [&] (Field<bool> f) { return juce::var (f (processor).load()); },
                               [&] (Field<int> f) { return juce::var (f (processor).load()); },
                               [&] (Field<double> f) { return juce::var (f (processor).load()); },
                               [&] (Field<float> f) { return juce::var ((double) f (processor).load()); },
                           },
                           setting.field);
    }

    void store (const Setting& setting, RetrograbProcessor& processor, const juce::var& value)
    {
        if (setting.deferred)
            return;

        std::visit (Overloaded {
                        [&] (Folder) { processor.diskRecorder.setFolder (folderFromState (value.toString())); },
                        [&] (InstanceId) {
                            if (isUsableInstanceId (value))
                                processor.diskRecorder.setInstanceId (value.toString());
                        },
                        [&] (FileFormat) { processor.diskRecorder.format = formatFromState (value); },
                        [&] (Field<bool> f) { f (processor) = readBool (value); },
                        [&] (Field<int> f) { f (processor) = readInt (value); },
                        [&] (Field<double> f) { f (processor) = readDouble (value); },
                        [&] (Field<float> f) { f (processor) = toFloatSaturated (readDouble (value)); },
                    },
                    setting.field);
    }
}
