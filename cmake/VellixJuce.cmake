# The JUCE modules and settings of vellix_juce (src/CMakeLists.txt), and the
# patches its copy of juce_audio_processors is compiled with.

set(VELLIX_JUCE_MODULES
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_audio_basics
    juce::juce_audio_devices
    juce::juce_audio_formats
    juce::juce_audio_processors
    juce::juce_audio_utils)

set(VELLIX_JUCE_DEFINITIONS
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_USE_LAME_AUDIO_FORMAT=0
    JUCE_USE_WINDOWS_MEDIA_FORMAT=0
    JUCE_APPLICATION_NAME_STRING="VELLIX"
    JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}")

if(APPLE)
    list(APPEND VELLIX_JUCE_DEFINITIONS JUCE_PLUGINHOST_AU=1)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND VELLIX_JUCE_DEFINITIONS JUCE_PLUGINHOST_LV2=1 JUCE_ALSA=1 JUCE_JACK=1)
endif()

# Faults of JUCE 7.0.5 that VELLIX meets are mended by patches in
# cmake/patches, each explained at its head:
#
#   juce_audio_processors  juce-lv2-ui-hosting.patch (an x42 editor took the
#                          application down), juce-vst3-host-lifetime.patch (a
#                          restart queued by a deleted VST3 instance),
#                          juce-lv2-idle-wakeups.patch (the LV2 worker and
#                          the editors' message timer woke an idle host)
#   juce_audio_devices     juce-jack-ports-and-midi.patch (JACK ports for the
#                          channels opened, and a JACK MIDI input)
#   juce_gui_basics        juce-linux-idle-window-timer.patch (every window's
#                          frame timer ran at 100 Hz while nothing was painted)
#   juce_audio_utils       juce-keyboard-idle-poll.patch (the on-screen
#                          keyboard polled its state at 20 Hz while idle)
#
# Each patched module's main source is compiled from a copy of the module in
# the build tree with its patches applied, in the order listed; the installed
# sources stay untouched. Only the module's .cpp is redirected, and only .cpp
# parts of the modules change, so every other unit may keep including the
# installed headers. The faults are in code every platform compiles (or in
# Linux-only files that other platforms do not), so the patches apply wherever
# the project builds.
#
# The patches were written against one JUCE release; another one's sources
# may differ anywhere, so the build stops rather than guess.
# The version is read from the modules themselves, which is right however
# JUCE was brought in (find_package or add_subdirectory).
set(VELLIX_JUCE_PATCHED_VERSION 7.0.5)
if(TARGET juce_core)
    get_target_property(vellix_core_module_dir juce_core INTERFACE_JUCE_MODULE_PATH)
    file(STRINGS ${vellix_core_module_dir}/juce_core/system/juce_StandardHeader.h vellix_version_lines
         REGEX "^#define JUCE_(MAJOR|MINOR|BUILDNUMBER)(_VERSION)? +[0-9]+")
    set(vellix_juce_found_version "")
    foreach(part MAJOR_VERSION MINOR_VERSION BUILDNUMBER)
        foreach(line IN LISTS vellix_version_lines)
            if(line MATCHES "^#define JUCE_${part} +([0-9]+)")
                list(APPEND vellix_juce_found_version ${CMAKE_MATCH_1})
            endif()
        endforeach()
    endforeach()
    list(JOIN vellix_juce_found_version "." vellix_juce_found_version)
endif()
if(NOT vellix_juce_found_version VERSION_EQUAL VELLIX_JUCE_PATCHED_VERSION)
    message(FATAL_ERROR "VELLIX needs JUCE ${VELLIX_JUCE_PATCHED_VERSION} (found ${vellix_juce_found_version}): "
                        "the patches in ${CMAKE_CURRENT_LIST_DIR}/patches were written for it. "
                        "On Debian 12, install juce-modules-source (scripts/install-deps.sh does).")
endif()

set(VELLIX_JUCE_PATCHED_MODULES juce_audio_processors juce_audio_devices juce_gui_basics juce_audio_utils)
set(VELLIX_JUCE_PATCHES_juce_audio_processors
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-lv2-ui-hosting.patch
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-vst3-host-lifetime.patch
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-lv2-idle-wakeups.patch)
set(VELLIX_JUCE_PATCHES_juce_audio_devices
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-jack-ports-and-midi.patch)
set(VELLIX_JUCE_PATCHES_juce_gui_basics
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-linux-idle-window-timer.patch)
set(VELLIX_JUCE_PATCHES_juce_audio_utils
    ${CMAKE_CURRENT_LIST_DIR}/patches/juce-keyboard-idle-poll.patch)

foreach(vellix_module IN LISTS VELLIX_JUCE_PATCHED_MODULES)
    if(NOT TARGET ${vellix_module})
        continue()
    endif()

    set(vellix_patches ${VELLIX_JUCE_PATCHES_${vellix_module}})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vellix_patches})

    get_target_property(vellix_modules_dir ${vellix_module} INTERFACE_JUCE_MODULE_PATH)
    set(vellix_original_module ${vellix_modules_dir}/${vellix_module})
    set(vellix_patched_root ${PROJECT_BINARY_DIR}/juce-patched)
    set(vellix_patched_module ${vellix_patched_root}/${vellix_module})
    set(vellix_stamp_file ${vellix_patched_root}/${vellix_module}.stamp)

    # Any changed, added or removed patch re-copies the module.
    set(vellix_patch_stamp "${vellix_original_module} ${vellix_juce_found_version}")
    foreach(vellix_patch IN LISTS vellix_patches)
        file(MD5 ${vellix_patch} vellix_patch_hash)
        string(APPEND vellix_patch_stamp " ${vellix_patch_hash}")
    endforeach()
    set(vellix_old_stamp "")
    if(EXISTS ${vellix_stamp_file} AND EXISTS ${vellix_patched_module})
        file(READ ${vellix_stamp_file} vellix_old_stamp)
    endif()

    if(NOT vellix_old_stamp STREQUAL vellix_patch_stamp)
        find_program(VELLIX_PATCH_PROGRAM patch REQUIRED)
        file(REMOVE_RECURSE ${vellix_patched_module})
        file(COPY ${vellix_original_module} DESTINATION ${vellix_patched_root})
        foreach(vellix_patch IN LISTS vellix_patches)
            execute_process(
                COMMAND ${VELLIX_PATCH_PROGRAM} --binary --forward --batch -p1
                        -d ${vellix_patched_module} -i ${vellix_patch}
                RESULT_VARIABLE vellix_patch_result
                OUTPUT_VARIABLE vellix_patch_output
                ERROR_VARIABLE vellix_patch_output)
            if(NOT vellix_patch_result EQUAL 0)
                file(REMOVE_RECURSE ${vellix_patched_module})
                message(FATAL_ERROR "${vellix_patch} does not apply to ${vellix_original_module}:\n${vellix_patch_output}")
            endif()
        endforeach()
        file(WRITE ${vellix_stamp_file} "${vellix_patch_stamp}")
    endif()

    get_target_property(vellix_module_sources ${vellix_module} INTERFACE_SOURCES)
    list(TRANSFORM vellix_module_sources
        REPLACE "^${vellix_original_module}/${vellix_module}\\.cpp$"
                "${vellix_patched_module}/${vellix_module}.cpp")
    set_property(TARGET ${vellix_module} PROPERTY INTERFACE_SOURCES ${vellix_module_sources})
    set(VELLIX_JUCE_PATCHED_SOURCE_${vellix_module} ${vellix_patched_module}/${vellix_module}.cpp)
endforeach()
