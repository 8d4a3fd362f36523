#include "HistoryStrip.h"
#include "PressGesture.h"
#include "Readouts.h"
#include "StripMessages.h"
#include "Themes.h"
#include "control/ClipActions.h"
#include "history/HistoryClip.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"

#include <cmath>
#include <cstring>
#include <set>

namespace history = retrograb::history;
using retrograb::control::ClipAction;
using retrograb::control::ClipOutcome;

namespace
{
    void fold (float out[4], const float* p)
    {
        out[0] = juce::jmin (out[0], p[0]);
        out[1] = juce::jmax (out[1], p[1]);
        out[2] = juce::jmin (out[2], p[2]);
        out[3] = juce::jmax (out[3], p[3]);
    }

    juce::String clockText (double seconds, bool withMs)
    {
        const auto t = juce::Time ((juce::int64) std::floor (seconds * 1000.0));
        return t.formatted ("%H:%M:%S") + (withMs ? "." + juce::String (t.getMilliseconds()).paddedLeft ('0', 3) : juce::String());
    }
}

HistoryStrip::HistoryStrip (RetrograbProcessor& p, Host h)
    : processor (p), host (std::move (h)),
      index (host.peakCacheFolder != juce::File() ? host.peakCacheFolder : history::PeakCache::defaultFolder())
{
    setOpaque (true);
    setWantsKeyboardFocus (false);
    index.watch (juce::File (processor.diskRecorder.getFolder()), processor.diskRecorder.getInstanceId());
    tick();
}

HistoryStrip::~HistoryStrip()
{
    stopPreview();
}

void HistoryStrip::tick()
{
    const auto folder = processor.diskRecorder.getFolder();
    const auto id = processor.diskRecorder.getInstanceId();
    index.watch (folder.isNotEmpty() ? juce::File (folder) : juce::File(), id);

    if (previewHeld && ! previewByKey && ! juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown())
        stopPreview();
    if (previewHeld && previewFromFiles && processor.historyPreview.failed())
    {
        stopPreview();
        notice ("Preview stopped: " + retrograb::files::describe (retrograb::files::Failure::sourceGone));
    }

    snapshot = index.snapshot();
    if (snapshot != nullptr)
    {
        // Each file of ours that could not be read is said once.
        for (const auto& e : snapshot->unreadable)
            if (saidUnreadable.insert (e.file.getFileName()).second)
                notice ("Could not read " + e.file.getFileName() + ": shown as a gap");
    }
    std::vector<history::FileEntry> entries;
    if (snapshot != nullptr && snapshot->folder == juce::File (folder))
        for (const auto& f : snapshot->files)
            entries.push_back (f.entry);

    // Written after the scan's files: every file found has its record, if it is ours.
    current = history::buildTimeline (std::move (entries), processor.diskRecorder.writtenFiles(), processor.ringState());

    // The first zoom waits for the index's first look through the folder.
    const bool filesKnown = folder.isEmpty() || (snapshot != nullptr && snapshot->folder == juce::File (folder) && snapshot->scanned);
    if (! fitted && filesKnown && getWidth() > 0 && ! current.runs.empty())
    {
        // The first look shows all of it, or at least a loop's length.
        double total = 0.0;
        for (const auto& run : current.runs)
            total += (double) run.frames / run.rate;
        const double loop = processor.getRingLength() / juce::jmax (1.0, processor.engine.sampleRate.load());
        secondsPerPixel = juce::jmax (total, loop, 1.0) / juce::jmax (1, getWidth() - (int) (history::Layout::gapPixels * (double) (current.runs.size() - 1)) - 8);
        secondsPerPixel = juce::jmax (secondsPerPixel, 0.25 / juce::jmax (1, getWidth()));
        fitted = true;
    }
    if (secondsPerPixel <= 0.0)
        secondsPerPixel = 30.0 / juce::jmax (1, getWidth());

    layout = history::Layout::of (current, secondsPerPixel);
    updateMarks();
    if (wantInView.has_value())
        bringIntoView();
    heldOffset = 0.0;
    if (following && ! hovering && drag == Drag::none)
        offsetFromEnd = 0.0;
    else if (holdKnown)
        if (const auto at = current.find (holdSeconds))
            offsetFromEnd = heldOffset = layout.width - layout.xOf (current, at->first, (double) at->second) - holdPastPixels;
    clampOffset();
    repaint();
}

void HistoryStrip::notice (const juce::String& text)
{
    if (host.showNotice != nullptr)
        host.showNotice (text);
}

void HistoryStrip::holdView()
{
    // Held by capture time: files found later add to the left of it, the ring to the right.
    const auto hit = layout.at (current, leftContentX() + (double) getWidth());
    holdKnown = hit.run >= 0;
    if (! holdKnown)
        return;
    const auto& run = current.runs[(size_t) hit.run];
    holdSeconds = run.secondsAt (hit.frame);
    holdPastPixels = leftContentX() + (double) getWidth() - layout.xOf (current, hit.run, (double) hit.frame);
}

double HistoryStrip::leftContentX() const
{
    return layout.width - offsetFromEnd - (double) getWidth();
}

void HistoryStrip::clampOffset()
{
    // Audio narrower than the strip sits at its right edge; held there, it
    // keeps its place and the room to its left rather than slide left.
    offsetFromEnd = juce::jlimit (0.0, juce::jmax (0.0, layout.width - (double) getWidth(), heldOffset), offsetFromEnd);
}

void HistoryStrip::resized()
{
    if (! fitted)
        tick();
    clampOffset();
}

std::optional<double> HistoryStrip::secondsAtX (float x) const
{
    const auto hit = layout.at (current, leftContentX() + (double) x);
    if (hit.run < 0 || hit.inGap)
        return std::nullopt;
    return current.runs[(size_t) hit.run].secondsAt (hit.frame);
}

std::optional<float> HistoryStrip::xOfSeconds (double seconds) const
{
    const auto at = current.find (seconds);
    if (! at.has_value())
        return std::nullopt;
    return (float) (layout.xOf (current, at->first, (double) at->second) - leftContentX());
}

bool HistoryStrip::peaksOf (const history::Run& run, juce::int64 from, juce::int64 to, float out[4]) const
{
    out[0] = out[1] = out[2] = out[3] = 0.0f;
    bool any = false;
    const auto ring = processor.ringView();
    const int length = ring.length();

    // The pieces under [from, to), without building a list per column.
    from = juce::jmax<juce::int64> (0, from);
    to = juce::jmin (to, run.frames);
    for (const auto& piece : run.pieces)
    {
        const auto lo = juce::jmax (from, piece.runOffset), hi = juce::jmin (to, piece.runOffset + piece.frames);
        if (lo >= hi)
            continue;
        const history::Span span { piece.fileIndex, piece.from + (lo - piece.runOffset), hi - lo };
        if (span.fileIndex < 0)
        {
            if (length <= 0)
                continue;
            // Ring frames the capture has moved past since the timeline was built show nothing.
            const auto a = juce::jmax (span.from, ring.writeCounter - length), b = span.from + span.frames;
            if (b - a <= 0)
                continue;
            any = true;
            if (b - a < RetrograbProcessor::overviewBlockFrames)
            {
                retrograb::ring::forEachSpan (a, b - a, length, b - a, [&] (int slot, juce::int64, int n)
                {
                    retrograb::foldMinMax<false> (ring.ring.getReadPointer (0, slot), nullptr, n, out[0], out[1]);
                    retrograb::foldMinMax<false> (ring.ring.getReadPointer (1, slot), nullptr, n, out[2], out[3]);
                });
                continue;
            }
            for (auto f = a; f < b;)
            {
                const int slot = retrograb::ring::slotOf (f, length);
                const int block = slot / RetrograbProcessor::overviewBlockFrames;
                if (block < ring.overviewBlocks())
                    fold (out, ring.overview.data() + (size_t) block * 4);
                const auto blockEnd = juce::jmin ((juce::int64) (block + 1) * RetrograbProcessor::overviewBlockFrames, (juce::int64) length);
                f += juce::jmax<juce::int64> (1, blockEnd - slot);
            }
            continue;
        }

        if (snapshot == nullptr || span.fileIndex >= (int) snapshot->files.size())
            continue;
        const auto& file = snapshot->files[(size_t) span.fileIndex];
        if (file.peaks == nullptr)
            continue;
        const auto& fine = *file.peaks;
        const auto blocks = (juce::int64) fine.size() / 4;
        auto b0 = span.from / history::peakBlockFrames;
        const auto b1 = juce::jmin (blocks, (span.from + span.frames + history::peakBlockFrames - 1) / history::peakBlockFrames);
        if (b0 >= b1)
            continue;
        any = true;

        // Whole coarse blocks inside, fine blocks at the edges.
        const auto* c = file.coarse != nullptr && file.coarse->size() * history::coarsePeakBlocks >= fine.size() ? file.coarse.get() : nullptr;
        while (b0 < b1)
        {
            if (c != nullptr && b0 % history::coarsePeakBlocks == 0 && b0 + history::coarsePeakBlocks <= b1)
            {
                fold (out, c->data() + (size_t) (b0 / history::coarsePeakBlocks) * 4);
                b0 += history::coarsePeakBlocks;
            }
            else
            {
                fold (out, fine.data() + (size_t) b0 * 4);
                ++b0;
            }
        }
    }
    return any;
}

void HistoryStrip::paintRun (juce::Graphics& g, int runIndex, const juce::Rectangle<int>& body, double left, juce::Colour wave, float gain, bool twoLanes)
{
    const auto& run = current.runs[(size_t) runIndex];
    const auto x0 = layout.runX[(size_t) runIndex] - left;
    const auto x1 = layout.runEndX (current, runIndex) - left;
    const auto clip = g.getClipBounds();
    const int c0 = juce::jmax (0, (int) std::floor (x0), clip.getX());
    const int c1 = juce::jmin (getWidth(), (int) std::ceil (x1), clip.getRight());
    const double framesPerPixel = secondsPerPixel * run.rate;

    const float laneH = twoLanes ? (float) body.getHeight() / 2.0f : (float) body.getHeight();
    const float mid0 = (float) body.getY() + laneH / 2.0f;
    const float mid1 = mid0 + laneH;
    const float half = laneH / 2.0f - 1.0f;

    g.setColour (wave);
    for (int c = c0; c < c1; ++c)
    {
        const auto from = (juce::int64) std::floor (((double) c - x0) * framesPerPixel);
        const auto to = juce::jmax (from + 1, (juce::int64) std::floor (((double) c + 1.0 - x0) * framesPerPixel));
        float p[4];
        if (! peaksOf (run, from, to, p))
            continue;

        // Whole pixels: a column is one pixel wide, and integer rectangles
        // fill without edge tables.
        auto drawLane = [&] (float mid, float lo, float hi)
        {
            const int top = juce::roundToInt (mid - juce::jlimit (0.0f, 1.0f, hi * gain) * half);
            const int bottom = juce::roundToInt (mid - juce::jlimit (-1.0f, 0.0f, lo * gain) * half);
            g.fillRect (c, top, 1, juce::jmax (1, bottom - top));
        };
        if (twoLanes)
        {
            drawLane (mid0, p[0], p[1]);
            drawLane (mid1, p[2], p[3]);
        }
        else
        {
            drawLane (mid0, juce::jmin (p[0], p[2]), juce::jmax (p[1], p[3]));
        }
    }
}

void HistoryStrip::paintRuler (juce::Graphics& g, double left, juce::Colour text, juce::Colour background)
{
    g.setColour (background.contrasting (0.08f));
    g.fillRect (0, 0, getWidth(), rulerHeight);
    g.setFont (juce::Font (11.0f));

    const double step = history::rulerStep (secondsPerPixel, 84.0);
    int lastDay = -1;
    for (int i = 0; i < (int) current.runs.size(); ++i)
    {
        const auto& run = current.runs[(size_t) i];
        const double rx = layout.runX[(size_t) i] - left;
        if (rx > getWidth() || layout.runEndX (current, i) - left < 0)
            continue;

        // Ticks on whole steps of local time.
        const auto startLocal = juce::Time ((juce::int64) std::floor (run.startSeconds * 1000.0));
        const double offset = (double) startLocal.getUTCOffsetSeconds();
        double t = std::ceil ((run.startSeconds + offset) / step) * step - offset;
        for (; t <= run.endSeconds(); t += step)
        {
            const float x = (float) (rx + (t - run.startSeconds) / secondsPerPixel);
            if (x < -100.0f)
                continue;
            if (x > (float) getWidth())
                break;
            const auto when = juce::Time ((juce::int64) std::llround (t * 1000.0));
            const int day = when.getDayOfYear() + when.getYear() * 400;
            // The date where the ruler crosses midnight (or a gap crosses it).
            const bool newDay = lastDay >= 0 && day != lastDay;
            lastDay = day;
            g.setColour (text.withAlpha (0.5f));
            g.fillRect (x, (float) rulerHeight - 5.0f, 1.0f, 5.0f);
            const auto label = (newDay ? when.formatted ("%d %b ") : juce::String()) + clockText (t, step < 1.0);
            drawLabel (g, label, text.withAlpha (newDay ? 1.0f : 0.75f), (int) std::floor (x) + 3, 0);
        }
    }

    if (selectedX.has_value())
        paintSelectionReadout (g, selectedX->getStart(), selectedX->getEnd(), text, background);

    // The capture time under the pointer.
    if (pointerX >= 0.0f)
    {
        const auto at = secondsAtX (pointerX);
        const auto label = at.has_value() ? juce::Time ((juce::int64) std::floor (*at * 1000.0)).formatted ("%Y-%m-%d ") + clockText (*at, true)
                                          : juce::String ("gap");
        // Beside the pointer, on its left where the right has no room.
        const float w = (float) juce::Font (11.0f).getStringWidth (label) + 8.0f;
        const float x = pointerX + 6.0f + w <= (float) getWidth() ? pointerX + 6.0f : juce::jmax (0.0f, pointerX - 6.0f - w);
        g.setColour (background);
        g.fillRect (x, 0.0f, w, (float) rulerHeight);
        g.setColour (text);
        g.drawRect (x, 0.0f, w, (float) rulerHeight, 1.0f);
        g.drawText (label, juce::Rectangle<float> (x + 4.0f, 0.0f, w - 8.0f, (float) rulerHeight), juce::Justification::centredLeft, false);
        g.fillRect (pointerX, 0.0f, 1.0f, (float) rulerHeight);
    }
}

void HistoryStrip::drawLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, int x, int y)
{
    // The same few labels go by frame after frame: laying out their text each
    // time cost more than the rest of the ruler and the audio together. Kept
    // at the display's pixel scale, so they stay as sharp as text drawn there.
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto key = text + "|" + colour.toString() + "|" + juce::String (scale);
    auto it = labels.find (key);
    if (it == labels.end())
    {
        if (labels.size() >= 256)
            labels.clear();
        const int w = labelWidth (text);
        juce::Image image (juce::Image::ARGB, juce::jmax (1, juce::roundToInt ((float) w * scale)),
                           juce::jmax (1, juce::roundToInt ((float) rulerHeight * scale)), true);
        {
            juce::Graphics lg (image);
            lg.addTransform (juce::AffineTransform::scale (scale));
            lg.setFont (juce::Font (11.0f));
            lg.setColour (colour);
            lg.drawText (text, juce::Rectangle<int> (0, 0, w, rulerHeight), juce::Justification::centredLeft, false);
        }
        it = labels.emplace (key, std::move (image)).first;
    }
    g.setOpacity (1.0f); // an image is drawn at the colour's opacity; the picture carries its own
    g.drawImageTransformed (it->second, juce::AffineTransform::scale (1.0f / scale).translated ((float) x, (float) y));
}

int HistoryStrip::labelWidth (const juce::String& text)
{
    return juce::jmax (1, juce::Font (11.0f).getStringWidth (text) + 2);
}

void HistoryStrip::drawGapLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, juce::Rectangle<int> area)
{
    // Word by word into lines that fit, each centred (drawn from kept
    // pictures: JUCE's fitted text costs a frame the first time it is used).
    juce::StringArray lines;
    for (const auto& paragraph : juce::StringArray::fromLines (text))
    {
        // A number stays with its unit: "54 s" is never split.
        juce::StringArray words;
        for (const auto& token : juce::StringArray::fromTokens (paragraph, " ", {}))
        {
            if (! words.isEmpty() && words[words.size() - 1].containsOnly ("0123456789."))
                words.set (words.size() - 1, words[words.size() - 1] + " " + token);
            else
                words.add (token);
        }

        juce::String line;
        for (const auto& word : words)
        {
            const auto longer = line.isEmpty() ? word : line + " " + word;
            if (line.isNotEmpty() && labelWidth (longer) > area.getWidth())
            {
                lines.add (line);
                line = word;
            }
            else
            {
                line = longer;
            }
        }
        lines.add (line);
    }

    constexpr int lineHeight = 13;
    const int top = area.getCentreY() - lines.size() * lineHeight / 2;
    for (int i = 0; i < lines.size(); ++i)
        drawLabel (g, lines[i], colour, area.getCentreX() - labelWidth (lines[i]) / 2,
                   top + i * lineHeight + (lineHeight - rulerHeight) / 2);
}

void HistoryStrip::drawWave (juce::Graphics& g, const juce::Rectangle<int>& body, double left)
{
    const auto& theme = themeAt (processor.view.theme.load());
    const auto background = juce::Colour (theme.background);
    const auto wave = juce::Colour (theme.wave);
    const bool twoLanes = processor.view.visualMode.load() == 0;
    const float gain = juce::Decibels::decibelsToGain (std::isfinite (processor.view.displayGain.load()) ? processor.view.displayGain.load() : 0.0f);
    g.fillAll (background);

    for (int i = 0; i < (int) current.runs.size(); ++i)
    {
        const double x0 = layout.runX[(size_t) i] - left, x1 = layout.runEndX (current, i) - left;
        if (x1 >= 0.0 && x0 <= (double) getWidth())
            paintRun (g, i, body, left, wave, gain, twoLanes);

        // The break after a run, with how long the gap lasted.
        if (i + 1 < (int) current.runs.size())
        {
            // Whole pixels: the kept picture moves by whole pixels, and a
            // shape drawn again further along must come out the same.
            const auto gx = (int) std::round (x1);
            const auto gw = (int) history::Layout::gapPixels;
            if (gx + gw >= 0 && gx <= getWidth())
            {
                const auto band = juce::Rectangle<int> (gx, body.getY(), gw, body.getHeight());
                g.setColour (background.contrasting (0.12f));
                g.fillRect (band.reduced (4, 0));
                g.setColour (wave.withAlpha (0.6f));
                for (int edge : { gx + 4, gx + gw - 4 })
                    for (int y = body.getY(); y < body.getBottom(); y += 8)
                        for (int step = 0; step < 4; ++step)
                            g.fillRect (edge - 2 + step, y + step, 1, 1);
                const auto from = current.runs[(size_t) i].endSeconds(), to = current.runs[(size_t) i + 1].startSeconds;
                // A file of ours whose audio could not be read lies in the gap: say so there.
                const bool unreadable = snapshot != nullptr
                                        && std::any_of (snapshot->unreadable.begin(), snapshot->unreadable.end(), [from, to] (const history::FileEntry& e)
                                                        { return e.endSeconds() > from - 0.5 && e.startSeconds < to + 0.5; });
                drawGapLabel (g, history::gapLabel (to - from) + (unreadable ? "\nfile unreadable" : ""), wave, band.reduced (6, 0));
            }
        }
    }
}

juce::uint64 HistoryStrip::waveKey() const
{
    // What the picture of the audio depends on, apart from where the view is
    // and how far the newest audio reaches.
    auto key = (juce::uint64) 1469598103934665603ull;
    const auto mix = [&key] (juce::uint64 v) { key = (key ^ v) * 1099511628211ull; };
    const auto bitsOf = [] (double d) { juce::uint64 u; std::memcpy (&u, &d, sizeof u); return u; };
    mix ((juce::uint64) getWidth());
    mix ((juce::uint64) getHeight());
    mix ((juce::uint64) processor.view.theme.load());
    mix ((juce::uint64) processor.view.visualMode.load());
    mix (bitsOf ((double) processor.view.displayGain.load()));
    mix (bitsOf (secondsPerPixel));
    mix ((juce::uint64) reinterpret_cast<std::uintptr_t> (snapshot.get()));
    mix (snapshot != nullptr ? snapshot->version : 0);
    mix ((juce::uint64) processor.engine.ringGeneration.load());
    for (const auto& run : current.runs)
    {
        mix ((juce::uint64) run.pieces.size());
        mix ((juce::uint64) (run.pieces.empty() ? -2 : run.pieces.front().fileIndex));
    }
    return key;
}

void HistoryStrip::updateWave (const juce::Rectangle<int>& body, double left, int k)
{
    const int w = getWidth(), h = body.getHeight();
    if (w <= 0 || h <= 0)
        return;

    // The picture is kept at k device pixels per pixel, moved by whole pixels.
    const auto move = [this, k, h] (int to, int from, int width)
    {
        waveImage.moveImageSection (to * k, 0, from * k, 0, width * k, h * k);
    };

    const auto key = waveKey();
    std::vector<juce::Range<int>> dirty;
    std::vector<double> carried (current.runs.size(), 0.0);
    const int shift = (int) (left - waveLeft);
    if (key != shownWaveKey || waveImage.getWidth() != w * k || waveImage.getHeight() != h * k || std::abs (shift) >= w)
    {
        waveImage = juce::Image (juce::Image::RGB, w * k, h * k, false);
        dirty.push_back ({ 0, w });
    }
    else
    {
        // The picture moves along with the view; only what came into view
        // and where new audio arrived are drawn again.
        if (shift > 0)
        {
            move (0, shift, w - shift);
            dirty.push_back ({ w - shift, w });
        }
        else if (shift < 0)
        {
            move (-shift, 0, w + shift);
            dirty.push_back ({ 0, -shift });
        }
        const auto grownFrom = (int) std::floor (waveNewestX - left) - 2;
        if (layout.width != waveNewestX && grownFrom < w)
            dirty.push_back ({ juce::jmax (0, grownFrom), w });

        // A run that starts later than it did with as many frames (only the
        // ring holds it, and the ring moved on) slides inside its place:
        // its picture moves by whole columns and the rest is carried over.
        for (size_t i = 0; i < current.runs.size() && i < waveRuns.size(); ++i)
        {
            const auto& run = current.runs[i];
            if (run.startSeconds == waveRuns[i].startSeconds)
                continue;
            const int a = juce::jlimit (0, w, (int) std::floor (layout.runX[i] - left));
            const int b = juce::jlimit (0, w, (int) std::ceil (layout.runEndX (current, (int) i) - left) + 1);
            const double moved = (run.startSeconds - waveRuns[i].startSeconds) / secondsPerPixel + waveRuns[i].carried;
            if (run.frames != waveRuns[i].frames || moved < 0.0 || moved >= (double) (b - a))
            {
                dirty.push_back ({ a, b });
                continue;
            }
            const int columns = (int) std::floor (moved);
            if (columns > 0)
            {
                move (a, a + columns, b - a - columns);
                dirty.push_back ({ juce::jmax (a, b - columns - 2), b });
            }
            carried[i] = moved - (double) columns;
        }
    }

    for (const auto& range : dirty)
    {
        if (range.isEmpty())
            continue;
        juce::Graphics g (waveImage);
        g.addTransform (juce::AffineTransform::scale ((float) k));
        g.reduceClipRegion (range.getStart(), 0, range.getLength(), h);
        drawWave (g, body.withPosition (0, 0), left);
    }

    shownWaveKey = key;
    waveLeft = left;
    waveNewestX = layout.width;
    waveRuns.clear();
    for (size_t i = 0; i < current.runs.size(); ++i)
        waveRuns.push_back ({ current.runs[i].startSeconds, current.runs[i].frames, carried[i] });
}

void HistoryStrip::paint (juce::Graphics& g)
{
    const auto& theme = themeAt (processor.view.theme.load());
    const auto background = juce::Colour (theme.background);
    const auto wave = juce::Colour (theme.wave);

    const auto body = getLocalBounds().withTrimmedTop (rulerHeight);
    // Whole pixels: the kept picture moves by whole columns.
    const double left = std::round (leftContentX());
    // Drawn at the display's scale (the next whole one), so nothing is blurred on a HiDPI screen.
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const int k = std::isfinite (scale) ? juce::jlimit (1, 4, (int) std::ceil (scale - 0.01f)) : 1;
    updateWave (body, left, k);
    if (k == 1)
        g.drawImageAt (waveImage, 0, body.getY());
    else
        g.drawImageTransformed (waveImage, juce::AffineTransform::scale (1.0f / (float) k).translated (0.0f, (float) body.getY()));

    // The selection, over the waveform.
    selectedX.reset();
    if (hasSelection())
    {
        const auto a = current.find (selFrom), b = current.find (selTo);
        if (a.has_value() && b.has_value() && a->first == b->first)
        {
            const auto xa = (float) (layout.xOf (current, a->first, (double) a->second) - left);
            const auto xb = (float) (layout.xOf (current, b->first, (double) b->second) - left);
            g.setColour (juce::Colour (theme.selection).withMultipliedAlpha (0.6f));
            g.fillRect (juce::Rectangle<float> (xa, (float) body.getY(), juce::jmax (1.0f, xb - xa), (float) body.getHeight()));
            selectedX = juce::Range<float> (xa, xb);
        }
    }

    // The newest frame, where the record line would be.
    if (! current.runs.empty())
    {
        const auto x = (float) (layout.width - left);
        g.setColour (juce::Colour (theme.recordLine));
        g.fillRect (x - 1.0f, (float) body.getY(), 2.0f, (float) body.getHeight());
    }

    // Preview position.
    if (previewHeld && previewRun < (int) current.runs.size())
    {
        std::optional<double> frame;
        if (previewFromFiles)
            frame = (double) (previewFrom + processor.historyPreview.framesPlayed());
        else if (const auto pos = processor.engine.previewPos.load(); pos >= 0)
            if (const auto at = current.findRingFrame (pos))
                frame = (double) at->second;
        if (frame.has_value())
        {
            g.setColour (juce::Colour (theme.recordLine).withAlpha (0.8f));
            g.fillRect ((float) (layout.xOf (current, previewRun, *frame) - left), (float) body.getY(), 1.0f, (float) body.getHeight());
        }
    }

    paintMarks (g, body, left);
    paintRuler (g, left, wave, background);

    if (current.runs.empty())
    {
        g.setColour (wave);
        g.drawText ("No history yet", body, juce::Justification::centred, false);
    }

    if (processor.engine.paused.load())
        retrograb::drawPausedBanner (g, body, background, wave);

    if (host.drawMessages != nullptr)
        host.drawMessages (g, body);
}

void HistoryStrip::paintSelectionReadout (juce::Graphics& g, float xa, float xb, juce::Colour text, juce::Colour background)
{
    // The ruler holds no audio: over the selection's end, within the view.
    const double now = (double) juce::Time::currentTimeMillis() / 1000.0;
    const auto label = retrograb::readouts::selectionText (selTo - selFrom, now - selTo);
    const int w = retrograb::readouts::plateWidthFor (label);
    const float visibleEnd = juce::jlimit (0.0f, (float) getWidth(), xb), visibleStart = juce::jlimit (0.0f, (float) getWidth(), xa);
    const int x = juce::jlimit (0, juce::jmax (0, getWidth() - w), juce::roundToInt (juce::jmax (visibleStart, visibleEnd - (float) w)));
    const auto plate = juce::Rectangle<int> (x, 0, w, rulerHeight);
    retrograb::readouts::drawPlate (g, plate, label, background, text);
    g.setColour (text.withAlpha (0.6f));
    g.drawRect (plate, 1);
}

void HistoryStrip::mouseMove (const juce::MouseEvent& e)
{
    pointerX = e.position.x;
    repaint();
}

void HistoryStrip::mouseEnter (const juce::MouseEvent& e)
{
    hovering = true;
    holdView();
    pointerX = e.position.x;
    repaint();
}

void HistoryStrip::mouseExit (const juce::MouseEvent&)
{
    hovering = false;
    pointerX = -1.0f;
    repaint();
}

void HistoryStrip::mouseDown (const juce::MouseEvent& e)
{
    dragOutStarted = false;
    drag = Drag::none;
    const float x = e.position.x;
    const auto at = secondsAtX (x);

    switch (pressGestureFor (e.mods, hasSelection() && at.has_value() && selFrom <= *at && *at < selTo))
    {
        case PressGesture::zoomIn:  zoomAt (x, 0.5); return;
        case PressGesture::zoomOut: zoomAt (x, 2.0); return;
        case PressGesture::menu:
            if (host.showMenu != nullptr)
                host.showMenu();
            return;
        case PressGesture::preview: startPreview (x); return;
        case PressGesture::pan:
            drag = Drag::pan;
            panStartX = x;
            panStartOffset = offsetFromEnd;
            return;
        case PressGesture::dragOut:
            drag = Drag::dragOut;
            return;
        case PressGesture::select:
        {
            drag = Drag::select;
            const auto hit = layout.at (current, leftContentX() + (double) x);
            anchorRun = hit.run;
            anchorFrame = hit.frame;
            selFrom = selTo = -1.0;
            repaint();
            return;
        }
    }
}

void HistoryStrip::mouseDrag (const juce::MouseEvent& e)
{
    pointerX = e.position.x;
    switch (drag)
    {
        case Drag::select:
        {
            if (anchorRun < 0 || anchorRun >= (int) current.runs.size())
                break;
            // A selection stops at the edge of its run: audio across a gap is never joined.
            const auto& run = current.runs[(size_t) anchorRun];
            const double f = (leftContentX() + (double) e.position.x - layout.runX[(size_t) anchorRun]) * secondsPerPixel * run.rate;
            const auto frame = juce::jlimit<juce::int64> (0, run.frames, (juce::int64) std::floor (f));
            const auto a = juce::jmin (frame, anchorFrame), b = juce::jmax (frame, anchorFrame);
            selFrom = run.secondsAt (a);
            selTo = run.secondsAt (b);
            repaint();
            break;
        }
        case Drag::pan:
            offsetFromEnd = panStartOffset + (double) (e.position.x - panStartX);
            clampOffset();
            holdView();
            following = offsetFromEnd <= 0.5;
            repaint();
            break;
        case Drag::dragOut:
            exportSelection (e);
            break;
        case Drag::none:
            break;
    }
}

void HistoryStrip::mouseUp (const juce::MouseEvent&)
{
    stopPreview();

    // A click, or a selection shorter than 64 frames, leaves none.
    if (drag == Drag::select && hasSelection())
        if (const auto at = current.find (selFrom); at.has_value() && (selTo - selFrom) * current.runs[(size_t) at->first].rate < 63.5)
            selFrom = selTo = -1.0;
    if (drag == Drag::select && ! hasSelection())
        selFrom = selTo = -1.0;

    drag = Drag::none;
    repaint();
}

void HistoryStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (e.mods.isCtrlDown())
        zoomAt (e.position.x, wheel.deltaY > 0.0f ? 0.8 : 1.25);
    else if (wheel.deltaX != 0.0f || wheel.deltaY != 0.0f)
    {
        // Scrolling moves back and forth through the history.
        scrollBy ((double) (wheel.deltaX != 0.0f ? -wheel.deltaX : wheel.deltaY) * 200.0);
    }
}

void HistoryStrip::scrollBy (double pixels)
{
    offsetFromEnd += pixels;
    clampOffset();
    holdView();
    following = offsetFromEnd <= 0.5;
    repaint();
}

void HistoryStrip::zoomAt (float x, double factor)
{
    // Keep the capture time under the pointer in place.
    const auto anchor = secondsAtX (x);
    double total = 0.0;
    for (const auto& run : current.runs)
        total += (double) run.frames / run.rate;
    const double w = (double) juce::jmax (1, getWidth());
    secondsPerPixel = juce::jlimit (0.25 / w, juce::jmax (total, 30.0) / w * 1.5, secondsPerPixel * factor);
    layout = history::Layout::of (current, secondsPerPixel);

    if (anchor.has_value())
        if (const auto at = current.find (*anchor))
            offsetFromEnd = layout.width - (layout.xOf (current, at->first, (double) at->second) - (double) x) - w;
    clampOffset();
    holdView();
    following = offsetFromEnd <= 0.5;
    repaint();
}

void HistoryStrip::startPreview (float x)
{
    const auto hit = layout.at (current, leftContentX() + (double) x);
    if (hit.run < 0 || hit.inGap)
        return;
    const auto& run = current.runs[(size_t) hit.run];

    // Within the selection the preview stops at its end, elsewhere at the run's.
    auto end = run.frames;
    if (hasSelection())
        if (const auto a = current.find (selFrom), b = current.find (selTo); a && b && a->first == hit.run && a->second <= hit.frame && hit.frame < b->second)
            end = b->second;

    const auto spans = history::sourcesFor (current, run, hit.frame, end);
    if (spans.empty())
        return;

    stopPreview();
    if (spans.front().fileIndex >= 0)
    {
        // Audio on disk plays through the reader thread.
        processor.historyPreview.play (current, spans);
        previewFromFiles = true;
    }
    else
    {
        // Audio only the ring holds plays from the ring, as in the loop view.
        const auto start = spans.front().from;
        auto stopAt = start;
        for (const auto& s : spans)
            if (s.fileIndex < 0 && s.from == stopAt)
                stopAt += s.frames;
        if (start < processor.engine.writeCounter.load() - processor.getRingLength())
            return;
        processor.engine.startPreview (start, stopAt);
        previewFromFiles = false;
    }
    previewRun = hit.run;
    previewFrom = hit.frame;
    previewHeld = true;
    previewByKey = false;
}

void HistoryStrip::stopPreview()
{
    if (! previewHeld)
        return;
    previewHeld = false;
    if (previewFromFiles)
        processor.historyPreview.stop();
    else
        processor.engine.stopPreview();
}

void HistoryStrip::exportSelection (const juce::MouseEvent& e)
{
    if (dragOutStarted || e.getDistanceFromDragStart() < 5)
        return;
    dragOutStarted = true;

    // The files as they are now: the ring has moved on since the picture was built.
    const auto timeline = processor.historyNow();
    const auto a = timeline.find (selFrom);
    if (! a.has_value())
    {
        notice (ClipOutcome::notWritten (ClipAction::dragOut, retrograb::files::Failure::sourceGone).message());
        return;
    }
    const auto& run = timeline.runs[(size_t) a->first];
    const auto source = processor.clipSource();
    retrograb::clip::FrameRange range { a->second, juce::jmin (run.frames, a->second + (juce::int64) std::llround ((selTo - selFrom) * run.rate)) };
    if (processor.clips.autoTrim.load())
    {
        auto failure = retrograb::files::Failure::none;
        const auto trimmed = history::trimmedRange (timeline, a->first, range.from, range.to, source, failure);
        if (! trimmed.has_value())
        {
            notice (ClipOutcome::notWritten (ClipAction::dragOut, failure).message());
            return;
        }
        range = *trimmed;
    }
    const auto result = history::writeHistoryClip (timeline, a->first, range.from, range.to, source,
                                                   processor.diskRecorder.bitDepth.load(), host.clipsFolder(), {},
                                                   juce::Time::getCurrentTime(), host.clipStreamOpener());
    if (result.written())
        host.startExternalDrag (result.file.getFullPathName());
    else if (const auto text = ClipOutcome::notWritten (ClipAction::dragOut, result.failure).message(); text.isNotEmpty())
        notice (text);
}

std::optional<HistoryStrip::Taken> HistoryStrip::takeSelection()
{
    if (! hasSelection())
        return std::nullopt;

    // The frames the strip shows selected now. Its older part may be gone
    // already (the loop took it, with nothing on disk): the clip is then
    // what is left, counted back from its end.
    const auto b = current.find (selTo);
    if (! b.has_value())
    {
        const bool autoSaveOff = processor.diskRecorder.getFolder().isEmpty();
        notice (ClipOutcome::notWritten (ClipAction::saveAs, autoSaveOff ? retrograb::files::Failure::overtaken
                                                                         : retrograb::files::Failure::sourceGone).message());
        return std::nullopt;
    }
    const int runIndex = b->first;
    const auto& run = current.runs[(size_t) runIndex];
    const auto wanted = (juce::int64) std::llround ((selTo - selFrom) * run.rate);
    juce::int64 from = b->second - wanted, to = b->second;
    if (const auto a = current.find (selFrom); a.has_value() && a->first == runIndex)
    {
        from = a->second;
        to = juce::jmin (run.frames, from + wanted);
    }
    const auto asked = to - from;
    from = juce::jmax<juce::int64> (0, from);
    if (to <= from)
        return std::nullopt;

    const auto source = processor.clipSource(); // the marks as they are now
    const int bits = processor.diskRecorder.bitDepth.load();
    const auto opener = host.clipStreamOpener();
    auto& proc = processor;
    auto write = [timeline = current, runIndex, from, to, asked, source, bits, opener, &proc] (const juce::File& file, const std::atomic<bool>& stop, bool)
    {
        auto s = source;
        s.stop = &stop;
        return history::writeChosenClip (timeline, runIndex, from, to, asked, s, bits, file, [&proc] { return proc.historyNow(); }, opener);
    };
    return Taken { std::move (write), run.rate };
}
