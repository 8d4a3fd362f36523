/*
 * Checks how a news reply becomes at most one item to show, and how a feed gets that item to its
 * owner. The NewsChoice tests call plain functions: a body is parsed into items, or into a void
 * value when refused, and the first item whose id is not dismissed is chosen. The NewsFeed tests
 * run the whole path: constructing a feed starts the fetch, its result comes back through the
 * callback as an item or null, and a dismissal goes to the settings file, where the next feed
 * finds it. Delivery records the callback, so it is declared before the feed that points to it and
 * is destroyed after it.
 */
#include "BuildConfig.h"
#include "news/NewsTestSupport.h"
#include "orvane/NewsChoice.h"
#include "orvane/NewsFeed.h"
#include "orvane/NewsFetch.h"

#include <atomic>
#include <memory>

using namespace news_testing;
using orvane::NewsFeed;
using orvane::NewsItem;
using testing_helpers::runUntil;

namespace
{
    // One reply body and the ids already dismissed, against the item that must come out. An
    // expected value of {} stands for no news, whether the reply was refused or simply held
    // nothing to show.
    struct ChoiceCase
    {
        const char* name;
        const char* body;
        const char* dismissed; // comma-separated
        NewsItem expected;
    };

    // In the raw strings a backslash escape reaches the JSON parser as written: the \n in the
    // newline row turns into a line break only on parsing, so the link check has to work on the
    // decoded text. That row also needs the delimiter j, since its body contains a closing bracket
    // followed by a quote, which would end a plain raw string. The line-comment row is an ordinary
    // literal because it needs a real line break to end the comment.
    const ChoiceCase choiceCases[] = {
        { "array order, first dismissed",
          R"({"items":[{"id":"a","kind":"news","title":"A"},{"id":"b","kind":"news","title":"B"},{"id":"c","kind":"news","title":"C"}]})",
          "a",
          { "b", "NEWS", "B", "", "" } },
        { "dismissed ids compared exactly",
          R"({"items":[{"id":"a","title":"A"}]})",
          "A,a ,x",
          { "a", "NEWS", "A", "", "" } },
        { "all dismissed", R"({"items":[{"id":"a"},{"id":"b"}]})", "b,a", {} },
        { "empty items", R"({"items":[]})", "", {} },
        { "missing items", R"({"news":[{"id":"a"}]})", "", {} },
        { "items an object", R"({"items":{"id":"a"}})", "", {} },
        { "items a string", R"({"items":"a"})", "", {} },
        { "reply an array", R"([{"id":"a"}])", "", {} },
        { "not JSON", "<html>502 Bad Gateway</html>", "", {} },
        { "empty body", "", "", {} },
        { "empty and missing ids skipped",
          R"({"items":[{"id":"","title":"E"},{"title":"M"},"text",{"id":"z","title":"Z"}]})",
          "",
          { "z", "NEWS", "Z", "", "" } },
        { "kind update", R"({"items":[{"id":"a","kind":"update"}]})", "", { "a", "UPDATE", "", "", "" } },
        { "kind Update", R"({"items":[{"id":"a","kind":"Update"}]})", "", { "a", "NEWS", "", "", "" } },
        { "kind UPDATE", R"({"items":[{"id":"a","kind":"UPDATE"}]})", "", { "a", "NEWS", "", "", "" } },
        { "kind other", R"({"items":[{"id":"a","kind":"sale"}]})", "", { "a", "NEWS", "", "", "" } },
        { "all fields",
          R"({"items":[{"id":"a","kind":"update","title":"T","body":"B","url":"https://orvane.example/a","extra":1}],"more":2})",
          "",
          { "a", "UPDATE", "T", "B", "https://orvane.example/a" } },
        { "plain http url cleared", R"({"items":[{"id":"a","url":"http://orvane.example/a"}]})", "", { "a", "NEWS", "", "", "" } },
        { "upper-case scheme cleared", R"({"items":[{"id":"a","url":"HTTPS://orvane.example/a"}]})", "", { "a", "NEWS", "", "", "" } },
        { "other scheme cleared", R"({"items":[{"id":"a","url":"javascript:void"}]})", "", { "a", "NEWS", "", "", "" } },
        { "numbers read as text", R"({"items":[{"id":7,"title":12}]})", "", { "7", "NEWS", "12", "", "" } },
        // A link reaches the desktop's opener, so only a plain https address survives.
        { "link with a query kept", R"({"items":[{"id":"a","url":"https://orvane.example:8443/a?b=c#d"}]})", "", { "a", "NEWS", "", "", "https://orvane.example:8443/a?b=c#d" } },
        { "link to a bare host kept", R"({"items":[{"id":"a","url":"https://orvane.example"}]})", "", { "a", "NEWS", "", "", "https://orvane.example" } },
        { "link with a space cleared", R"({"items":[{"id":"a","url":"https://orvane.example/a b"}]})", "", { "a", "NEWS", "", "", "" } },
        { "link with a newline cleared", R"j({"items":[{"id":"a","url":"https://orvane.example/\n$(touch x)"}]})j", "", { "a", "NEWS", "", "", "" } },
        { "link with a tab cleared", R"({"items":[{"id":"a","url":"https://orvane.example/\ta"}]})", "", { "a", "NEWS", "", "", "" } },
        { "link with a control byte cleared", R"({"items":[{"id":"a","url":"https://orvane.example/\u0007"}]})", "", { "a", "NEWS", "", "", "" } },
        { "link without a host cleared", R"({"items":[{"id":"a","url":"https:///etc/passwd"}]})", "", { "a", "NEWS", "", "", "" } },
        { "link with a user part cleared", R"({"items":[{"id":"a","url":"https://me@orvane.example/"}]})", "", { "a", "NEWS", "", "", "" } },
        { "link with a quote in the host cleared", R"j({"items":[{"id":"a","url":"https://a\"$(id)\"/"}]})j", "", { "a", "NEWS", "", "", "" } },
        { "nesting at the limit still read",
          R"({"items":[{"id":"a","x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]})",
          "",
          { "a", "NEWS", "", "", "" } },
        { "nesting past the limit is no news",
          R"({"items":[{"id":"a","x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]})",
          "",
          {} },
        { "eighteen digits still read", R"({"items":[{"id":"a","n":123456789012345678}]})", "", { "a", "NEWS", "", "", "" } },
        { "nineteen digits still read", R"({"items":[{"id":"a","n":1234567890123456789}]})", "", { "a", "NEWS", "", "", "" } },
        { "an id past 64 bits read as written", R"({"items":[{"id":123456789012345678901234567890}]})", "", { "123456789012345678901234567890", "NEWS", "", "", "" } },
        { "a fractional id read as written", R"({"items":[{"id":-0.50E+1}]})", "", { "-0.50E+1", "NEWS", "", "", "" } },
        { "a four-digit exponent still read", R"({"items":[{"id":"a","n":1.5e-1234}]})", "", { "a", "NEWS", "", "", "" } },
        { "a longer exponent is no news", R"({"items":[{"id":"a","n":4e00077077}]})", "", {} },
        { "digits inside strings do not count", R"({"items":[{"id":"12345678901234567890"}]})", "", { "12345678901234567890", "NEWS", "", "", "" } },
        { "brackets inside strings do not count",
          R"({"items":[{"id":"a","title":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{"}]})",
          "",
          { "a", "NEWS", juce::String::repeatedString ("[", 40) + "\"" + juce::String::repeatedString ("{", 35), "", "" } },
        // Strict JSON only: what a lenient parser would accept is no reply of ours.
        { "single-quoted names refused", R"({"items":[{'id':'a'}]})", "", {} },
        { "a single-quoted value refused", R"({"items":[{"id":'a'}]})", "", {} },
        { "a line comment refused", "{\"items\":[{\"id\":\"a\"}] // note\n}", "", {} },
        { "a block comment refused", R"({"items":/* note */[{"id":"a"}]})", "", {} },
        { "a trailing comma in an array refused", R"({"items":[{"id":"a"},]})", "", {} },
        { "a trailing comma in an object refused", R"({"items":[{"id":"a",}]})", "", {} },
        { "text after the reply refused", R"({"items":[{"id":"a"}]} x)", "", {} },
        { "whitespace around the reply still read", " \r\n\t{\"items\":[{\"id\":\"a\"}]}\n ", "", { "a", "NEWS", "", "", "" } },
    };

    // Uses EXPECT throughout, so one wrong field does not hide the others. The name is printed
    // with each failure, since a line number in here would not tell which table row failed.
    void expectItem (const NewsItem& actual, const NewsItem& expected, const char* name)
    {
        EXPECT_EQ (actual.id, expected.id) << name;
        EXPECT_EQ (actual.kind, expected.kind) << name;
        EXPECT_EQ (actual.title, expected.title) << name;
        EXPECT_EQ (actual.body, expected.body) << name;
        EXPECT_EQ (actual.url, expected.url) << name;
    }

    // The item that the test switch puts in front of any reply. The texts are spelled out, while
    // the link follows the build configuration.
    NewsItem expectedTestItem()
    {
        return { "test", "UPDATE", "Version 1.1 is out",
                 "Test message (ORVANE_NEWS_TEST=1). Faster loading and two new effects.",
                 retrograb::buildconfig::homeUrl };
    }

    /** Records what a feed hands to its owner. */
    struct Delivery
    {
        // Tells "null was delivered" apart from "nothing delivered yet": item is empty in both
        // cases.
        int calls = 0;
        bool onMessageThread = false;
        std::optional<NewsItem> item;

        // The returned function keeps a pointer to this object, so the Delivery must stay in place
        // and outlive any feed that may still call it. The fields are plain and unsynchronised,
        // which relies on the callback running on the message thread.
        std::function<void (const NewsItem*)> callback()
        {
            return [this] (const NewsItem* i) {
                ++calls;
                onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                // Copies the item, so a test can read it after the callback has returned, whatever
                // becomes of the pointer. A later null delivery would clear an earlier item.
                item = i != nullptr ? std::optional<NewsItem> (*i) : std::nullopt;
            };
        }

        bool arrived() const { return calls > 0; }
    };
}

TEST (NewsChoice, RepliesGiveTheFirstCandidateNotDismissed)
{
    for (const auto& c : choiceCases)
    {
        juce::StringArray dismissed;
        // Splits at commas only, with no trimming and no quote characters: "A,a ,x" gives "A", "a
        // " and "x", none of which equals "a", so that row's item stays. An empty text adds no
        // tokens.
        dismissed.addTokens (c.dismissed, ",", "");
        // The last argument keeps the built-in test item out, so the result depends on the reply
        // and the dismissed ids alone.
        const auto chosen = orvane::chooseNewsItem (orvane::newsItemsFromBody (c.body), dismissed, false);
        expectItem (chosen, c.expected, c.name);
    }
}

// Three bodies put a double quote inside a single-quoted string. A depth check that knows only
// double-quoted strings would take the brackets after it for string content and not count them, so
// the refusal must come before any parser recurses into them.
TEST (NewsChoice, HostileNestingIsRefusedAtTheDepthLimit)
{
    // Deep enough to overflow a thread's stack in a parser that recurses per level.
    constexpr int hostileDepth = 80000;
    const auto repeated = [] (const char* text, int times) { return juce::String::repeatedString (text, times); };

    // An item's "x" value starts at depth 3, so it may add maxReplyDepth - 3 levels.
    const juce::String inItem (R"({"items":[{"id":"a","x":)");
    const auto levelsLeft = orvane::maxReplyDepth - 3;

    const struct
    {
        const char* name;
        juce::String body;
        const char* expectedId; // empty: no news
    } cases[] = {
        { "a quote in a single-quoted string, then arrays", R"({"items":['"',)" + repeated ("[", hostileDepth), "" },
        { "a quote in a single-quoted value, then arrays", R"({"items":[{"id":'"'},)" + repeated ("[", hostileDepth), "" },
        { "a quote in a single-quoted string, arrays closed",
          R"({"items":['"',)" + repeated ("[", hostileDepth) + repeated ("]", hostileDepth) + "]}", "" },
        { "nested objects", repeated (R"({"a":)", hostileDepth) + "1" + repeated ("}", hostileDepth), "" },
        { "nested objects inside an item",
          inItem + repeated (R"({"a":)", hostileDepth) + "1" + repeated ("}", hostileDepth) + "}]}", "" },
        { "nested arrays inside an item", inItem + repeated ("[", hostileDepth) + repeated ("]", hostileDepth) + "}]}", "" },
        { "objects at the limit", inItem + repeated (R"({"a":)", levelsLeft) + "1" + repeated ("}", levelsLeft) + "}]}", "a" },
        { "objects past the limit",
          inItem + repeated (R"({"a":)", levelsLeft + 1) + "1" + repeated ("}", levelsLeft + 1) + "}]}", "" },
    };

    for (const auto& c : cases)
    {
        const auto items = orvane::newsItemsFromBody (c.body);
        EXPECT_EQ (orvane::chooseNewsItem (items, {}, false).id, juce::String (c.expectedId)) << c.name;
        // An empty id alone could also mean that the reply was read but held no candidate. The
        // void check proves that the whole reply was refused, or, for the row expecting "a", that
        // it was read. The expected id is empty when its first character is the terminator.
        EXPECT_EQ (items.isVoid(), *c.expectedId == 0) << c.name;
    }
}

TEST (NewsChoice, TitleAndBodyAreCutOnlyPastTheirMaximum)
{
    const struct
    {
        const char* key;
        // A pointer to member lets one loop read either field of the chosen item, matching the
        // JSON key beside it.
        juce::String NewsItem::*field;
        int maxLength;
    } fields[] = { { "title", &NewsItem::title, orvane::maxTitleLength }, { "body", &NewsItem::body, orvane::maxBodyLength } };

    // Three bytes in UTF-8 but a single character, which is how the lengths below count it.
    const auto ellipsis = juce::String::fromUTF8 ("\xe2\x80\xa6");

    for (const auto& f : fields)
    {
        // One below, exactly at and one above the maximum. The text is built from enough
        // ten-letter blocks and then trimmed: a length of 25 takes 25 / 10 + 1 = 3 blocks, 30
        // characters, cut to 25.
        for (const int length : { f.maxLength - 1, f.maxLength, f.maxLength + 1 })
        {
            // Varied characters, so a cut one place off shows.
            const auto text = juce::String::repeatedString ("abcdefghij", length / 10 + 1).substring (0, length);
            const auto body = juce::String (R"({"items":[{"id":"a",")") + f.key + R"(":")" + text + R"("}]})";
            const auto read = orvane::chooseNewsItem (orvane::newsItemsFromBody (body), {}, false).*(f.field);
            // The ellipsis counts towards the maximum. With a maximum of 100, a text of 101
            // characters keeps its first 99 and gains the ellipsis, 100 in all, while one of
            // exactly 100 stays whole.
            const auto expected = length <= f.maxLength ? text : text.substring (0, f.maxLength - 1) + ellipsis;

            EXPECT_EQ (read, expected) << f.key << " of " << length;
            EXPECT_LE (read.length(), f.maxLength) << f.key << " of " << length;
        }
    }
}

TEST (NewsChoice, BrokenUtf8IsNoNews)
{
    // A lead byte promising three more bytes right before the end: stepping
    // over it character by character once read past the buffer.
    const char raw[] = "{\"items\":[{\"id\":\"a\",\"title\":\"\xf0";
    // The size leaves out the literal's terminator, so the lead byte really is the last one handed
    // over.
    const auto body = juce::String::fromUTF8 (raw, (int) sizeof (raw) - 1);
    EXPECT_TRUE (orvane::newsItemsFromBody (body).isVoid());
    // Closing the string and the brackets does not rescue the reply: the lead byte is now followed
    // by a quote instead of a continuation byte.
    EXPECT_TRUE (orvane::newsItemsFromBody (body + "\"}]}").isVoid());
    // The bytes c2 a0 are a well-formed no-break space, so this link is refused for the character
    // itself and not for broken encoding.
    EXPECT_FALSE (orvane::isUsableNewsLink (juce::String::fromUTF8 ("https://orvane.example/\xc2\xa0x")));

    // A zero byte ends the reply: nothing after it is read.
    const char withZero[] = "{\"items\":[{\"id\":\"a\"}]}\0{\"items\":[{\"id\":\"b\"}]}";
    // The explicit size passes on the bytes behind the embedded zero as well. Converting from the
    // bare pointer would stop at the zero by itself, and the second object would never be put to
    // the test.
    const auto items = orvane::newsItemsFromBody (juce::String::fromUTF8 (withZero, (int) sizeof (withZero) - 1));
    // Has to hold before the items are indexed. The size check below then shows that "b", behind
    // the zero, was not picked up as a further item.
    ASSERT_TRUE (items.isArray());
    EXPECT_EQ (items[0]["id"].toString(), "a");
    EXPECT_EQ (items.size(), 1);

    // Cut inside the reply, what is left is no JSON.
    const char zeroInside[] = "{\"items\":[{\"id\":\"a\0\"}]}";
    EXPECT_TRUE (orvane::newsItemsFromBody (juce::String::fromUTF8 (zeroInside, (int) sizeof (zeroInside) - 1)).isVoid());
}

// Both fields are far over their limits in the same reply. A repeated letter cannot show where the
// cut fell, so only the lengths and the kept beginning are checked here; the exact cut is covered
// by the boundary test above.
TEST (NewsChoice, LongTitleAndBodyAreCutToWhatThePanelLaysOut)
{
    const auto longText = juce::String::repeatedString ("x", 100000);
    const auto body = R"({"items":[{"id":"a","title":")" + longText + R"(","body":")" + longText + R"("}]})";
    const auto chosen = orvane::chooseNewsItem (orvane::newsItemsFromBody (body), {}, false);
    EXPECT_EQ (chosen.title.length(), orvane::maxTitleLength);
    EXPECT_EQ (chosen.body.length(), orvane::maxBodyLength);
    EXPECT_TRUE (chosen.title.startsWith ("xxxx"));
}

TEST (NewsChoice, TestItemComesFirstAndNeedsNoReply)
{
    // The first argument is a void value, as after a fetch that gave nothing.
    expectItem (orvane::chooseNewsItem ({}, {}, true), expectedTestItem(), "no reply");

    const auto items = orvane::newsItemsFromBody (replyWithIds ({ "a" }));
    // "a" is a valid candidate that nobody dismissed, so it would win if the test item were not
    // put first.
    expectItem (orvane::chooseNewsItem (items, {}, true), expectedTestItem(), "before the reply's items");
}

// Each result is fed back in as the next input. 51 is the first count past the cap, so exactly one
// id, the first added, falls off the front; index 0 is the oldest kept and index 49 the newest.
TEST (NewsChoice, DismissedListKeepsTheNewestFifty)
{
    juce::StringArray ids;

    for (int i = 1; i <= 51; ++i)
        ids = orvane::withDismissedId (ids, "id" + juce::String (i));

    ASSERT_EQ (ids.size(), 50);
    EXPECT_EQ (ids[0], "id2");
    EXPECT_EQ (ids[49], "id51");
}

TEST (NewsChoice, RequestCarriesProductThenVersion)
{
    const auto url = orvane::newsRequestUrl (juce::URL (retrograb::buildconfig::newsUrl));
    // Compares the whole query, so the order of the parameters counts too. Product and version are
    // literals here and must be changed along with the values that the request carries.
    EXPECT_EQ (url.toString (true), juce::String (retrograb::buildconfig::newsUrl) + "?product=retro&v=1.0.0");
    EXPECT_TRUE (juce::String (retrograb::buildconfig::newsUrl).startsWith ("https://"));
    EXPECT_TRUE (juce::String (retrograb::buildconfig::newsUrl).endsWith ("/v1/news"));
}

// An absolute https target may name another host. A path with one leading slash keeps the scheme,
// host and port of the request but takes its own query, so "/v2/news?x=1" loses product and v.
// "//evil.example/v1/news" begins with a slash as well but names a host, so it must not be taken
// for such a path.
TEST (NewsChoice, RedirectsAreFollowedOnlyWhileTheyStayHttps)
{
    const juce::URL from ("https://news.orvane.example:8443/v1/news?product=retro&v=1.0.0");

    const struct
    {
        const char* location;
        const char* expected; // empty: not followed
    } cases[] = {
        { "https://mirror.orvane.example/v1/news", "https://mirror.orvane.example/v1/news" },
        { "/v2/news?x=1", "https://news.orvane.example:8443/v2/news?x=1" },
        { "http://news.orvane.example/v1/news", "" },
        { "HTTP://news.orvane.example/v1/news", "" },
        { "//evil.example/v1/news", "" },
        { "news", "" },
        { "ftp://news.orvane.example/v1/news", "" },
        { "file:///etc/passwd", "" },
    };

    for (const auto& c : cases)
    {
        const auto target = orvane::httpsRedirectTarget (from, c.location);
        const juce::String expected (c.expected);

        EXPECT_EQ (target.has_value(), expected.isNotEmpty()) << c.location;

        // The check above lets the test go on after a mismatch, so this guard keeps an empty
        // optional from being read.
        if (target.has_value())
        {
            EXPECT_EQ (target->toString (true), expected) << c.location;
        }
    }
}

// Near misses such as "1 " and "true" must not switch the test item on, and neither may an empty
// or an unset variable.
TEST (NewsChoice, TestSwitchIsExactlyOne)
{
    const struct
    {
        std::optional<std::string> value;
        bool wanted;
    } cases[] = {
        { "1", true },
        { "true", false },
        { " 1", false },
        { "1 ", false },
        { "yes", false },
        { "0", false },
        { "", false },
        { std::nullopt, false },
    };

    for (const auto& c : cases)
    {
        ScopedEnv env ("ORVANE_NEWS_TEST", c.value);
        EXPECT_EQ (orvane::isNewsTestItemWanted(), c.wanted) << (c.value ? "\"" + *c.value + "\"" : "unset");
    }
}

using NewsFeedTest = NewsFixture;

TEST_F (NewsFeedTest, ChosenItemArrivesOnTheMessageThreadAfterAFetchOnThePool)
{
    // Written by the worker and read by the test's thread, hence atomic.
    std::atomic<bool> fetchedOffMessageThread { false };
    Delivery delivery;
    NewsFeed feed (delivery.callback(), [&] (juce::ThreadPoolJob&) {
        fetchedOffMessageThread = ! juce::MessageManager::getInstance()->isThisTheMessageThread();
        return orvane::newsItemsFromBody (R"({"items":[{"id":"a","kind":"update","title":"T","body":"B","url":"https://x.example/"}]})");
    });

    ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));
    // Keeps handling messages for a while after the first delivery, so that a second one would
    // show up in the call count below.
    testing_helpers::pumpMessages (50);

    EXPECT_TRUE (fetchedOffMessageThread);
    EXPECT_FALSE (feed.isFetching()) << "the worker thread outlived the one fetch";
    EXPECT_EQ (delivery.calls, 1);
    EXPECT_TRUE (delivery.onMessageThread);
    ASSERT_TRUE (delivery.item.has_value());
    expectItem (*delivery.item, { "a", "UPDATE", "T", "B", "https://x.example/" }, "delivered");
}

// An empty list and an unparsable reply end alike: the callback still runs once there is a result,
// with null, so the owner can tell a finished fetch from a pending one.
TEST_F (NewsFeedTest, NothingToShowDeliversNull)
{
    for (const auto* body : { "{\"items\":[]}", "not json" })
    {
        Delivery delivery;
        NewsFeed feed (delivery.callback(), cannedReply (body));
        ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000)) << body;
        EXPECT_FALSE (delivery.item.has_value()) << body;
        EXPECT_FALSE (feed.isFetching()) << body;
    }
}

TEST_F (NewsFeedTest, TestItemArrivesWithoutAnyReply)
{
    // Must come before the feed is built, because construction already starts the fetch.
    testItemEnv.set ("1");
    Delivery delivery;
    NewsFeed feed (delivery.callback(), [] (juce::ThreadPoolJob&) { return juce::var(); });

    ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));
    ASSERT_TRUE (delivery.item.has_value());
    expectItem (*delivery.item, expectedTestItem(), "test item");
}

// The inner block destroys the first feed before the second is built, so what the second one skips
// can only have come from the stored list.
TEST_F (NewsFeedTest, DismissedIdIsRememberedInTheNewsSettingsFile)
{
    {
        Delivery delivery;
        NewsFeed feed (delivery.callback(), cannedReply (replyWithIds ({ "a", "b" })));
        ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));
        ASSERT_TRUE (delivery.item.has_value());
        ASSERT_EQ (delivery.item->id, "a");

        // Works only once the item has arrived, as a feed accepts a dismissal just for the item it
        // is currently showing.
        feed.dismiss ("a");
        EXPECT_EQ (feed.dismissed(), juce::StringArray ("a"));
        EXPECT_TRUE (settingsFile().existsAsFile()) << "saved at once, not after the save delay";
        EXPECT_EQ (storedDismissals(), juce::StringArray ("a"));
    }

    // The next window's feed skips it.
    Delivery next;
    NewsFeed feed (next.callback(), cannedReply (replyWithIds ({ "a", "b" })));
    ASSERT_TRUE (runUntil ([&] { return next.arrived(); }, 5000));
    ASSERT_TRUE (next.item.has_value());
    EXPECT_EQ (next.item->id, "b");
}

TEST_F (NewsFeedTest, DismissOfAnIdThatIsNotCurrentDoesNothing)
{
    Delivery delivery;
    NewsFeed feed (delivery.callback(), cannedReply (replyWithIds ({ "a", "b" })));
    ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));

    // "b" is in the reply but was not the item delivered, the empty id matches nothing, and "A"
    // differs from "a" in case. None of them may even create the settings file.
    feed.dismiss ("b");
    feed.dismiss ("");
    feed.dismiss ("A");
    EXPECT_TRUE (feed.dismissed().isEmpty());
    EXPECT_FALSE (settingsFile().exists());

    // "a" is still current, so dismissing it works once and only once.
    feed.dismiss ("a");
    feed.dismiss ("a");
    EXPECT_EQ (storedDismissals(), juce::StringArray ("a"));
}

// Were "test" stored like any other id, the switch would work only until the first dismissal. The
// second round stands for a new window and must show the item again.
TEST_F (NewsFeedTest, DismissingTheTestItemStoresNothingAndItReturns)
{
    testItemEnv.set ("1");

    for (int window = 0; window < 2; ++window)
    {
        Delivery delivery;
        NewsFeed feed (delivery.callback(), cannedReply (replyWithIds ({ "a" })));
        ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));
        ASSERT_TRUE (delivery.item.has_value());
        EXPECT_EQ (delivery.item->id, "test") << "window " << window;

        feed.dismiss ("test");
        EXPECT_TRUE (feed.dismissed().isEmpty());
        EXPECT_TRUE (storedDismissals().isEmpty());
    }
}

TEST_F (NewsFeedTest, FiftyFirstDismissalDropsTheOldest)
{
    // Plays one window from opening to closing, with a feed of its own, so the dismissed list
    // passes through the settings file on each call. It returns the id shown, or an empty string
    // if nothing arrived in time or null was delivered.
    const auto showAndDismiss = [] (const juce::String& id) -> juce::String {
        Delivery delivery;
        NewsFeed feed (delivery.callback(), cannedReply (replyWithIds ({ id })));

        if (! runUntil ([&] { return delivery.arrived(); }, 5000) || ! delivery.item.has_value())
            return {};

        feed.dismiss (id);
        return delivery.item->id;
    };

    for (int i = 1; i <= 51; ++i)
        ASSERT_EQ (showAndDismiss ("id" + juce::String (i)), "id" + juce::String (i));

    const auto stored = storedDismissals();
    ASSERT_EQ (stored.size(), 50);
    EXPECT_EQ (stored[0], "id2");
    EXPECT_EQ (stored[49], "id51");

    // The dropped id may appear again; a kept one may not.
    EXPECT_EQ (showAndDismiss ("id1"), "id1");
    // The call before showed id1 and dismissed it again, which pushed id2 out of the full list.
    // That makes id3 the oldest id still kept, and the right one to ask for here; id2 would be
    // shown again.
    EXPECT_EQ (showAndDismiss ("id3"), "");
}

TEST_F (NewsFeedTest, UnreadableSettingsFileCountsAsNoDismissals)
{
    // The folder has to exist before the file can be written, and the file has to be in place
    // before the feed is built.
    ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile().replaceWithText ("\x01 this is not a settings file <<<"));

    Delivery delivery;
    NewsFeed feed (delivery.callback(), cannedReply (replyWithIds ({ "a" })));
    ASSERT_TRUE (runUntil ([&] { return delivery.arrived(); }, 5000));
    ASSERT_TRUE (delivery.item.has_value());
    EXPECT_EQ (delivery.item->id, "a");
}

namespace
{
    /** Signals when the fetch that holds it is destroyed, which is after its
        job has posted its result. */
    struct GoneSignal
    {
        // Keeps only a reference, so the event must outlive every holder of the signal.
        explicit GoneSignal (juce::WaitableEvent& e) : event (e) {}
        ~GoneSignal() { event.signal(); }
        juce::WaitableEvent& event;
    };
}

TEST_F (NewsFeedTest, ResultArrivingAfterTheFeedIsGoneDoesNothing)
{
    juce::WaitableEvent fetchStarted, release, jobGone;
    Delivery delivery;
    // Shared because a std::function copies what it holds: all copies of the fetch then own one
    // signal, which fires once, when the last copy goes.
    auto gone = std::make_shared<GoneSignal> (jobGone);
    // The fetch uses the events by reference and runs on after the feed is gone, so the test has
    // to wait for jobGone before these locals go out of scope.
    auto feed = std::make_unique<NewsFeed> (delivery.callback(), [&, gone] (juce::ThreadPoolJob&) {
        fetchStarted.signal();
        // Holds the fetch until the feed has been destroyed. The time limit lets the worker finish
        // even if the test stops early and never releases it.
        release.wait (5000);
        return orvane::newsItemsFromBody (replyWithIds ({ "a" }));
    });
    // Drops the test's own share. While it was held, the signal could not be destroyed and jobGone
    // would not fire.
    gone = nullptr;

    ASSERT_TRUE (fetchStarted.wait (5000));
    // Happens while the fetch is known to be running, so its result, a real item, can only come
    // after the feed is gone.
    feed.reset();
    release.signal();
    ASSERT_TRUE (jobGone.wait (5000));

    // Posted tasks run in order: once this marker has run, the feed's result has run too.
    bool markerRan = false;
    juce::MessageManager::callAsync ([&] { markerRan = true; });
    ASSERT_TRUE (runUntil ([&] { return markerRan; }, 5000));
    EXPECT_EQ (delivery.calls, 0);
}

// A fetch that does not heed the signal to stop (a name lookup, a library
// call that cannot be interrupted) neither holds the close nor is killed,
// which would abort the process: it ends on its own thread.
TEST_F (NewsFeedTest, ClosingNeverWaitsForAFetchThatIgnoresTheSignalNorKillsIt)
{
    juce::WaitableEvent fetchStarted, release, jobGone;
    Delivery delivery;
    auto gone = std::make_shared<GoneSignal> (jobGone);
    auto feed = std::make_unique<NewsFeed> (delivery.callback(), [&, gone] (juce::ThreadPoolJob&) {
        fetchStarted.signal();
        release.wait (20000); // past any wait a close would allow
        return juce::var();
    });
    gone = nullptr;
    ASSERT_TRUE (fetchStarted.wait (5000));

    // Only the destruction is timed. The fetch is still blocked for up to 20 seconds, so a close
    // that waited for it would go far beyond the 500 ms allowed.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    feed.reset();
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_LT (waited, 500.0) << "the close waited for the fetch";

    release.signal();
    // The signal comes from a destructor, which a killed thread would not run, so its arrival
    // shows that the fetch returned normally.
    EXPECT_TRUE (jobGone.wait (5000)) << "the fetch did not end on its own";
    // Gives a result posted by the late fetch time to be handled before the call count is checked.
    testing_helpers::pumpMessages (100);
    EXPECT_EQ (delivery.calls, 0);
}
