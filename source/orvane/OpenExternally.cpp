#include "OpenExternally.h"

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shellapi.h>
#else
 #include <cerrno>
 #include <csignal>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace orvane
{
   #if ! JUCE_WINDOWS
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

    bool openExternally (const juce::String& target)
    {
        // Whatever we open is an absolute path or an https address; text that
        // starts like an option is not handed to the opener at all.
        if (target.isEmpty() || target.startsWithChar ('-'))
            return false;

       #if JUCE_MAC
        const juce::String program = juce::File ("/usr/bin/open").existsAsFile() ? "/usr/bin/open" : "";
       #else
        const auto program = findOnSearchPath ("xdg-open");
       #endif
        if (program.isEmpty())
            return false;

        // Everything the children use is prepared before fork: after it only
        // async-signal-safe calls are allowed in a process with other threads.
        const std::string path = program.toStdString();
        const std::string argument = target.toStdString();
        char* const argv[] = { const_cast<char*> (path.c_str()), const_cast<char*> (argument.c_str()), nullptr };
        const long maxFd = juce::jlimit (256L, 65536L, ::sysconf (_SC_OPEN_MAX));

        const pid_t child = ::fork();
        if (child < 0)
            return false;

        if (child == 0)
        {
            // The grandchild runs the opener; the child exits at once so the
            // opener is adopted by init and never left as our zombie.
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
            {
                sigset_t none;
                ::sigemptyset (&none);
                ::sigprocmask (SIG_SETMASK, &none, nullptr);

                // The audio device, JACK and X11 sockets stay ours.
                for (long fd = 3; fd < maxFd; ++fd)
                    ::close ((int) fd);

                ::execv (argv[0], argv);
                ::_exit (127);
            }
            ::_exit (grandchild > 0 ? 0 : 1);
        }

        int status = 0;
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED (status) && WEXITSTATUS (status) == 0;
    }
   #else
    juce::String findOnSearchPath (const juce::String&) { return {}; }

    bool openExternally (const juce::String& target)
    {
        if (target.isEmpty() || target.startsWithChar ('-'))
            return false;

        // The shell API takes the text as one item; nothing parses it as a command line.
        const auto result = ::ShellExecuteW (nullptr, L"open", target.toWideCharPointer(), nullptr, nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR> (result) > 32;
    }
   #endif
}
