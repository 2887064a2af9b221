# Precompiled headers, with TESSARO_PRECOMPILED_HEADERS (off by default, for a clang tree built
# file by file). Nearly every source file parses the same Qt, Boost and GoogleTest headers; each
# target with a few sources parses them once instead. With clang that saved about a quarter of
# each file's compile time. In unity batches (the ci-sanitize preset), where most targets are one
# batch, making the header cost more than it saved. With g++ the large header files it writes and
# reads cost as much as they saved. Sources still include what they use: the g++ trees, which
# precompile nothing, check that.

# tessaro_collect_targets(<dir> <out-var>): the targets defined in a folder and in those below it.
function(tessaro_collect_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tessaro_collect_targets(${subdir} below)
        list(APPEND targets ${below})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every library and program of the project with at least three C++ sources (below that, making
# the precompiled header costs about what it saves).
function(tessaro_precompile_headers)
    tessaro_collect_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "EXECUTABLE")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        list(FILTER sources INCLUDE REGEX "\\.cpp$")
        list(LENGTH sources count)
        if(count GREATER_EQUAL 3)
            target_precompile_headers(${target} PRIVATE
                ${PROJECT_SOURCE_DIR}/cmake/precompiled_headers.h)
        endif()
    endforeach()
endfunction()
