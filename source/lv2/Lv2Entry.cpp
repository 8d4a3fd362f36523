// The LV2 build's entry point, around JUCE's. JUCE's wrapper has one event
// input, carrying MIDI, parameter changes and the host's transport position
// alike. Ardour feeds a port that takes MIDI from the track's MIDI input, and
// on an audio track without one it gets nothing at all: no MIDI, but no
// transport position either, so clips would lose their place on the timeline.
// So MIDI comes in on a port of its own ("midi_in", added to the generated
// Turtle at build time), and its events are merged into the events of JUCE's
// input before JUCE's run() reads them.
//
// JUCE's instance handle is handed out unchanged (its UI and its state
// interface are given that handle by the host), so what this file keeps per
// instance sits in a list looked up by handle, without locks. The list only
// grows (in instantiate, never on the audio thread); a slot whose instance
// was cleaned up is taken by the next one.

#include "lv2/SequenceMerge.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

// JUCE's lv2_descriptor, renamed when its wrapper is compiled for this build.
extern "C" const LV2_Descriptor* juce_lv2_descriptor (uint32_t index);

namespace
{
    /** Room for the merged events of one block: far beyond what a block of
        transport, parameter and MIDI events takes. */
    constexpr std::uint32_t mergedBytes = 256 * 1024;

    struct Ports
    {
        std::atomic<bool> claimed { false };
        std::atomic<LV2_Handle> handle { nullptr }; // set once the rest is

        const LV2_Atom_Sequence* events = nullptr; // the host's buffer for JUCE's input
        const LV2_Atom_Sequence* midi = nullptr;
        LV2_URID sequenceType = 0;
        std::unique_ptr<std::uint64_t[]> merged; // 8-byte aligned, as atoms are
        Ports* next = nullptr;
    };

    struct Instances
    {
        std::atomic<Ports*> first { nullptr };

        ~Instances()
        {
            for (auto* p = first.load(); p != nullptr;)
                delete std::exchange (p, p->next);
        }

        /** A free slot, claimed: an old one, or a new one put in front. */
        Ports& claim()
        {
            for (auto* p = first.load (std::memory_order_acquire); p != nullptr; p = p->next)
                if (bool taken = false; p->claimed.compare_exchange_strong (taken, true))
                    return *p;
            auto* p = new Ports();
            p->claimed.store (true);
            p->next = first.load();
            while (! first.compare_exchange_weak (p->next, p))
            {
            }
            return *p;
        }
    };

    Instances instances;

    Ports* find (LV2_Handle handle) noexcept
    {
        for (auto* p = instances.first.load (std::memory_order_acquire); p != nullptr; p = p->next)
            if (p->handle.load (std::memory_order_acquire) == handle)
                return p;
        return nullptr;
    }

    const LV2_Descriptor& juce() noexcept { return *juce_lv2_descriptor (0); }

    LV2_Handle instantiate (const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features)
    {
        auto handle = juce().instantiate (&juce(), rate, bundle, features);
        if (handle == nullptr)
            return nullptr;

        const LV2_URID_Map* map = nullptr;
        for (auto f = features; f != nullptr && *f != nullptr; ++f)
            if (std::strcmp ((*f)->URI, LV2_URID__map) == 0)
                map = static_cast<const LV2_URID_Map*> ((*f)->data);

        if (map == nullptr)
            return handle; // JUCE's own instance, without the MIDI port

        auto& p = instances.claim();
        p.events = p.midi = nullptr;
        p.sequenceType = map->map (map->handle, LV2_ATOM__Sequence);
        p.merged.reset (new std::uint64_t[mergedBytes / sizeof (std::uint64_t)]);
        // JUCE reads the merged events from now on.
        auto* merged = reinterpret_cast<LV2_Atom_Sequence*> (p.merged.get());
        retrograb::lv2::mergeSequences (nullptr, nullptr, *merged, mergedBytes, p.sequenceType);
        juce().connect_port (handle, RETROGRAB_LV2_EVENTS_PORT, merged);
        p.handle.store (handle, std::memory_order_release);
        return handle;
    }

    void connectPort (LV2_Handle handle, uint32_t port, void* data)
    {
        if (port == RETROGRAB_LV2_MIDI_PORT || port == RETROGRAB_LV2_EVENTS_PORT)
        {
            if (auto* p = find (handle))
            {
                (port == RETROGRAB_LV2_MIDI_PORT ? p->midi : p->events) = static_cast<const LV2_Atom_Sequence*> (data);
                return;
            }
            if (port == RETROGRAB_LV2_MIDI_PORT)
                return; // an instance made without a URID map takes no MIDI
        }
        juce().connect_port (handle, port, data);
    }

    void run (LV2_Handle handle, uint32_t frames)
    {
        if (auto* p = find (handle))
            retrograb::lv2::mergeSequences (p->events, p->midi, *reinterpret_cast<LV2_Atom_Sequence*> (p->merged.get()),
                                            mergedBytes, p->sequenceType);
        juce().run (handle, frames);
    }

    void cleanup (LV2_Handle handle)
    {
        auto* p = find (handle);
        juce().cleanup (handle);
        if (p != nullptr)
        {
            p->handle.store (nullptr);
            p->merged.reset();
            p->claimed.store (false);
        }
    }
}

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0 || juce_lv2_descriptor (0) == nullptr)
        return nullptr;

    static const LV2_Descriptor descriptor { juce().URI, instantiate, connectPort, juce().activate,
                                             run, juce().deactivate, cleanup, juce().extension_data };
    return &descriptor;
}
