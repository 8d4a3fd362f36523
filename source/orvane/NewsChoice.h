#pragma once

#include "NewsItem.h"

// The window-free half of the news feed: reading a reply and choosing the item.
namespace orvane
{
    /** Most dismissed ids the news settings file keeps. */
    inline constexpr int maxDismissedIds = 50;

    /** True when the environment variable ORVANE_NEWS_TEST is exactly "1". */
    bool isNewsTestItemWanted();

    /** The "items" value of a reply body; void when the body is not JSON or has no such key. */
    juce::var newsItemsFromBody (const juce::String& body);

    /** The first candidate (the test item when wanted, then the elements of items in order)
        whose id is neither empty nor in dismissed; an empty item when none is left. */
    NewsItem chooseNewsItem (const juce::var& items, const juce::StringArray& dismissed, bool withTestItem);

    /** dismissed with id appended, keeping only the newest maxDismissedIds entries. */
    juce::StringArray withDismissedId (juce::StringArray dismissed, const juce::String& id);
}
