#pragma once

#include "NewsItem.h"

// The window-free half of the news feed: reading a reply and choosing the item.
namespace orvane
{
    /** Most dismissed ids the news settings file keeps. */
    inline constexpr int maxDismissedIds = 50;

    /** True when the environment variable ORVANE_NEWS_TEST is exactly "1". */
    bool isNewsTestItemWanted();

    /** Deepest nesting of arrays and objects a reply may have; JUCE's parser
        recurses once per level with no limit of its own. */
    inline constexpr int maxReplyDepth = 32;
    /** Longest title and body the panel lays out, in characters; longer ones are cut. */
    inline constexpr int maxTitleLength = 200;
    inline constexpr int maxBodyLength = 1000;
    /** Longest link that is ever opened. */
    inline constexpr int maxUrlLength = 2048;

    /** The "items" value of a reply body; void when the body is not valid
        UTF-8 or not JSON, has no such key, nests deeper than maxReplyDepth or
        holds a number longer than maxNumberDigits. */
    juce::var newsItemsFromBody (const juce::String& body);

    /** Deepest nesting of [ and { in JSON text, strings skipped; stops counting
        once past limit. */
    int jsonNestingDepth (const juce::String& text, int limit);

    /** Most digits a number in a reply may have, and its exponent (more
        overflow JUCE's parser). */
    inline constexpr int maxNumberDigits = 18;
    inline constexpr int maxExponentDigits = 4;

    /** True when JSON text holds, outside strings, a run of more than
        maxNumberDigits digits or an exponent of more than maxExponentDigits. */
    bool hasOverlongNumber (const juce::String& text);

    /** True for a link that may be opened: https://host/... with a plain host
        name or address, printable ASCII only (no whitespace or control
        characters), of bounded length. */
    bool isUsableNewsLink (const juce::String& url);

    /** The first candidate (the test item when wanted, then the elements of items in order)
        whose id is neither empty nor in dismissed; an empty item when none is left. */
    NewsItem chooseNewsItem (const juce::var& items, const juce::StringArray& dismissed, bool withTestItem);

    /** dismissed with id appended, keeping only the newest maxDismissedIds entries. */
    juce::StringArray withDismissedId (juce::StringArray dismissed, const juce::String& id);
}
