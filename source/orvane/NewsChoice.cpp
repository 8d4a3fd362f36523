#include "NewsChoice.h"

#include "BuildConfig.h"

#include <cstring>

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

        bool isHostCharacter (char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        }
    }

    namespace
    {
        /** Calls visit (byte, previous byte) for every byte of JSON text outside
            string contents (an opening quote included), until it returns false.
            Bytes, not characters: a reply may hold broken UTF-8, over which
            JUCE's character stepping can run past the end; everything looked
            for is ASCII, which never occurs inside a multi-byte sequence. */
        template <typename Visit>
        void forEachByteOutsideStrings (const juce::String& text, Visit&& visit)
        {
            bool inString = false, escaped = false;
            char previous = 0;

            for (const char* p = text.toRawUTF8(); *p != 0; previous = *p++)
            {
                const char c = *p;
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

                inString = c == '"';
                if (! visit (c, previous))
                    return;
            }
        }
    }

    int jsonNestingDepth (const juce::String& text, int limit)
    {
        int depth = 0, deepest = 0;
        forEachByteOutsideStrings (text, [&] (char c, char)
        {
            if (c == '[' || c == '{')
                deepest = juce::jmax (deepest, ++depth);
            else if ((c == ']' || c == '}') && depth > 0)
                --depth;
            return deepest <= limit;
        });
        return deepest;
    }

    bool hasOverlongNumber (const juce::String& text)
    {
        // JUCE's parser gathers a number's digits in a signed 64-bit integer,
        // and its exponent's in an int, with no overflow check; a reply of
        // ours never needs 19 digits, nor an exponent of more than 4.
        int run = 0, exponentRun = 0;
        bool inExponent = false, overlong = false;
        auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };

        forEachByteOutsideStrings (text, [&] (char c, char previous)
        {
            const bool exponentSign = inExponent && (c == '+' || c == '-') && (previous == 'e' || previous == 'E');
            if (isDigit (c))
            {
                overlong = inExponent ? ++exponentRun > maxExponentDigits : ++run > maxNumberDigits;
            }
            else if ((c == 'e' || c == 'E') && (isDigit (previous) || previous == '.'))
            {
                inExponent = true;
                exponentRun = 0;
            }
            else if (! exponentSign)
            {
                inExponent = false;
                run = exponentRun = 0;
            }
            return ! overlong;
        });
        return overlong;
    }

    bool isUsableNewsLink (const juce::String& url)
    {
        const char* text = url.toRawUTF8();
        const auto bytes = std::strlen (text);
        if (! url.startsWith ("https://") || bytes > (size_t) maxUrlLength)
            return false;

        // Printable ASCII only: no whitespace, control or non-ASCII characters
        // (a link in a reply is percent-encoded).
        for (size_t i = 0; i < bytes; ++i)
            if ((unsigned char) text[i] <= 0x20 || (unsigned char) text[i] >= 0x7f)
                return false;

        const char* host = text + 8;
        const auto hostLength = std::strcspn (host, "/?#");
        if (hostLength == 0 || host[0] == ':' || host[0] == '.')
            return false;

        for (size_t i = 0; i < hostLength; ++i)
            if (! isHostCharacter (host[i]))
                return false;

        return true;
    }

    bool isNewsTestItemWanted()
    {
        return juce::SystemStats::getEnvironmentVariable ("ORVANE_NEWS_TEST", {}) == "1";
    }

    juce::var newsItemsFromBody (const juce::String& body)
    {
        // A body may carry a zero byte, after which JUCE's parser reads on
        // through bytes no check here has seen: only the text before it counts.
        const char* bytes = body.toRawUTF8();
        const auto length = std::strlen (bytes);
        const juce::String text (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + length));

        // Broken UTF-8 is no reply of ours, and JUCE's string functions may
        // step past its end; too deep a nesting would overflow JUCE's parser's
        // stack, too long a number its integer.
        if (! juce::CharPointer_UTF8::isValidString (bytes, (int) length)
            || jsonNestingDepth (text, maxReplyDepth) > maxReplyDepth || hasOverlongNumber (text))
            return {};
        return juce::JSON::parse (text).getProperty ("items", juce::var());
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
