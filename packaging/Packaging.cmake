# Install rules and the Debian package. Three components, so hosts' users and
# scripts can take one part: app (the standalone with its desktop entry, icons,
# man page and package docs), vst3 and lv2. Nothing else the project builds
# (tests, tools, benchmarks) has install rules, and CPack takes these three only.

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(retrograb_components app vst3 lv2)
set(retrograb_packaging "${CMAKE_CURRENT_LIST_DIR}")

# A build whose Save As takes its file from the environment must never reach a
# user; scripts/test.sh builds the package in a build folder of its own.
if(RETROGRAB_E2E_SAVE_PATH)
    foreach(component IN LISTS retrograb_components)
        install(CODE [[message(FATAL_ERROR "This build has RETROGRAB_E2E_SAVE_PATH=ON, a test seam: configure a build with it OFF to install or package Retrograb")]]
                COMPONENT ${component})
    endforeach()
endif()

foreach(format Standalone VST3 LV2)
    set(retrograb_${format}_artefact "$<GENEX_EVAL:$<TARGET_PROPERTY:Retrograb_${format},JUCE_PLUGIN_ARTEFACT_FILE>>")
endforeach()

install(PROGRAMS "${retrograb_Standalone_artefact}" DESTINATION bin RENAME retrograb COMPONENT app)
install(DIRECTORY "${retrograb_VST3_artefact}" DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS COMPONENT vst3)
install(DIRECTORY "${retrograb_LV2_artefact}" DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS COMPONENT lv2)

install(FILES "${retrograb_packaging}/retrograb.desktop" DESTINATION share/applications COMPONENT app)
install(FILES "${retrograb_packaging}/icons/retrograb.svg" DESTINATION share/icons/hicolor/scalable/apps COMPONENT app)
foreach(size 16 24 32 48 64 128 256)
    install(FILES "${retrograb_packaging}/icons/retrograb-${size}.png" DESTINATION share/icons/hicolor/${size}x${size}/apps
            RENAME retrograb.png COMPONENT app)
endforeach()

# Debian wants the man page and changelog compressed, reproducibly (-n: no name or time stamp).
set(retrograb_docs "${CMAKE_CURRENT_BINARY_DIR}/packaging")
configure_file("${retrograb_packaging}/retrograb.1" "${retrograb_docs}/retrograb.1" @ONLY)
configure_file("${retrograb_packaging}/changelog" "${retrograb_docs}/changelog" @ONLY)
find_program(RETROGRAB_GZIP gzip REQUIRED)
foreach(doc retrograb.1 changelog)
    add_custom_command(OUTPUT "${retrograb_docs}/${doc}.gz"
                       COMMAND "${RETROGRAB_GZIP}" -9nkf "${retrograb_docs}/${doc}"
                       DEPENDS "${retrograb_docs}/${doc}" VERBATIM)
endforeach()
add_custom_target(retrograb_docs ALL DEPENDS "${retrograb_docs}/retrograb.1.gz" "${retrograb_docs}/changelog.gz")
install(FILES "${retrograb_docs}/retrograb.1.gz" DESTINATION share/man/man1 COMPONENT app)
install(FILES "${retrograb_docs}/changelog.gz" "${retrograb_packaging}/copyright" DESTINATION share/doc/retrograb COMPONENT app)

# install(PROGRAMS) and install(DIRECTORY) are not stripped by --strip (nor by
# CPack), so the three binaries are stripped here, as dh_strip would.
if(CMAKE_STRIP)
    set(retrograb_stripped
        app "bin/retrograb"
        vst3 "lib/vst3/Retrograb.vst3/Contents/x86_64-linux/Retrograb.so"
        lv2 "lib/lv2/Retrograb.lv2/libRetrograb.so")
    while(retrograb_stripped)
        list(POP_FRONT retrograb_stripped component file)
        install(CODE "
            if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
            endif()" COMPONENT ${component})
    endwhile()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ${retrograb_components})
set(CPACK_DEB_COMPONENT_INSTALL OFF) # one package holding all three
set(CPACK_PACKAGE_NAME retrograb)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane <packages@orvane.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "retroactive audio recorder (app, VST3 and LV2 plug-in)")
# CPack puts the summary on the Description line and indents these lines under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Retrograb passes audio through unchanged while keeping the last 30 seconds
to 15 minutes in a capture loop, shown as one waveform strip. Select what
you just played and drag it out as a WAV file, or let it auto-save
everything as rolling 30-second WAV files.

This package holds the standalone app (JACK or ALSA) with its menu entry,
and the VST3 and LV2 plug-ins in the system plug-in folders.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # retrograb_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${RETROGRAB_HOME_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X11 libraries and JACK with dlopen, where dpkg-shlibdeps cannot
# see them: without X the app cannot start, without JACK it has ALSA only.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjack-jackd2-0 | libjack0")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)
