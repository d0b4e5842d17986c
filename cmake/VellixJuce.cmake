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

# JUCE 7.0.5's LV2 host cuts a plug-in's URI at its '#' before it reaches the
# plug-in's interface, then calls into an interface that refused to start:
# opening an x42 editor took the whole application down. Its VST3 host kept a
# pointer to a deleted instance for a restart the plug-in had queued, so
# clearing a plug-in right after loading it could crash the next message-loop
# pump. The module's main source is compiled from a copy in the build tree
# with cmake/patches/juce-lv2-ui-hosting.patch and
# cmake/patches/juce-vst3-host-lifetime.patch applied, in that order; the
# installed sources stay untouched. Only juce_audio_processors.cpp is
# redirected, and only the .cpp part of the module changes, so every other
# unit may keep including the installed headers. Both faults are in code
# every platform compiles, so the patches apply wherever the project builds.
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

if(TARGET juce_audio_processors)
    set(VELLIX_JUCE_PATCHES
        ${CMAKE_CURRENT_LIST_DIR}/patches/juce-lv2-ui-hosting.patch
        ${CMAKE_CURRENT_LIST_DIR}/patches/juce-vst3-host-lifetime.patch)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELLIX_JUCE_PATCHES})

    get_target_property(vellix_modules_dir juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
    set(vellix_original_module ${vellix_modules_dir}/juce_audio_processors)
    set(vellix_patched_root ${PROJECT_BINARY_DIR}/juce-patched)
    set(vellix_patched_module ${vellix_patched_root}/juce_audio_processors)

    # Any changed, added or removed patch re-copies the module.
    set(vellix_patch_stamp "${vellix_original_module} ${vellix_juce_found_version}")
    foreach(vellix_patch IN LISTS VELLIX_JUCE_PATCHES)
        file(MD5 ${vellix_patch} vellix_patch_hash)
        string(APPEND vellix_patch_stamp " ${vellix_patch_hash}")
    endforeach()
    set(vellix_old_stamp "")
    if(EXISTS ${vellix_patched_root}/stamp)
        file(READ ${vellix_patched_root}/stamp vellix_old_stamp)
    endif()

    if(NOT vellix_old_stamp STREQUAL vellix_patch_stamp)
        find_program(VELLIX_PATCH_PROGRAM patch REQUIRED)
        file(REMOVE_RECURSE ${vellix_patched_root})
        file(COPY ${vellix_original_module} DESTINATION ${vellix_patched_root})
        foreach(vellix_patch IN LISTS VELLIX_JUCE_PATCHES)
            execute_process(
                COMMAND ${VELLIX_PATCH_PROGRAM} --binary --forward --batch -p1
                        -d ${vellix_patched_module} -i ${vellix_patch}
                RESULT_VARIABLE vellix_patch_result
                OUTPUT_VARIABLE vellix_patch_output
                ERROR_VARIABLE vellix_patch_output)
            if(NOT vellix_patch_result EQUAL 0)
                file(REMOVE_RECURSE ${vellix_patched_root})
                message(FATAL_ERROR "${vellix_patch} does not apply to ${vellix_original_module}:\n${vellix_patch_output}")
            endif()
        endforeach()
        file(WRITE ${vellix_patched_root}/stamp "${vellix_patch_stamp}")
    endif()

    get_target_property(vellix_processor_sources juce_audio_processors INTERFACE_SOURCES)
    list(TRANSFORM vellix_processor_sources
        REPLACE "^${vellix_original_module}/juce_audio_processors\\.cpp$"
                "${vellix_patched_module}/juce_audio_processors.cpp")
    set_property(TARGET juce_audio_processors PROPERTY INTERFACE_SOURCES ${vellix_processor_sources})
endif()
