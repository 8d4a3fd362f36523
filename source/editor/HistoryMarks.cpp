// The History view's marks, and what it says of where the kept audio ends.
#include "HistoryStrip.h"
#include "MarkFlags.h"
#include "MenuLabels.h"
#include "Themes.h"
#include "ring/SafeMath.h"

namespace history = retrograb::history;

void HistoryStrip::updateMarks()
{
    // Deleted marks stay out until the files say so too.
    for (auto it = hiddenFileMarks.begin(); it != hiddenFileMarks.end();)
    {
        const auto entry = std::find_if (current.files.begin(), current.files.end(), [&it] (const history::FileEntry& e) { return e.file.getFullPathName() == it->first; });
        const bool stillThere = entry != current.files.end()
                                && std::any_of (entry->marks.begin(), entry->marks.end(), [&it] (const retrograb::files::FileMark& m) { return m.frame == it->second; });
        it = stillThere ? std::next (it) : hiddenFileMarks.erase (it);
    }

    shownMarks.clear();
    for (auto& m : history::marksOf (current, processor.clipSource().cues))
        if (m.inRing || hiddenFileMarks.count ({ current.files[(size_t) m.fileIndex].file.getFullPathName(), m.fileFrame }) == 0)
            shownMarks.push_back (std::move (m));

    // Said when this instance's own files went by its Keep, or when the
    // oldest left is about to: the audio before it is not kept for longer.
    keepText = {};
    if (current.runs.empty() || current.runs.front().pieces.empty() || current.runs.front().pieces.front().inRing())
        return;
    auto& rec = processor.diskRecorder;
    const auto keep = retrograb::usableKeepMinutes (rec.keepMinutes.load());
    const auto& oldest = current.files[(size_t) current.runs.front().pieces.front().fileIndex];
    const auto ageMs = (double) (juce::Time::currentTimeMillis() - oldest.modifiedMs);
    const auto dueMs = keep * 60000.0 - 1000.0 * DiskRecorder::secondsPerFile - (double) DiskRecorder::pruneIntervalMs;
    if (rec.status.ownFilesPruned.load() > 0 || ageMs >= dueMs)
        keepText = "older audio deleted after " + retrograb::labels::keepFiles (keep) + ": Options > Keep files";
}

void HistoryStrip::paintMarks (juce::Graphics& g, const juce::Rectangle<int>& body, double left)
{
    const auto& theme = themeAt (processor.view.theme.load());
    const auto accent = juce::Colour (theme.recordLine), background = juce::Colour (theme.background);
    const auto top = (float) body.getY(), height = (float) body.getHeight();

    std::vector<retrograb::MarkFlag> markFlags;
    for (const auto& m : shownMarks)
    {
        const auto x = (float) std::round (layout.xOf (current, m.run, (double) m.frame) - left);
        if (x < -9.0f || x > (float) getWidth() + 1.0f)
            continue;
        retrograb::drawMarkFlag (g, x, top, height, accent);
        markFlags.push_back ({ x, m.label });
    }
    const auto newest = current.runs.empty() ? -1.0f : (float) (layout.width - left);
    for (const auto& label : retrograb::markLabelsFor (std::move (markFlags), getWidth(), top, newest))
        retrograb::drawMarkLabel (g, label, accent, background);

    if (keepText.isEmpty() || current.runs.empty())
        return;

    // At the left end of the oldest audio, where what is kept begins: in the
    // empty stretch before it when that has room, else over its start.
    const auto x0 = (float) (layout.runX.front() - left);
    const auto font = juce::Font (11.0f);
    const auto w = (float) font.getStringWidth (keepText) + 12.0f;
    const auto plate = juce::Rectangle<float> (x0 - 6.0f >= w ? x0 - 6.0f - w : x0 + 4.0f, (float) body.getBottom() - 19.0f, w, 16.0f);
    if (plate.getRight() < 0.0f || x0 > (float) getWidth())
        return;
    const auto wave = juce::Colour (theme.wave);
    g.setColour (wave.withAlpha (0.6f));
    g.fillRect (x0, top, 1.0f, height);
    g.setColour (background.withAlpha (0.85f));
    g.fillRoundedRectangle (plate, 3.0f);
    g.setColour (wave);
    g.setFont (font);
    g.drawText (keepText, plate.withTrimmedLeft (6.0f), juce::Justification::centredLeft, false);
}

void HistoryStrip::hideFileMark (const juce::File& file, juce::int64 fileFrame)
{
    hiddenFileMarks.insert ({ file.getFullPathName(), fileFrame });
    updateMarks();
    repaint();
}

void HistoryStrip::showSelection (double fromSeconds, double toSeconds)
{
    selFrom = fromSeconds;
    selTo = toSeconds;
    wantInView = fromSeconds;
    bringIntoView();
    repaint();
}

void HistoryStrip::bringIntoView()
{
    // Files not indexed yet, the first zoom not taken: the next ticks try again.
    const auto at = current.find (*wantInView);
    if (! at.has_value() || getWidth() <= 0 || ! fitted)
        return;
    wantInView.reset();

    // The start a tenth of the way in, unless it is in view already.
    layout = history::Layout::of (current, secondsPerPixel);
    const auto x = layout.xOf (current, at->first, (double) at->second);
    const auto w = (double) getWidth();
    const auto leftX = leftContentX();
    if (x < leftX || x > leftX + w * 0.9)
        offsetFromEnd = layout.width - (x - w * 0.1) - w;
    clampOffset();
    holdView();
    following = offsetFromEnd <= 0.5;
}
