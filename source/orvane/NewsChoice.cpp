#include "NewsChoice.h"

#include "BuildConfig.h"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstring>
#include <vector>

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

        // Builds a reply's values from the parser's events. nlohmann's SAX
        // parser keeps its own state on the heap, so nothing recurses per level;
        // stopping at maxReplyDepth keeps what is built (and its destruction) shallow.
        class ReplyReader
        {
        public:
            using Json = nlohmann::json;

            juce::var result() const { return document; }

            bool null() { return add ({}); }
            bool boolean (bool value) { return add (value); }

            // Numbers are kept as their text (an id of 7 reads "7"), so an id
            // too long for an integer or a double is not rounded into another.
            bool number_integer (Json::number_integer_t value) { return add (juce::String ((juce::int64) value)); }
            bool number_unsigned (Json::number_unsigned_t value) { return add (juce::String ((juce::uint64) value)); }
            bool number_float (Json::number_float_t, const Json::string_t& text)
            {
                // The lexer puts the process locale's decimal point in place of the reply's '.'.
                return add (fromUtf8 (text).replaceCharacter (*std::localeconv()->decimal_point, '.'));
            }

            bool string (Json::string_t& value) { return add (fromUtf8 (value)); }
            bool binary (Json::binary_t&) { return false; }

            bool start_object (std::size_t) { return open (juce::var (new juce::DynamicObject())); }
            bool key (Json::string_t& name)
            {
                levels.back().key = fromUtf8 (name);
                return true;
            }
            bool end_object() { return close(); }

            bool start_array (std::size_t) { return open (juce::var (juce::Array<juce::var>())); }
            bool end_array() { return close(); }

            bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

        private:
            struct Level
            {
                juce::var container;
                juce::String key;
            };

            static juce::String fromUtf8 (const Json::string_t& text)
            {
                return juce::String::fromUTF8 (text.data(), (int) text.size());
            }

            bool add (juce::var value)
            {
                if (levels.empty())
                {
                    document = std::move (value);
                    return true;
                }

                auto& level = levels.back();

                if (auto* array = level.container.getArray())
                    array->add (std::move (value));
                else if (level.key.isNotEmpty()) // a juce::Identifier cannot be empty
                    level.container.getDynamicObject()->setProperty (level.key, std::move (value));

                return true;
            }

            bool open (juce::var container)
            {
                if ((int) levels.size() >= maxReplyDepth)
                    return false;

                levels.push_back ({ std::move (container), {} });
                return true;
            }

            bool close()
            {
                auto container = std::move (levels.back().container);
                levels.pop_back();
                return add (std::move (container));
            }

            std::vector<Level> levels;
            juce::var document;
        };

        bool isHostCharacter (char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                   || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        }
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
        // A juce::String ends at its first zero byte: nothing after one is read.
        const char* bytes = body.toRawUTF8();
        ReplyReader reader;

        // Strict JSON: no comments, nothing after the reply; broken UTF-8 and
        // nesting past maxReplyDepth end the parse as errors do.
        if (! nlohmann::json::sax_parse (bytes, bytes + std::strlen (bytes), &reader,
                                         nlohmann::json::input_format_t::json, true, false))
            return {};

        return reader.result().getProperty ("items", juce::var());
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
