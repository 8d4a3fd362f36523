"""Helpers of the end-to-end runs: processes, JACK probe, WAV files, JUCE
settings files, X11 windows and the step runner."""
