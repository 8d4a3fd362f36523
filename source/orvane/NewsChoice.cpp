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

        juce::String bounded (const juce::String& text, int maxLength)
        {
            if (text.length() <= maxLength)
                return text;
            return text.substring (0, maxLength - 1) + juce::String::fromUTF8 ("\xe2\x80\xa6");
        }

        NewsItem toItem (const juce::var& candidate)
        {
            NewsItem item;
            item.id = readString (candidate, "id");
            item.kind = readString (candidate, "kind") == "update" ? "UPDATE" : "NEWS";
            item.title = bounded (readString (candidate, "title"), maxTitleLength);
            item.body = bounded (readString (candidate, "body"), maxBodyLength);
            item.url = readString (candidate, "url");

            // Only encrypted links of a plain form are ever opened.
            if (! isUsableNewsLink (item.url))
                item.url = {};

            return item;
        }

        bool isHostCharacter (juce::juce_wchar c)
        {
            return (juce::CharacterFunctions::isLetterOrDigit (c) && c < 128)
                || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        }
    }

    int jsonNestingDepth (const juce::String& text, int limit)
    {
        int depth = 0, deepest = 0;
        bool inString = false, escaped = false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (inString)
            {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
                continue;
            }

            if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
            {
                deepest = juce::jmax (deepest, ++depth);
                if (deepest > limit)
                    return deepest;
            }
            else if ((c == ']' || c == '}') && depth > 0)
                --depth;
        }

        return deepest;
    }

    bool isUsableNewsLink (const juce::String& url)
    {
        if (! url.startsWith ("https://") || url.length() > maxUrlLength)
            return false;

        for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p <= 0x20 || *p == 0x7f || juce::CharacterFunctions::isWhitespace (*p) || (*p >= 0x80 && *p < 0xa0))
                return false;

        const auto rest = url.substring (8);
        const auto hostEnd = rest.indexOfAnyOf ("/?#");
        const auto host = hostEnd < 0 ? rest : rest.substring (0, hostEnd);
        if (host.isEmpty() || host.startsWithChar (':') || host.startsWithChar ('.'))
            return false;

        for (auto p = host.getCharPointer(); ! p.isEmpty(); ++p)
            if (! isHostCharacter (*p))
                return false;

        return true;
    }

    bool isNewsTestItemWanted()
    {
        return juce::SystemStats::getEnvironmentVariable ("ORVANE_NEWS_TEST", {}) == "1";
    }

    juce::var newsItemsFromBody (const juce::String& body)
    {
        if (jsonNestingDepth (body, maxReplyDepth) > maxReplyDepth)
            return {};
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
