/*
 * Checks the paths by which a press, a message or a stored setting becomes a save or a mark. MIDI
 * bytes go through MidiTriggers, which learns a press and later reports its action, and OSC
 * arrives as parsed messages or raw datagrams that commandFrom() accepts or refuses. Events then
 * cross from one thread to another through TriggerQueue. The remaining tests cover the arithmetic
 * behind a save, its labels and limits, and the list of marks, which follows the ring's frame
 * count. Several tests carry state from one step to the next, so the order of their calls and rows
 * matters.
 */
#include "control/Marks.h"
#include "control/MidiTriggers.h"
#include "control/OscCommands.h"
#include "control/SaveLast.h"
#include "control/TriggerQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace retrograb::control;

namespace
{
    struct Midi
    {
        juce::uint8 bytes[3];
    };

    // MIDI keeps the channel in the low four bits, counted from 0, while callers here count from
    // 1: channel 10 gives the status byte 0x99. Channels outside 1 to 16 would spill into the
    // message type.
    Midi noteOn (int channel, int note, int velocity) { return { { (juce::uint8) (0x90 | (channel - 1)), (juce::uint8) note, (juce::uint8) velocity } }; }
    Midi cc (int channel, int number, int value) { return { { (juce::uint8) (0xb0 | (channel - 1)), (juce::uint8) number, (juce::uint8) value } }; }

    struct Triggers
    {
        int fire (Midi m) { return triggers.actionFor (m.bytes, 3); }

        // These must stay declared before triggers. Members are initialised in declaration order,
        // and triggers is bound to both atomics, through which the tests read back the learned
        // codes.
        std::atomic<int> save { 0 }, mark { 0 };
        MidiTriggers triggers { save, mark };
    };
}

TEST (MidiTriggers, LearnTakesTheNextPressAndOnlyThatPressFiresAfterwards)
{
    Triggers t;
    EXPECT_EQ (t.fire (noteOn (1, 60, 100)), 0) << "nothing learned yet";

    // Learning stays armed across messages that are no press. The two calls after this one leave
    // learningFor() unchanged, and the first real press both stores its code and ends the
    // learning.
    t.triggers.learn (Action::saveLast);
    EXPECT_EQ (t.fire (noteOn (3, 60, 0)), 0) << "a note-on at velocity 0 is a note-off";
    EXPECT_EQ (t.fire (cc (3, 64, 30)), 0) << "a controller below 64 is no press";
    EXPECT_EQ (t.triggers.learningFor(), (int) Action::saveLast);
    EXPECT_EQ (t.fire (cc (3, 64, 127)), 0) << "the learned press does not fire too";
    EXPECT_EQ (t.save.load(), trigger::make (trigger::ccKind, 3, 64));
    EXPECT_EQ (t.triggers.learningFor(), 0);

    // Learning a second action leaves the first one's code in place, which the table below depends
    // on: it expects both the pedal and the note to fire.
    t.triggers.learn (Action::mark);
    EXPECT_EQ (t.fire (noteOn (10, 36, 90)), 0);
    EXPECT_EQ (t.mark.load(), trigger::make (trigger::noteKind, 10, 36));

    struct Case
    {
        const char* name;
        Midi message;
        int action;
    };
    // The rows run in order on the same object. The press that was learned left the pedal down, so
    // the first row gives nothing until a value of 0 releases it. 64 is the lowest value that
    // counts as down, and moving on to 100 is no new press. Notes have no such memory here: the
    // learned note fires twice in a row without a note-off between.
    const Case cases[] = {
        { "pedal still down", cc (3, 64, 127), 0 },
        { "pedal up", cc (3, 64, 0), 0 },
        { "pedal down again", cc (3, 64, 64), (int) Action::saveLast },
        { "pedal moves further down", cc (3, 64, 100), 0 },
        { "same controller, other channel", cc (4, 64, 127), 0 },
        { "other controller", cc (3, 65, 127), 0 },
        { "learned note", noteOn (10, 36, 1), (int) Action::mark },
        { "learned note again", noteOn (10, 36, 127), (int) Action::mark },
        { "learned note released", noteOn (10, 36, 0), 0 },
        { "other note", noteOn (10, 37, 100), 0 },
        { "note with the controller's number", noteOn (3, 64, 100), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (t.fire (c.message), c.action) << c.name;

    // Forgetting clears both learned codes, and the note that fired a moment ago no longer does.
    t.triggers.forget();
    EXPECT_EQ (t.fire (noteOn (10, 36, 100)), 0);
    EXPECT_EQ (t.save.load(), trigger::none);
    EXPECT_EQ (t.mark.load(), trigger::none);
}

TEST (MidiTriggers, MessagesThatAreNoPressNeverFireOrLearn)
{
    Triggers t;
    // Learning is armed first, so a message wrongly taken for a press would show up as a stored
    // code or as learning that has ended, even if it returned 0.
    t.triggers.learn (Action::mark);
    const juce::uint8 sysex[] = { 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 };
    const juce::uint8 pitchBend[] = { 0xe0, 0x7f, 0x7f };
    const juce::uint8 aftertouch[] = { 0xa0, 60, 100 };
    // A program change is two bytes long, so its length is passed as 2. Anything that read a third
    // byte would run past the array.
    const juce::uint8 programChange[] = { 0xc0, 5 };
    EXPECT_EQ (t.triggers.actionFor (sysex, (int) sizeof (sysex)), 0);
    EXPECT_EQ (t.triggers.actionFor (pitchBend, 3), 0);
    EXPECT_EQ (t.triggers.actionFor (aftertouch, 3), 0);
    EXPECT_EQ (t.triggers.actionFor (programChange, 2), 0);
    // An empty message may come with a null pointer; the length has to be looked at before the
    // data.
    EXPECT_EQ (t.triggers.actionFor (nullptr, 0), 0);
    EXPECT_EQ (t.mark.load(), trigger::none);
    EXPECT_EQ (t.triggers.learningFor(), (int) Action::mark);
}

TEST (MidiTriggers, CodesFromAStateOnlyCountWhenTheyDecode)
{
    struct Case
    {
        int code;
        bool valid;
        const char* text;
    };
    // Each refused make() row breaks one field: a kind of 3, channel 0 or 17, number 128. The
    // valid rows sit on the edges, channels 1 and 16 with numbers 0 and 127. 0 and -1 stand for
    // raw values read from a state.
    const Case cases[] = {
        { trigger::make (trigger::noteKind, 1, 0), true, "Note 0, ch 1" },
        { trigger::make (trigger::ccKind, 16, 127), true, "CC 127, ch 16" },
        { 0, false, "none" },
        { -1, false, "none" },
        { trigger::make (3, 1, 1), false, "none" },
        { trigger::make (trigger::ccKind, 0, 1), false, "none" },
        { trigger::make (trigger::ccKind, 17, 1), false, "none" },
        { trigger::make (trigger::noteKind, 1, 128), false, "none" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (trigger::isValid (c.code), c.valid) << c.code;
        // A code that does not decode is described as "none" rather than with its broken fields.
        EXPECT_EQ (trigger::describe (c.code), juce::String (c.text)) << c.code;
    }
}

TEST (SaveLast, FramesEndWhereAskedAndNeverReachPastWhatTheRingHolds)
{
    struct Case
    {
        const char* name;
        juce::int64 end;
        double seconds;
        juce::int64 writeCounter;
        int ringLength;
        // The expected range includes from and excludes to. At 100 frames a second, 10 s ending at
        // 5000 gives 4000 to 5000. A ring of 3000 at counter 9000 holds frames from 6000 on, so 60
        // s is cut to start there, and an end of 5000 leaves nothing. 0.255 s is 25.5 frames and
        // takes 26, starting at 974. The rows falling back to 30 s use a ring of 4000, so its
        // length does not hide the 3000 frames expected.
        juce::int64 from, to;
    };
    // 100 frames a second.
    const Case cases[] = {
        { "seconds' worth", 5000, 10.0, 5000, 3000, 4000, 5000 },
        { "ending earlier", 4500, 10.0, 5000, 3000, 3500, 4500 },
        { "less captured than asked", 700, 30.0, 700, 3000, 0, 700 },
        { "more asked than the ring holds", 9000, 60.0, 9000, 3000, 6000, 9000 },
        { "whole loop", 9000, 0.0, 9000, 3000, 6000, 9000 },
        { "whole loop of a ring not yet full", 1200, 0.0, 1200, 3000, 0, 1200 },
        { "end past the capture", 9999, 1.0, 9000, 3000, 8900, 9000 },
        { "end already overwritten", 5000, 1.0, 9000, 3000, 0, 0 },
        { "fraction of a second", 1000, 0.255, 1000, 3000, 974, 1000 },
        { "not finite: 30 s", 5000, std::numeric_limits<double>::quiet_NaN(), 5000, 4000, 2000, 5000 },
        { "negative: 30 s", 5000, -4.0, 5000, 4000, 2000, 5000 },
        { "nothing captured", 0, 10.0, 0, 3000, 0, 0 },
    };
    for (const auto& c : cases)
    {
        const auto span = lastFrames (c.end, c.seconds, 100.0, c.writeCounter, c.ringLength);
        // Where an empty span lies does not matter, so one of zero or negative length is read as 0
        // to 0 before comparing.
        EXPECT_EQ (span.to - span.from <= 0 ? juce::int64 (0) : span.from, c.from) << c.name;
        EXPECT_EQ (span.to - span.from <= 0 ? juce::int64 (0) : span.to, c.to) << c.name;
    }
}

TEST (SaveLast, LengthLabels)
{
    // Whole minutes are named as such, but 90 s stays in seconds. Other lengths are rounded to two
    // decimals without trailing zeros, so 9.999 becomes 10 s and 2.623 becomes 2.62 s. 0 is the
    // code for the whole loop, not an empty length.
    const std::pair<double, const char*> cases[] = {
        { 10.0, "10 s" },
        { 30.0, "30 s" },
        { 60.0, "1 min" },
        { 120.0, "2 min" },
        { 300.0, "5 min" },
        { 0.0, "whole loop" },
        { 4.0, "4 s" },
        { 90.0, "90 s" },
        { 2.5, "2.5 s" },
        // A length measured in frames that rounds to a whole number of seconds.
        { 9.999, "10 s" },
        { 0.996, "1 s" },
        { 2.623, "2.62 s" },
        // From hostile state or OSC: no cast past what a whole number holds.
        { 6.0e12, "100000000000 min" },
        { 1.0e30, "1.000e+30 s" },
        { std::numeric_limits<double>::infinity(), "inf s" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (lengthLabel (seconds), juce::String (text)) << seconds;
}

// A stored or sent length is made safe where it is used, whatever the state held.
TEST (SaveLast, LengthsAreClampedWhereUsed)
{
    // 0 passes through because it asks for the whole loop. Finite lengths above an hour come down
    // to 3600, but infinity gets the default of 30, as NaN and negative values do.
    const std::pair<double, double> cases[] = {
        { 30.0, 30.0 },
        { 0.0, 0.0 },
        { 3600.0, 3600.0 },
        { 3600.5, 3600.0 },
        { 1.0e300, 3600.0 },
        { -1.0, 30.0 },
        { std::numeric_limits<double>::quiet_NaN(), 30.0 },
        { std::numeric_limits<double>::infinity(), 30.0 },
    };
    for (const auto& [stored, used] : cases)
        EXPECT_EQ (usableSeconds (stored), used) << stored;
}

// The strip names the length the file holds, and what the loop took first.
TEST (SaveLast, TheNoticeNamesWhatWasWritten)
{
    struct Case
    {
        double written;
        bool wholeLoop;
        double lost;
        const char* text;
    };
    // The lost part is named when it is above 0, in milliseconds below one second: 0.377 gives 377
    // ms and 0.00002 gives 0.02 ms, while 6.377 gives 6.38 s. The written length is rounded as in
    // a label, so 9.99998 reads 10 s.
    const Case cases[] = {
        { 5.0, false, 0.0, "Saved last 5 s: a.wav" },
        { 120.0, false, 0.0, "Saved last 2 min: a.wav" },
        { 5.0, true, 0.0, "Saved the whole loop (5 s): a.wav" },
        { 9.62, false, 0.377, "Saved last 9.62 s (the loop overwrote the 377 ms before it): a.wav" },
        { 9.99998, true, 0.00002, "Saved the whole loop (10 s; the loop overwrote the 0.02 ms before it): a.wav" },
        { 2.623, false, 6.377, "Saved last 2.62 s (the loop overwrote the 6.38 s before it): a.wav" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (savedNotice (c.written, c.wholeLoop, c.lost, "a.wav"), juce::String (c.text));
}

TEST (SaveLast, RateLimitTakesTenInAnySecond)
{
    // The second argument is the window in milliseconds, the same unit as the times given to
    // allow().
    RateLimit limit (10, 1000.0);
    int taken = 0;
    // Calls come at 0, 10, up to 240 ms; those from 0 to 90 are taken and the other fifteen
    // refused.
    for (int i = 0; i < 25; ++i)
        taken += limit.allow (i * 10.0) ? 1 : 0; // 25 within 250 ms
    EXPECT_EQ (taken, 10);
    EXPECT_FALSE (limit.allow (999.0)) << "the first is still inside the window";
    // Refused calls must not use up places, or those made between 100 and 240 ms would still block
    // this one. It fills the single place that the call at 0 ms gave up, so the next at 1000.5 is
    // refused again; the call at 10 ms is still inside.
    EXPECT_TRUE (limit.allow (1000.0)) << "the first has left the window";
    EXPECT_FALSE (limit.allow (1000.5));
}

TEST (Marks, KeptInFrameOrderAndDroppedWithTheirAudioOrTheRing)
{
    MarkList marks;
    // The arguments are the frame, the label and a number for the ring the frame belongs to. Frame
    // 200 is added after 500 on purpose, to show that the list sorts by frame and not by arrival.
    marks.add (500, {}, 1);
    marks.add (200, "late from the queue", 1);
    marks.add (900, {}, 1);
    // ASSERT is needed before indexing: with fewer marks the lines below would read past the end.
    ASSERT_EQ (marks.all().size(), 3u);
    EXPECT_EQ (marks.all()[0].frame, 200);
    EXPECT_EQ (marks.all()[0].label, "late from the queue");
    EXPECT_EQ (marks.all()[2].frame, 900);

    const auto inside = marks.within (200, 500);
    ASSERT_EQ (inside.size(), 2u) << "both ends belong to the range";
    EXPECT_EQ (inside[1].frame, 500);

    // The arguments are the write counter, the ring's length and the ring's number. The oldest
    // frame held is 1000 - 500 = 500, so the mark at 200 goes and the one at 500 stays.
    marks.prune (1000, 500, 1); // the ring holds frames 500 on
    ASSERT_EQ (marks.all().size(), 2u);
    EXPECT_EQ (marks.all()[0].frame, 500);

    marks.prune (1400, 500, 1); // the oldest held frame carries a mark
    ASSERT_EQ (marks.all().size(), 1u);
    // One frame further the oldest held is 901, and the mark at 900 goes.
    marks.prune (1401, 500, 1);
    EXPECT_TRUE (marks.all().empty());
    // Frame 1200 is recent enough to survive a prune at 1401, so when it disappears below, the
    // changed ring number is the reason.
    marks.add (1200, {}, 1);

    marks.prune (1401, 500, 2); // a rebuilt ring
    EXPECT_TRUE (marks.all().empty());
    marks.add (1300, {}, 2);
    ASSERT_EQ (marks.all().size(), 1u);

    // Adding with a new ring number clears the older marks without a prune in between. Frame
    // numbers of two rings cannot be compared: 20 is the newer mark here although 1300 is the
    // larger number.
    marks.add (20, {}, 3);
    ASSERT_EQ (marks.all().size(), 1u) << "a mark on a new ring takes the old ring's marks";
    EXPECT_EQ (marks.all()[0].frame, 20);
}

TEST (Marks, TheOldestGoesWhenFull)
{
    MarkList marks;
    // Five marks more than fit are added, at frames 0 to capacity + 4. Frames 0 to 4 are pushed
    // out, leaving 5 at the front.
    for (juce::int64 f = 0; f < (juce::int64) MarkList::capacity + 5; ++f)
        marks.add (f, {}, 0);
    ASSERT_EQ (marks.all().size(), MarkList::capacity);
    EXPECT_EQ (marks.all().front().frame, 5);
}

TEST (OscCommands, OnlySaveAndMarkWithTheirArgumentsAreTaken)
{
    using Kind = OscCommand::Kind;
    // Builds a message as it looks after parsing, with the arguments in the order given; the raw
    // bytes have their own test further down.
    auto message = [] (const juce::String& address, std::initializer_list<juce::OSCArgument> args) {
        juce::OSCMessage m { juce::OSCAddressPattern (address) };
        for (const auto& a : args)
            m.addArgument (a);
        return m;
    };

    struct Case
    {
        const char* name;
        juce::OSCMessage message;
        bool taken;
        // On rows that are not taken, kind, seconds and label are just fillers, since the loop
        // moves on before comparing them.
        Kind kind;
        double seconds;
        const char* label;
    };
    // A save without an argument yields 0 seconds, so a sent 0 is refused rather than mixed up
    // with it. Lengths that make no sense are refused here, not clamped as a stored length would
    // be. Labels are treated more gently: the newline and the escape character are taken out of
    // "a\nb\x1b[2Jc", and the printable rest is kept.
    const Case cases[] = {
        { "save", message ("/retrograb/save", {}), true, Kind::saveLast, 0.0, "" },
        { "save int seconds", message ("/retrograb/save", { juce::OSCArgument (4) }), true, Kind::saveLast, 4.0, "" },
        { "save float seconds", message ("/retrograb/save", { juce::OSCArgument (2.5f) }), true, Kind::saveLast, 2.5, "" },
        { "save zero", message ("/retrograb/save", { juce::OSCArgument (0) }), false, Kind::saveLast, 0.0, "" },
        { "save negative", message ("/retrograb/save", { juce::OSCArgument (-3.0f) }), false, Kind::saveLast, 0.0, "" },
        { "save NaN", message ("/retrograb/save", { juce::OSCArgument (std::numeric_limits<float>::quiet_NaN()) }), false, Kind::saveLast, 0.0, "" },
        { "save infinite", message ("/retrograb/save", { juce::OSCArgument (std::numeric_limits<float>::infinity()) }), false, Kind::saveLast, 0.0, "" },
        { "save for days", message ("/retrograb/save", { juce::OSCArgument (1000000) }), false, Kind::saveLast, 0.0, "" },
        { "save a string", message ("/retrograb/save", { juce::OSCArgument ("30") }), false, Kind::saveLast, 0.0, "" },
        { "save two numbers", message ("/retrograb/save", { juce::OSCArgument (1), juce::OSCArgument (2) }), false, Kind::saveLast, 0.0, "" },
        { "mark", message ("/retrograb/mark", {}), true, Kind::mark, 0.0, "" },
        { "mark labelled", message ("/retrograb/mark", { juce::OSCArgument ("Chorus") }), true, Kind::mark, 0.0, "Chorus" },
        { "mark with control characters", message ("/retrograb/mark", { juce::OSCArgument ("a\nb\x1b[2Jc") }), true, Kind::mark, 0.0, "ab[2Jc" },
        { "mark with a number", message ("/retrograb/mark", { juce::OSCArgument (1) }), false, Kind::mark, 0.0, "" },
        { "pause", message ("/retrograb/pause", {}), false, Kind::mark, 0.0, "" },
        { "a setting", message ("/retrograb/duration", { juce::OSCArgument (900) }), false, Kind::mark, 0.0, "" },
        { "wildcard", message ("/retrograb/*", {}), false, Kind::mark, 0.0, "" },
        { "longer path", message ("/retrograb/save/now", {}), false, Kind::mark, 0.0, "" },
    };

    for (const auto& c : cases)
    {
        const auto command = commandFrom (c.message);
        // ASSERT stops before the dereferences below, which would be undefined on an empty
        // optional.
        ASSERT_EQ (command.has_value(), c.taken) << c.name;
        if (! c.taken)
            continue;
        EXPECT_EQ (command->kind, c.kind) << c.name;
        EXPECT_EQ (command->seconds, c.seconds) << c.name;
        EXPECT_EQ (command->label, juce::String (c.label)) << c.name;
    }

    // A label that is too long is shortened, not refused: 500 characters come back as maxMarkLabel
    // of them.
    const auto longLabel = commandFrom (message ("/retrograb/mark", { juce::OSCArgument (juce::String::repeatedString ("x", 500)) }));
    ASSERT_TRUE (longLabel.has_value());
    EXPECT_EQ (longLabel->label.length(), maxMarkLabel);
}

// The audio thread pushes, the message thread pops, at the same time.
TEST (TriggerQueue, EventsCrossThreadsInOrderAndAFullQueueDropsTheNewest)
{
    TriggerQueue queue;
    constexpr juce::int64 total = 200000;
    std::atomic<juce::int64> pushed { 0 };
    std::thread producer ([&] {
        // f moves on after a push that succeeded, so a full queue makes the producer offer the
        // same frame again. That is why the consumer can expect each frame exactly once and in
        // order.
        for (juce::int64 f = 0; f < total;)
            if (queue.push ({ f, f % 2 == 0 ? Action::mark : Action::saveLast }))
                pushed = ++f;
    });

    juce::int64 expected = 0;
    TriggerEvent event;
    while (expected < total)
    {
        // An empty queue is normal while the producer is still at work; the loop spins until the
        // next event arrives.
        if (! queue.pop (event))
            continue;
        ASSERT_EQ (event.frame, expected);
        // The action alternates with the frame's parity, so an event put together from two
        // different pushes would be noticed.
        ASSERT_EQ (event.action, expected % 2 == 0 ? Action::mark : Action::saveLast);
        ++expected;
    }
    // Joining first means no push can still be under way, so the empty pop that follows is certain
    // and not a matter of timing.
    producer.join();
    EXPECT_FALSE (queue.pop (event));

    int taken = 0;
    // With nobody popping, this ends at the first push that finds the queue full.
    while (queue.push ({ taken, Action::mark }))
        ++taken;
    EXPECT_EQ (taken, TriggerQueue::capacity - 1); // one slot tells full from empty
    ASSERT_TRUE (queue.pop (event));
    // The oldest event is still at the front, so the push that failed overwrote nothing.
    EXPECT_EQ (event.frame, 0);
}

namespace
{
    /** An OSC string: the text, its NUL, zero padding to four bytes. */
    std::string oscString (const std::string& text)
    {
        std::string s = text;
        // The NUL goes in before the padding is counted, so a text that already fills its words
        // grows by four bytes: ",i" takes 4 bytes, "Solo" takes 8.
        s.push_back ('\0');
        while (s.size() % 4 != 0)
            s.push_back ('\0');
        return s;
    }

    // OSC sends numbers with the highest byte first, whatever the machine's own order. 4 becomes
    // the bytes 0, 0, 0, 4.
    std::string bigEndian (juce::uint32 v)
    {
        return { (char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v };
    }
}

// Datagrams as a local process may send them: only well-formed messages are read.
TEST (OscCommands, DatagramsAreReadStrictly)
{
    using Kind = OscCommand::Kind;
    const auto save = oscString ("/retrograb/save");
    const auto mark = oscString ("/retrograb/mark");
    juce::uint32 twoAndAHalf = 0;
    const float f = 2.5f;
    // Copies the bits of the float; a cast would turn 2.5 into the integer 2. The result is
    // 0x40200000, sent as 40 20 00 00.
    std::memcpy (&twoAndAHalf, &f, 4);

    struct Case
    {
        const char* name;
        // A std::string because packets contain NUL bytes, which it counts in its size.
        std::string packet;
        bool taken;
        Kind kind;
        double seconds;
        const char* label;
    };
    // Some literals are split after a hex escape, as in "\xbc" "cke", because the escape would
    // otherwise swallow the "c" as another hex digit. The junk padding row gives its length of 4
    // so that the NUL in the middle is kept. The refused labels are each invalid UTF-8 in another
    // way: a continuation byte without a start, a slash in two bytes, the surrogate U+D800, and a
    // three-byte character missing its last byte. The unaligned packet is 16 + 4 + 1 = 21 bytes,
    // not a multiple of four.
    const Case cases[] = {
        { "save", save + oscString (","), true, Kind::saveLast, 0.0, "" },
        { "save without a type tag string", save, false, Kind::saveLast, 0.0, "" },
        { "save int", save + oscString (",i") + bigEndian (4), true, Kind::saveLast, 4.0, "" },
        { "save float", save + oscString (",f") + bigEndian (twoAndAHalf), true, Kind::saveLast, 2.5, "" },
        { "save negative int", save + oscString (",i") + bigEndian ((juce::uint32) -4), false, Kind::saveLast, 0.0, "" },
        { "int cut short", save + oscString (",i") + "\0\0", false, Kind::saveLast, 0.0, "" },
        { "bytes after the message", save + oscString (",") + bigEndian (0), false, Kind::saveLast, 0.0, "" },
        { "two arguments", save + oscString (",ii") + bigEndian (1) + bigEndian (2), false, Kind::saveLast, 0.0, "" },
        { "blob", save + oscString (",b") + bigEndian (4) + "abcd", false, Kind::saveLast, 0.0, "" },
        { "mark", mark + oscString (","), true, Kind::mark, 0.0, "" },
        { "mark labelled", mark + oscString (",s") + oscString ("Take 3"), true, Kind::mark, 0.0, "Take 3" },
        { "mark labelled in UTF-8", mark + oscString (",s") + oscString ("Br\xc3\xbc"
                                                                         "cke"),
          true, Kind::mark, 0.0, "Br\xc3\xbc"
                                 "cke" },
        // A string of a multiple of four bytes takes a whole word of padding for its NUL.
        { "mark labelled in four bytes", mark + oscString (",s") + oscString ("Solo"), true, Kind::mark, 0.0, "Solo" },
        { "mark labelled in twelve bytes", mark + oscString (",s") + oscString ("Second verse"), true, Kind::mark, 0.0, "Second verse" },
        { "label with a stray continuation byte", mark + oscString (",s") + oscString ("a\xaf"
                                                                                       "b"),
          false, Kind::mark, 0.0, "" },
        { "label with an overlong slash", mark + oscString (",s") + oscString ("\xc0\xaf"), false, Kind::mark, 0.0, "" },
        { "label with a surrogate", mark + oscString (",s") + oscString ("\xed\xa0\x80"), false, Kind::mark, 0.0, "" },
        { "label cut inside a character", mark + oscString (",s") + oscString ("\xe2\x82"), false, Kind::mark, 0.0, "" },
        { "label without its NUL", mark + oscString (",s") + "abcd", false, Kind::mark, 0.0, "" },
        { "label padded with junk", mark + oscString (",s") + std::string ("ab\0x", 4), false, Kind::mark, 0.0, "" },
        { "address with a high byte", oscString ("/retrograb/ma\xafk") + oscString (","), false, Kind::mark, 0.0, "" },
        { "address with a space", oscString ("/retrograb/mark now") + oscString (","), false, Kind::mark, 0.0, "" },
        { "address not a path", oscString ("retrograb/mark") + oscString (","), false, Kind::mark, 0.0, "" },
        { "bundle", oscString ("#bundle") + bigEndian (0) + bigEndian (1) + bigEndian ((juce::uint32) (mark.size() + 4)) + mark + oscString (","), false, Kind::mark, 0.0, "" },
        { "unaligned", save + oscString (",") + "x", false, Kind::mark, 0.0, "" },
        { "too long", oscString ("/retrograb/mark") + oscString (",s") + oscString (std::string (600, 'x')), false, Kind::mark, 0.0, "" },
        { "empty", "", false, Kind::mark, 0.0, "" },
    };

    for (const auto& c : cases)
    {
        // The size goes along with the pointer, since the first NUL comes right after the address
        // and does not end the packet.
        const auto command = commandFrom (c.packet.data(), c.packet.size());
        ASSERT_EQ (command.has_value(), c.taken) << c.name;
        if (! c.taken)
            continue;
        EXPECT_EQ (command->kind, c.kind) << c.name;
        EXPECT_EQ (command->seconds, c.seconds) << c.name;
        // The expected label has to be decoded as UTF-8, because two bytes of "Br\xc3\xbc" form a
        // single character.
        EXPECT_EQ (command->label, juce::String::fromUTF8 (c.label)) << c.name;
    }
}
