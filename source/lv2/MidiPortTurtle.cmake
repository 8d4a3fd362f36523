# Run after JUCE has written the LV2 bundle's dsp.ttl: MIDI moves from JUCE's
# event input to a port of its own (Lv2Entry.cpp merges the two back), so a
# host that feeds MIDI ports from a track's MIDI input still sends the
# transport position to JUCE's input on a track without one.
#
#   cmake -Dttl=.../dsp.ttl -Devents_port=N -Dmidi_port=M -P MidiPortTurtle.cmake

file(READ "${ttl}" text)

if(text MATCHES "lv2:symbol \"midi_in\"")
    return() # already done for this build of the file
endif()

set(events_port_before "\t\tatom:supports\n\t\t\tmidi:MidiEvent ,\n\t\t\tpatch:Message ,\n\t\t\ttime:Position ;\n\t\tlv2:designation lv2:control ;\n\t\tlv2:index ${events_port} ;\n\t\tlv2:symbol \"in\" ;\n\t\tlv2:name \"In\" ;\n\t] , [\n")
set(events_port_after "\t\tatom:supports\n\t\t\tpatch:Message ,\n\t\t\ttime:Position ;\n\t\tlv2:designation lv2:control ;\n\t\tlv2:index ${events_port} ;\n\t\tlv2:symbol \"in\" ;\n\t\tlv2:name \"In\" ;\n\t] , [\n\t\ta lv2:InputPort , atom:AtomPort ;\n\t\tatom:bufferType atom:Sequence ;\n\t\tatom:supports\n\t\t\tmidi:MidiEvent ;\n\t\tlv2:index ${midi_port} ;\n\t\tlv2:symbol \"midi_in\" ;\n\t\tlv2:name \"MIDI In\" ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n\t] , [\n")

string(FIND "${text}" "${events_port_before}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${ttl}: JUCE's event input is not port ${events_port} taking MIDI as expected; the LV2 MIDI port cannot be added")
endif()

# The new port takes the first free index: every one below it is JUCE's.
math(EXPR last_port "${midi_port} - 1")
if(NOT text MATCHES "lv2:index ${last_port} ;" OR text MATCHES "lv2:index ${midi_port} ;")
    message(FATAL_ERROR "${ttl}: JUCE's last port is not ${last_port}; the LV2 MIDI port cannot be ${midi_port}")
endif()

string(REPLACE "${events_port_before}" "${events_port_after}" text "${text}")
file(WRITE "${ttl}" "${text}")
