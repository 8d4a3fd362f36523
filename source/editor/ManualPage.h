#pragma once

/** The one-page manual opened from the options menu, all ASCII. */
namespace retrograb
{
    inline constexpr const char* manualPageHtml = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Retrograb Manual</title>
<style>
body { font: 15px system-ui; background: #1c1d20; color: #ddd; max-width: 720px; margin: 40px auto; padding: 0 16px; }
code { background: #333; padding: 1px 5px; border-radius: 3px; }
</style>
</head>
<body>
<h1>Retrograb</h1>
<p>Orvane. Invisible recorder: audio passes unchanged. The strip shows the whole loop;
the record line sweeps left to right and wraps, overwriting the oldest audio.</p>
<h2>Mouse</h2>
<ul>
<li>Drag: select a region</li>
<li>Drag the selection: drop a WAV into your DAW or file manager (a copy stays in
<code>Music/Retrograb/Clips</code>)</li>
<li><code>Alt</code>+hold: preview from that point while held</li>
<li><code>Ctrl+Shift</code>+click: zoom in (right-click: zoom out), <code>Ctrl</code>+wheel: zoom</li>
<li>Middle drag: scroll when zoomed</li>
<li>Right-click or <code>Ctrl</code>+click: the menu</li>
</ul>
<h2>Menu</h2>
<ul>
<li>Settings: recording path, WAV format, Auto Trim, auto-save and how long to keep its files,
display and input options, Capture Playback, this manual</li>
<li>Duration: the length of the loop (30 s to 15 min)</li>
<li>Mute Output</li>
<li>Pause Capture: stops and resumes recording into the loop</li>
<li>History (<code>H</code>): the loop and this instance's auto-saved files as one timeline,
newest at the right, with a wall-clock ruler and a break at every gap; select, preview, drag out
and save across files</li>
<li>Save Selection As... (<code>Ctrl+S</code> in the standalone app) and Save Whole Loop As...</li>
<li>Save Last 30 s (<code>Ctrl+Shift+S</code>): writes the newest 30 seconds into
<code>Music/Retrograb/Clips</code>, untrimmed; Save Last Length sets how much (10 s to the whole loop)</li>
<li>Mark (<code>M</code>): a flag at the newest audio; clips holding marks carry them as
WAV cue points "Mark 1", "Mark 2"...</li>
<li>Marks: the newest 20 marks, of the loop and of the auto-save files; choosing one selects
from it to the next mark, in the loop or in History; Delete takes one out, of the files too</li>
<li>MIDI Triggers: Learn Save Last / Learn Mark take the next note or pedal press; Forget clears them</li>
<li>OSC: 127.0.0.1:9470 (or the next free port up to 9479): send <code>/retrograb/save</code>
[seconds] or <code>/retrograb/mark</code> [label] from this machine, e.g.
<code>oscsend 127.0.0.1 9470 /retrograb/save</code></li>
<li>Themes</li>
<li>About - Orvane: the maker's web page</li>
</ul>
<h2>Auto-save folder</h2>
<p>30-second WAV files are written in the background. Files older than "Keep files"
are deleted, but only the auto-save files Retrograb wrote itself (each is marked as such
inside); clips and anything else in the folder are never touched. When auto-save fails,
the strip says why at its bottom left.</p>
<h2>Auto Trim</h2>
<p>Removes silence (below -60 dBFS) at both ends of a dragged clip.</p>
</body>
</html>
)html";
}
