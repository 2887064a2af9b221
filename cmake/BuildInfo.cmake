# The version and source revision that data files name in their "software" header, taken from
# the checkout at configure time. Moving HEAD (commit, checkout, rebase) re-runs the configure
# step, so the values never go stale. Outside a checkout the version is the build date and the
# revision 40 zeros, unless TESSARO_SOURCE_VERSION and TESSARO_SOURCE_REVISION are given.

set(TESSARO_SOURCE_VERSION "" CACHE STRING "Program version (yyyymmdd); empty: from git")
set(TESSARO_SOURCE_REVISION "" CACHE STRING "40-digit source revision; empty: from git")

set(_version "${TESSARO_SOURCE_VERSION}")
set(_revision "${TESSARO_SOURCE_REVISION}")
find_package(Git QUIET)
if(GIT_FOUND AND (_version STREQUAL "" OR _revision STREQUAL ""))
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE _git_revision OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _git_failed ERROR_QUIET)
    if(NOT _git_failed)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd --date=format:%Y%m%d
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE _git_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path HEAD --git-path logs/HEAD
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE _git_paths OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REPLACE "\n" ";" _git_paths "${_git_paths}")
        foreach(_path IN LISTS _git_paths)
            get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
            if(EXISTS "${_path}")
                set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
                    CMAKE_CONFIGURE_DEPENDS "${_path}")
            endif()
        endforeach()
        if(_revision STREQUAL "")
            set(_revision "${_git_revision}")
        endif()
        if(_version STREQUAL "")
            set(_version "${_git_version}")
        endif()
    endif()
endif()

if(NOT _revision MATCHES "^[0-9a-f]+$" OR NOT _version MATCHES "^[0-9]+$")
    string(TIMESTAMP _version "%Y%m%d")
    set(_revision "0000000000000000000000000000000000000000")
    message(STATUS "Not a git checkout: data files name version ${_version} and revision ${_revision}")
endif()

set(TESSARO_BUILD_VERSION "${_version}")
set(TESSARO_BUILD_REVISION "${_revision}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in
    ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
