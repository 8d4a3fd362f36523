/*
 * Exercises sa::GuardedAlsaType, which stands between a juce::AudioDeviceManager and an ALSA
 * device type, mostly on fakes. Rig puts it over FakeType, whose FakeDevices run a real thread and
 * write what happens to them into a Log, while the answers of the PCM trials come from a table.
 * Tests choose devices by name through the manager, set Log::stall to block a device's thread, and
 * read the Log even after the device is gone. The last tests install the guarded type into other
 * managers and check the text kept by sa::DeviceTrouble.
 */
#include "standalone/GuardedAlsa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace sa = retrograb::standalone;
using Trial = sa::DeviceTrial;

namespace
{
    /** What a fake device did, kept past the device itself. */
    struct Log
    {
        // opens counts attempts, busy ones included. closes counts just the closes of a device
        // that was running, so closing a closed device again does not change it.
        std::atomic<int> opens { 0 }, closes { 0 }, deleted { 0 };
        /** JUCE's device kills its stuck thread in a close, and the app aborts. */
        std::atomic<bool> closedWhileStuck { false };
        /** Set by the test: the device's thread blocks in its I/O from now on. */
        std::atomic<bool> stall { false };
    };

    /** How a fake device behaves, by its output name. */
    enum class Behaviour
    {
        runs,
        didNotStart, // JUCE's open gave up on a thread blocked from the start
        busy
    };

    /** A device of JUCE's ALSA kind: a thread calls back every few ms until it
        stalls, and its close is where JUCE would kill a stalled thread. */
    class FakeDevice final : public juce::AudioIODevice
    {
    public:
        FakeDevice (const juce::String& deviceName, Behaviour b, std::shared_ptr<Log> l)
            : AudioIODevice (deviceName, "ALSA"), behaviour (b), log (std::move (l))
        {
        }

        // Closes first, since the thread works on this object and a std::thread must be joined
        // before it is destroyed. Deleting a stalled device that still runs therefore sets
        // closedWhileStuck too.
        ~FakeDevice() override
        {
            close();
            ++log->deleted;
        }

        juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
        juce::StringArray getInputChannelNames() override { return { "1", "2" }; }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
        int getDefaultBufferSize() override { return 256; }

        juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double, int) override
        {
            close();
            ++log->opens;
            if (behaviour == Behaviour::busy)
                return "The device \"" + getName() + "\" is busy (another application is using it).";
            activeIns = ins;
            activeOuts = outs;
            running = true;
            // running stays true although no thread was made, so a later close() finds running and
            // stall both set and records closedWhileStuck.
            if (behaviour == Behaviour::didNotStart)
            {
                log->stall = true;
                return "device didn't start";
            }
            thread = std::thread ([this] { run(); });
            return {};
        }

        // Detaches the callback, then ends the thread. A stalled thread here is merely looping, so
        // join() returns after about one 3 ms sleep, and a close that would end the app with
        // JUCE's device becomes a flag the test can read.
        void close() override
        {
            stop();
            if (! running)
                return;
            ++log->closes;
            if (log->stall)
                log->closedWhileStuck = true;
            quit = true;
            if (thread.joinable())
                thread.join();
            running = false;
            // Cleared again, or the thread of a later open() would leave its loop at once.
            quit = false;
        }

        bool isOpen() override { return running && behaviour == Behaviour::runs; }

        // The callback hears of the device before the thread can see it, so it gets no block ahead
        // of audioDeviceAboutToStart().
        void start (juce::AudioIODeviceCallback* cb) override
        {
            if (cb != nullptr)
                cb->audioDeviceAboutToStart (this);
            const std::lock_guard<std::mutex> l (lock);
            callback = cb;
        }

        // Taking the callback out under the lock waits for a block in progress, and no later block
        // can reach it. The swap leaves null behind, so a second stop() does not report the end
        // twice. audioDeviceStopped() runs with the lock released.
        void stop() override
        {
            juce::AudioIODeviceCallback* old = nullptr;
            {
                const std::lock_guard<std::mutex> l (lock);
                std::swap (old, callback);
            }
            if (old != nullptr)
                old->audioDeviceStopped();
        }

        bool isPlaying() override { return isOpen() && callback != nullptr; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return 256; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return activeOuts; }
        juce::BigInteger getActiveInputChannels() const override { return activeIns; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        // Sleeps 3 ms, then hands over one block of 256 frames, so the pace is not that of 48000
        // Hz. stall is looked at before the lock is taken, which leaves stop() free to go on while
        // the thread is stalled.
        void run()
        {
            juce::AudioBuffer<float> ins (2, 256), outs (2, 256);
            while (! quit)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
                if (log->stall)
                    continue; // blocked in a read, as far as anyone can tell
                const std::lock_guard<std::mutex> l (lock);
                if (callback != nullptr)
                    callback->audioDeviceIOCallbackWithContext (ins.getArrayOfReadPointers(), 2, outs.getArrayOfWritePointers(), 2, 256, {});
            }
        }

        const Behaviour behaviour;
        // Shared with the Rig's map and the tests. A device that was set aside is not destroyed,
        // and its thread goes on reading stall here after the Rig is gone.
        std::shared_ptr<Log> log;
        std::mutex lock;
        juce::AudioIODeviceCallback* callback = nullptr;
        juce::BigInteger activeIns, activeOuts;
        std::thread thread;
        std::atomic<bool> quit { false };
        bool running = false;
    };

    /** The names a fake ALSA type lists, the PCM each stands for, and how it behaves. */
    struct Listed
    {
        const char* name;
        const char* pcm;
        Behaviour behaviour;
    };
    const Listed outputs[] = { { "Speakers", "hw:spk", Behaviour::runs },
                               { "Other", "hw:other", Behaviour::runs },
                               { "Never started", "hw:nostart", Behaviour::didNotStart },
                               { "Busy", "hw:busy", Behaviour::busy },
                               { "Not hinted", "", Behaviour::runs } };
    const Listed inputs[] = { { "Mic", "hw:mic", Behaviour::runs } };

    class FakeType final : public juce::AudioIODeviceType
    {
    public:
        // Keeps a reference to the map, so the map must outlive the type.
        explicit FakeType (std::map<juce::String, std::shared_ptr<Log>>& l, const juce::String& name = "ALSA")
            : AudioIODeviceType (name), logs (l)
        {
        }

        void scanForDevices() override {}

        juce::StringArray getDeviceNames (bool wantInputNames) const override
        {
            juce::StringArray names;
            if (wantInputNames)
                for (const auto& d : inputs)
                    names.add (d.name);
            else
                for (const auto& d : outputs)
                    names.add (d.name);
            return names;
        }

        int getDefaultDeviceIndex (bool) const override { return 0; }
        bool hasSeparateInputsAndOutputs() const override { return true; }

        // Knows a device by its class: handed anything but a FakeDevice, such as a wrapper round
        // one, it answers -1.
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
        {
            return dynamic_cast<FakeDevice*> (device) != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
        }

        // The behaviour goes by the output name, so a device with an input alone runs. Each device
        // made puts a new Log in the map under its name, and an earlier Log of that name is lost
        // unless the test holds its own pointer.
        juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
        {
            const auto name = outputName.isNotEmpty() ? outputName : inputName;
            auto behaviour = Behaviour::runs;
            for (const auto& d : outputs)
                if (outputName == d.name)
                    behaviour = d.behaviour;
            auto& log = logs[name];
            log = std::make_shared<Log>();
            return new FakeDevice (name, behaviour, log);
        }

    private:
        std::map<juce::String, std::shared_ptr<Log>>& logs;
    };

    /** Counts what the manager hands its callbacks, and which device it was told runs. */
    struct Counter final : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int, const juce::AudioIODeviceCallbackContext&) override { ++blocks; }
        void audioDeviceAboutToStart (juce::AudioIODevice* d) override { device = d; }
        void audioDeviceStopped() override {}
        std::atomic<int> blocks { 0 };
        std::atomic<juce::AudioIODevice*> device { nullptr };
    };

    // Polls every 2 ms and gives up with false after ms. done() is asked before the clock, so a
    // condition that already holds returns true without a sleep.
    template <typename Predicate>
    bool waitFor (Predicate done, int ms = 5000)
    {
        for (const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) ms; ! done();)
        {
            // The signed difference survives the wrap of the 32-bit counter: with until wrapped
            // round to 4 and the counter still at 4294967294 it is -6, so the wait goes on, where
            // a plain comparison would end it at once.
            if ((juce::int32) (juce::Time::getMillisecondCounter() - until) >= 0)
                return false;
            juce::Thread::sleep (2);
        }
        return true;
    }

    /** A device manager with the guarded type over the fake one, and what the trials answer. */
    struct Rig
    {
        Rig()
        {
            sa::AlsaAccess alsa;
            // A name without a PCM is skipped, which makes "Not hinted" a device that FakeType
            // shows and this list lacks.
            alsa.list = [] {
                sa::AlsaPcmList list;
                for (const auto& d : inputs)
                    if (*d.pcm != 0)
                        list.inputs.push_back ({ d.name, d.pcm });
                for (const auto& d : outputs)
                    if (*d.pcm != 0)
                        list.outputs.push_back ({ d.name, d.pcm });
                return list;
            };
            // Notes what was asked and in which order, as "in hw:mic" or "out hw:spk". A PCM
            // without an entry in answers runs.
            alsa.trial = [this] (const juce::String& id, bool capture) {
                const std::lock_guard<std::mutex> l (lock);
                tried.add ((capture ? "in " : "out ") + id);
                const auto answer = answers.find (id);
                return answer != answers.end() ? answer->second : Trial::runs;
            };
            auto type = std::make_unique<sa::GuardedAlsaType> (std::make_unique<FakeType> (logs), alsa);
            guarded = type.get();
            guarded->onRefused = [this] (const juce::String& name) { refused.add (name); };
            // With a type added before initialise(), the manager does not make JUCE's own types,
            // which it does when its list is empty.
            manager.addAudioDeviceType (std::move (type));
            manager.addAudioCallback (&counter);
        }

        ~Rig() { manager.removeAudioCallback (&counter); }

        /** What the manager's own setup call (the settings dialog's) says to these names. */
        juce::String choose (const juce::String& output, const juce::String& input = "Mic")
        {
            juce::XmlElement xml ("DEVICESETUP");
            xml.setAttribute ("deviceType", "ALSA");
            xml.setAttribute ("audioOutputDeviceName", output);
            xml.setAttribute ("audioInputDeviceName", input);
            // The first choice goes through initialise(), with false as its last argument so that
            // a failure is returned and no default device is opened in its place. Later choices
            // change the setup of the manager already in use.
            if (! initialised)
            {
                initialised = true;
                return manager.initialise (2, 2, &xml, false);
            }
            auto setup = manager.getAudioDeviceSetup();
            setup.outputDeviceName = output;
            setup.inputDeviceName = input;
            return manager.setAudioDeviceSetup (setup, true);
        }

        // Wants at least four more blocks than were counted on entry, about 12 ms of a running
        // device, so a single block already on its way does not pass for flowing audio.
        bool flows()
        {
            const int before = counter.blocks.load();
            return waitFor ([&] { return counter.blocks.load() > before + 3; });
        }

        Log& log (const juce::String& name) { return *logs.at (name); }

        std::map<juce::String, std::shared_ptr<Log>> logs;
        std::mutex lock;
        std::map<juce::String, Trial> answers;
        juce::StringArray tried, refused;
        Counter counter;
        // Declared after the logs, the trial's data and the counter, and so destroyed before them:
        // the guarded type and its devices go while what they refer to still exists.
        juce::AudioDeviceManager manager;
        sa::GuardedAlsaType* guarded = nullptr;
        bool initialised = false;
    };
}

// An open tries the PCMs it will use first, without blocking, and is refused
// when one of them would block JUCE's device thread; everything else goes to
// JUCE's device, which reports its own failures.
TEST (GuardedAlsa, AnOpenIsRefusedOnlyWhenAPcmItUsesMovesNoAudio)
{
    struct Case
    {
        const char* name;
        const char* output;
        const char* input;
        Trial micTrial, speakersTrial;
        const char* refusedName; // empty: handed to JUCE's device
        const char* tried;
    };
    // Of the trial results, stalls and noAnswer refuse the open, while cannotOpen lets it go on.
    // In the last case both trials would stall, yet "Not hinted" has no PCM id to ask about, so
    // nothing is tried and the open goes ahead.
    const Case cases[] = {
        { "both run", "Speakers", "Mic", Trial::runs, Trial::runs, "", "in hw:mic,out hw:spk" },
        { "the input stalls: refused before the output is tried", "Speakers", "Mic", Trial::stalls, Trial::runs, "Mic", "in hw:mic" },
        { "the output does not answer", "Speakers", "Mic", Trial::runs, Trial::noAnswer, "Speakers", "in hw:mic,out hw:spk" },
        { "the output stalls with no input chosen", "Speakers", "", Trial::runs, Trial::stalls, "Speakers", "out hw:spk" },
        { "an input that cannot open is JUCE's to report", "Speakers", "Mic", Trial::cannotOpen, Trial::runs, "", "in hw:mic,out hw:spk" },
        { "a name the hints lack is not tried", "Not hinted", "", Trial::stalls, Trial::stalls, "", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        rig.answers = { { "hw:mic", c.micTrial }, { "hw:spk", c.speakersTrial } };
        const auto error = rig.choose (c.output, c.input);
        const juce::String refusedName (c.refusedName);

        EXPECT_EQ (rig.tried.joinIntoString (","), c.tried);
        if (refusedName.isEmpty())
        {
            EXPECT_EQ (error, juce::String());
            EXPECT_TRUE (rig.refused.isEmpty());
            EXPECT_EQ (rig.log (c.output).opens.load(), 1);
            EXPECT_TRUE (rig.flows()) << "no audio through the device JUCE opened";
            ASSERT_NE (rig.manager.getCurrentAudioDevice(), nullptr);
            EXPECT_EQ (rig.counter.device.load(), rig.manager.getCurrentAudioDevice()) << "callbacks were told of another device";
            // The guarded type has to recognise the device the manager holds and give its place
            // among the output names: 0 for "Speakers", 4 for "Not hinted".
            EXPECT_EQ (rig.guarded->getIndexOfDevice (rig.manager.getCurrentAudioDevice(), false), rig.guarded->getDeviceNames (false).indexOf (c.output));
        }
        else
        {
            EXPECT_EQ (error, sa::refusalText (refusedName));
            EXPECT_EQ (rig.refused.joinIntoString (","), refusedName);
            // The Log is there because the device was created, so zero opens shows that the
            // refusal came between creating it and opening it.
            EXPECT_EQ (rig.log (c.output).opens.load(), 0) << "JUCE's device was opened anyway";
            EXPECT_EQ (rig.manager.getCurrentAudioDevice(), nullptr);
        }
    }
}

// JUCE's close of a device whose thread is stuck in its I/O kills the thread
// and aborts the app. Such a device is set aside, never closed; one that runs
// is closed as ever, whatever replaces it and however the manager goes.
TEST (GuardedAlsa, AStuckDeviceIsSetAsideAndOneThatRunsIsClosed)
{
    enum class Then
    {
        chooseAnother,
        endTheManager
    };
    struct Case
    {
        const char* name;
        const char* first;
        bool stallsWhileRunning;
        Then then;
        bool setAside;
    };
    // "Never started" has stallsWhileRunning false because its own open() sets stall. "Busy"
    // leaves nothing running, so it is deleted in the usual way and not set aside.
    const Case cases[] = {
        { "runs, then another is chosen", "Speakers", false, Then::chooseAnother, false },
        { "runs, then the app ends", "Speakers", false, Then::endTheManager, false },
        { "stalls while running, then another is chosen", "Speakers", true, Then::chooseAnother, true },
        { "stalls while running, then the app ends", "Speakers", true, Then::endTheManager, true },
        { "JUCE's open did not start it", "Never started", false, Then::chooseAnother, true },
        { "busy: JUCE's open failed at once", "Busy", false, Then::chooseAnother, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto rig = std::make_unique<Rig>();
        // The count belongs to the process and not to a Rig, and earlier cases may have raised it,
        // so the difference is what is checked.
        const int asideBefore = sa::setAsideDevices();
        const auto error = rig->choose (c.first);
        // A copy of the pointer, because the map goes with the Rig when the case ends the manager.
        auto log = rig->logs.at (c.first);
        // "Speakers" must be moving audio before it may stall; the other two fail in open(), and
        // their error has to come through.
        if (juce::String (c.first) == "Speakers")
        {
            ASSERT_EQ (error, juce::String());
            ASSERT_TRUE (rig->flows());
        }
        else
        {
            EXPECT_NE (error, juce::String()) << "JUCE's error was lost";
        }
        if (c.stallsWhileRunning)
            log->stall = true;

        if (c.then == Then::chooseAnother)
        {
            EXPECT_EQ (rig->choose ("Other"), juce::String());
            EXPECT_TRUE (rig->flows()) << "the next device does not run";
        }
        else
        {
            rig = nullptr;
        }

        EXPECT_FALSE (log->closedWhileStuck.load()) << "a stuck device was closed: JUCE would have killed its thread";
        EXPECT_EQ (sa::setAsideDevices() - asideBefore, c.setAside ? 1 : 0);
        // A device that is set aside must not be deleted either, as its destructor would close it.
        EXPECT_EQ (log->deleted.load(), c.setAside ? 0 : 1);
        // "Busy" is left out because it was never running, so its closes stays 0.
        if (juce::String (c.first) == "Speakers" && ! c.setAside)
        {
            EXPECT_EQ (log->closes.load(), 1) << "a device that ran was not closed";
        }
    }
}

// A sample-rate change reopens the same device: one that stalled since is set
// aside, and the reopen says so instead of opening a dead device.
TEST (GuardedAlsa, ReopeningADeviceThatStalledSaysSo)
{
    Rig rig;
    ASSERT_EQ (rig.choose ("Speakers"), juce::String());
    ASSERT_TRUE (rig.flows());
    auto log = rig.logs.at ("Speakers");
    log->stall = true;

    auto* device = rig.manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    const int asideBefore = sa::setAsideDevices();
    // 3 is binary 11, the first two channels. The call goes straight to the device the manager
    // still holds, so the guard has to notice the stall inside open() itself.
    const auto error = device->open (3, 3, 48000.0, 256);
    EXPECT_NE (error, juce::String());
    EXPECT_FALSE (device->isOpen());
    EXPECT_EQ (sa::setAsideDevices() - asideBefore, 1);
    EXPECT_FALSE (log->closedWhileStuck.load());
    EXPECT_EQ (log->opens.load(), 1) << "the stalled device was opened again";
}

namespace
{
    juce::StringArray typeNames (juce::AudioDeviceManager& m)
    {
        juce::StringArray names;
        for (auto* t : m.getAvailableDeviceTypes())
            names.add (t->getTypeName());
        return names;
    }

    // With an empty PCM list no name has an id to try, so the trial's answer does not come into
    // play.
    sa::AlsaAccess noAlsa()
    {
        return { [] { return sa::AlsaPcmList {}; }, [] (const juce::String&, bool) { return Trial::runs; } };
    }
}

// The guarded type takes the place of JUCE's ALSA type in a manager with no
// device open, in the same place of the list, listing what JUCE's lists.
TEST (GuardedAlsa, InstalledInPlaceOfJucesAlsaTypeWithNothingOpen)
{
    juce::AudioDeviceManager manager;
    // Names the type but no device, so initialise() succeeds with nothing open, the state that
    // installGuardedAlsa() needs.
    juce::XmlElement none ("DEVICESETUP");
    none.setAttribute ("deviceType", "ALSA");
    ASSERT_EQ (manager.initialise (2, 2, &none, false), juce::String());
    const auto before = typeNames (manager);
    ASSERT_TRUE (before.contains ("ALSA")) << "JUCE has no ALSA type here";

    auto* guarded = sa::installGuardedAlsa (manager, noAlsa());
    ASSERT_NE (guarded, nullptr);
    EXPECT_EQ (typeNames (manager), before);
    EXPECT_EQ (manager.getAvailableDeviceTypes()[before.indexOf ("ALSA")], guarded);
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (manager.getCurrentAudioDeviceType(), "ALSA");

    // The names are compared with those of a fresh scan. noAlsa() lists no PCMs, so a name the
    // guarded type shows must come from JUCE's type and not from the PCM list.
    std::unique_ptr<juce::AudioIODeviceType> juceAlsa (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    juceAlsa->scanForDevices();
    for (const bool in : { true, false })
        EXPECT_EQ (guarded->getDeviceNames (in), juceAlsa->getDeviceNames (in)) << (in ? "inputs" : "outputs");
}

// Null says that nothing was installed, and the manager must then be as it was: the same single
// type object, and a device open or not as before.
TEST (GuardedAlsa, NotInstalledWhereItCannotBeSafely)
{
    std::map<juce::String, std::shared_ptr<Log>> logs;
    struct Case
    {
        const char* name;
        const char* typeName;
        bool deviceOpen;
    };
    const Case cases[] = {
        { "no ALSA type", "Fake", false },
        { "a device open", "ALSA", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioDeviceManager manager;
        auto fake = std::make_unique<FakeType> (logs, c.typeName);
        // Kept to tell whether the manager still holds this very object, since a replacement could
        // carry the same type name.
        auto* type = fake.get();
        manager.addAudioDeviceType (std::move (fake));
        juce::XmlElement xml ("DEVICESETUP");
        xml.setAttribute ("deviceType", c.typeName);
        xml.setAttribute ("audioOutputDeviceName", c.deviceOpen ? "Speakers" : "");
        ASSERT_EQ (manager.initialise (0, 2, &xml, false), juce::String());
        // Checks the case's own premise, so that the null below comes in the state the case names.
        ASSERT_EQ (manager.getCurrentAudioDevice() != nullptr, c.deviceOpen);

        EXPECT_EQ (sa::installGuardedAlsa (manager, noAlsa()), nullptr);
        ASSERT_EQ (manager.getAvailableDeviceTypes().size(), 1);
        EXPECT_EQ (manager.getAvailableDeviceTypes()[0], type) << "the types were touched";
        EXPECT_EQ (manager.getCurrentAudioDevice() != nullptr, c.deviceOpen);
        manager.closeAudioDevice();
    }
}

// The strip names the first device refused since the manager last changed,
// and keeps saying it until a device plays.
TEST (GuardedAlsa, TheStripSaysWhichDeviceDoesNotRunUntilOnePlays)
{
    struct Look
    {
        std::vector<const char*> refusedBefore;
        bool plays;
        const char* says; // empty: nothing
    };
    struct Case
    {
        const char* name;
        std::vector<Look> looks;
    };
    // The third case ends with a look that says nothing although no device plays: a device that
    // played clears the name and does not just hide it. In the fourth, changed() was called
    // between A and B, so B is the first refusal since then and replaces A.
    const Case cases[] = {
        { "nothing refused", { { {}, false, "" }, { {}, true, "" } } },
        { "the stored device, then JUCE's default, refused at start-up: the stored one is named",
          { { { "PipeWire Sound Server", "Default ALSA Output" }, false, "PipeWire Sound Server" } } },
        { "kept over later changes, gone once a device plays",
          { { { "PipeWire Sound Server" }, false, "PipeWire Sound Server" }, { {}, false, "PipeWire Sound Server" }, { {}, true, "" }, { {}, false, "" } } },
        { "a later refusal is said instead", { { { "A" }, false, "A" }, { { "B" }, false, "B" } } },
        { "refused, but another device plays", { { { "A" }, true, "" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // One object serves all looks of a case, because the test is about what it remembers from
        // one changed() to the next.
        sa::DeviceTrouble trouble;
        for (size_t i = 0; i < c.looks.size(); ++i)
        {
            const auto& look = c.looks[i];
            for (const auto* name : look.refusedBefore)
                trouble.refused (name);
            EXPECT_EQ (trouble.changed (look.plays), *look.says != 0 ? sa::doesNotRunText (look.says) : juce::String()) << "look " << i;
        }
    }
}
