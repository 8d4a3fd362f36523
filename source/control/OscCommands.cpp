#include "OscCommands.h"

#include <cmath>

namespace retrograb::control
{
    namespace
    {
        std::optional<double> secondsFrom (const juce::OSCArgument& arg)
        {
            double s = 0.0;
            if (arg.isInt32())
                s = (double) arg.getInt32();
            else if (arg.isFloat32())
                s = (double) arg.getFloat32();
            else
                return std::nullopt;

            if (! std::isfinite (s) || s <= 0.0 || s > maxSaveSeconds)
                return std::nullopt;
            return s;
        }

        juce::String labelFrom (const juce::String& text)
        {
            juce::String clean;
            for (auto p = text.getCharPointer(); ! p.isEmpty() && clean.length() < maxMarkLabel;)
            {
                const auto c = p.getAndAdvance();
                if (c >= 0x20 && c != 0x7f)
                    clean += juce::String::charToString (c);
            }
            return clean.trim();
        }
    }

    std::optional<OscCommand> commandFrom (const juce::OSCMessage& message)
    {
        const auto address = message.getAddressPattern();
        if (address.containsWildcards() || message.size() > 1)
            return std::nullopt;

        const auto text = address.toString();
        if (text == "/retrograb/save")
        {
            OscCommand command { OscCommand::Kind::saveLast, 0.0, {} };
            if (message.size() == 1)
            {
                const auto seconds = secondsFrom (message[0]);
                if (! seconds.has_value())
                    return std::nullopt;
                command.seconds = *seconds;
            }
            return command;
        }

        if (text == "/retrograb/mark")
        {
            OscCommand command { OscCommand::Kind::mark, 0.0, {} };
            if (message.size() == 1)
            {
                if (! message[0].isString())
                    return std::nullopt;
                command.label = labelFrom (message[0].getString());
            }
            return command;
        }

        return std::nullopt;
    }
}
