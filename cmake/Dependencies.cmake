# Third-party dependencies, all from Debian's packages (scripts/setup installs them).
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network SerialPort Test)
find_package(Boost 1.74 REQUIRED COMPONENTS date_time system)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

find_path(QWT_INCLUDE_DIR qwt_plot.h PATH_SUFFIXES qwt qwt-qt5 REQUIRED)
find_library(QWT_LIBRARY NAMES qwt-qt5 qwt REQUIRED)
add_library(qwt INTERFACE)
target_include_directories(qwt SYSTEM INTERFACE ${QWT_INCLUDE_DIR})
target_link_libraries(qwt INTERFACE ${QWT_LIBRARY} Qt5::Widgets)
# Qwt 6.1's headers build their empty flags from 0, which Qt deprecated in 5.15: code that
# includes them takes the deprecation fence of 5.14 in place of the project's.
target_compile_options(qwt INTERFACE
    -UQT_DISABLE_DEPRECATED_BEFORE -DQT_DISABLE_DEPRECATED_BEFORE=0x050E00)

# Qt's zip reader is private API of QtGui; its headers live under the private include folders.
add_library(qt_zip_reader INTERFACE)
target_include_directories(qt_zip_reader SYSTEM INTERFACE
    ${Qt5Core_PRIVATE_INCLUDE_DIRS} ${Qt5Gui_PRIVATE_INCLUDE_DIRS})
target_link_libraries(qt_zip_reader INTERFACE Qt5::Gui ZLIB::ZLIB)

if(TESSARO_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(TESSARO_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# Compile options for the test programs' own sources, after the build type's flags; the code under
# test keeps those. The CI presets set -O0, where compiling the test code took most of a cold
# build while running it takes little.
set(TESSARO_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the test programs")

# Helper for the one-test-executable-per-module rule.
# tessaro_add_test(NAME <target> SOURCES ... LIBS ... [GUI] [MAIN <file>] [NO_DISCOVERY])
# MAIN: a GUI test program's own main (one that makes the programs' application object) in place
# of the shared one. NO_DISCOVERY: the caller registers the program's runs with add_test, for runs
# that each need an environment of their own. Tests find the fixtures of tests/data through
# TESSARO_TEST_DATA_DIR: the inverters (written by tools/make_inverters.py), the Kelmar and Orvo
# fixture packages and Lua scripts. Helpers that other modules' tests share stay in the tests/
# folder of their module.
function(tessaro_add_test)
    cmake_parse_arguments(T "GUI;NO_DISCOVERY" "NAME;MAIN" "SOURCES;LIBS" ${ARGN})
    if(NOT TESSARO_BUILD_TESTS)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES} ${T_MAIN})
    if(T_MAIN)
        set(main test_support_gui)
    elseif(T_GUI)
        set(main test_main_gui)
    else()
        set(main test_main_core)
    endif()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${main} project_warnings)
    if(TESSARO_TSAN)
        # Qt's locks as the checker must see them (see the file).
        target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/tsan_qt_locks.cpp)
        set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/tsan_qt_locks.cpp
            TARGET_DIRECTORY ${T_NAME} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        target_link_libraries(${T_NAME} PRIVATE ${CMAKE_DL_LIBS})
    endif()
    target_compile_options(${T_NAME} PRIVATE ${TESSARO_TEST_COMPILE_OPTIONS})
    if(TESSARO_FUZZ)
        # The coverage that guides libFuzzer serves the libraries the fuzz targets call; in a test
        # program's own code it only costs compile time.
        target_compile_options(${T_NAME} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    target_compile_definitions(${T_NAME} PRIVATE
        TESSARO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        TESSARO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(T_NO_DISCOVERY)
        return()
    endif()
    # Each test runs in a process of its own, in every tree: a test that leans on process-wide
    # state (the logger, the processor-level cap, QSettings) behaves alike in CI and on a desk.
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
