/*
 * Runs the entries that open a folder, a page or a link against a fake opener and checks what it
 * was asked to open and what the strip says afterwards. A test sets up its folder, builds the menu
 * and runs an entry's action; the outcome comes back through a callback, and a failure becomes
 * text on the strip. Where the opener starts first and fails later, the test has to wait for the
 * call and then for the outcome before it reads the strip.
 */
#include "EditorTestSupport.h"
#include "FakeOpener.h"

#include <gtest/gtest.h>

// What the editor's entries that open something outside say on the strip when the opener fails.

using namespace testing_helpers;

namespace
{
    /** Wraps an editor's opener so the test sees each outcome as the editor does. */
    using Opener = std::function<void (const juce::String&, std::function<void (bool)>)>;
    // real is taken by value, so the wrapper can be assigned to the very member it was made from
    // without calling itself. The outcome is shared because the callback may arrive after the call
    // that started it has returned. It is stored before onDone, which runs in the same callback.
    Opener observed (Opener real, std::shared_ptr<std::optional<bool>> outcome)
    {
        return [real, outcome] (const juce::String& text, std::function<void (bool)> onDone) {
            real (text, [outcome, onDone] (bool opened) {
                *outcome = opened;
                onDone (opened);
            });
        };
    }

    /** Runs the entry with this text, wherever it sits in the menu. */
    bool pick (RetrograbEditor& editor, const juce::String& text)
    {
        const auto menu = editor.buildMenu();
        // Recursive, so the text is enough and no path is needed. Disabled entries are passed
        // over, so false means that nothing with this text could be run.
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        {
            if (it.getItem().text == text && it.getItem().isEnabled && it.getItem().action != nullptr)
            {
                it.getItem().action();
                return true;
            }
        }
        return false;
    }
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
        // The stream may leave the block larger than its content; flushing trims it, so getSize
        // below is the number of bytes written.
        out.flush();
        rig.proc.setStateInformation (block.getData(), (int) block.getSize());
        ASSERT_EQ (rig.proc.diskRecorder.getFolder(), folder.getFullPathName());

        const auto menu = rig.editor->buildMenu();
        bool found = false;
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        {
            if (it.getItem().text == "Open recording folder")
            {
                found = true;
                ASSERT_TRUE (it.getItem().isEnabled);
                it.getItem().action();
            }
        }
        ASSERT_TRUE (found);

        const auto args = opener.waitForCall();
        ASSERT_TRUE (args.has_value()) << hostile;
        // The opener gets a single argument holding the full path: spaces and special characters
        // in the name mustn't split or change it.
        EXPECT_EQ (*args, juce::StringArray (folder.getFullPathName()));
        // Gives a late mark time to appear before the list is expected to be empty.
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

    // Read straight after the action, so the failure has to be reported before the action returns.
    // A missing entry would fail here too, as nothing would have set this text.
    EXPECT_EQ (rig.editor->stripMessage(), "Could not open the recording folder");
    rig.proc.diskRecorder.setFolder ({});
}

TEST (OpenExternally, EveryEntryThatOpensSaysSoOnTheStripWhenTheOpenerFails)
{
    const struct
    {
        const char* name;
        juce::String failure;
        std::function<void (EditorRig&, const juce::File&)> open;
    } entries[] = {
        { "recording folder", "Could not open the recording folder",
          [] (EditorRig& r, const juce::File& dir) {
              r.proc.diskRecorder.setFolder (dir.getFullPathName());
              EXPECT_TRUE (pick (*r.editor, "Open recording folder"));
              // Can be cleared while the outcome is still to come, because the entry works on the
              // folder its menu was built with.
              r.proc.diskRecorder.setFolder ({});
          } },
        { "clips folder", "Could not open the clips folder",
          [] (EditorRig& r, const juce::File& dir) {
              r.editor->clipsFolder = [dir] { return dir; };
              EXPECT_TRUE (pick (*r.editor, "Open clips folder"));
          } },
        { "manual", "Could not open the manual page",
          [] (EditorRig& r, const juce::File&) { EXPECT_TRUE (pick (*r.editor, "Open Online Manual")); } },
        { "about", "Could not open a web browser",
          [] (EditorRig& r, const juce::File&) { EXPECT_TRUE (pick (*r.editor, "About - Orvane")); } },
        { "news link", "Could not open a web browser",
          [] (EditorRig& r, const juce::File&) {
              // The news link isn't a menu entry, so the item is shown, the dot opened and a mouse
              // release sent to it.
              auto& dot = *r.editor->newsDot;
              const orvane::NewsItem item { "n1", "update", "Title", "Body", "https://orvane.example/news" };
              dot.showItem (&item);
              dot.setOpen (true);
              dot.mouseUp (mouseAt (dot, 100.0f, left, -1.0f, 60.0f));
          } },
    };

    for (const auto& entry : entries)
    {
        // Exit code 0 counts as opened and leaves the strip blank; 3 is a failure that shows only
        // after the opener has started.
        for (const int exitCode : { 0, 3 })
        {
            const auto name = juce::String (entry.name) + ", opener exits " + juce::String (exitCode);
            ScopedTempDir tmp;
            FakeOpener opener (true, "exit " + juce::String (exitCode));
            EditorRig rig;
            const auto dir = opener.temp.dir.getChildFile ("folder");
            ASSERT_TRUE (dir.createDirectory());
            auto outcome = std::make_shared<std::optional<bool>>();
            // Wrapped before the entry runs. The three openers can share one outcome, new for each
            // pass, as a pass runs a single entry.
            rig.editor->openFolder = observed (rig.editor->openFolder, outcome);
            rig.editor->openInBrowser = observed (rig.editor->openInBrowser, outcome);
            rig.editor->newsDot->openLink = observed (rig.editor->newsDot->openLink, outcome);

            entry.open (rig, dir);
            ASSERT_TRUE (opener.waitForCall().has_value()) << name;
            ASSERT_TRUE (runUntil ([outcome] { return outcome->has_value(); }, 10000)) << name;

            // The first star reaches the optional, the second its value, which the wait above has
            // made sure is there.
            EXPECT_EQ (**outcome, exitCode == 0) << name;
            EXPECT_EQ (rig.editor->stripMessage(), exitCode == 0 ? juce::String() : entry.failure) << name;
        }
    }
}

TEST (OpenExternally, AFolderRemovedWhileTheMenuWasOpenIsSaidAndNotOpened)
{
    const struct
    {
        const char* entry;
        juce::String failure;
    } cases[] = {
        { "Open recording folder", "Could not open the recording folder" },
        { "Open clips folder", "Could not open the clips folder" },
    };

    for (const auto& c : cases)
    {
        FakeOpener opener;
        EditorRig rig;
        const auto dir = opener.temp.dir.getChildFile ("folder");
        ASSERT_TRUE (dir.createDirectory());
        rig.proc.diskRecorder.setFolder (dir.getFullPathName());
        rig.editor->clipsFolder = [dir] { return dir; };

        const auto menu = rig.editor->buildMenu();
        // Removed after the build, so the entry is still enabled and the action itself has to
        // notice that the folder is gone.
        ASSERT_TRUE (dir.deleteRecursively());
        bool found = false;
        for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        {
            if (it.getItem().text == c.entry)
            {
                found = true;
                ASSERT_TRUE (it.getItem().isEnabled) << c.entry;
                it.getItem().action();
            }
        }
        ASSERT_TRUE (found) << c.entry;

        EXPECT_EQ (rig.editor->stripMessage(), c.failure) << c.entry;
        // The short wait shows that no opener is started at all, not even after the failure has
        // been put on the strip.
        EXPECT_FALSE (opener.waitForCall (300).has_value()) << c.entry;
        rig.proc.diskRecorder.setFolder ({});
    }
}
