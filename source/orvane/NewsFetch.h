#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// The one news request: https only, redirects followed by hand while they stay
// https, a bounded body, and cancellable when the job is told to exit.
namespace orvane
{
    /** Limits of the news request. */
    namespace newsfetch
    {
        inline constexpr int connectionTimeoutMs = 5000;
        inline constexpr int maxRedirects = 5;
        inline constexpr int maxBodyBytes = 256 * 1024;
    }

    /** endpoint with the parameters product and v added, in that order. */
    juce::URL newsRequestUrl (const juce::URL& endpoint);

    /** Where a redirect from current to location leads, or nothing unless it stays https. */
    std::optional<juce::URL> httpsRedirectTarget (const juce::URL& current, const juce::String& location);

    /** GETs url and returns its body (whatever the status), or nothing when the address is
        not https, a redirect leaves https or loops, the request fails, the body is larger
        than the limit, or job is told to exit. */
    std::optional<juce::String> fetchNewsBody (const juce::URL& url, juce::ThreadPoolJob& job);
}
