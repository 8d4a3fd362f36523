#pragma once

#include "TestHelpers.h"
#include "news/NewsTestSupport.h"

#include <optional>

namespace testing_helpers
{
    /** A stand-in xdg-open first (and alone) on PATH that records the arguments
        it was started with, and a scratch working folder where a command that
        slipped through a shell would leave its MARK files. */
    struct FakeOpener
    {
        /** then: shell lines the stand-in runs once it has recorded its call (e.g. "exit 3"). */
        explicit FakeOpener (bool installed = true, const juce::String& then = {})
        {
            bin.createDirectory();
            scratch.createDirectory();
            if (installed)
            {
                const auto script = bin.getChildFile ("xdg-open");
                // Arguments base64-encoded one per line, so any byte survives the trip.
                script.replaceWithText ("#!/bin/sh\n"
                                        "PATH=/usr/bin:/bin\n"
                                        "out='"
                                            + record.getFullPathName() + "'\n"
                                                                         "{ echo \"$#\"; for a in \"$@\"; do printf '%s' \"$a\" | base64 -w0; echo; done; } > \"$out.tmp\"\n"
                                                                         "mv \"$out.tmp\" \"$out\"\n"
                                            + then + "\n",
                                        false, false, "\n");
                script.setExecutePermission (true);
            }
            previousCwd = juce::File::getCurrentWorkingDirectory();
            scratch.setAsCurrentWorkingDirectory();
        }

        ~FakeOpener() { previousCwd.setAsCurrentWorkingDirectory(); }

        /** Replaces the stand-in with an executable file of this content. */
        void replaceWith (const juce::String& content) const
        {
            const auto script = bin.getChildFile ("xdg-open");
            script.replaceWithText (content, false, false, "\n");
            script.setExecutePermission (true);
        }

        /** The arguments of the first call, once it has happened (nullopt after the timeout). */
        std::optional<juce::StringArray> waitForCall (int timeoutMs = 5000) const
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
            while (! record.existsAsFile() && juce::Time::getMillisecondCounter() < deadline)
                juce::Thread::sleep (10);

            if (! record.existsAsFile())
                return std::nullopt;

            juce::StringArray lines;
            lines.addLines (record.loadFileAsString());
            juce::StringArray args;
            for (int i = 1; i <= lines[0].getIntValue(); ++i)
            {
                juce::MemoryOutputStream decoded;
                juce::Base64::convertFromBase64 (decoded, lines[i]);
                args.add (decoded.toUTF8());
            }
            return args;
        }

        /** Files a slipped-through command left in the scratch folder. */
        juce::Array<juce::File> marks() const { return scratch.findChildFiles (juce::File::findFilesAndDirectories, true, "MARK*"); }

        TempFolder temp;
        juce::File bin = temp.dir.getChildFile ("bin");
        juce::File scratch = temp.dir.getChildFile ("scratch");
        juce::File record = temp.dir.getChildFile ("call.txt");
        news_testing::ScopedEnv path { "PATH", bin.getFullPathName().toStdString() };
        juce::File previousCwd;
    };

    /** Texts that run commands if they ever reach a shell. */
    inline juce::StringArray hostileTexts()
    {
        return { "$(touch MARK1)", "`touch MARK2`", "\"; touch MARK3; \"", "a b\"$(touch MARK4)\"c", "'$(touch MARK5)'" };
    }
}
