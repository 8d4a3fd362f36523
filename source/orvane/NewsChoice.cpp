#include "NewsChoice.h"

#include "BuildConfig.h"

namespace orvane
{
    namespace
    {
        // Built as a reply element so that it passes through the same reading rules.
        juce::var makeTestCandidate()
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("id", "test");
            object->setProperty ("kind", "update");
            object->setProperty ("title", "Version 1.1 is out");
            object->setProperty ("body", "Test message (ORVANE_NEWS_TEST=1). Faster loading and two new effects.");
            object->setProperty ("url", retrograb::buildconfig::homeUrl);
            return juce::var (object);
        }

        juce::String readString (const juce::var& candidate, const juce::Identifier& key)
        {
            return candidate.getProperty (key, juce::var()).toString();
        }

        NewsItem toItem (const juce::var& candidate)
        {
            NewsItem item;
            item.id = readString (candidate, "id");
            item.kind = readString (candidate, "kind") == "update" ? "UPDATE" : "NEWS";
            item.title = readString (candidate, "title");
            item.body = readString (candidate, "body");
            item.url = readString (candidate, "url");

            // Only encrypted links are ever opened.
            if (! item.url.startsWith ("https://"))
                item.url = {};

            return item;
        }
    }

    bool isNewsTestItemWanted()
    {
        return juce::SystemStats::getEnvironmentVariable ("ORVANE_NEWS_TEST", {}) == "1";
    }

    juce::var newsItemsFromBody (const juce::String& body)
    {
        return juce::JSON::parse (body).getProperty ("items", juce::var());
    }

    NewsItem chooseNewsItem (const juce::var& items, const juce::StringArray& dismissed, bool withTestItem)
    {
        juce::Array<juce::var> candidates;

        if (withTestItem)
            candidates.add (makeTestCandidate());

        if (const auto* array = items.getArray())
            candidates.addArray (*array);

        for (const auto& candidate : candidates)
        {
            const auto id = readString (candidate, "id");

            if (id.isNotEmpty() && ! dismissed.contains (id))
                return toItem (candidate);
        }

        return {};
    }

    juce::StringArray withDismissedId (juce::StringArray dismissed, const juce::String& id)
    {
        dismissed.add (id);

        while (dismissed.size() > maxDismissedIds)
            dismissed.remove (0);

        return dismissed;
    }
}
