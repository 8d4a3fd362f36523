#include "ClipExport.h"
#include "files/IntegerSamples.h"
#include "ring/RingSpans.h"

#include <cerrno>

namespace retrograb::clip
{
    FrameRange boundsFor (int selStart, int selEnd, juce::int64 writeCounter, int ringLength) noexcept
    {
        const auto length = (juce::int64) ringLength;
        if (length <= 0 || selStart < 0 || selEnd <= selStart)
            return {};

        const auto wp = writeCounter % length;
        const juce::int64 end = selStart < wp ? juce::jmin ((juce::int64) selEnd, wp) : (juce::int64) selEnd;

        const auto absStart = ring::latestFrameAt (selStart, writeCounter, ringLength);
        const auto absEnd = absStart + (end - selStart);
        FrameRange r;
        r.from = juce::jmax (absStart, writeCounter - length, (juce::int64) 0);
        r.to = juce::jmin (absEnd, writeCounter);
        if (r.to < r.from)
            r.to = r.from;
        return r;
    }

    void forEachSpan (const juce::AudioBuffer<float>& ring, juce::int64 from, juce::int64 count, int chunk,
                      const std::function<bool (const float*, const float*, int)>& fn)
    {
        ring::forEachSpan (from, count, ring.getNumSamples(), chunk, [&] (int slot, juce::int64, int n) {
            return fn (ring.getReadPointer (0, slot), ring.getReadPointer (1, slot), n);
        });
    }

    std::optional<FrameRange> trimmedInRing (const juce::AudioBuffer<float>& ring, FrameRange range)
    {
        const auto length = (juce::int64) ring.getNumSamples();
        if (length <= 0 || range.length() <= 0)
            return range;

        auto soundAt = [&ring, length] (juce::int64 f) {
            const auto s = (int) (f % length);
            return isSound (ring.getSample (0, s), ring.getSample (1, s));
        };

        return trimmedBy (range, soundAt);
    }

    FrameRange capturedPart (FrameRange range, juce::int64 writeCounter, juce::int64 heldFrom) noexcept
    {
        range.to = juce::jmin (range.to, writeCounter);
        range.from = juce::jmax (range.from, heldFrom, (juce::int64) 0);
        return range;
    }

    std::optional<juce::int64> hostTimelinePosition (const std::vector<juce::int64>& hostPositions, int blockFrames,
                                                     int ringLength, FrameRange range, juce::int64 oldestHeld)
    {
        const auto length = (juce::int64) ringLength;
        if (length <= 0 || blockFrames <= 0 || range.length() <= 0)
            return std::nullopt;

        // Walk the blocks the range touches; each must sit exactly as far along
        // the timeline as it is along the capture.
        std::optional<juce::int64> start;
        for (auto f = range.from; f < range.to;)
        {
            const auto slot = f % length;
            const auto block = (size_t) (slot / blockFrames);
            const auto blockStart = f - (slot - (juce::int64) block * blockFrames);     // absolute frame of its first slot
            const auto next = juce::jmin (blockStart + blockFrames, f - slot + length); // next block, or the ring's start

            // A block whose first frame the capture has overwritten already
            // carries the newer lap's position: it says nothing here.
            if (blockStart < oldestHeld)
            {
                f = next;
                continue;
            }

            if (block >= hostPositions.size() || hostPositions[block] < 0)
                return std::nullopt;

            // The timeline position range.from has if this block is right.
            const auto implied = hostPositions[block] + (f - blockStart) - (f - range.from);
            if (! start.has_value())
                start = implied;
            else if (implied != *start)
                return std::nullopt;

            f = next;
        }
        return start;
    }

    juce::String clipDescription (bool onHostTimeline)
    {
        return files::clipDescription + (onHostTimeline ? ", host timeline" : ", wall clock");
    }

    void addCuePoints (juce::StringPairArray& metadata, const std::vector<CuePoint>& cues, FrameRange range)
    {
        int count = 0;
        for (const auto& cue : cues)
        {
            // A mark on the clip's end still belongs to it: the save came right after it.
            if (cue.frame < range.from || cue.frame > range.to)
                continue;

            const auto offset = juce::String (cue.frame - range.from);
            const auto id = juce::String (count + 1);
            const auto cuePrefix = "Cue" + juce::String (count);
            metadata.set (cuePrefix + "Identifier", id);
            // The position in play order: with no playlist, the sample offset too.
            metadata.set (cuePrefix + "Order", offset);
            metadata.set (cuePrefix + "Offset", offset);
            const auto labelPrefix = "CueLabel" + juce::String (count);
            metadata.set (labelPrefix + "Identifier", id);
            metadata.set (labelPrefix + "Text", cue.label.isNotEmpty() ? cue.label : "Mark " + id);
            ++count;
        }

        if (count > 0)
        {
            metadata.set ("NumCuePoints", juce::String (count));
            metadata.set ("NumCueLabels", juce::String (count));
        }
    }

    FrameRange wholeLoop (juce::int64 writeCounter, int ringLength) noexcept
    {
        return { juce::jmax ((juce::int64) 0, writeCounter - ringLength), writeCounter };
    }

    namespace
    {
        constexpr int writeChunkFrames = 65536;

        files::Failure failureOf (int error, juce::OutputStream* stream)
        {
            if (error != 0)
                return files::failureFromErrno (error);
            if (auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream))
                if (fileStream->getStatus().getErrorMessage().containsIgnoreCase ("space"))
                    return files::Failure::diskFull;
            return files::Failure::writeError;
        }

        /** Writes the frames walk hands over into file (replacing what it held)
            through its handle; checked through to the size on disk. */
        files::Failure writeFrames (const FrameWalk& walk, juce::int64 frames, double rate, int bitDepth, const files::CreatedFile& file,
                                    const juce::StringPairArray& mark, const StreamOpener& openStream)
        {
            // A later pass replaces what an earlier one wrote.
            int error = 0;
            if (! file.handle.truncate (0, error))
                return files::failureFromErrno (error);

            auto out = openStream != nullptr ? openStream (file.file) : file.handle.createOutputStream (1 << 20, error);
            if (out == nullptr)
                return files::Failure::notWritable;

            juce::WavAudioFormat wav;
            auto* stream = out.get();
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (stream, rate, juce::AudioChannelSet::stereo(), bitDepth, mark, 0));
            if (writer == nullptr)
                return files::Failure::formatRefused;
            out.release(); // owned by the writer now

            juce::int64 handed = 0;
            auto failure = files::Failure::none;
            std::vector<int> scratchL, scratchR;
            const auto walked = walk ([&] (const float* l, const float* r, int n) {
                const float* channels[] = { l, r };
                errno = 0;
                handed += n;
                if (files::writeSamples (*writer, channels, n, bitDepth, scratchL, scratchR))
                    return true;
                failure = failureOf (files::writeErrorOf (stream), stream);
                return false;
            });
            if (failure == files::Failure::none && walked != files::Failure::none)
                failure = walked;
            if (failure == files::Failure::none && handed != frames)
                failure = files::Failure::writeError;
            if (failure == files::Failure::none)
            {
                errno = 0;
                if (! writer->flush() || files::streamError (stream) != 0)
                    failure = failureOf (files::writeErrorOf (stream), stream);
                else if (auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream); fileStream != nullptr && fileStream->getStatus().failed())
                    failure = failureOf (0, stream);
            }

            writer.reset(); // the final header, and the stream closed
            if (failure != files::Failure::none)
                return failure;

            // What a DAW will read: a header covering every frame, and the bytes behind it.
            auto in = file.handle.createInputStream();
            if (in == nullptr)
                return files::Failure::writeError;
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (in.release(), true));
            const auto dataBytes = frames * 2 * (bitDepth / 8);
            const auto info = file.handle.info();
            if (reader == nullptr || reader->lengthInSamples != frames || reader->numChannels != 2
                || ! info.has_value() || info->size < dataBytes + 44)
                return files::Failure::writeError;

            return files::Failure::none;
        }

        /** Writes range from the ring into file. Each chunk is copied out of
            the ring and then checked: one the capture reached while it was
            copied ends the pass with overtaken, `handed` saying how many
            frames went into the file before it. */
        files::Failure writeRange (const Source& source, FrameRange range, int bitDepth, const files::CreatedFile& file,
                                   const juce::StringPairArray& mark, const StreamOpener& openStream, juce::int64& handed)
        {
            handed = 0;
            const FrameWalk walk = [&] (const std::function<bool (const float*, const float*, int)>& sink) {
                juce::AudioBuffer<float> scratch (2, (int) juce::jmin<juce::int64> (writeChunkFrames, juce::jmax<juce::int64> (1, range.length())));
                for (auto pos = range.from; pos < range.to;)
                {
                    const int n = (int) juce::jmin<juce::int64> (scratch.getNumSamples(), range.to - pos);
                    {
                        const RingHold hold (source);
                        if (stopped (source))
                            return files::Failure::writeError;
                        if (! hold.sameRing())
                            return files::Failure::loopReset;
                        const auto length = (juce::int64) source.ring.getNumSamples();
                        ring::forEachSpan (pos, n, (int) length, n, [&] (int slot, juce::int64 offset, int k) {
                            scratch.copyFrom (0, (int) offset, source.ring, 0, slot, k);
                            scratch.copyFrom (1, (int) offset, source.ring, 1, slot, k);
                        });
                        // What was copied, before the limit is looked at: the
                        // capture had not begun to overwrite any of it.
                        std::atomic_thread_fence (std::memory_order_acquire);
                        if (pos < source.writeLimit.load() - length)
                            return files::Failure::overtaken;
                    }

                    if (! sink (scratch.getReadPointer (0), scratch.getReadPointer (1), n))
                        return files::Failure::none; // the writer's own failure
                    handed += n;
                    pos += n;
                }
                return files::Failure::none;
            };
            return writeFrames (walk, range.length(), source.sampleRate, bitDepth, file, mark, openStream);
        }
    }

    namespace
    {
        /** Writes range into file, again without the oldest frames whenever
            the capture overtook the copy; deletes file on failure. With
            oldestMayGo, what is asked for starts wherever the ring's oldest
            frame is when the first frame is read. */
        Result writePasses (const Source& source, FrameRange range, bool trim, bool oldestMayGo, int bitDepth,
                            const files::FileHandle& folder, const files::CreatedFile& file, juce::Time now, const StreamOpener& openStream)
        {
            Result result;
            result.asked = range;
            auto failure = files::Failure::overtaken; // unless a pass says otherwise
            bool anyRead = false;

            // The copy outruns the capture many times over: a pass only fails
            // when a block lands on its first chunk, or the writer stalls.
            // Each retry starts from the ring's oldest frame, then further
            // ahead of it.
            juce::int64 lead = 0;
            for (int pass = 0; pass < 8; ++pass)
            {
                FrameRange toWrite;
                juce::StringPairArray mark;
                {
                    const RingHold hold (source);
                    if (stopped (source) || ! hold.sameRing())
                    {
                        failure = stopped (source) ? files::Failure::writeError : files::Failure::loopReset;
                        break;
                    }
                    const auto length = (juce::int64) source.ring.getNumSamples();
                    std::atomic_thread_fence (std::memory_order_acquire);
                    const auto counter = source.writeCounter.load();
                    const auto limitBefore = source.writeLimit.load();
                    const auto heldFrom = limitBefore - length + lead;
                    range = capturedPart (range, counter, heldFrom);
                    if (oldestMayGo && ! anyRead)
                        result.asked.from = juce::jmax (result.asked.from, juce::jmin (range.from, result.asked.to));
                    if (range.length() <= 0)
                    {
                        // Either the capture has passed all of it, or none of it was captured yet.
                        failure = range.to <= heldFrom ? files::Failure::overtaken : files::Failure::none;
                        break;
                    }

                    const auto trimmed = trim ? trimmedInRing (source.ring, range) : std::optional<FrameRange> (range);
                    if (! trimmed.has_value())
                    {
                        failure = files::Failure::overtaken;
                        break;
                    }
                    toWrite = *trimmed;

                    const auto agoMs = (juce::int64) ((double) (counter - toWrite.from) * 1000.0 / juce::jmax (1.0, source.sampleRate));
                    const auto firstFrame = juce::Time (now.toMilliseconds() - agoMs);
                    const auto timeline = source.hostPositions != nullptr
                                              ? hostTimelinePosition (*source.hostPositions, source.blockFrames, (int) length, toWrite, limitBefore - length)
                                              : std::nullopt;
                    mark = timeline.has_value()
                               ? files::markFor (clipDescription (true), firstFrame, *timeline)
                               : files::markFor (clipDescription (false), firstFrame, source.sampleRate);
                    addCuePoints (mark, source.cues, toWrite);
                }

                juce::int64 handed = 0;
                failure = writeRange (source, toWrite, bitDepth, file, mark, openStream, handed);
                if (failure == files::Failure::none)
                {
                    result.file = file.file;
                    result.frames = toWrite;
                    return result;
                }
                if (failure != files::Failure::overtaken)
                    break;

                anyRead = anyRead || handed > 0;
                lead = pass == 0 ? 0 : (juce::int64) 1024 << pass;
            }

            if (const auto info = file.handle.info())
                folder.removeIfStill (file.file.getFileName(), *info);
            result.failure = failure;
            return result;
        }
    }

    namespace
    {
        /** Puts the part file just written in place of target; the result says what happened. */
        Result putInPlace (const files::FileHandle& folderHandle, const files::CreatedFile& part, const juce::File& target, Result result)
        {
            // Only the file just written is put in place: a name swapped
            // meanwhile (for a link, say) is left alone and nothing is saved.
            const auto written = part.handle.info();
            const auto named = folderHandle.infoOf (part.file.getFileName());
            if (! written.has_value() || ! named.has_value() || ! named->isSameFileAs (*written))
                return { {}, files::Failure::writeError, {}, result.asked };

            // One step: whoever reads the target finds the old file or the
            // new one, and a crash in between loses neither. A link at the
            // target is replaced, never followed.
            int error = 0;
            if (! folderHandle.rename (part.file.getFileName(), target.getFileName(), error))
            {
                if (const auto info = part.handle.info())
                    folderHandle.removeIfStill (part.file.getFileName(), *info);
                return { {}, files::failureFromErrno (error), {}, result.asked };
            }
            result.file = target;
            return result;
        }
    }

    Result exportClip (const Source& source, FrameRange range, bool trim, int bitDepth,
                       const juce::File& folder, juce::Time now, const StreamOpener& openStream)
    {
        Result result;
        if (source.ring.getNumSamples() <= 0 || range.length() <= 0)
            return result;

        if (! files::makeFolder (folder))
        {
            result.failure = files::Failure::folderUnavailable;
            return result;
        }

        int error = 0;
        const auto folderHandle = files::FileHandle::openFolder (folder, error);
        if (! folderHandle.isOpen())
        {
            result.failure = files::failureFromErrno (error);
            return result;
        }

        auto failure = files::Failure::none;
        const auto file = files::createExclusively (folderHandle, folder.getChildFile (files::autoSaveName (now)), failure);
        if (! file.ok())
        {
            result.failure = failure;
            return result;
        }

        return writePasses (source, range, trim, false, bitDepth, folderHandle, file, now, openStream);
    }

    namespace
    {
        int ringLengthOf (const Source& source)
        {
            const RingHold hold (source);
            return source.ring.getNumSamples();
        }

        Result saveRangeAs (const Source& source, FrameRange range, bool oldestMayGo, int bitDepth, const juce::File& target,
                            juce::Time now, const StreamOpener& openStream, const std::function<void (const juce::File&)>& afterCreate)
        {
            Result result;
            if (ringLengthOf (source) <= 0 || range.length() <= 0 || target == juce::File())
                return result;

            int error = 0;
            const auto folder = target.getParentDirectory();
            const auto folderHandle = files::FileHandle::openFolder (folder, error);
            if (! folderHandle.isOpen())
            {
                result.failure = files::Failure::folderUnavailable;
                return result;
            }

            auto failure = files::Failure::none;
            const auto part = files::createExclusively (folderHandle, folder.getChildFile ("." + target.getFileName() + ".part"), failure);
            if (! part.ok())
            {
                result.failure = failure;
                return result;
            }

            if (afterCreate != nullptr)
                afterCreate (part.file);

            result = writePasses (source, range, false, oldestMayGo, bitDepth, folderHandle, part, now, openStream);
            if (result.written())
                result = putInPlace (folderHandle, part, target, result);
            return result;
        }
    }

    Result saveClipAs (const Source& source, FrameRange range, int bitDepth,
                       const juce::File& target, juce::Time now, const StreamOpener& openStream,
                       const std::function<void (const juce::File&)>& afterCreate)
    {
        return saveRangeAs (source, range, false, bitDepth, target, now, openStream, afterCreate);
    }

    Result saveWholeLoopAs (const Source& source, juce::int64 upTo, int bitDepth,
                            const juce::File& target, juce::Time now, const StreamOpener& openStream)
    {
        return saveRangeAs (source, wholeLoop (upTo, ringLengthOf (source)), true, bitDepth, target, now, openStream, {});
    }

    Result writeWalkedClip (const FrameWalk& walk, juce::int64 frames, double rate, juce::Time firstFrame, int bitDepth,
                            const juce::File& folder, const juce::File& target, juce::Time now, const StreamOpener& openStream,
                            const std::vector<CuePoint>& cues, std::optional<juce::int64> hostTimeline)
    {
        Result result;
        if (frames <= 0 || ! (rate > 0.0))
            return result;

        const auto dir = target != juce::File() ? target.getParentDirectory() : folder;
        if (target == juce::File() && ! files::makeFolder (dir))
        {
            result.failure = files::Failure::folderUnavailable;
            return result;
        }

        int error = 0;
        const auto folderHandle = files::FileHandle::openFolder (dir, error);
        if (! folderHandle.isOpen())
        {
            result.failure = target != juce::File() ? files::Failure::folderUnavailable : files::failureFromErrno (error);
            return result;
        }

        const auto name = target != juce::File() ? "." + target.getFileName() + ".part" : files::autoSaveName (now);
        auto failure = files::Failure::none;
        const auto file = files::createExclusively (folderHandle, dir.getChildFile (name), failure);
        if (! file.ok())
        {
            result.failure = failure;
            return result;
        }

        auto mark = hostTimeline.has_value() ? files::markFor (clipDescription (true), firstFrame, *hostTimeline)
                                             : files::markFor (clipDescription (false), firstFrame, rate);
        addCuePoints (mark, cues, { 0, frames });
        failure = writeFrames (walk, frames, rate, bitDepth, file, mark, openStream);
        if (failure != files::Failure::none)
        {
            // Never a partial clip: what could not be written in full goes.
            if (const auto info = file.handle.info())
                folderHandle.removeIfStill (file.file.getFileName(), *info);
            result.failure = failure;
            return result;
        }

        result.file = file.file;
        result.frames = { 0, frames };
        return target != juce::File() ? putInPlace (folderHandle, file, target, result) : result;
    }

    juce::File clipsFolder()
    {
        return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Retrograb").getChildFile ("Clips");
    }
}
