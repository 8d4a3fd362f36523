#include "NewsFetch.h"

#include "BuildConfig.h"

#include <memory>

namespace orvane
{
    namespace
    {
        bool isHttps (const juce::String& address)
        {
            // The comparison is case-sensitive, so a scheme written in capitals is refused.
            return address.startsWith ("https://");
        }

        // Lets the thread that stops the job break a blocking connect or read at once.
        class Canceller : private juce::Thread::Listener
        {
        public:
            explicit Canceller (juce::ThreadPoolJob& j) : job (j) { job.addListener (this); }
            ~Canceller() override { job.removeListener (this); }

            /** Keeps one stream cancellable for its own lifetime. */
            class Scope
            {
            public:
                Scope (Canceller& c, juce::WebInputStream& stream) : owner (c) { owner.setCurrent (&stream); }
                // Clearing takes the same lock as exitSignalSent, so a cancel in progress finishes
                // before the stream can be destroyed.
                ~Scope() { owner.setCurrent (nullptr); }

            private:
                Canceller& owner;
                JUCE_DECLARE_NON_COPYABLE (Scope)
            };

        private:
            /** Shared with a cancel that may outlive the fetch's frame. */
            struct Current
            {
                juce::CriticalSection lock;
                juce::WebInputStream* stream = nullptr;
                bool cancelled = false;
            };

            void setCurrent (juce::WebInputStream* stream)
            {
                // Waits for a cancel of the last stream to end before that stream goes.
                const juce::ScopedLock sl (current->lock);
                current->stream = stream;

                // The exit signal may have come before this stream existed.
                if (stream != nullptr && (current->cancelled || job.shouldExit()))
                    stream->cancel();
            }

            void exitSignalSent() override
            {
                // Cancelling waits for a name lookup in progress to finish;
                // the thread that closes the window must not wait for that.
                juce::Thread::launch ([state = current] {
                    const juce::ScopedLock sl (state->lock);
                    state->cancelled = true;
                    if (state->stream != nullptr)
                        state->stream->cancel();
                });
            }

            juce::ThreadPoolJob& job;
            std::shared_ptr<Current> current = std::make_shared<Current>();

            JUCE_DECLARE_NON_COPYABLE (Canceller)
        };

        // A body of exactly 262144 bytes is accepted; one more byte gives nothing, and the chunk
        // that crosses the limit is not stored.
        std::optional<juce::String> readBoundedBody (juce::WebInputStream& stream, juce::ThreadPoolJob& job)
        {
            juce::MemoryOutputStream body;
            char buffer[8192];

            for (;;)
            {
                const auto numRead = stream.read (buffer, (int) sizeof (buffer));

                // End of data, a read error and a cancel all end the loop here; the cancel is told
                // apart afterwards.
                if (numRead <= 0)
                    break;

                // One byte over the limit is enough to know the reply is too large.
                if (body.getDataSize() + (size_t) numRead > (size_t) newsfetch::maxBodyBytes)
                    return std::nullopt;

                body.write (buffer, (size_t) numRead);
            }

            // A cancelled read belongs to a feed that is going away.
            if (job.shouldExit())
                return std::nullopt;

            return body.toString();
        }
    }

    juce::URL newsRequestUrl (const juce::URL& endpoint)
    {
        return endpoint.withParameter ("product", "retro")
            .withParameter ("v", retrograb::buildconfig::version);
    }

    std::optional<juce::URL> httpsRedirectTarget (const juce::URL& current, const juce::String& location)
    {
        if (isHttps (location))
            return juce::URL (location);

        // A path on the same server keeps the current (https) origin; "//host" would not.
        if (location.startsWith ("/") && ! location.startsWith ("//"))
        {
            const auto address = current.toString (false);

            if (! isHttps (address))
                return std::nullopt;

            const auto hostStart = (int) juce::String ("https://").length();
            // The search starts at index 8, past the slashes of the scheme. With a four-letter
            // host followed by a path, hostEnd is 12 and the origin is the first 12 characters;
            // without a path or query the whole address is the origin.
            const auto hostEnd = address.indexOfAnyOf ("/?#", hostStart);
            const auto origin = hostEnd < 0 ? address : address.substring (0, hostEnd);
            return juce::URL (origin + location);
        }

        return std::nullopt;
    }

    std::optional<juce::String> fetchNewsBody (const juce::URL& url, juce::ThreadPoolJob& job)
    {
        Canceller canceller (job);
        auto address = url;

        for (int redirects = 0; redirects <= newsfetch::maxRedirects; ++redirects)
        {
            if (! isHttps (address.toString (false)))
                return std::nullopt;

            // JUCE would follow redirects to any scheme; each hop is checked here instead.
            juce::WebInputStream stream (address, false);
            stream.withConnectionTimeout (newsfetch::connectionTimeoutMs)
                .withNumRedirectsToFollow (0);

            const Canceller::Scope cancellable (canceller, stream);

            if (! stream.connect (nullptr) || stream.isError())
                return std::nullopt;

            const auto status = stream.getStatusCode();
            const auto location = stream.getResponseHeaders().getValue ("Location", {}).trim();

            if (status >= 300 && status < 400 && location.isNotEmpty())
            {
                const auto next = httpsRedirectTarget (address, location);

                if (! next.has_value())
                    return std::nullopt;

                address = *next;
                continue;
            }

            return readBoundedBody (stream, job);
        }

        return std::nullopt;
    }
}
