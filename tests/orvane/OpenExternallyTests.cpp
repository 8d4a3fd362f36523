#include "FakeOpener.h"
#include "orvane/OpenExternally.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_helpers;

namespace
{
    /** Whether target was started, and what the opener made of it once that is known. */
    std::pair<bool, std::optional<bool>> outcomeOf (const juce::String& target)
    {
        // Shared with the callback rather than captured by reference: if the wait below runs out,
        // a late callback still writes to live memory after this function has returned.
        auto outcome = std::make_shared<std::optional<bool>>();
        const auto started = orvane::openExternally (target, [outcome] (bool opened) { *outcome = opened; });
        runUntil ([outcome] { return outcome->has_value(); }, 10000);
        // An empty second value means the callback never came, which is different from false, an
        // opener that failed.
        return { started, *outcome };
    }

    /** No child of ours is left, running or as a zombie (nothing is reaped by asking). */
    bool noChildLeft()
    {
        siginfo_t info {};
        errno = 0;
        // With WNOHANG a child that is still running gives 0, and WNOWAIT leaves a finished one
        // unreaped, so both count as left. Only -1 with ECHILD means there are no children; any
        // other error is not taken as proof.
        return ::waitid (P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    }
}

// Each text is tried inside a URL and inside a path. The path has two spaces of its own, so
// splitting at spaces would give at least three arguments and fail the comparison with a
// one-element array.
TEST (OpenExternally, AnyTextReachesTheOpenerAsExactlyOneArgument)
{
    for (const auto& hostile : hostileTexts())
    {
        for (const auto& target : { "https://orvane.example/" + hostile, "/tmp/Retrograb " + hostile + " folder" })
        {
            // A fresh opener for each target keeps an earlier call or mark from being taken for
            // this one's.
            FakeOpener opener;
            EXPECT_TRUE (orvane::openExternally (target)) << target;
            const auto args = opener.waitForCall();
            ASSERT_TRUE (args.has_value()) << target;
            EXPECT_EQ (*args, juce::StringArray (target));
            juce::Thread::sleep (50); // a shell, had there been one, would have finished its touch by now
            EXPECT_TRUE (opener.marks().isEmpty()) << target;
        }
    }
}

TEST (OpenExternally, WithoutAnOpenerNothingRunsAndItSaysSo)
{
    FakeOpener none (false);
    EXPECT_EQ (orvane::findOnSearchPath ("xdg-open"), juce::String());
    // The target holds a command substitution, so a shell that expanded it would leave a mark even
    // though there is no opener to run.
    EXPECT_FALSE (orvane::openExternally ("/tmp/$(touch MARK)"));
    EXPECT_FALSE (none.waitForCall (300).has_value());
    EXPECT_TRUE (none.marks().isEmpty());

    // A relative entry on the search path is never used, even when it holds one.
    FakeOpener relative;
    news_testing::ScopedEnv path ("PATH", "../bin");
    relative.scratch.getChildFile ("../bin").createDirectory();
    EXPECT_EQ (orvane::findOnSearchPath ("xdg-open"), juce::String());
    EXPECT_FALSE (orvane::openExternally ("https://orvane.example/"));
}

// An opener would read a leading dash as an option, so such text is refused with false before
// anything starts. The third target adds a command substitution to the dash.
TEST (OpenExternally, TextThatLooksLikeAnOptionIsNeverHandedOn)
{
    FakeOpener opener;
    for (const char* target : { "--help", "-x", "--manual=$(touch MARK)" })
        EXPECT_FALSE (orvane::openExternally (target)) << target;
    EXPECT_FALSE (opener.waitForCall (300).has_value());
}

TEST (OpenExternally, TheOpenerIsNeverLeftAsAZombie)
{
    // This one stays in the foreground, as xdg-open does with some desktops,
    // until the test lets it go; it is waited for off the message thread.
    TempFolder gate;
    const auto release = gate.dir.getChildFile ("release");
    // The loop gives up after 100 sleeps of 0.1 s, about 10 s, so the script ends even if the test
    // stops before creating the release file. The 15000 allowed for the outcome below is longer
    // than that.
    FakeOpener opener (true, "i=0; while [ ! -e '" + release.getFullPathName() + "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; exit 3");

    auto outcome = std::make_shared<std::optional<bool>>();
    // True here means only that the opener was started; it is still looping when the call returns.
    ASSERT_TRUE (orvane::openExternally ("https://orvane.example/", [outcome] (bool opened) { *outcome = opened; }));
    ASSERT_TRUE (opener.waitForCall().has_value());
    // Messages are pumped so that a report sent too early would have the chance to arrive and be
    // caught by the next check.
    pumpMessages (100);
    EXPECT_FALSE (outcome->has_value()) << "reported before the opener finished";

    ASSERT_TRUE (release.create());
    ASSERT_TRUE (runUntil ([outcome] { return outcome->has_value(); }, 15000));
    // The script ends with exit 3, and a non-zero exit is reported as false.
    EXPECT_EQ (*outcome, std::optional<bool> (false));

    // Reaped: no child of ours is left, running or as a zombie.
    EXPECT_TRUE (runUntil (noChildLeft, 5000));
}

TEST (OpenExternally, TheOpenerGetsNoneOfOurDescriptorsSignalsOrSession)
{
    // What a host may hold: an inheritable descriptor, a signal blocked on the
    // calling thread and an ignored SIGPIPE.
    int pipeFds[2];
    ASSERT_EQ (::pipe (pipeFds), 0);
    constexpr int heldFd = 200;
    ASSERT_EQ (::dup2 (pipeFds[0], heldFd), heldFd);
    sigset_t blocked, previousMask;
    ::sigemptyset (&blocked);
    ::sigaddset (&blocked, SIGUSR2);
    ASSERT_EQ (::pthread_sigmask (SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore
    {
    }, previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ (::sigaction (SIGPIPE, &ignore, &previousPipe), 0);

    // Not a shell script: a shell clears its signal mask when it starts.
    TempFolder found;
    const auto report = found.dir.getChildFile ("report");
    FakeOpener opener;
    opener.replaceWith ("#!/usr/bin/perl\n"
                        "open my $r, '>', '"
                        + report.getFullPathName() + "' or exit 1;\n"
                                                     "print $r \"descriptor\\n\" if -e \"/proc/$$/fd/"
                        + juce::String (heldFd) + "\";\n"
                                                  "open my $s, '<', \"/proc/$$/status\" or exit 1;\n"
                                                  "while (<$s>)\n"
                                                  "{\n"
                                                  "    print $r \"signal mask\\n\" if /^SigBlk:\\s*0*[1-9a-f]/;\n"
                                                  "    print $r \"ignored SIGPIPE\\n\" if /^SigIgn:\\s*([0-9a-f]+)/ && (hex (substr ($1, -4)) & (1 << 12));\n"
                                                  "}\n"
                                                  "open my $t, '<', \"/proc/$$/stat\" or exit 1;\n"
                                                  "print $r \"session\\n\" if (split ' ', <$t>)[5] != $$;\n"
                                                  "close $r or exit 1;\n");
    const auto [started, opened] = outcomeOf ("https://orvane.example/");

    ::sigaction (SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
    for (const int fd : { heldFd, pipeFds[0], pipeFds[1] })
        ::close (fd);

    EXPECT_TRUE (started);
    EXPECT_EQ (opened, std::optional<bool> (true));
    ASSERT_TRUE (report.existsAsFile());
    EXPECT_EQ (report.loadFileAsString().trim(), juce::String()) << "inherited";
}

TEST (OpenExternally, TheOpenersOwnFailureIsReported)
{
    const struct
    {
        const char* name;
        // then is shell code the fake opener runs after recording its call; unrunnable, when not
        // empty, replaces the opener's whole content, so no call can be recorded.
        juce::String then, unrunnable;
        bool opened, runs; // runs: started and got as far as recording its call
    } cases[] = {
        { "exits 0", "exit 0", {}, true, true },
        { "exits 3", "exit 3", {}, false, true },
        { "killed by a signal", "kill -KILL $$", {}, false, true },
        { "no executable format", {}, "this is not a program\n", false, false },
        { "an interpreter that does not exist", {}, "#!/nonexistent/interpreter\n", false, false },
    };

    for (const auto& c : cases)
    {
        FakeOpener opener (true, c.then);
        if (c.unrunnable.isNotEmpty())
            opener.replaceWith (c.unrunnable);

        const auto [started, opened] = outcomeOf ("https://orvane.example/");
        EXPECT_EQ (started, c.runs) << c.name; // an exec failure is known before the call returns
        // The callback is expected even when the start failed: the last two cases return false
        // from the call and still deliver false here.
        EXPECT_EQ (opened, std::optional<bool> (c.opened)) << c.name;
        EXPECT_EQ (opener.waitForCall (c.runs ? 5000 : 300).has_value(), c.runs) << c.name;
        EXPECT_TRUE (runUntil (noChildLeft, 5000)) << c.name;
    }
}

// JUCE deletes the reaper when it shuts down (a plug-in's code is unloaded
// after that), while an opener may still be in the foreground for good. The
// reaper must go at once, never waiting for the opener nor being killed.
TEST (OpenExternally, ShuttingDownWhileAnOpenerStaysIsQuickAndKillsNothing)
{
    // A fresh process: a forked one would inherit a reaper whose thread it lacks.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    auto shutDownWhileTheOpenerStays = [] {
        // It ignores the polite signal too, as a stuck desktop helper may.
        FakeOpener opener (true, "trap '' TERM; sleep 20");
        if (! orvane::openExternally ("https://orvane.example/") || ! opener.waitForCall().has_value())
            std::_Exit (3);

        const auto started = juce::Time::getMillisecondCounterHiRes();
        juce::DeletedAtShutdown::deleteAll();
        const auto tookMs = juce::Time::getMillisecondCounterHiRes() - started;
        std::_Exit (tookMs < 1000.0 ? 0 : 2);
    };
    EXPECT_EXIT (shutDownWhileTheOpenerStays(), ::testing::ExitedWithCode (0), "");
}
