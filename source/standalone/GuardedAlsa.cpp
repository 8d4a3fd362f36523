/*
 * Wraps JUCE's ALSA device type so that a PCM which moves no audio is refused before JUCE opens
 * it, and a device that gets stuck later is kept alive instead of closed. GuardedAlsaType creates
 * JUCE's device and hands it to a GuardedDevice together with the PCM ids behind its names.
 * Opening tries those PCMs first; starting puts a relay between JUCE's device and the client,
 * whose call count tells stop whether the device still runs. Once stuck, the inner device moves to
 * a process-wide list and the wrapper is left empty. installGuardedAlsa has to run before the
 * manager has opened a device.
 */
#include "GuardedAlsa.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace retrograb::standalone
{
    namespace
    {
        /** JUCE's ALSA device says this once its thread has started and no
            callback came within 5 s: the thread is blocked in the device. */
        const char* const juceDidNotStart = "device didn't start";

        /** Devices whose thread is stuck in their I/O: closing one kills the
            thread and aborts the app, so they stay open, never freed (also
            not at exit, where a static's destructor would close them). */
        struct SetAside
        {
            std::mutex lock;
            std::vector<std::unique_ptr<juce::AudioIODevice>> devices;
        };

        SetAside& setAside()
        {
            static auto* kept = new SetAside();
            return *kept;
        }

        /** A device of JUCE's ALSA type, tried before it opens and never closed while stuck. */
        class GuardedDevice final : public juce::AudioIODevice
        {
        public:
            // The base class is initialised first, so it reads the name and type from juceDevice
            // before the pointer moves into inner.
            GuardedDevice (std::unique_ptr<juce::AudioIODevice> juceDevice, juce::String inputPcm, juce::String outputPcm,
                           juce::String inputName, juce::String outputName, GuardedAlsaType& owner,
                           std::function<DeviceTrial (const juce::String&, bool)> trial)
                : AudioIODevice (juceDevice->getName(), juceDevice->getTypeName()), inner (std::move (juceDevice)), pcms { { std::move (inputName), std::move (inputPcm) }, { std::move (outputName), std::move (outputPcm) } }, type (owner), tryPcm (std::move (trial))
            {
            }

            ~GuardedDevice() override
            {
                // Has to come before the reset: it stops the device and moves a stuck one out of
                // inner, so that the reset then finds null.
                close();
                inner.reset(); // a stuck one went aside in close()
            }

            juce::AudioIODevice* wrapped() const { return inner.get(); }

            // inner is null once a stuck device has been set aside, so the queries from here on
            // each need an answer of their own, such as no channels or a buffer size of 512.
            juce::StringArray getOutputChannelNames() override { return inner != nullptr ? inner->getOutputChannelNames() : juce::StringArray(); }
            juce::StringArray getInputChannelNames() override { return inner != nullptr ? inner->getInputChannelNames() : juce::StringArray(); }
            juce::Array<double> getAvailableSampleRates() override { return inner != nullptr ? inner->getAvailableSampleRates() : juce::Array<double>(); }
            juce::Array<int> getAvailableBufferSizes() override { return inner != nullptr ? inner->getAvailableBufferSizes() : juce::Array<int>(); }
            int getDefaultBufferSize() override { return inner != nullptr ? inner->getDefaultBufferSize() : 512; }

            // Closes whatever was open, tries the PCMs that the requested channels need, and only
            // then opens JUCE's device. The result is empty on success, as JUCE expects, else the
            // error text. It can block for the length of two trials.
            juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate, int bufferSize) override
            {
                close();
                error.clear();
                // The close above may just have emptied inner, so this also catches a reopen of a
                // device found stuck a moment ago.
                if (inner == nullptr)
                    return error = "ALSA device \"" + getName() + "\" stopped moving audio: choose it again";

                // The PCMs JUCE will open, input first as it does.
                const std::pair<const AlsaPcm*, bool> used[] = { { &pcms[0], ! inputChannels.isZero() }, { &pcms[1], ! outputChannels.isZero() } };
                for (const auto& [pcm, wanted] : used)
                {
                    // A direction without channels is not tried. An empty id means that no name
                    // was given or that the list does not have it, so JUCE opens that one untried.
                    if (! wanted || pcm->id.isEmpty())
                        continue;
                    const auto trial = tryPcm (pcm->id, pcm == &pcms[0]);
                    // cannotOpen is let through on purpose: JUCE's own open then fails at once and
                    // reports its own message.
                    if (trial == DeviceTrial::stalls || trial == DeviceTrial::noAnswer)
                    {
                        error = refusalText (pcm->name);
                        // The error is already stored, so a handler that asks for getLastError
                        // gets the refusal text.
                        if (type.onRefused)
                            type.onRefused (pcm->name);
                        return error;
                    }
                }

                const auto opened = inner->open (inputChannels, outputChannels, sampleRate, bufferSize);
                // Compares with JUCE's exact message, so a change of that text would leave the
                // stuck thread unnoticed here. The flag makes the next close() set the device
                // aside, and start() refuse it until then.
                stuck = opened == juceDidNotStart;
                return opened;
            }

            void close() override
            {
                // Comes before the check of stuck, because stop() is what finds out that a running
                // device has stalled.
                stop();
                if (inner == nullptr)
                    return;
                if (stuck)
                    putAside();
                else
                    inner->close();
            }

            bool isOpen() override { return inner != nullptr && ! stuck && inner->isOpen(); }

            // Stops a previous run first, so a null callback amounts to a plain stop. A device
            // that is stuck or not open is left alone without an error.
            void start (juce::AudioIODeviceCallback* callback) override
            {
                stop();
                if (callback == nullptr || inner == nullptr || stuck || ! inner->isOpen())
                    return;
                // Set before JUCE's device publishes the relay under its lock,
                // cleared after it took the relay back under that lock.
                relay.client = callback;
                // Without this flag stop() would return early and leave the relay attached to
                // JUCE's device.
                started = true;
                inner->start (&relay);
            }

            // Blocks the caller until the next callback arrives, or for stuckMs when none does.
            // Repeated calls return at once because started is cleared first.
            void stop() override
            {
                if (! started)
                    return;
                started = false;
                // A device that runs calls back within a period; one stuck in its I/O never does.
                stuck = stuck || ! calledBackWithin (GuardedAlsaType::stuckMs);
                inner->stop();
                relay.client = nullptr;
            }

            bool isPlaying() override { return started && ! stuck && inner->isPlaying(); }
            // A refusal is kept in error, since JUCE's device was never asked to open and knows
            // nothing of it. Otherwise the inner device answers.
            juce::String getLastError() override { return error.isNotEmpty() || inner == nullptr ? error : inner->getLastError(); }

            int getCurrentBufferSizeSamples() override { return inner != nullptr ? inner->getCurrentBufferSizeSamples() : 0; }
            double getCurrentSampleRate() override { return inner != nullptr ? inner->getCurrentSampleRate() : 0.0; }
            int getCurrentBitDepth() override { return inner != nullptr ? inner->getCurrentBitDepth() : 0; }
            juce::BigInteger getActiveOutputChannels() const override { return inner != nullptr ? inner->getActiveOutputChannels() : juce::BigInteger(); }
            juce::BigInteger getActiveInputChannels() const override { return inner != nullptr ? inner->getActiveInputChannels() : juce::BigInteger(); }
            int getOutputLatencyInSamples() override { return inner != nullptr ? inner->getOutputLatencyInSamples() : 0; }
            int getInputLatencyInSamples() override { return inner != nullptr ? inner->getInputLatencyInSamples() : 0; }
            int getXRunCount() const noexcept override { return inner != nullptr ? inner->getXRunCount() : 0; }

        private:
            /** Passes JUCE's device's calls on with this device as the one that runs, counting them. */
            struct Relay final : juce::AudioIODeviceCallback
            {
                explicit Relay (GuardedDevice& d) : owner (d) {}

                void audioDeviceIOCallbackWithContext (const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext& context) override
                {
                    client->audioDeviceIOCallbackWithContext (ins, numIns, outs, numOuts, numSamples, context);
                    // Counted after the client returns, so a new value means a whole callback has
                    // finished. The release pairs with the acquire loads in calledBackWithin.
                    calls.fetch_add (1, std::memory_order_release);
                }

                // The client gets the wrapper instead of JUCE's device, so the pointer it sees is
                // the one the device manager holds.
                void audioDeviceAboutToStart (juce::AudioIODevice*) override { client->audioDeviceAboutToStart (&owner); }
                void audioDeviceStopped() override { client->audioDeviceStopped(); }
                void audioDeviceError (const juce::String& message) override { client->audioDeviceError (message); }

                GuardedDevice& owner;
                juce::AudioIODeviceCallback* client = nullptr;
                std::atomic<juce::uint32> calls { 0 };
            };

            // Polls every 2 ms for any change of the counter. Only inequality is tested, so the
            // counter may wrap, and the signed time difference likewise survives a wrap of the
            // millisecond clock.
            bool calledBackWithin (int ms) const
            {
                const auto before = relay.calls.load (std::memory_order_acquire);
                const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
                while (relay.calls.load (std::memory_order_acquire) == before)
                {
                    if ((juce::int32) (juce::Time::getMillisecondCounter() - until) >= 0)
                        return false;
                    juce::Thread::sleep (2);
                }
                return true;
            }

            // Leaves inner null for good: this wrapper cannot be opened again, and a new one has
            // to come from createDevice.
            void putAside()
            {
                auto& kept = setAside();
                const std::lock_guard<std::mutex> l (kept.lock);
                kept.devices.push_back (std::move (inner));
            }

            std::unique_ptr<juce::AudioIODevice> inner;
            const AlsaPcm pcms[2]; // input, output
            GuardedAlsaType& type;
            std::function<DeviceTrial (const juce::String&, bool)> tryPcm;
            // Members are destroyed in reverse order, relay before inner. JUCE's device holds a
            // pointer to the relay while running, so the destructor has to get rid of inner in its
            // body.
            Relay relay { *this };
            juce::String error;
            bool started = false, stuck = false;

            JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuardedDevice)
        };
    }

    // The trial length is captured by value because the returned functions are used long after
    // this call.
    AlsaAccess systemAlsa (int trialMs)
    {
        return { [] { return juceAlsaList (alsaHints()); },
                 [trialMs] (const juce::String& id, bool capture) { return tryAlsaPcm (id, capture, trialMs); } };
    }

    GuardedAlsaType::GuardedAlsaType (std::unique_ptr<juce::AudioIODeviceType> juceAlsa, AlsaAccess access)
        : AudioIODeviceType (juceAlsa->getTypeName()), inner (std::move (juceAlsa)), alsa (std::move (access))
    {
        inner->addListener (this);
    }

    GuardedAlsaType::~GuardedAlsaType() { inner->removeListener (this); }

    // Both lists are refreshed together, so that a name shown by JUCE's type can be found in pcms.
    // A name missing there gets an empty id and its device is opened without a trial.
    void GuardedAlsaType::scanForDevices()
    {
        inner->scanForDevices();
        pcms = alsa.list();
    }

    juce::StringArray GuardedAlsaType::getDeviceNames (bool wantInputNames) const { return inner->getDeviceNames (wantInputNames); }
    int GuardedAlsaType::getDefaultDeviceIndex (bool forInput) const { return inner->getDefaultDeviceIndex (forInput); }
    bool GuardedAlsaType::hasSeparateInputsAndOutputs() const { return inner->hasSeparateInputsAndOutputs(); }

    // JUCE's type knows only the device it made, so the wrapper is taken off first. A foreign
    // device, or one whose inner device was set aside, gives -1.
    int GuardedAlsaType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
    {
        const auto* guarded = dynamic_cast<GuardedDevice*> (device);
        return guarded != nullptr && guarded->wrapped() != nullptr ? inner->getIndexOfDevice (guarded->wrapped(), asInput) : -1;
    }

    // The caller owns the result. The ids are looked up now and copied into the device, so a later
    // scan does not change what an existing device tries. JUCE passes the output name first, while
    // GuardedDevice takes input first.
    juce::AudioIODevice* GuardedAlsaType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
    {
        std::unique_ptr<juce::AudioIODevice> device (inner->createDevice (outputDeviceName, inputDeviceName));
        if (device == nullptr)
            return nullptr;
        return new GuardedDevice (std::move (device), inputDeviceName.isNotEmpty() ? pcmIdOf (pcms.inputs, inputDeviceName) : juce::String(),
                                  outputDeviceName.isNotEmpty() ? pcmIdOf (pcms.outputs, outputDeviceName) : juce::String(), inputDeviceName,
                                  outputDeviceName, *this, alsa.trial);
    }

    int setAsideDevices()
    {
        auto& kept = setAside();
        const std::lock_guard<std::mutex> l (kept.lock);
        return (int) kept.devices.size();
    }

    juce::String refusalText (const juce::String& deviceName)
    {
        return "ALSA device \"" + deviceName + "\" opened but moved no audio, so it was not started "
                                               "(a sound server with no output or input to connect it to does this). Choose another device.";
    }

    juce::String doesNotRunText (const juce::String& deviceName)
    {
        return "ALSA device \"" + deviceName + "\" does not run: choose another in Options > Audio/MIDI Settings";
    }

    // Replaces the manager's device types with a fresh set in which ALSA is wrapped. It returns
    // null and changes nothing when a device is already open or there is no ALSA type; otherwise
    // the pointer belongs to the manager and lives as long as the type stays registered.
    GuardedAlsaType* installGuardedAlsa (juce::AudioDeviceManager& manager, AlsaAccess alsa)
    {
        if (manager.getCurrentAudioDevice() != nullptr)
            return nullptr;

        const auto& types = manager.getAvailableDeviceTypes();
        const bool hasAlsa = std::any_of (types.begin(), types.end(), [] (auto* t) { return t->getTypeName() == "ALSA"; });
        if (! hasAlsa)
            return nullptr;

        // types is a reference to the manager's own array, so it shrinks with each removal.
        // Calling getAvailableDeviceTypes() on the emptied list would make JUCE fill it again with
        // unwrapped types.
        while (! types.isEmpty())
            manager.removeAudioDeviceType (types.getLast());

        juce::OwnedArray<juce::AudioIODeviceType> fresh;
        manager.createAudioDeviceTypes (fresh);
        GuardedAlsaType* guarded = nullptr;
        while (! fresh.isEmpty())
        {
            // Taking from the front keeps JUCE's order of the types.
            std::unique_ptr<juce::AudioIODeviceType> type (fresh.removeAndReturn (0));
            // Only the first ALSA type is wrapped, since alsa is moved into it.
            if (guarded == nullptr && type->getTypeName() == "ALSA")
            {
                auto g = std::make_unique<GuardedAlsaType> (std::move (type), std::move (alsa));
                guarded = g.get();
                type = std::move (g);
            }
            manager.addAudioDeviceType (std::move (type));
        }
        // JUCE scans the types it creates by itself but not those added by hand, and asking a type
        // for device names before a scan is an error.
        for (auto* type : manager.getAvailableDeviceTypes())
            type->scanForDevices();
        return guarded;
    }
}
