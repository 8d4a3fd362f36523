/*
 * Paints the history strip, keeping the waveform in an image between frames so that only changed
 * columns are drawn again. paint() rounds the view's left edge to a whole pixel and calls
 * updateWave(), which compares waveKey() and the remembered positions with the last picture,
 * shifts what can be reused and redraws the rest through drawWave(), paintRun() and peaksOf(). The
 * remembered key, edges and runs describe what waveImage holds, so they have to change together
 * with it. Selection, newest-frame line, preview line, marks, ruler and messages go on top in each
 * paint, and selectedX must be set before paintRuler() reads it.
 */
#include "HistoryStrip.h"
#include "PressGesture.h"
#include "Readouts.h"
#include "StripMessages.h"
#include "Themes.h"
#include "history/HistoryClip.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"

#include <cmath>

namespace history = retrograb::history;

namespace
{
    // Both arrays hold the minimum and maximum of channel 0, then those of channel 1, which is why
    // the peak tables are indexed in steps of four floats.
    void fold (float out[4], const float* p)
    {
        out[0] = juce::jmin (out[0], p[0]);
        out[1] = juce::jmax (out[1], p[1]);
        out[2] = juce::jmin (out[2], p[2]);
        out[3] = juce::jmax (out[3], p[3]);
    }
}

// Returns false when nothing under [from, to) can be shown, and paintRun() then leaves the column
// blank. The result starts at zero and only widens, so it includes zero even when the audio
// doesn't: samples between 0.2 and 0.5 give 0 to 0.5.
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
        // Clips the piece to the requested range in run frames. A piece at offset 1000 with 500
        // frames, asked for 1200 to 1600, gives 1200 to 1500: 300 frames, starting 200 into the
        // piece.
        const auto lo = juce::jmax (from, piece.runOffset), hi = juce::jmin (to, piece.runOffset + piece.frames);
        if (lo >= hi)
            continue;
        const history::Span span { piece.fileIndex, piece.from + (lo - piece.runOffset), hi - lo };
        // A negative file index means the audio is still in the ring, and span.from then counts
        // capture frames on the same scale as writeCounter.
        if (span.fileIndex < 0)
        {
            if (length <= 0)
                continue;
            // Ring frames the capture has moved past since the timeline was built show nothing.
            const auto a = juce::jmax (span.from, ring.writeCounter - length), b = span.from + span.frames;
            if (b - a <= 0)
                continue;
            any = true;
            // A range shorter than one overview block is read sample by sample; a block's peaks
            // would smear over several columns at this zoom.
            if (b - a < RetrograbProcessor::overviewBlockFrames)
            {
                retrograb::ring::forEachSpan (a, b - a, length, b - a, [&] (int slot, juce::int64, int n) {
                    retrograb::foldMinMax<false> (ring.ring.getReadPointer (0, slot), nullptr, n, out[0], out[1]);
                    retrograb::foldMinMax<false> (ring.ring.getReadPointer (1, slot), nullptr, n, out[2], out[3]);
                });
                continue;
            }
            // Longer ranges use whole overview blocks, so the first and last may add peaks from
            // just outside the range.
            for (auto f = a; f < b;)
            {
                const int slot = retrograb::ring::slotOf (f, length);
                const int block = slot / RetrograbProcessor::overviewBlockFrames;
                if (block < ring.overviewBlocks())
                    fold (out, ring.overview.data() + (size_t) block * 4);
                // The last block may be cut short by the ring's end, so the step stops there and
                // the next one starts again at slot 0. With 256-frame blocks and a ring of 1000,
                // slot 900 is in block 3, whose end is 1000 instead of 1024, and f moves on by
                // 100.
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
        // The start rounds down and the end rounds up, so partly covered blocks count, limited to
        // the blocks the file has. With 256-frame blocks, frames 300 to 600 use blocks 1 and 2.
        const auto b1 = juce::jmin (blocks, (span.from + span.frames + history::peakBlockFrames - 1) / history::peakBlockFrames);
        if (b0 >= b1)
            continue;
        any = true;

        // Whole coarse blocks inside, fine blocks at the edges.
        const auto* c = file.coarse != nullptr && file.coarse->size() * history::coarsePeakBlocks >= fine.size() ? file.coarse.get() : nullptr;
        while (b0 < b1)
        {
            // A coarse entry is used only if it starts at b0 and ends no later than b1. With 8
            // fine blocks to an entry, blocks 6 to 19 are read as fine 6 and 7, coarse 1, then
            // fine 16 to 19. A coarse table too short for the fine one was already ruled out
            // above, which keeps this index in range.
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

// Draws one run, limited to the columns shared by the run, the strip and the clip region.
// updateWave() narrows the clip to a dirty range, so peaks are looked up for those columns only.
void HistoryStrip::paintRun (juce::Graphics& g, int runIndex, const juce::Rectangle<int>& body, double left, juce::Colour wave, float gain, bool twoLanes)
{
    const auto& run = current.runs[(size_t) runIndex];
    const auto x0 = layout.runX[(size_t) runIndex] - left;
    const auto x1 = layout.runEndX (current, runIndex) - left;
    const auto clip = g.getClipBounds();
    const int c0 = juce::jmax (0, (int) std::floor (x0), clip.getX());
    const int c1 = juce::jmin (getWidth(), (int) std::ceil (x1), clip.getRight());
    // Uses the run's own rate, as runs may differ: 0.01 seconds per pixel is 480 frames at 48000.
    const double framesPerPixel = secondsPerPixel * run.rate;

    const float laneH = twoLanes ? (float) body.getHeight() / 2.0f : (float) body.getHeight();
    const float mid0 = (float) body.getY() + laneH / 2.0f;
    const float mid1 = mid0 + laneH;
    const float half = laneH / 2.0f - 1.0f;

    g.setColour (wave);
    for (int c = c0; c < c1; ++c)
    {
        const auto from = (juce::int64) std::floor (((double) c - x0) * framesPerPixel);
        // A column ends where the next begins, so no frame is missed between them. Zoomed in past
        // one frame per pixel the two edges can fall together, and the minimum of one frame keeps
        // the column from being empty.
        const auto to = juce::jmax (from + 1, (juce::int64) std::floor (((double) c + 1.0 - x0) * framesPerPixel));
        float p[4];
        if (! peaksOf (run, from, to, p))
            continue;

        // Whole pixels: a column is one pixel wide, and integer rectangles
        // fill without edge tables.
        auto drawLane = [&] (float mid, float lo, float hi) {
            // The limits keep the bar inside its lane and reaching the middle line. With mid 50,
            // half 40 and gain 2, a high of 0.25 gives top 30 and a low of -0.1 gives bottom 58.
            // Silence still gets one pixel.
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
            // One lane shows the wider extent of both channels rather than their average, so a
            // peak in either stays visible.
            drawLane (mid0, juce::jmin (p[0], p[2]), juce::jmax (p[1], p[3]));
        }
    }
}

// Paints background, runs and gaps in the body's own coordinates. Whatever is drawn here stays in
// the kept image, so any new input must also reach waveKey() or the checks in updateWave(), or old
// pixels remain on screen.
void HistoryStrip::drawWave (juce::Graphics& g, const juce::Rectangle<int>& body, double left)
{
    const auto& theme = themeAt (processor.view.theme.load());
    const auto background = juce::Colour (theme.background);
    const auto wave = juce::Colour (theme.wave);
    const bool twoLanes = processor.view.visualMode.load() == 0;
    // A gain that is not finite counts as 0 dB, a factor of 1.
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
                // Each edge of the break is a column of slanted dashes, four pixels down and
                // across, then four rows of space.
                for (int edge : { gx + 4, gx + gw - 4 })
                    for (int y = body.getY(); y < body.getBottom(); y += 8)
                        for (int step = 0; step < 4; ++step)
                            g.fillRect (edge - 2 + step, y + step, 1, 1);
                const auto from = current.runs[(size_t) i].endSeconds(), to = current.runs[(size_t) i + 1].startSeconds;
                // A file of ours whose audio could not be read lies in the gap: say so there.
                const bool unreadable = snapshot != nullptr
                                        && std::any_of (snapshot->unreadable.begin(), snapshot->unreadable.end(), [from, to] (const history::FileEntry& e) { return e.endSeconds() > from - 0.5 && e.startSeconds < to + 0.5; });
                // The line break starts a new paragraph in drawGapLabel(). The dashes reach 5
                // pixels in from the left and 6 from the right, so a margin of 6 keeps the text
                // clear of them.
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
    // Hashes the exact bits, so that a small change in zoom or gain counts where a cast to an
    // integer would drop it.
    const auto bitsOf = [] (double d) { juce::uint64 u; std::memcpy (&u, &d, sizeof u); return u; };
    mix ((juce::uint64) getWidth());
    mix ((juce::uint64) getHeight());
    mix ((juce::uint64) processor.view.theme.load());
    mix ((juce::uint64) processor.view.visualMode.load());
    mix (bitsOf ((double) processor.view.displayGain.load()));
    mix (bitsOf (secondsPerPixel));
    // A new snapshot can land at the address of a freed one, so its version goes in as well.
    mix ((juce::uint64) reinterpret_cast<std::uintptr_t> (snapshot.get()));
    mix (snapshot != nullptr ? snapshot->version : 0);
    mix ((juce::uint64) processor.engine.ringGeneration.load());
    // Catches runs whose audio changes its source or is split differently while the view stands
    // still. The -2 avoids calling front() on an empty list.
    for (const auto& run : current.runs)
    {
        mix ((juce::uint64) run.pieces.size());
        mix ((juce::uint64) (run.pieces.empty() ? -2 : run.pieces.front().fileIndex));
    }
    return key;
}

// Brings waveImage up to date for this view. Expects left to be a whole number, as paint() passes
// it; a fraction would be lost in the integer shift and the picture would drift from the overlays.
void HistoryStrip::updateWave (const juce::Rectangle<int>& body, double left, int k)
{
    const int w = getWidth(), h = body.getHeight();
    if (w <= 0 || h <= 0)
        return;

    // The picture is kept at k device pixels per pixel, moved by whole pixels.
    const auto move = [this, k, h] (int to, int from, int width) {
        waveImage.moveImageSection (to * k, 0, from * k, 0, width * k, h * k);
    };

    const auto key = waveKey();
    std::vector<juce::Range<int>> dirty;
    std::vector<double> carried (current.runs.size(), 0.0);
    const int shift = (int) (left - waveLeft);
    // A shift of a full width or more leaves no column to reuse, so it is handled like a changed
    // key or size.
    if (key != shownWaveKey || waveImage.getWidth() != w * k || waveImage.getHeight() != h * k || std::abs (shift) >= w)
    {
        // The image is created uncleared, which works because the full range is marked dirty and
        // drawWave() fills the background first.
        waveImage = juce::Image (juce::Image::RGB, w * k, h * k, false);
        dirty.push_back ({ 0, w });
    }
    else
    {
        // The picture moves along with the view; only what came into view
        // and where new audio arrived are drawn again.
        if (shift > 0)
        {
            // With a width of 800 and a shift of 30, columns 30 to 799 move to 0 and columns 770
            // to 799 are drawn again.
            move (0, shift, w - shift);
            dirty.push_back ({ w - shift, w });
        }
        else if (shift < 0)
        {
            move (-shift, 0, w + shift);
            dirty.push_back ({ 0, -shift });
        }
        // Starts two columns before the old newest edge, since the last columns may have been only
        // partly filled when they were drawn.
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
            // How many pixels the audio slid left, plus the fraction left from the previous
            // update. At 0.01 seconds per pixel, a start 0.024 seconds later with 0.3 carried
            // gives 2.7: the picture moves two columns and 0.7 is kept.
            const double moved = (run.startSeconds - waveRuns[i].startSeconds) / secondsPerPixel + waveRuns[i].carried;
            // A changed length, a move backwards or one beyond the visible part can't be shown by
            // sliding, so the run's whole visible part is redrawn.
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
        // Ranges may overlap without harm, as drawWave() clears its clip before drawing. The scale
        // lets it work in strip pixels while the image has k times as many.
        juce::Graphics g (waveImage);
        g.addTransform (juce::AffineTransform::scale ((float) k));
        g.reduceClipRegion (range.getStart(), 0, range.getLength(), h);
        // The image holds the body without the ruler, so the body is placed at its origin.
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
    // A scale of 1.25 gives an image at 2, while the 0.01 allowance keeps one like 1.005 at 1
    // instead of doubling the image for a rounding error.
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
        // Both ends must be found in the same run. Otherwise nothing is drawn and selectedX stays
        // empty, so the ruler shows no readout either.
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
        // Preview from files counts played frames from its start frame; preview from the ring
        // reports a capture position that has to be mapped into the timeline. A negative position,
        // or one no longer found there, draws no line.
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
    // The plate ends at the selection's visible end, but doesn't start before its visible start.
    // With a 120-pixel plate, a selection from 100 to 300 puts it at 180 and one from 100 to 150
    // at 100. The outer limit then keeps it inside the strip.
    const int x = juce::jlimit (0, juce::jmax (0, getWidth() - w), juce::roundToInt (juce::jmax (visibleStart, visibleEnd - (float) w)));
    const auto plate = juce::Rectangle<int> (x, 0, w, rulerHeight);
    retrograb::readouts::drawPlate (g, plate, label, background, text);
    g.setColour (text.withAlpha (0.6f));
    g.drawRect (plate, 1);
}
