# Build helpers shared by every folder.

# Sanitizer and fuzzer flags apply to every target of the build, so the
# libraries under test are instrumented the same way as the tests.
macro(qv_setup_sanitizers)
  if(QV_SANITIZE)
    set(_qv_san "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
    string(APPEND CMAKE_C_FLAGS " ${_qv_san}")
    string(APPEND CMAKE_CXX_FLAGS " ${_qv_san}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_qv_san}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_qv_san}")
  endif()
  if(QV_TSAN)
    string(APPEND CMAKE_C_FLAGS " -fsanitize=thread -fno-omit-frame-pointer")
    string(APPEND CMAKE_CXX_FLAGS " -fsanitize=thread -fno-omit-frame-pointer")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=thread")
  endif()
  if(QV_FUZZ)
    set(_qv_fz "-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
    string(APPEND CMAKE_C_FLAGS " ${_qv_fz}")
    string(APPEND CMAKE_CXX_FLAGS " ${_qv_fz}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -fsanitize=address,undefined")
  endif()
endmacro()

# qv_library(<target> DIRS <dir>... [LINKS <lib>...])
# One static library from every .c/.cpp/.h file in the given folders (not
# recursive). Headers are included by their path from the source root,
# e.g. #include "foundation/ctoolkit/strbuf.h".
function(qv_library target)
  cmake_parse_arguments(ARG "" "" "DIRS;LINKS" ${ARGN})
  set(_srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS
         ${d}/*.c ${d}/*.cpp ${d}/*.h ${d}/*.qrc)
    list(APPEND _srcs ${_found})
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "/_[^/]*$")
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(ARG_LINKS)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# qv_test_folder(<name> <dir> [GUI] LABELS <label>... LINKS <lib>...)
# One GoogleTest program from every test source in a tests/ folder; each
# test case becomes its own CTest entry and carries every given label.
# A program any of whose tests starts threads, sockets or child processes
# carries the label "threads": the ThreadSanitizer pass of scripts/test.sh
# runs the tests of that label (ctest -L threads).
# LABELS is required, so no new program misses that pass by default: one
# whose tests start nothing says so with LABELS unit.
function(qv_test_folder name dir)
  cmake_parse_arguments(ARG "GUI" "" "LINKS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "qv_test_folder(${name}): give LABELS (threads when any of its tests starts "
                        "threads, sockets or child processes)")
  endif()
  if(ARG_GUI)
    set(_main qv_testmain_gui)
  else()
    set(_main qv_testmain)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.h)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock qv_testsupport ${_main})
  target_compile_definitions(${name} PRIVATE
    QV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
    QV_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
    QV_BINARY_ROOT="${PROJECT_BINARY_DIR}")
  # The environment comes with the test program (tests/support/main).
  set(_props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND _props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()
include(QvEmbed)

# qv_link_project_libraries(<target>)
# Links every project library above the foundation, so fuzzers and
# benchmarks reach whichever library they measure.
function(qv_link_project_libraries target)
  target_link_libraries(${target} PRIVATE
    qv_data qv_comms qv_notify qv_server qv_httpd qv_web qv_dbgui qv_controller)
endfunction()
