#pragma once

#include "Mouse.h"
#include "ScopedEnv.h"
#include "TestHelpers.h"
#include "orvane/NewsChoice.h"
#include "orvane/NewsFeed.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace news_testing
{
    using testing_helpers::mouseAt;
    using testing_helpers::ScopedEnv;

    /** Puts the user's home (where the news settings file lives on Linux) in a fresh folder and
        switches the test item off, so no test reads or writes the real user's files. */
    struct NewsFixture : ::testing::Test
    {
        testing_helpers::TempFolder home;
        ScopedEnv homeEnv { "HOME", home.dir.getFullPathName().toStdString() };
        ScopedEnv configEnv { "XDG_CONFIG_HOME", home.dir.getChildFile (".config").getFullPathName().toStdString() };
        ScopedEnv testItemEnv { "ORVANE_NEWS_TEST", std::nullopt };

        juce::File settingsFile() const { return home.dir.getChildFile ("Orvane/news.settings"); }

        /** The dismissed ids as a fresh reader of the settings file sees them. */
        juce::StringArray storedDismissals() const
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "news";
            options.filenameSuffix = ".settings";
            options.folderName = "Orvane";
            juce::PropertiesFile file (options);
            juce::StringArray ids;
            ids.addTokens (file.getValue ("dismissed"), ",", "");
            return ids;
        }
    };

    /** A fetch that answers with body as if a server had sent it. */
    inline orvane::NewsFeed::Fetch cannedReply (const juce::String& body)
    {
        return [body] (juce::ThreadPoolJob&) { return orvane::newsItemsFromBody (body); };
    }

    /** A reply with one item per id, kind "update", no link. */
    inline juce::String replyWithIds (const juce::StringArray& ids)
    {
        juce::StringArray objects;

        for (const auto& id : ids)
            objects.add ("{\"id\":\"" + id + "\",\"kind\":\"update\",\"title\":\"Title " + id + "\",\"body\":\"Body\"}");

        return "{\"items\":[" + objects.joinIntoString (",") + "]}";
    }
}
