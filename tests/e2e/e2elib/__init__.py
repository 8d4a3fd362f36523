"""Helpers of the end-to-end runs: processes, JACK probe, WAV files, JUCE
settings files, X11 windows, Ardour's headless tools, the step runner and the
frame every run shares."""
