#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The options the standalone app answers before it opens a window, an
    audio device or a connection to the display. */
namespace retrograb::standalone
{
    /** What to print and the exit status, for a command line answered at once. */
    struct CommandLineAnswer
    {
        juce::String text;
        int status = 0; // 0: printed on standard output, else on standard error
    };

    inline juce::String usageText (const juce::String& name)
    {
        return "Usage: " + name.toLowerCase() + " [--help | --version]\n"
                                                "\n"
               + name + " keeps the last 30 seconds to 15 minutes of the audio passing through it,\n"
                        "shown as one waveform strip: select a moment and drag it out of the window, or\n"
                        "save it from the right-click menu. Audio devices are chosen under Options.\n"
                        "\n"
                        "  --help     print this text and exit\n"
                        "  --version  print the version and exit\n"
                        "\n"
                        "The manual: \"Open Online Manual\" in the menu, or man "
               + name.toLowerCase() + ".\n";
    }

    /** The answer to args, or none when the app is to start as usual.
        Arguments that are not options are left alone, as before. */
    inline std::optional<CommandLineAnswer> answerFor (const juce::StringArray& args, const juce::String& name, const juce::String& version)
    {
        for (const auto& arg : args)
        {
            if (arg == "--help" || arg == "-h")
                return CommandLineAnswer { usageText (name), 0 };
            if (arg == "--version")
                return CommandLineAnswer { name + " " + version + "\n", 0 };
            if (arg.startsWithChar ('-'))
                return CommandLineAnswer { name.toLowerCase() + ": unknown option '" + arg + "'\n\n" + usageText (name), 2 };
        }
        return std::nullopt;
    }
}
