/*
 * Saves and restores the processor's settings as a serialised value tree and checks what a load
 * changes, when it changes and what it refuses. stateOf and load wrap the processor's own save and
 * load calls, while treeBlock builds blocks holding arbitrary properties or none. A loaded loop
 * length takes effect through a task posted to the message queue, so the tests pump messages
 * before they look at the ring or the duration. An open editor picks up its part on a later timer
 * tick, so those tests wait for it instead. The last test calls isWellFormedTree directly, with
 * blocks that are cut short, miscounted or nested too deeply.
 */
#include "EditorTestSupport.h"
#include "capture/StateStream.h"

#include <gtest/gtest.h>

#include <limits>

using namespace testing_helpers;

namespace
{
    juce::MemoryBlock stateOf (RetrograbProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    void load (RetrograbProcessor& p, const juce::MemoryBlock& block) { p.setStateInformation (block.getData(), (int) block.getSize()); }

    // Serialises a tree into a block of exactly the written size. The stream grows the block in
    // larger steps than it needs, and flush trims the surplus. It has to run before the return,
    // because the stream is destroyed only after the result has been made; otherwise the block
    // could carry trailing bytes that are not part of the tree.
    juce::MemoryBlock treeBlock (const juce::ValueTree& tree)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
        out.flush();
        return block;
    }
}

// Sets the fields to values that differ from the defaults, saves, checks the layout of the tree
// and then loads the block into a second processor. A setting that is written but not read back,
// or read into the wrong field, shows up as a mismatch in the second half.
TEST (SavedState, EverySettingRoundTripsInOrderAndType)
{
    TempFolder temp;
    CapturedProcessor a;
    auto& p = a.proc;
    p.diskRecorder.setFolder (temp.dir.getFullPathName());
    p.diskRecorder.keepMinutes = 60.0;
    p.diskRecorder.bitDepth = 16;
    p.diskRecorder.format = DiskRecorder::Format::flac;
    p.view.viewSeconds = 2.5;
    p.view.uiW = 900;
    p.view.uiH = 300;
    p.engine.settings.duration = 60.0;
    p.engine.settings.muteOutput = true;
    p.engine.settings.capturePlayback = true;
    p.clips.autoTrim = false;
    p.engine.settings.inputMode = 2;
    p.view.fps = 15;
    p.view.openGL = true;
    p.view.theme = 7;
    p.view.visualMode = 0;
    p.view.displayGain = 12.0f;
    p.clips.saveLastSeconds = 120.0;
    // Two different packed numbers, 131392 here and 68132 below, so that swapping the two triggers
    // while saving or loading would be noticed.
    p.engine.settings.midiSaveTrigger = (2 << 16) | (1 << 8) | 64;
    p.engine.settings.midiMarkTrigger = (1 << 16) | (10 << 8) | 36;
    p.engine.setPaused (true); // not part of the state

    const auto block = stateOf (p);
    juce::MemoryInputStream in (block, false);
    const auto tree = juce::ValueTree::readFromStream (in);
    ASSERT_TRUE (tree.hasType ("Retrograb"));
    EXPECT_EQ (tree.getNumChildren(), 0);

    struct Key
    {
        const char* name;
        char type; // s string, d double, i int, b bool
    };
    // The order of this list matters: the loop below compares entry i with the name of property i.
    // A new setting therefore has to be entered at the position where the processor writes it,
    // together with its type letter.
    const Key keys[] = { { "folder", 's' }, { "keepMinutes", 'd' }, { "bitDepth", 'i' }, { "viewSeconds", 'd' }, { "uiW", 'i' }, { "uiH", 'i' }, { "duration", 'd' }, { "muteOutput", 'b' }, { "capturePlayback", 'b' }, { "autoTrim", 'b' }, { "inputMode", 'i' }, { "fps", 'i' }, { "openGL", 'b' }, { "theme", 'i' }, { "visualMode", 'i' }, { "displayGain", 'd' }, { "instanceId", 's' }, { "saveLastSeconds", 'd' }, { "midiSaveTrigger", 'i' }, { "midiMarkTrigger", 'i' }, { "autoSaveFormat", 's' } };
    // Comparing the count first catches a property added without an entry here. It also has to
    // hold before the loop asks the tree for property i, hence an assertion that stops the test.
    ASSERT_EQ (tree.getNumProperties(), (int) std::size (keys));
    for (int i = 0; i < (int) std::size (keys); ++i)
    {
        EXPECT_EQ (tree.getPropertyName (i).toString(), keys[i].name);
        const auto& v = tree.getProperty (keys[i].name);
        // The stored type is checked separately because a var converts silently: an int saved as
        // text would still load as the right number, but the bytes of the state would differ.
        const bool typeOk = keys[i].type == 's' ? v.isString() : keys[i].type == 'd' ? v.isDouble()
                                                             : keys[i].type == 'i'   ? v.isInt()
                                                                                     : v.isBool();
        EXPECT_TRUE (typeOk) << keys[i].name;
    }

    CapturedProcessor b;
    load (b.proc, block);
    // The loaded duration of 60 s is applied by a posted task. Without this call the second
    // processor would still report its old loop length below.
    pumpMessages();
    auto& q = b.proc;
    EXPECT_EQ (q.diskRecorder.getFolder(), temp.dir.getFullPathName());
    EXPECT_EQ (q.diskRecorder.keepMinutes.load(), 60.0);
    EXPECT_EQ (q.diskRecorder.bitDepth.load(), 16);
    EXPECT_EQ (tree.getProperty ("autoSaveFormat").toString(), "flac");
    EXPECT_EQ (q.diskRecorder.format.load(), DiskRecorder::Format::flac);
    EXPECT_EQ (q.view.viewSeconds.load(), 2.5);
    EXPECT_EQ (q.view.uiW.load(), 900);
    EXPECT_EQ (q.view.uiH.load(), 300);
    EXPECT_EQ (q.engine.settings.duration.load(), 60.0);
    EXPECT_TRUE (q.engine.settings.muteOutput.load());
    EXPECT_TRUE (q.engine.settings.capturePlayback.load());
    EXPECT_FALSE (q.clips.autoTrim.load());
    EXPECT_EQ (q.engine.settings.inputMode.load(), 2);
    EXPECT_EQ (q.view.fps.load(), 15);
    EXPECT_TRUE (q.view.openGL.load());
    EXPECT_EQ (q.view.theme.load(), 7);
    EXPECT_EQ (q.view.visualMode.load(), 0);
    EXPECT_EQ (q.view.displayGain.load(), 12.0f);
    EXPECT_EQ (q.clips.saveLastSeconds.load(), 120.0);
    EXPECT_EQ (q.engine.settings.midiSaveTrigger.load(), (2 << 16) | (1 << 8) | 64);
    EXPECT_EQ (q.engine.settings.midiMarkTrigger.load(), (1 << 16) | (10 << 8) | 36);
    EXPECT_FALSE (q.engine.paused.load());
    // Saving again must reproduce the first block byte for byte. That covers the instance id too,
    // which the second processor has to take over from the block for the two to match.
    EXPECT_EQ (stateOf (q), block);
}

// Loads a tree of the right type without a single property. The fields are first moved away from
// their defaults, so a load that merely skipped missing keys would leave the old values behind and
// fail.
TEST (SavedState, EmptyTreeGivesTheMissingKeyDefaults)
{
    CapturedProcessor rig;
    auto& p = rig.proc;
    p.diskRecorder.setFolder ("/somewhere");
    p.diskRecorder.bitDepth = 32;
    p.diskRecorder.format = DiskRecorder::Format::flac;
    p.view.theme = 5;
    p.view.fps = 5;
    p.clips.autoTrim = false;
    p.view.visualMode = 0;
    // The loop is really rebuilt to 60 s here, so the 30 s expected below can come only from the
    // load.
    p.applyDuration (60.0);

    load (p, treeBlock (juce::ValueTree ("Retrograb")));
    pumpMessages();

    EXPECT_TRUE (p.diskRecorder.getFolder().isEmpty()); // auto-save off, unlike a fresh processor
    EXPECT_EQ (p.diskRecorder.keepMinutes.load(), 10.0);
    EXPECT_EQ (p.diskRecorder.bitDepth.load(), 24);
    EXPECT_EQ (p.diskRecorder.format.load(), DiskRecorder::Format::wav);
    EXPECT_EQ (p.engine.settings.duration.load(), 30.0);
    EXPECT_EQ (p.view.theme.load(), 0);
    EXPECT_EQ (p.view.fps.load(), 30);
    EXPECT_TRUE (p.clips.autoTrim.load());
    EXPECT_EQ (p.view.visualMode.load(), 1);
    EXPECT_EQ (p.view.uiW.load(), 1600);
    EXPECT_EQ (p.view.uiH.load(), 120);
    EXPECT_EQ (p.clips.saveLastSeconds.load(), 30.0);
    EXPECT_EQ (p.engine.settings.midiSaveTrigger.load(), 0);
}

// Loading a state must not rebuild the ring inside the load call itself. Right after the load the
// old length and the captured audio are still in place; only after the queue has been pumped is
// the ring replaced, and then only if the length differs.
TEST (SavedState, AnotherLoopLengthReallocatesOnlyWhenThePostedTaskRuns)
{
    for (double loaded : { 60.0, 1.0 })
    {
        CapturedProcessor rig; // 1000 Hz, one-second loop
        // 700 frames stay below the 1000 the ring holds, so nothing wraps and frame 5 is still
        // found in slot 5 later.
        rig.feed (0, 700);
        auto tree = juce::ValueTree ("Retrograb");
        tree.setProperty ("duration", loaded, nullptr);
        load (rig.proc, treeBlock (tree));

        EXPECT_EQ (rig.proc.engine.settings.duration.load(), 1.0);
        EXPECT_EQ (rig.proc.engine.writeCounter.load(), 700);

        pumpMessages();
        if (loaded == 1.0)
        {
            EXPECT_EQ (rig.proc.engine.writeCounter.load(), 700); // an equal length keeps the audio
            EXPECT_EQ (rig.proc.engine.ring.getSample (0, 5), signalValue (5, 0));
        }
        else
        {
            EXPECT_EQ (rig.proc.engine.settings.duration.load(), 60.0);
            // 60 s at 1000 Hz makes 60000 frames. The rebuilt ring starts empty, which is why the
            // write counter is expected to be back at 0.
            EXPECT_EQ (rig.proc.getRingLength(), 60000);
            EXPECT_EQ (rig.proc.engine.writeCounter.load(), 0);
        }
    }
}

TEST (SavedState, OpenEditorFollowsSizeRendererAndFrameRate)
{
    struct Case
    {
        int fps, interval;
    };
    // The timer interval is 1000 divided by the frame rate, within bounds: 20 frames per second
    // give 50 ms. A rate of 0 must not divide by zero and gives 1000 ms, and 500 is held at 16 ms
    // instead of the 2 ms it would ask for.
    for (const auto& c : { Case { 0, 1000 }, Case { 500, 16 }, Case { 20, 50 } })
    {
        CapturedProcessor rig;
        std::unique_ptr<juce::AudioProcessorEditor> editor (rig.proc.createEditorIfNeeded());
        auto* ed = dynamic_cast<RetrograbEditor*> (editor.get());
        ASSERT_NE (ed, nullptr);
        // A position away from the origin lets the bounds check below show that the load resizes
        // the editor without moving it.
        ed->setTopLeftPosition (10, 20);

        auto tree = juce::ValueTree ("Retrograb");
        tree.setProperty ("uiW", 700, nullptr);
        tree.setProperty ("uiH", 200, nullptr);
        tree.setProperty ("fps", c.fps, nullptr);
        tree.setProperty ("openGL", true, nullptr);
        // Equal to the loop the rig already has. Left out, the key would fall back to its 30 s
        // default and the load would rebuild the ring as well.
        tree.setProperty ("duration", 1.0, nullptr);
        load (rig.proc, treeBlock (tree));

        // The editor's next tick takes the loaded state.
        EXPECT_TRUE (runUntil ([ed] { return ed->getWidth() == 700; }, 3000));
        EXPECT_EQ (ed->getBounds(), juce::Rectangle<int> (10, 20, 700, 200));
        EXPECT_EQ (ed->getTimerInterval(), c.interval);
        EXPECT_EQ (ed->glContext.getTargetComponent(), ed); // attached; it renders once shown

        // The processor has to forget the editor before the unique_ptr deletes it, since JUCE
        // asserts in the editor's destructor that it is no longer the active one. The editor is
        // declared after the rig and so is destroyed first, while its processor still exists.
        rig.proc.editorBeingDeleted (ed);
    }
}

// Compares the complete saved state before and after a series of unusable blocks. The frame count
// is checked as well, because a needless ring rebuild would lose the audio without showing in the
// state.
TEST (SavedState, BytesThatAreNotOurStateChangeNothing)
{
    CapturedProcessor rig;
    rig.feed (0, 300);
    rig.proc.view.theme = 4;
    const auto before = stateOf (rig.proc);

    // The fixed seed yields the same noise on each run, so a failure can be repeated. The sizes
    // range from 1 to 399 bytes, as the end of the range is exclusive.
    juce::Random random (1234);
    std::vector<juce::MemoryBlock> inputs;
    for (int i = 0; i < 50; ++i)
    {
        juce::MemoryBlock noise ((size_t) random.nextInt ({ 1, 400 }));
        random.fillBitsRandomly (noise.getData(), noise.getSize());
        inputs.push_back (noise);
    }
    inputs.push_back (treeBlock (juce::ValueTree ("Other")));
    inputs.emplace_back ("Retrograb", 9); // the type name alone, cut off

    for (const auto& in : inputs)
        load (rig.proc, in);
    rig.proc.setStateInformation (nullptr, 0);
    // A valid pointer with a size of zero: the size has to be respected even though readable,
    // well-formed bytes follow.
    rig.proc.setStateInformation (before.getData(), 0);
    pumpMessages();

    EXPECT_EQ (stateOf (rig.proc), before);
    EXPECT_EQ (rig.proc.engine.writeCounter.load(), 300);
}

// Loads numbers that are not finite, far out of range or of the wrong type. Some are stored as the
// nearest representable value and bounded where they are used, so the test checks the stored
// fields and then runs audio and painting on top of them.
TEST (SavedState, WildValuesAreStoredButNeverBreakTheConsumers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CapturedProcessor rig;
    std::unique_ptr<juce::AudioProcessorEditor> editor (rig.proc.createEditorIfNeeded());

    auto tree = juce::ValueTree ("Retrograb");
    tree.setProperty ("folder", "relative/folder", nullptr);
    tree.setProperty ("keepMinutes", nan, nullptr);
    tree.setProperty ("bitDepth", 1.0e300, nullptr);
    tree.setProperty ("viewSeconds", nan, nullptr);
    tree.setProperty ("uiW", 1.0e12, nullptr);
    tree.setProperty ("uiH", "100000", nullptr);
    tree.setProperty ("duration", 1.0e300, nullptr);
    tree.setProperty ("inputMode", (juce::int64) 99999999999, nullptr);
    tree.setProperty ("fps", nan, nullptr);
    tree.setProperty ("theme", "-2147483648", nullptr);
    tree.setProperty ("displayGain", 1.0e300, nullptr);
    tree.setProperty ("muteOutput", "yes", nullptr);
    tree.setProperty ("autoSaveFormat", "FLAC; rm -rf", nullptr);
    // Set beforehand so that the WAV expected below must come from the load and not from a format
    // that was never touched.
    rig.proc.diskRecorder.format = DiskRecorder::Format::flac;
    load (rig.proc, treeBlock (tree));
    pumpMessages();
    // The result is not checked here: if the tick never comes, the size expectations below fail.
    // 120 is the default height, so any other height means the loaded size has arrived.
    runUntil ([&] { return editor->getHeight() != 120; }, 3000); // the editor's next tick takes the state

    auto& p = rig.proc;
    EXPECT_TRUE (p.diskRecorder.getFolder().isEmpty()); // a relative folder turns auto-save off
    EXPECT_EQ (p.diskRecorder.bitDepth.load(), std::numeric_limits<int>::max());
    EXPECT_EQ (p.diskRecorder.format.load(), DiskRecorder::Format::wav); // only "flac" is FLAC
    // Stored saturated, then bounded by the editor and narrowed to the display
    // (taken as 6000 pixels wide when there is none).
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const int widest = juce::jmin (6000, display != nullptr ? display->userArea.getWidth() : 6000);
    EXPECT_EQ (p.view.uiW.load(), widest);
    EXPECT_EQ (editor->getWidth(), widest);
    EXPECT_EQ (editor->getHeight(), 800);
    EXPECT_TRUE (p.engine.settings.muteOutput.load());
    EXPECT_EQ (p.getRingLength(), 900 * 1000); // never more than the longest loop

    // The consumers still work: a block passes, the editor paints.
    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    juce::Image img (juce::Image::RGB, 64, 16, true);
    juce::Graphics g (img);
    editor->paint (g);
    EXPECT_EQ (p.engine.writeCounter.load(), 64);

    p.editorBeingDeleted (editor.get());
}

TEST (SavedState, LoopLongerThanTheLongestIsUsedAsFifteenMinutes)
{
    // An hour at 192 kHz would be a 5.5 GB ring.
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.prepareToPlay (192000.0, 512);
    auto tree = juce::ValueTree ("Retrograb");
    tree.setProperty ("duration", 3600.0, nullptr);
    std::vector<int> asked;
    // Installed after prepareToPlay, so the list holds only the allocations caused by the load.
    // Comparing the whole list also proves that there was exactly one.
    proc.engine.beforeRingAllocation = [&asked] (int frames) { asked.push_back (frames); };
    load (proc, treeBlock (tree));
    pumpMessages();
    EXPECT_EQ (proc.getRingLength(), 900 * 192000);
    EXPECT_EQ (asked, std::vector<int> { 900 * 192000 }) << "nothing larger is ever asked for";
}

TEST (SavedState, PostedTaskDoesNothingOnceTheProcessorIsGone)
{
    auto tree = juce::ValueTree ("Retrograb");
    tree.setProperty ("duration", 60.0, nullptr);
    const auto block = treeBlock (tree);

    auto first = std::make_unique<CapturedProcessor>();
    load (first->proc, block);
    // The task must notice that its processor is gone. Destroying the processor before the queue
    // is pumped is the order that matters here.
    first.reset(); // destroyed with the task still queued

    // A new processor very likely takes the freed memory: a task holding a raw
    // pointer would resize this one.
    auto second = std::make_unique<CapturedProcessor>();
    // Frames are captured so that a wrongly applied task would show twice: as a duration of 60 s
    // and as a write counter reset to 0.
    second->feed (0, 200);
    pumpMessages();
    EXPECT_EQ (second->proc.engine.settings.duration.load(), 1.0);
    EXPECT_EQ (second->proc.engine.writeCounter.load(), 200);
}

TEST (SavedState, SeedBlocksMatchWhatTheProcessorWrites)
{
    // The seed generator writes the same bytes as the processor for the defaults.
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    // Each instance draws an id of its own, so the id is fixed here to make the bytes comparable
    // with the stored file. The folder is cleared above for the same reason.
    proc.diskRecorder.setInstanceId ("000000000000000000000000");
    const auto seed = juce::File (RETROGRAB_SOURCE_DIR).getChildFile ("fuzz/seeds/defaults.bin");
    juce::MemoryBlock bytes;
    ASSERT_TRUE (seed.loadFileAsData (bytes));
    EXPECT_EQ (stateOf (proc), bytes);
}

TEST (StateStream, AcceptsOurBlocksAndRejectsCorruptCounts)
{
    CapturedProcessor rig;
    const auto good = stateOf (rig.proc);
    EXPECT_TRUE (retrograb::isWellFormedTree (good.getData(), good.getSize()));

    auto withChild = juce::ValueTree ("Retrograb");
    withChild.appendChild (juce::ValueTree ("Child"), nullptr);
    const auto child = treeBlock (withChild);
    EXPECT_TRUE (retrograb::isWellFormedTree (child.getData(), child.getSize()));

    // Builds a block from small integers by appending the first byte in memory of each, which is
    // its low byte on a little-endian machine. Values must fit in one byte.
    auto bytes = [] (std::initializer_list<int> list) {
        juce::MemoryBlock b;
        for (int v : list)
            b.append (&v, 1);
        return b;
    };
    const int R = 'R';
    struct Case
    {
        const char* name;
        juce::MemoryBlock block;
    };
    const Case bad[] = {
        { "two billion properties", bytes ({ R, 0, 4, 0xff, 0xff, 0xff, 0x7f }) },
        { "two billion children", bytes ({ R, 0, 0, 4, 0xff, 0xff, 0xff, 0x7f }) },
        { "negative property count", bytes ({ R, 0, 0x81, 1 }) },
        { "type name without its end", bytes ({ R, 'e', 't' }) },
        { "count cut short", bytes ({ R, 0, 4, 1 }) },
        { "value size past the end", bytes ({ R, 0, 1, 1, 'k', 0, 1, 9, 1 }) },
        { "array value", bytes ({ R, 0, 1, 1, 'k', 0, 2, 7, 0, 0 }) },
        { "binary value", bytes ({ R, 0, 1, 1, 'k', 0, 2, 8, 0, 0 }) },
        { "int claiming one byte", bytes ({ R, 0, 1, 1, 'k', 0, 1, 1, 1, 0, 0, 0, 0, 0 }) },
        { "missing child count", bytes ({ R, 0, 0 }) },
        // Complete trees but for the sign: read as positive they would pass.
        { "property count -1", bytes ({ R, 0, 0x81, 1, 'k', 0, 1, 1, 2, 0 }) },
        { "child count -1", bytes ({ R, 0, 0, 0x81, 1, 'C', 0, 0, 0 }) },
        { "child count -1 in two bytes", bytes ({ R, 0, 0, 0x82, 1, 0, 'C', 0, 0, 0 }) },
    };
    for (const auto& c : bad)
        EXPECT_FALSE (retrograb::isWellFormedTree (c.block.getData(), c.block.getSize())) << c.name;

    // A complete tree is read up to 17 levels (our own never nest) and refused
    // one level deeper, although JUCE would read that one too.
    for (const int levels : { 17, 18, 400 })
    {
        // ValueTree objects are handles to shared nodes, so appending to leaf also extends the
        // tree held by root. Root itself counts as the first level, which is why the loop starts
        // at 1: 17 levels mean 16 appended children.
        juce::ValueTree root ("R"), leaf = root;
        for (int i = 1; i < levels; ++i)
        {
            juce::ValueTree next ("R");
            leaf.appendChild (next, nullptr);
            leaf = next;
        }
        const auto block = treeBlock (root);
        juce::MemoryInputStream in (block, false);
        // Shows that the block is intact and that JUCE reads it, so a refusal in the next check
        // can only be due to the depth.
        ASSERT_TRUE (juce::ValueTree::readFromStream (in).isValid()) << levels;
        EXPECT_EQ (retrograb::isWellFormedTree (block.getData(), block.getSize()), levels <= 17) << levels;
    }

    // Deep nesting is refused before JUCE's recursive reader sees it.
    juce::MemoryBlock deep;
    // The length is passed explicitly because the literal contains zero bytes, where a string
    // length would stop after the first character.
    for (int i = 0; i < 5000; ++i)
        deep.append ("R\0\0\1", 4);
    EXPECT_FALSE (retrograb::isWellFormedTree (deep.getData(), deep.getSize()));

    // Counts JUCE's own reader would misread: a size byte promising more bytes
    // than remain (JUCE then reads 0 and accepts the tree), and INT_MIN, which
    // JUCE negates.
    const Case misread[] = {
        { "child count cut short", bytes ({ R, 0, 0, 2, 0 }) },
        { "child count of four bytes, one left", bytes ({ R, 0, 0, 4, 0 }) },
        { "property count INT_MIN", bytes ({ R, 0, 0x84, 0, 0, 0, 0x80, 0 }) },
        { "child count INT_MIN", bytes ({ R, 0, 0, 0x84, 0, 0, 0, 0x80 }) },
        { "child count past the int range", bytes ({ R, 0, 0, 4, 0, 0, 0, 0x80 }) },
    };
    for (const auto& c : misread)
        EXPECT_FALSE (retrograb::isWellFormedTree (c.block.getData(), c.block.getSize())) << c.name;

    // Every prefix of a good block is incomplete.
    for (size_t n = 1; n < good.getSize(); ++n)
        ASSERT_FALSE (retrograb::isWellFormedTree (good.getData(), n)) << n;
}
