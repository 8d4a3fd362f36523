// End-to-end fetches against the local servers of news_servers.py, which also makes the
// test certificate authority trusted for this process only. Run through ctest.

#include "NewsTestSupport.h"
#include "orvane/NewsFeed.h"

#include <chrono>

using namespace news_testing;
using orvane::NewsFeed;
using orvane::NewsItem;
using testing_helpers::runUntil;

namespace
{
    int portFromEnvironment (const char* name)
    {
        return juce::SystemStats::getEnvironmentVariable (name, {}).getIntValue();
    }

    struct NewsNetworkTest : NewsFixture
    {
        void SetUp() override
        {
            for (const auto* name : { "NEWS_TEST_HTTPS_PORT", "NEWS_TEST_ROGUE_PORT", "NEWS_TEST_PLAIN_PORT", "NEWS_TEST_SILENT_PORT" })
                ASSERT_GT (portFromEnvironment (name), 0) << name << " is set by news_servers.py; run these tests through ctest";
        }

        static juce::URL trusted (const juce::String& path, const juce::String& host = "127.0.0.1")
        {
            return juce::URL ("https://" + host + ":" + juce::String (portFromEnvironment ("NEWS_TEST_HTTPS_PORT")) + path);
        }

        /** What a feed pointed at endpoint delivers: nullopt for null, or the item. */
        static std::optional<NewsItem> deliveredFrom (const juce::URL& endpoint, bool& arrived)
        {
            std::optional<NewsItem> result;
            arrived = false;
            NewsFeed feed ([&] (const NewsItem* i) {
                arrived = true;
                result = i != nullptr ? std::optional<NewsItem> (*i) : std::nullopt;
            },
                           NewsFeed::fetchFrom (endpoint));

            runUntil ([&] { return arrived; }, 20000);
            return result;
        }

        /** The plain server's count of news requests and the silent port's count of connections. */
        static juce::var counters()
        {
            const juce::URL url ("http://127.0.0.1:" + juce::String (portFromEnvironment ("NEWS_TEST_PLAIN_PORT")) + "/counters");
            return juce::JSON::parse (url.readEntireTextStream());
        }
    };
}

TEST_F (NewsNetworkTest, GoodReplyCarriesTheQueryString)
{
    bool arrived = false;
    const auto item = deliveredFrom (trusted ("/v1/news"), arrived);
    ASSERT_TRUE (arrived);
    ASSERT_TRUE (item.has_value());
    EXPECT_EQ (item->id, "ok");
    EXPECT_EQ (item->kind, "UPDATE");
    EXPECT_EQ (item->title, "/v1/news?product=retro&v=1.0.0") << "the server echoes the path it was asked for";
    EXPECT_EQ (item->body, "From the local server");
    EXPECT_EQ (item->url, "https://localhost/more");
}

TEST_F (NewsNetworkTest, RepliesRedirectsAndLimits)
{
    const struct
    {
        const char* path;
        const char* expectedId; // empty: null delivered
    } cases[] = {
        { "/missing/v1/news", "gone" },         // a 404 with a JSON body still counts
        { "/moved/v1/news", "elsewhere" },      // absolute https redirect to another host name
        { "/moved-here/v1/news", "elsewhere" }, // path-only redirect on the same server
        { "/chain/5/v1/news", "chain" },        // five redirects are followed
        { "/chain/6/v1/news", "" },             // the sixth is not
        { "/loop/v1/news", "" },
        { "/to-http/v1/news", "" },  // never handed to plain http
        { "/fits/v1/news", "fits" }, // just under the body limit
        { "/big/v1/news", "" },      // just over it
        { "/endless/v1/news", "" },  // a body that never ends
    };

    for (const auto& c : cases)
    {
        bool arrived = false;
        const auto item = deliveredFrom (trusted (c.path), arrived);
        ASSERT_TRUE (arrived) << c.path;
        EXPECT_EQ (item.has_value() ? item->id : juce::String(), juce::String (c.expectedId)) << c.path;
    }

    const auto seen = counters();
    ASSERT_TRUE (seen.isObject());
    EXPECT_EQ ((int) seen["plainNewsRequests"], 0) << "the plain http server must never be asked";
}

TEST_F (NewsNetworkTest, HostileNestingIsNoNewsAndLeavesTheProcessStanding)
{
    // A parser that recursed once per level would overflow the pool thread's
    // stack on 100,000 levels; the body limit alone lets 262,000 through.
    const auto depth = juce::String (orvane::maxReplyDepth);
    const auto tooDeep = juce::String (orvane::maxReplyDepth + 1);
    const struct
    {
        juce::String path;
        const char* expectedId; // empty: null delivered
    } cases[] = {
        { "/brackets/262000/v1/news", "" },
        { "/brackets/100000/v1/news", "" },
        { "/nested/" + depth + "/v1/news", "nested" }, // at the limit a reply still counts
        { "/nested/" + tooDeep + "/v1/news", "" },
        { "/v1/news", "ok" }, // and a good reply after them all still shows
    };

    for (const auto& c : cases)
    {
        bool arrived = false;
        const auto item = deliveredFrom (trusted (c.path), arrived);
        ASSERT_TRUE (arrived) << c.path;
        EXPECT_EQ (item.has_value() ? item->id : juce::String(), juce::String (c.expectedId)) << c.path;
    }
}

TEST_F (NewsNetworkTest, PlainHttpServerWouldHaveAnswered)
{
    // Without this the refused redirect above could pass against a dead server.
    const juce::URL plain ("http://127.0.0.1:" + juce::String (portFromEnvironment ("NEWS_TEST_PLAIN_PORT")) + "/probe");
    const auto reply = juce::JSON::parse (plain.readEntireTextStream());
    EXPECT_EQ (reply["items"][0]["id"].toString(), "plain");
}

TEST_F (NewsNetworkTest, CertificateNotTrustedIsRefused)
{
    const auto port = juce::String (portFromEnvironment ("NEWS_TEST_ROGUE_PORT"));

    bool arrived = false;
    const auto item = deliveredFrom (juce::URL ("https://127.0.0.1:" + port + "/v1/news"), arrived);
    ASSERT_TRUE (arrived);
    EXPECT_FALSE (item.has_value());

    // Same code path, trusted certificate: the refusal above is the certificate's doing.
    const auto trustedItem = deliveredFrom (trusted ("/v1/news", "localhost"), arrived);
    ASSERT_TRUE (arrived);
    EXPECT_TRUE (trustedItem.has_value());
}

TEST_F (NewsNetworkTest, ServerThatNeverAnswersGivesNothing)
{
    // The TLS handshake completes but no reply follows; the request times out by itself.
    bool arrived = false;
    const auto item = deliveredFrom (trusted ("/silent/v1/news"), arrived);
    EXPECT_TRUE (arrived);
    EXPECT_FALSE (item.has_value());
}

TEST_F (NewsNetworkTest, DestructorReturnsWithinItsWaitWhileARequestHangs)
{
    const auto acceptsBefore = (int) counters()["silentAccepts"];
    const auto port = juce::String (portFromEnvironment ("NEWS_TEST_SILENT_PORT"));

    int calls = 0;
    auto feed = std::make_unique<NewsFeed> ([&] (const NewsItem*) { ++calls; },
                                            NewsFeed::fetchFrom (juce::URL ("https://127.0.0.1:" + port + "/v1/news")));

    ASSERT_TRUE (runUntil ([&] { return (int) counters()["silentAccepts"] > acceptsBefore; }, 5000))
        << "the request should be connected and waiting for the handshake";

    const auto start = std::chrono::steady_clock::now();
    feed.reset();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();

    EXPECT_LT (waited, 7000);
    EXPECT_LT (waited, 4000) << "the hanging request is cancelled rather than left to its 5 s timeout";

    testing_helpers::pumpMessages (200);
    EXPECT_EQ (calls, 0);
}

TEST_F (NewsNetworkTest, ClosingWhileTheServerTricklesIsQuickAndKillsNothing)
{
    // A reply that comes a few bytes at a time for half an hour: the window
    // closes at once all the same, and the fetch ends on its own thread.
    const auto tricklesBefore = (int) counters()["trickles"];
    int calls = 0;
    auto feed = std::make_unique<NewsFeed> ([&] (const NewsItem*) { ++calls; }, NewsFeed::fetchFrom (trusted ("/trickle/v1/news")));
    ASSERT_TRUE (runUntil ([&] { return (int) counters()["trickles"] > tricklesBefore; }, 10000)) << "the reply never started";
    juce::Thread::sleep (1500); // well into the body

    const auto start = std::chrono::steady_clock::now();
    feed.reset();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    EXPECT_LT (waited, 1000) << "a slow server held the close";

    testing_helpers::pumpMessages (200);
    EXPECT_EQ (calls, 0);
}
