#include "NewsFeed.h"

#include "BuildConfig.h"
#include "NewsChoice.h"
#include "NewsFetch.h"

#include <algorithm>
#include <vector>

namespace orvane
{
    // Runs on the pool thread and touches no member of the feed: the result travels to
    // the message thread with a weak reference, so a feed destroyed meanwhile is skipped.
    class NewsFeed::FetchJob : public juce::ThreadPoolJob
    {
    public:
        FetchJob (juce::WeakReference<NewsFeed> f, Fetch fn)
            : juce::ThreadPoolJob ("News fetch"), feed (std::move (f)), fetch (std::move (fn))
        {
        }

        JobStatus runJob() override
        {
            auto items = fetch != nullptr ? fetch (*this) : juce::var();

            juce::MessageManager::callAsync ([target = feed, items] {
                if (auto* f = target.get())
                    f->choose (items);
            });

            return jobHasFinished;
        }

    private:
        juce::WeakReference<NewsFeed> feed;
        Fetch fetch;
    };

    namespace
    {
        /**
            Keeps the pools of feeds that went while their fetch still ran,
            told to stop, until the fetch has ended; nothing waits for them
            meanwhile, so a slow server never holds a window's close. At
            JUCE's shutdown (before a plug-in's code is unloaded) it waits for
            the last of them. A fetch's thread is never killed: that aborts
            the process, and a host with it.
        */
        class FinishingFetches final : public juce::DeletedAtShutdown,
                                       private juce::Timer
        {
        public:
            ~FinishingFetches() override
            {
                stopTimer();
                for (auto& pool : pools)
                    pool->removeAllJobs (true, -1);
                pools.clear();
                clearSingletonInstance();
            }

            /** Message thread: tells the pool's fetch to stop and keeps the pool until it has. */
            void keep (std::unique_ptr<juce::ThreadPool> pool)
            {
                pool->removeAllJobs (true, 0);
                pools.push_back (std::move (pool));
                startTimer (250);
            }

            JUCE_DECLARE_SINGLETON_SINGLETHREADED_MINIMAL (FinishingFetches)

        private:
            void timerCallback() override
            {
                // A pool without jobs has an idle thread, which stops at once.
                pools.erase (std::remove_if (pools.begin(), pools.end(), [] (const auto& p) { return p->getNumJobs() == 0; }), pools.end());
                if (pools.empty())
                    stopTimer();
            }

            std::vector<std::unique_ptr<juce::ThreadPool>> pools;
        };

        JUCE_IMPLEMENT_SINGLETON (FinishingFetches)
    }

    NewsFeed::Fetch NewsFeed::fetchFrom (const juce::URL& endpoint)
    {
        return [url = newsRequestUrl (endpoint)] (juce::ThreadPoolJob& job) {
            if (const auto body = fetchNewsBody (url, job))
                return newsItemsFromBody (*body);

            return juce::var();
        };
    }

    NewsFeed::Fetch NewsFeed::fetchFromMakerServer()
    {
        return fetchFrom (juce::URL (retrograb::buildconfig::newsUrl));
    }

    NewsFeed::NewsFeed (std::function<void (const NewsItem*)> callback)
        : NewsFeed (std::move (callback), fetchFromMakerServer())
    {
    }

    NewsFeed::NewsFeed (std::function<void (const NewsItem*)> callback, Fetch fetch)
        : onItem (std::move (callback))
    {
        pool->addJob (new FetchJob (this, std::move (fetch)), true);
    }

    NewsFeed::~NewsFeed()
    {
        if (pool != nullptr)
            FinishingFetches::getInstance()->keep (std::move (pool));
    }

    juce::PropertiesFile& NewsFeed::settings()
    {
        if (props == nullptr)
        {
            juce::PropertiesFile::Options options;
            options.applicationName = "news";
            options.filenameSuffix = ".settings";
            options.folderName = "Orvane";
            options.osxLibrarySubFolder = "Application Support";
            props = std::make_unique<juce::PropertiesFile> (options);
        }

        return *props;
    }

    juce::StringArray NewsFeed::dismissed()
    {
        juce::StringArray ids;
        ids.addTokens (settings().getValue ("dismissed", {}), ",", "");
        return ids;
    }

    void NewsFeed::dismiss (const juce::String& id)
    {
        if (id.isEmpty() || id != current.id)
            return;

        // The test item must come back with the next window, so it is never remembered.
        if (id != "test")
        {
            auto& file = settings();
            file.setValue ("dismissed", withDismissedId (dismissed(), id).joinIntoString (","));
            file.saveIfNeeded();
        }

        current = {};
    }

    void NewsFeed::choose (const juce::var& items)
    {
        // The one fetch is over: an idle pool thread would wake twice a second
        // for as long as the window is open.
        if (pool != nullptr)
            FinishingFetches::getInstance()->keep (std::move (pool));

        const auto chosen = chooseNewsItem (items, dismissed(), isNewsTestItemWanted());

        if (chosen.id.isNotEmpty())
            current = chosen;

        if (onItem != nullptr)
            onItem (current.id.isNotEmpty() ? &current : nullptr);
    }
}
