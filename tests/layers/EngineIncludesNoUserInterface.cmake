# Fails when a source of the engine (rack, hosting, library) includes a header
# of the user interface (app, editor). Linking catches a call into the user
# interface; this catches a header that comes along without one. Test support,
# which the engine's suites and the render benchmarks link without the user
# interface, is held to the same rule when its folder is given.
#
#   cmake -DSOURCE_DIR=<src> [-DTEST_SUPPORT_DIR=<tests/support>] -P EngineIncludesNoUserInterface.cmake

file(GLOB_RECURSE engine_sources
    ${SOURCE_DIR}/rack/*.h ${SOURCE_DIR}/rack/*.cpp
    ${SOURCE_DIR}/hosting/*.h ${SOURCE_DIR}/hosting/*.cpp
    ${SOURCE_DIR}/library/*.h ${SOURCE_DIR}/library/*.cpp)

if(NOT engine_sources)
    message(FATAL_ERROR "no engine sources under ${SOURCE_DIR}")
endif()

if(DEFINED TEST_SUPPORT_DIR)
    file(GLOB support_sources ${TEST_SUPPORT_DIR}/*.h ${TEST_SUPPORT_DIR}/*.cpp)

    if(NOT support_sources)
        message(FATAL_ERROR "no test support sources under ${TEST_SUPPORT_DIR}")
    endif()

    list(APPEND engine_sources ${support_sources})
endif()

set(offences "")
foreach(source IN LISTS engine_sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](app|editor)/")
    foreach(line IN LISTS includes)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
        string(APPEND offences "\n  ${name}: ${line}")
    endforeach()
endforeach()

if(offences)
    message(FATAL_ERROR "engine code includes user-interface headers:${offences}")
endif()
