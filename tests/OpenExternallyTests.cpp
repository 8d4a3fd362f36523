/*
 * Checks that a link or path reaches the desktop's opener as one unchanged argument, or that the
 * open is refused and reported. The first four tests call openExternally directly and read the
 * call back through a FakeOpener, created before the call. The last two go the way a user would:
 * they set a recording folder, find the menu item by its text, run its action and look at the
 * strip's message.
 */
#include "EditorTestSupport.h"
#include "FakeOpener.h"
#include "orvane/OpenExternally.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

TEST (OpenExternally, AnyTextReachesTheOpenerAsExactlyOneArgument)
{
    for (const auto& hostile : hostileTexts())
    {
        // Both shapes openers get: a link and a path. The path has spaces of its own, so splitting
        // at spaces would show up as extra arguments.
        for (const auto& target : { "https://orvane.example/" + hostile, "/tmp/Retrograb " + hostile + " folder" })
        {
            FakeOpener opener;
            EXPECT_TRUE (orvane::openExternally (target)) << target;
            const auto args = opener.waitForCall();
            // Has to be an ASSERT: the next line dereferences the optional, which is undefined
            // when no call came.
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
    EXPECT_FALSE (orvane::openExternally ("/tmp/$(touch MARK)"));
    // A call that must not come can only be waited out, so this check takes a bounded 300 ms.
    EXPECT_FALSE (none.waitForCall (300).has_value());
    EXPECT_TRUE (none.marks().isEmpty());

    // A relative entry on the search path is never used, even when it holds one.
    FakeOpener relative;
    news_testing::ScopedEnv path ("PATH", "../bin");
    relative.scratch.getChildFile ("../bin").createDirectory();
    EXPECT_EQ (orvane::findOnSearchPath ("xdg-open"), juce::String());
    EXPECT_FALSE (orvane::openExternally ("https://orvane.example/"));
}

TEST (OpenExternally, TextThatLooksLikeAnOptionIsNeverHandedOn)
{
    FakeOpener opener;
    for (const char* target : { "--help", "-x", "--manual=$(touch MARK)" })
        EXPECT_FALSE (orvane::openExternally (target)) << target;
    // One wait after the loop covers all three targets, since a call from any of them would show
    // here.
    EXPECT_FALSE (opener.waitForCall (300).has_value());
}

TEST (OpenExternally, TheOpenerIsNeverLeftAsAZombie)
{
    FakeOpener opener;
    ASSERT_TRUE (orvane::openExternally ("https://orvane.example/"));
    ASSERT_TRUE (opener.waitForCall().has_value());

    // Our only child was the short-lived middle process, already reaped.
    errno = 0;
    // With WNOHANG, waitpid gives 0 for a child still running and a process id for one that ended
    // unreaped. Only -1 with ECHILD means no child is left, so the test process must have no other
    // children.
    EXPECT_EQ (::waitpid (-1, nullptr, WNOHANG), -1);
    EXPECT_EQ (errno, ECHILD);
}

TEST (OpenExternally, RecordingFolderFromAHostileStateOpensAsItIs)
{
    for (const auto& hostile : hostileTexts())
    {
        FakeOpener opener;
        EditorRig rig;
        const auto folder = opener.temp.dir.getChildFile ("Music " + hostile);
        ASSERT_TRUE (folder.createDirectory()) << hostile;

        // The folder arrives the way a shared project would bring it.
        juce::ValueTree state ("Retrograb");
        state.setProperty ("folder", folder.getFullPathName(), nullptr);
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        state.writeToStream (out);
        // The stream grows its block ahead of what is written; flushing trims it, so getSize()
        // below counts only the state's bytes.
        out.flush();
        rig.proc.setStateInformation (block.getData(), (int) block.getSize());
        // Shows that the folder survived loading unchanged, so a wrong argument further down must
        // come from the opening itself.
        ASSERT_EQ (rig.proc.diskRecorder.getFolder(), folder.getFullPathName());

        const auto menu = rig.editor->buildMenu();
        bool found = false;
        // The true makes the iterator go into submenus, so the item may sit at any depth.
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        {
            if (it.getItem().text == "Open recording folder")
            {
                found = true;
                ASSERT_TRUE (it.getItem().isEnabled);
                it.getItem().action();
            }
        }
        // Without this, a renamed item would only show up as an opener that was never called.
        ASSERT_TRUE (found);

        const auto args = opener.waitForCall();
        ASSERT_TRUE (args.has_value()) << hostile;
        EXPECT_EQ (*args, juce::StringArray (folder.getFullPathName()));
        juce::Thread::sleep (50);
        EXPECT_TRUE (opener.marks().isEmpty()) << hostile;
        EXPECT_EQ (rig.editor->stripMessage(), juce::String());
        rig.proc.diskRecorder.setFolder ({});
    }
}

TEST (OpenExternally, AFailedOpenIsShownOnTheStrip)
{
    FakeOpener none (false);
    EditorRig rig;
    const auto folder = none.temp.dir.getChildFile ("music");
    ASSERT_TRUE (folder.createDirectory());
    rig.proc.diskRecorder.setFolder (folder.getFullPathName());

    const auto menu = rig.editor->buildMenu();
    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        if (it.getItem().text == "Open recording folder")
            it.getItem().action();

    // Also proves that the item was found and run, as the loop above keeps no flag: the strip
    // stays empty when an open succeeds.
    EXPECT_EQ (rig.editor->stripMessage(), "Could not open the recording folder");
    rig.proc.diskRecorder.setFolder ({});
}
