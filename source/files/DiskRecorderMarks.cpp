// The recorder's marks: taken from any thread, put into the file that gets
// their frame, and taken out again wherever they went.
#include "DiskRecorder.h"

#include <algorithm>

namespace files = retrograb::files;

namespace
{
    /** Requests beyond this (a thread that cannot keep up) drop the oldest. */
    constexpr size_t maxMarkRequests = 4 * DiskRecorder::maxPendingMarks;
    /** Marks kept for the open file, beyond what its header may hold: room for
        a few to be deleted and the next ones to move up. */
    constexpr size_t maxOpenFileMarks = 4 * files::maxMarksPerFile;

    void eraseAt (std::vector<files::FileMark>& marks, juce::int64 frame)
    {
        marks.erase (std::remove_if (marks.begin(), marks.end(), [frame] (const files::FileMark& m) { return m.frame == frame; }), marks.end());
    }
}

void DiskRecorder::addMark (juce::int64 frame, int generation, const juce::String& label)
{
    const juce::ScopedLock sl (markRequestLock);
    if (markRequests.size() >= maxMarkRequests)
        markRequests.erase (markRequests.begin());
    markRequests.push_back ({ MarkRequest::Kind::add, frame, generation, files::cleanMarkLabel (label), {} });
    markRequestsWaiting = true;
    notify();
}

void DiskRecorder::removeMark (juce::int64 frame, int generation)
{
    const juce::ScopedLock sl (markRequestLock);
    markRequests.push_back ({ MarkRequest::Kind::remove, frame, generation, {}, {} });
    markRequestsWaiting = true;
    notify();
}

void DiskRecorder::removeFileMark (const juce::File& file, juce::int64 fileFrame)
{
    const juce::ScopedLock sl (markRequestLock);
    markRequests.push_back ({ MarkRequest::Kind::removeInFile, fileFrame, 0, {}, file });
    markRequestsWaiting = true;
    notify();
}

bool DiskRecorder::marksSettled() const
{
    return ! markRequestsWaiting.load() && ! markRequestBusy.load();
}

void DiskRecorder::takeMarkRequests()
{
    if (! markRequestsWaiting.load())
        return;

    markRequestBusy = true;
    std::vector<MarkRequest> taken;
    {
        const juce::ScopedLock sl (markRequestLock);
        taken.swap (markRequests);
        markRequestsWaiting = false;
    }

    for (const auto& r : taken)
    {
        if (r.kind == MarkRequest::Kind::add && r.generation == writtenEndGeneration && r.frame < writtenEnd)
        {
            // Its frame was written before the mark came (the message thread
            // was busy): it goes where that frame is.
            if (const auto at = whereWritten (r.frame, r.generation))
                editMarksIn (at->first, [&] (std::vector<files::FileMark>& marks) { marks.push_back ({ at->second, r.label }); });
        }
        else if (r.kind == MarkRequest::Kind::add)
        {
            // In frame order: a pedal's mark from the audio thread's queue may come after a later key's.
            const auto at = std::upper_bound (pendingMarks.begin(), pendingMarks.end(), r.frame,
                                              [] (juce::int64 f, const PendingMark& m) { return f < m.frame; });
            pendingMarks.insert (at, { r.frame, r.generation, r.label });
            if (pendingMarks.size() > (size_t) maxPendingMarks)
                pendingMarks.erase (pendingMarks.begin());
        }
        else if (r.kind == MarkRequest::Kind::remove)
        {
            const auto before = pendingMarks.size();
            pendingMarks.erase (std::remove_if (pendingMarks.begin(), pendingMarks.end(),
                                                [&r] (const PendingMark& m) { return m.frame == r.frame && m.generation == r.generation; }),
                                pendingMarks.end());
            if (pendingMarks.size() == before)
                if (const auto at = whereWritten (r.frame, r.generation))
                    editMarksIn (at->first, [fileFrame = at->second] (std::vector<files::FileMark>& marks) { eraseAt (marks, fileFrame); });
        }
        else
        {
            editMarksIn (r.file, [fileFrame = r.frame] (std::vector<files::FileMark>& marks) { eraseAt (marks, fileFrame); });
        }
    }
    markRequestBusy = false;
}

std::optional<std::pair<juce::File, juce::int64>> DiskRecorder::whereWritten (juce::int64 frame, int generation) const
{
    // The newest record of a file that holds the frame says where in it the frame went.
    const auto records = writtenFiles();
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->generation == generation && frame >= it->firstFrame && frame <= it->firstFrame + it->frames)
            return std::make_pair (it->file, it->fileOffset + (frame - it->firstFrame));
    return std::nullopt;
}

void DiskRecorder::editMarksIn (const juce::File& file, const std::function<void (std::vector<files::FileMark>&)>& edit)
{
    if (writer != nullptr && file == currentFile)
    {
        const auto before = openFileMarks;
        edit (openFileMarks);
        if (openFileMarks != before)
            giveMarksToWriter();
        return;
    }

    // A closed file is rewritten in place; the History view reads it again
    // when it next looks, since its time changed.
    files::editFileMarks (file, getInstanceId(), fileHandle.info(), edit);
}

void DiskRecorder::placeMarks (juce::int64 first, int n, int generation, juce::int64 fileFrame)
{
    bool placed = false;
    for (auto it = pendingMarks.begin(); it != pendingMarks.end();)
    {
        if (it->generation == generation && it->frame >= first && it->frame < first + n)
        {
            openFileMarks.push_back ({ fileFrame + (it->frame - first), it->label });
            it = pendingMarks.erase (it);
            placed = true;
        }
        else
        {
            ++it;
        }
    }
    writtenEnd = first + n;
    writtenEndGeneration = generation;
    if (placed)
        giveMarksToWriter();
}

void DiskRecorder::placeEndMarks()
{
    // Nothing follows on: a mark right after the last frame ends this file.
    if (writer == nullptr)
        return;
    const auto before = pendingMarks.size();
    for (auto it = pendingMarks.begin(); it != pendingMarks.end();)
    {
        if (it->generation == writtenEndGeneration && it->frame == writtenEnd)
        {
            openFileMarks.push_back ({ framesInFile, it->label });
            it = pendingMarks.erase (it);
        }
        else
        {
            ++it;
        }
    }
    if (pendingMarks.size() != before)
        giveMarksToWriter();
}

void DiskRecorder::dropPassedMarks()
{
    // A frame the queue has gone past without writing it (auto-save off, a
    // failed file) takes its mark with it; a later ring's marks wait.
    const auto passed = numbering.frame + (framesConsumed - numbering.at);
    pendingMarks.erase (std::remove_if (pendingMarks.begin(), pendingMarks.end(),
                                        [this, passed] (const PendingMark& m) {
                                            return m.generation < numbering.generation || (m.generation == numbering.generation && m.frame < passed);
                                        }),
                        pendingMarks.end());
}

void DiskRecorder::giveMarksToWriter()
{
    if (writer == nullptr)
        return;

    std::stable_sort (openFileMarks.begin(), openFileMarks.end(), [] (const files::FileMark& a, const files::FileMark& b) { return a.frame < b.frame; });
    if (openFileMarks.size() > maxOpenFileMarks)
        openFileMarks.resize (maxOpenFileMarks);
    if (writer->setMarks (openFileMarks) < (int) openFileMarks.size())
        status.lastMarkLostMs = juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter());
    headerStale = true;
}
