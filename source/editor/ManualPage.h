/*
 * Holds the user manual as one constant string of HTML, compiled into the program. The text goes
 * through mouse gestures, keys, menu entries, the auto-save folder and Auto Trim, and its style
 * sheet sits in the head, so the page loads no other resource. Nothing in it is generated: key
 * names, menu texts and figures such as the 10 ms step or the 64-sample minimum are typed by hand,
 * not taken from the constants and label functions the editor uses. A change to a shortcut, a menu
 * entry or a limit therefore has to be repeated here, or the page describes the old behaviour.
 */
#pragma once

/** The one-page manual opened from the options menu, all ASCII. */
namespace retrograb
{
    /* The raw literal ends only at a closing parenthesis followed by html and a double quote, so
       quotes and parentheses in the text, as around "Auto-save format", need no escaping, and
       backslash sequences are not translated. The text starts right after the opening parenthesis,
       which makes the doctype its first characters. HTML keeps its own rules: a literal ampersand
       or less-than sign in the text has to be written as an entity. Line breaks inside paragraphs
       show as single spaces, so sentences can be rewrapped freely. Being inline, the pointer is
       one object however many sources include the header. */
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
<li><code>Alt</code>+hold: preview from that point while held (where the desktop takes
<code>Alt</code>+drag to move windows, hold <code>Space</code> instead)</li>
<li><code>Ctrl+Shift</code>+click: zoom in (right-click: zoom out), <code>Ctrl</code>+wheel: zoom</li>
<li>Middle drag: scroll when zoomed</li>
<li>Right-click or <code>Ctrl</code>+click: the menu</li>
</ul>
<h2>Keys</h2>
<p>With the window focused (click the strip); in a plug-in host, keys the strip has
nothing to do with go on to the host.</p>
<ul>
<li><code>Space</code> held with the pointer over the strip: preview from the pointer, as
<code>Alt</code>+hold does, up to the newest audio or the end of the selection; letting go stops it</li>
<li><code>Enter</code>: Save Selection As... (<code>Ctrl+S</code> too in the standalone app)</li>
<li><code>Esc</code>: clear the selection</li>
<li><code>Shift+Left</code> / <code>Shift+Right</code>: move the selection's end by 10 ms;
<code>Ctrl+Shift+Left</code> / <code>Ctrl+Shift+Right</code>: its start (a selection keeps
64 samples and stays inside the loop; in History it stops at a break)</li>
<li><code>+</code> / <code>-</code>: zoom about the pointer (away from the strip: about the
selection, else the middle); <code>0</code>: the whole loop (in History: everything)</li>
<li><code>H</code>: History; <code>M</code>: Mark; <code>Ctrl+Shift+S</code>: Save Last</li>
</ul>
<h2>Menu</h2>
<ul>
<li>Settings: recording path, WAV format, auto-save format (WAV or FLAC), Auto Trim,
auto-save and how long to keep its files, display and input options, Capture Playback
(whether a preview is recorded too), this manual</li>
<li>Duration: the length of the loop (30 s to 15 min); a new length empties the loop</li>
<li>Mute Output</li>
<li>Pause Capture: stops and resumes recording into the loop</li>
<li>Save Selection As... (<code>Enter</code>) and Save Whole Loop As...: the dialog opens
in the folder you last saved to, else in <code>Music/Retrograb/Clips</code></li>
<li>Selection: Clear (<code>Esc</code>), move its end or start by 10 ms (the arrow keys above)</li>
<li>Zoom: Zoom In (<code>+</code>), Zoom Out (<code>-</code>), Whole Loop (<code>0</code>)</li>
<li>Save Last 30 s (<code>Ctrl+Shift+S</code>): writes the newest 30 seconds into
<code>Music/Retrograb/Clips</code>, untrimmed; Save Last Length sets how much (10 s to the whole loop)</li>
<li>Mark (<code>M</code>): a flag at the newest audio; clips holding marks carry them as
WAV cue points "Mark 1", "Mark 2"...</li>
<li>Marks: the newest 20 marks, of the loop and of the auto-save files; choosing one selects
from it to the next mark, in the loop or in History; Delete takes one out, of the files too</li>
<li>MIDI Triggers: Learn Save Last / Learn Mark take the next note or pedal press; Forget clears them</li>
<li>OSC: 127.0.0.1:9470, or the first free port up to 9479 when another instance has it;
the entry shows which. Send <code>/retrograb/save</code> [seconds] or
<code>/retrograb/mark</code> [label] from this machine, e.g.
<code>oscsend 127.0.0.1 9470 /retrograb/save</code></li>
<li>Themes</li>
<li>History (<code>H</code>): the loop and this instance's auto-saved files as one timeline,
newest at the right, with a wall-clock ruler and a break at every gap; select, preview, drag out
and save across files. It reaches back as far as "Keep files" keeps them (10 min unless chosen)</li>
<li>About - Orvane: the maker's web page</li>
</ul>
<h2>Auto-save folder</h2>
<p>30-second WAV or FLAC files ("Auto-save format") are written in the background. Files older than "Keep files"
(10 min unless chosen, up to 24 h)
are deleted, but only the auto-save files Retrograb wrote itself (each is marked as such
inside); clips and anything else in the folder are never touched. When auto-save fails,
the strip says why at its bottom left.</p>
<h2>Auto Trim</h2>
<p>Removes silence (below -60 dBFS) at both ends of a dragged clip.</p>
</body>
</html>
)html";
}
