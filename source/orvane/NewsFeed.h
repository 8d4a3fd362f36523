#pragma once

#include "NewsItem.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace orvane
{
    /** Fetches the maker's news once, picks the first item not yet dismissed and hands it
        to its owner on the message thread; remembers dismissed ids in the news settings file. */
    class NewsFeed
    {
    public:
        /** Produces the reply's "items" value on the pool thread (void when there is none). */
        using Fetch = std::function<juce::var (juce::ThreadPoolJob&)>;

        /** A fetch of the https endpoint with the product and version parameters. */
        static Fetch fetchFrom (const juce::URL& endpoint);

        /** The fetch from the maker's news server (the address chosen at build time). */
        static Fetch fetchFromMakerServer();

        /** Starts the one fetch from the maker's news server. */
        explicit NewsFeed (std::function<void (const NewsItem*)> onItem);

        /** Starts the one fetch through fetch instead (tests: a local server or a canned reply). */
        NewsFeed (std::function<void (const NewsItem*)> onItem, Fetch fetch);

        /** Tells a running fetch to stop and returns at once; the fetch ends
            on its own thread, and JUCE's shutdown waits for it. */
        ~NewsFeed();

        /** The news settings file, opened on the first call. */
        juce::PropertiesFile& settings();

        /** The ids the user has dismissed, oldest first. */
        juce::StringArray dismissed();

        /** Forgets the current item and remembers its id (unless it is "test");
            does nothing unless id is the current item's. */
        void dismiss (const juce::String& id);

        /** Whether the fetch's worker thread still exists. */
        bool isFetching() const noexcept { return pool != nullptr; }

    private:
        class FetchJob;

        void choose (const juce::var& items);

        std::function<void (const NewsItem*)> onItem;
        /** Runs the fetch; ended once its result has arrived. */
        std::unique_ptr<juce::ThreadPool> pool = std::make_unique<juce::ThreadPool> (1);
        std::unique_ptr<juce::PropertiesFile> props;
        NewsItem current;

        JUCE_DECLARE_WEAK_REFERENCEABLE (NewsFeed)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NewsFeed)
    };
}
