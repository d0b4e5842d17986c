# Installs the build into an empty prefix and checks what a desktop needs:
# the programs in bin (the application beside its scan helper and its plug-in
# host, where it looks for them), a valid desktop entry with the audio
# categories that starts an installed program, and the icon the entry names.
#
# cmake -DBUILD_DIR=... -DCONFIG=... -DPREFIX=... -P InstalledLayout.cmake

cmake_minimum_required(VERSION 3.22)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(failures "")

foreach(program vellix vellix-render vellix-plugin-scan vellix-plugin-host)
    execute_process(COMMAND test -f ${PREFIX}/bin/${program} -a -x ${PREFIX}/bin/${program} RESULT_VARIABLE missing)
    if(NOT missing EQUAL 0)
        string(APPEND failures "bin/${program} is not an installed program\n")
    endif()
endforeach()

# The helpers run from where they were installed (no path back into the build).
execute_process(COMMAND ${PREFIX}/bin/vellix-plugin-scan RESULT_VARIABLE code ERROR_VARIABLE usage)
if(NOT usage MATCHES "usage: vellix-plugin-scan")
    string(APPEND failures "the installed scan helper did not run: ${code} ${usage}\n")
endif()

execute_process(COMMAND ${PREFIX}/bin/vellix-plugin-host RESULT_VARIABLE code ERROR_VARIABLE usage)
if(NOT usage MATCHES "usage: vellix-plugin-host")
    string(APPEND failures "the installed plug-in host did not run: ${code} ${usage}\n")
endif()

set(entry ${PREFIX}/share/applications/vellix.desktop)
if(NOT EXISTS ${entry})
    string(APPEND failures "no desktop entry at share/applications/vellix.desktop\n")
else()
    file(STRINGS ${entry} lines)
    set(exec "")
    set(icon "")
    set(categories "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^Exec=([^ ]+)")
            set(exec ${CMAKE_MATCH_1})
        elseif(line MATCHES "^Icon=(.+)$")
            set(icon ${CMAKE_MATCH_1})
        elseif(line MATCHES "^Categories=(.+)$")
            string(REPLACE ";" " " categories "${CMAKE_MATCH_1}")
            separate_arguments(categories)
        endif()
    endforeach()

    if(NOT EXISTS ${PREFIX}/bin/${exec})
        string(APPEND failures "the entry starts '${exec}', which is not in bin\n")
    endif()
    foreach(category AudioVideo Audio Midi)
        if(NOT category IN_LIST categories)
            string(APPEND failures "the entry's categories (${categories}) lack ${category}\n")
        endif()
    endforeach()
    if(icon STREQUAL "" OR NOT EXISTS ${PREFIX}/share/icons/hicolor/scalable/apps/${icon}.svg)
        string(APPEND failures "no icon '${icon}' under share/icons/hicolor/scalable/apps\n")
    endif()

    find_program(validator desktop-file-validate)
    if(validator)
        execute_process(COMMAND ${validator} ${entry} RESULT_VARIABLE invalid OUTPUT_VARIABLE report ERROR_VARIABLE report)
        if(NOT invalid EQUAL 0 OR NOT report STREQUAL "")
            string(APPEND failures "desktop-file-validate: ${report}\n")
        endif()
    else()
        message(STATUS "desktop-file-validate not found (desktop-file-utils): entry not validated")
    endif()
endif()

if(EXISTS ${PREFIX}/share/icons/hicolor/scalable/apps/vellix.svg)
    file(READ ${PREFIX}/share/icons/hicolor/scalable/apps/vellix.svg svg LIMIT 4096)
    if(NOT svg MATCHES "<svg[^>]*viewBox")
        string(APPEND failures "the icon is not an SVG image\n")
    endif()
endif()

file(REMOVE_RECURSE ${PREFIX})

if(NOT failures STREQUAL "")
    message(FATAL_ERROR "installed layout:\n${failures}")
endif()
