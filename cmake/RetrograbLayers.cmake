# One library per source folder. A folder's headers are reachable as "<folder>/X.h" only through a
# link to its library: each library's include root holds a link to its own folder alone, so an
# include of a folder the library does not link (one above it) is a build error, and the header
# sets are compiled on their own (retrograb_layer_check) so a header no .cpp includes is held to
# the same rule.
#
#   retrograb_layer (<folder> [USES <folder>...] [LINKS <target>...] [EXCLUDE <file>...]
#                    [OBJECT] [GENERATED])
#
# USES names the folders directly below that this one builds on (their own USES come with them).
# A folder missing from the tree is skipped, and so is its name in a USES list, so a layer can be
# written into the table before its folder exists. EXCLUDE leaves out files a product target
# compiles itself; OBJECT makes an object library (always linked whole); GENERATED adds the
# configured headers (BuildConfig.h, the icon).

set(retrograb_layers_absent "")
set(retrograb_layers_present "")
set(retrograb_layers_table "")

function(retrograb_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "OBJECT;GENERATED" "" "USES;LINKS;EXCLUDE")
    set(folder "${PROJECT_SOURCE_DIR}/source/${name}")
    set(lib retrograb_${name})
    if(NOT IS_DIRECTORY "${folder}")
        set(retrograb_layers_absent ${retrograb_layers_absent} ${name} PARENT_SCOPE)
        return()
    endif()

    set(uses "")
    foreach(used IN LISTS arg_USES)
        if(TARGET retrograb_${used})
            list(APPEND uses retrograb_${used})
        elseif(NOT used IN_LIST retrograb_layers_absent)
            message(FATAL_ERROR "Layer ${name} uses ${used}, which is not a layer below it")
        endif()
    endforeach()

    set(root "${PROJECT_BINARY_DIR}/layers/${name}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${folder}" "${root}/${name}" SYMBOLIC)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    foreach(excluded IN LISTS arg_EXCLUDE)
        list(REMOVE_ITEM sources "${folder}/${excluded}")
    endforeach()
    file(GLOB headers CONFIGURE_DEPENDS "${folder}/*.h")
    list(TRANSFORM headers REPLACE "^${folder}" "${root}/${name}")

    if(NOT sources)
        add_library(${lib} INTERFACE)
        set(scope INTERFACE)
    else()
        if(arg_OBJECT)
            add_library(${lib} OBJECT ${sources})
        else()
            add_library(${lib} STATIC ${sources})
        endif()
        set(scope PUBLIC)
        target_link_libraries(${lib} PRIVATE juce::juce_recommended_warning_flags)
        # Inside the plug-in modules our code stays hidden, as JUCE's own does.
        set_target_properties(${lib} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN TRUE)
    endif()
    target_include_directories(${lib} ${scope} "${root}")
    if(arg_GENERATED)
        target_include_directories(${lib} ${scope} "${PROJECT_BINARY_DIR}/generated")
    endif()
    target_link_libraries(${lib} ${scope} retrograb_shared ${uses} ${arg_LINKS})
    if(headers)
        target_sources(${lib} ${scope} FILE_SET HEADERS BASE_DIRS "${root}" FILES ${headers})
        set_target_properties(${lib} PROPERTIES VERIFY_INTERFACE_HEADER_SETS TRUE)
    endif()

    set(retrograb_layers_present ${retrograb_layers_present} ${name} PARENT_SCOPE)
    # The layer check reads every layer with the ones it may include.
    set(retrograb_layers_table "${retrograb_layers_table}${name}:${arg_USES}\n" PARENT_SCOPE)
endfunction()

# The layers, lowest first: one line each.
retrograb_layer(ring)
retrograb_layer(files      USES ring)
retrograb_layer(clip       USES files)
retrograb_layer(history    USES clip files)
retrograb_layer(control    USES history)
retrograb_layer(capture    USES control history)
retrograb_layer(orvane     LINKS nlohmann_json::nlohmann_json GENERATED)
retrograb_layer(editor     USES capture orvane GENERATED)
retrograb_layer(lv2        EXCLUDE Lv2Entry.cpp)
retrograb_layer(standalone EXCLUDE StandaloneApp.cpp)
# What makes a processor and its editor; the product targets and every program that builds a
# processor link it. An object library because the processor's vtable needs createEditor, which
# needs the editor: inside an archive it would be looked for after the editor's was read.
retrograb_layer(app        OBJECT USES editor)

file(WRITE "${PROJECT_BINARY_DIR}/layers/layers.txt" "${retrograb_layers_table}")
