#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace retrograb::standalone
{
    /** Runs ask on a thread of its own and waits at most timeoutMs for its
        answer; a thread that hangs in a server's library is left to end
        whenever it does, holding only what it shares with us. */
    template <typename Answer>
    Answer askWithin (int timeoutMs, std::function<Answer()> ask, Answer ifNoAnswer)
    {
        struct Shared
        {
            std::mutex lock;
            std::condition_variable done;
            bool answered = false;
            Answer answer {};
        };
        auto shared = std::make_shared<Shared>();
        std::thread ([shared, ask = std::move (ask)] {
            auto answer = ask();
            const std::lock_guard<std::mutex> l (shared->lock);
            shared->answer = std::move (answer);
            shared->answered = true;
            shared->done.notify_all();
        }).detach();

        std::unique_lock<std::mutex> l (shared->lock);
        if (! shared->done.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return shared->answered; }))
            return ifNoAnswer;
        return shared->answer;
    }
}
