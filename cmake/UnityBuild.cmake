# Unity builds (CMAKE_UNITY_BUILD, which both CI presets turn on to build from cold on two cores;
# dev builds file by file, as users do): each target compiles its sources in a few batches, so the
# Qt, Boost and GoogleTest headers are parsed once per batch instead of once per file. A source
# whose file-local names (anonymous namespaces, static functions) clash with another source of its
# target is listed below and compiled alone.
# A new clash shows as a redefinition in a Unity/unity_*.cxx file: rename the name, or list the
# source. Configuring with -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 (one batch per target) shows them all.

# A name defined file-locally in two sources need not fail to compile: the inner of two scopes
# silently wins (a constant in an anonymous namespace inside the module's namespace hides one of
# the same name at file level in the next source of the batch). Give such names distinct spellings,
# or share one definition from a header where two sources define the same thing.

# g++ warns about every test class whose fixture lives in an anonymous namespace of an included
# source, as each source of a batch is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
endif()

set(TESSARO_UNITY_ALONE
    src/data/reader/new_line_reader.cpp
    src/data/reader/old_line_reader.cpp
    src/data/reader/tests/old_line_reader_test.cpp
    src/measurement/datafiles/tests/datafile_format_test.cpp
    src/measurement/datafiles/tests/plain_file_output_test.cpp
    src/measurement/dataproc/dataproc_script.cpp
    src/measurement/dataproc/tests/old_dataproc_test.cpp
    src/measurement/next_dataproc/next_dataproc_script.cpp
    src/measurement/orvodaq/measurement_script_api.cpp
    src/measurement/orvodaq/orvodaq_script_slots.cpp
    src/measurement/orvodaq/tests/orvodaq_instrument_test.cpp
    src/measurement/runtime/tests/opmode_runner_test.cpp
    src/setup/tests/measurement_setup_test.cpp
    src/spectra/tests/spectrum_info_test.cpp
    src/spectra/tests/spectrum_test.cpp
)

# Marks the listed sources of every target (found through the targets, wherever they are defined).
function(tessaro_unity_exclusions)
    tessaro_collect_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(dir ${target} SOURCE_DIR)
        foreach(source IN LISTS sources)
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE
                OUTPUT_VARIABLE absolute)
            cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE path)
            if(path IN_LIST TESSARO_UNITY_ALONE)
                set_source_files_properties(${absolute} TARGET_DIRECTORY ${target}
                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endforeach()
    endforeach()
endfunction()
