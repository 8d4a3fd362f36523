#pragma once

#include "NewsItem.h"

// The window-free half of the news feed: reading a reply and choosing the item.
namespace orvane
{
    /** Most dismissed ids the news settings file keeps. */
    inline constexpr int maxDismissedIds = 50;

    /** True when the environment variable ORVANE_NEWS_TEST is exactly "1". */
    bool isNewsTestItemWanted();

    /** Deepest nesting of arrays and objects a reply may have. */
    inline constexpr int maxReplyDepth = 32;
    /** Longest title and body the panel lays out, in characters; longer ones are cut. */
    inline constexpr int maxTitleLength = 200;
    inline constexpr int maxBodyLength = 1000;
    /** Longest link that is ever opened. */
    inline constexpr int maxUrlLength = 2048;

    /** The "items" value of a reply body read as strict JSON (RFC 8259), numbers
        as their text; void when the body is not valid UTF-8 or not JSON, has no
        such key or nests deeper than maxReplyDepth. The body ends at its first
        zero byte. */
    juce::var newsItemsFromBody (const juce::String& body);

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
