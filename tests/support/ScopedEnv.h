/*
 * Overrides a process-wide environment variable for an object's lifetime, with one setter serving
 * both the override and the restore.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_helpers
{
    /** Sets an environment variable (or removes it with nullopt) and restores it afterwards. */
    class ScopedEnv
    {
    public:
        ScopedEnv (const char* variableName, std::optional<std::string> value) : name (variableName)
        {
            /* Copied before the change, as getenv's pointer may not survive it; an unset variable
               leaves this empty, so the destructor unsets it again. */
            if (const auto* old = std::getenv (name))
                previous = old;

            set (value);
        }

        ~ScopedEnv() { set (previous); }

        void set (const std::optional<std::string>& value)
        {
            if (value.has_value())
                ::setenv (name, value->c_str(), 1);
            else
                ::unsetenv (name);
        }

    private:
        /* Not copied, so the string must outlive this object. */
        const char* name;
        std::optional<std::string> previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedEnv)
    };
}
