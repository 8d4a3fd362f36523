#include "OpenExternally.h"

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shellapi.h>
#else
 #include <juce_events/juce_events.h>

 #include <cerrno>
 #include <csignal>
 #include <fcntl.h>
 #include <spawn.h>
 #include <sys/wait.h>
 #include <unistd.h>
 #include <vector>
 #if JUCE_MAC
  #include <crt_externs.h>
 #endif
#endif

namespace orvane
{
#if ! JUCE_WINDOWS
    namespace
    {
        /** Reaps the openers we started and hands each one's outcome to the
            message thread. Polls rather than blocks in waitpid, so it can stop
            when JUCE shuts down (before a plug-in's code is unloaded) even while
            an opener stays in the foreground. */
        class OpenerReaper final : public juce::DeletedAtShutdown,
                                   private juce::Thread
        {
        public:
            OpenerReaper() : juce::Thread ("Opener reaper") { startThread(); }

            ~OpenerReaper() override
            {
                // Outcomes still to come are dropped: nobody is left to show them.
                signalThreadShouldExit();
                notify();
                stopThread (-1);
                clearSingletonInstance();
            }

            /** Watches child and reports how it ended to onDone, if given, on the message thread. */
            void add (pid_t child, std::function<void (bool)> onDone)
            {
                {
                    const juce::ScopedLock sl (lock);
                    children.push_back ({ child, std::move (onDone) });
                }
                notify();
            }

            JUCE_DECLARE_SINGLETON (OpenerReaper, false)

        private:
            struct Child
            {
                pid_t pid;
                std::function<void (bool)> onDone;
            };

            void run() override
            {
                while (! threadShouldExit())
                    wait (reapFinished() ? 50 : -1);
            }

            /** Reports the children that have ended; true while any are still running. */
            bool reapFinished()
            {
                std::vector<std::pair<std::function<void (bool)>, bool>> finished;
                bool anyLeft = false;
                {
                    const juce::ScopedLock sl (lock);
                    for (auto it = children.begin(); it != children.end();)
                    {
                        int status = 0;
                        const auto result = ::waitpid (it->pid, &status, WNOHANG);
                        if (result == 0 || (result < 0 && errno == EINTR))
                        {
                            anyLeft = true;
                            ++it;
                            continue;
                        }

                        // ECHILD: a host that ignores SIGCHLD or reaps every child got
                        // there first. The opener did start, so it is not called a failure.
                        const bool opened = result < 0 || (WIFEXITED (status) && WEXITSTATUS (status) == 0);
                        finished.emplace_back (std::move (it->onDone), opened);
                        it = children.erase (it);
                    }
                }

                for (auto& [onDone, opened] : finished)
                    if (onDone != nullptr)
                        juce::MessageManager::callAsync ([callback = std::move (onDone), ok = opened] { callback (ok); });

                return anyLeft;
            }

            juce::CriticalSection lock;
            std::vector<Child> children;
        };

        JUCE_IMPLEMENT_SINGLETON (OpenerReaper)

        char** environment()
        {
 #if JUCE_MAC
            return *_NSGetEnviron(); // a plug-in cannot link to environ there
 #else
            return environ;
 #endif
        }

        /** Starts program with the single argument, keeping our descriptors and
            session to ourselves. The child's pid, or -1 when it could not be run:
            glibc and macOS report a failed exec as posix_spawn's result. */
        pid_t spawnOpener (const std::string& program, const std::string& argument)
        {
            char* const argv[] = { const_cast<char*> (program.c_str()), const_cast<char*> (argument.c_str()), nullptr };

            posix_spawn_file_actions_t actions;
            if (::posix_spawn_file_actions_init (&actions) != 0)
                return -1;

            posix_spawnattr_t attributes;
            if (::posix_spawnattr_init (&attributes) != 0)
            {
                ::posix_spawn_file_actions_destroy (&actions);
                return -1;
            }

            // The audio device, JACK and X11 sockets stay ours.
            int failed = 0;
            short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
 #if JUCE_MAC
            flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
            for (int fd = 0; fd <= 2; ++fd)
                failed |= ::posix_spawn_file_actions_addinherit_np (&actions, fd);
 #elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
            failed |= ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);
 #else
            // No close-from here: close what is open now.
            const int maxFd = (int) juce::jlimit (256L, 65536L, ::sysconf (_SC_OPEN_MAX));
            for (int fd = 3; fd < maxFd; ++fd)
                if (::fcntl (fd, F_GETFD) != -1)
                    failed |= ::posix_spawn_file_actions_addclose (&actions, fd);
 #endif

                // Its own session, as a desktop launch would be: the host's terminal
                // and process group signals are not the opener's.
 #ifdef POSIX_SPAWN_SETSID
            flags |= POSIX_SPAWN_SETSID;
 #else
            flags |= POSIX_SPAWN_SETPGROUP;
            failed |= ::posix_spawnattr_setpgroup (&attributes, 0);
 #endif

            // Nothing of the host's signal handling is passed on: a blocked
            // signal or an ignored SIGPIPE would otherwise reach the opener.
            sigset_t noSignals, defaults;
            ::sigemptyset (&noSignals);
            ::sigemptyset (&defaults);
            ::sigaddset (&defaults, SIGPIPE);
            failed |= ::posix_spawnattr_setsigmask (&attributes, &noSignals);
            failed |= ::posix_spawnattr_setsigdefault (&attributes, &defaults);
            failed |= ::posix_spawnattr_setflags (&attributes, flags);

            pid_t child = -1;
            if (failed != 0 || ::posix_spawn (&child, argv[0], &actions, &attributes, argv, environment()) != 0)
                child = -1;

            ::posix_spawnattr_destroy (&attributes);
            ::posix_spawn_file_actions_destroy (&actions);
            return child;
        }
    }

    juce::String findOnSearchPath (const juce::String& name)
    {
        if (name.isEmpty() || name.containsChar ('/'))
            return {};

        juce::StringArray dirs;
        dirs.addTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", {});

        for (const auto& dir : dirs)
        {
            if (! juce::File::isAbsolutePath (dir))
                continue; // a relative entry would depend on where the host was started

            const auto candidate = juce::File (dir).getChildFile (name);
            if (candidate.existsAsFile() && candidate.hasReadAccess() && ::access (candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
                return candidate.getFullPathName();
        }

        return {};
    }

    bool openExternally (const juce::String& target, std::function<void (bool opened)> onDone)
    {
        const auto notStarted = [&onDone] {
            if (onDone != nullptr)
                onDone (false);
            return false;
        };

        // Whatever we open is an absolute path or an https address; text that
        // starts like an option is not handed to the opener at all.
        if (target.isEmpty() || target.startsWithChar ('-'))
            return notStarted();

 #if JUCE_MAC
        const juce::String program = juce::File ("/usr/bin/open").existsAsFile() ? "/usr/bin/open" : "";
 #else
        const auto program = findOnSearchPath ("xdg-open");
 #endif
        if (program.isEmpty())
            return notStarted();

        // posix_spawn, not fork: a fork would copy the page tables of a host
        // holding gigabytes of capture while the audio runs.
        const auto child = spawnOpener (program.toStdString(), target.toStdString());
        if (child < 0)
            return notStarted();

        // xdg-open may stay until the application it started quits.
        OpenerReaper::getInstance()->add (child, std::move (onDone));
        return true;
    }
#else
    juce::String findOnSearchPath (const juce::String&)
    {
        return {};
    }

    bool openExternally (const juce::String& target, std::function<void (bool opened)> onDone)
    {
        // The shell API takes the text as one item; nothing parses it as a command line.
        const bool opened = target.isNotEmpty() && ! target.startsWithChar ('-')
                            && reinterpret_cast<INT_PTR> (::ShellExecuteW (nullptr, L"open", target.toWideCharPointer(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;

        if (onDone != nullptr)
            onDone (opened);

        return opened;
    }
#endif
}
