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
  # The sanitizer and fuzz builds keep line tables only: every report's
  # stack still names function, file and line, and the compiler writes a
  # fraction of the full debug information (it comes after the build type's
  # -g, so it wins).
  if(QV_SANITIZE OR QV_TSAN OR QV_FUZZ)
    add_compile_options(-g1)
  endif()
  # The sanitizer builds link with lld when the compiler finds it
  # (scripts/install-deps.sh installs it): their test programs link several
  # times faster than with the default linker.
  if(QV_SANITIZE OR QV_TSAN)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" QV_HAVE_LLD)
    if(QV_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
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

# qv_test_folder(<name> <dir> [GUI] [UNIT <file>...] LINKS <lib>...)
# The GoogleTest programs of a tests/ folder; each test case becomes its own
# CTest entry.
#  - <name> (label "unit"): the test files named under UNIT, in-process
#    tests that start no threads, sockets or child programs
#    (ctest -L unit runs them all quickly);
#  - <name>_threads (label "threads"): every other test file. The
#    ThreadSanitizer pass of scripts/test.sh runs this label
#    (ctest -L threads), so a new test file lands there unless it is named
#    as a unit file.
# Files of the folder not named test_* (shared fixtures) go into both.
function(qv_test_folder name dir)
  cmake_parse_arguments(ARG "GUI" "" "LINKS;UNIT" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.h)
  set(_shared ${_all})
  list(FILTER _shared EXCLUDE REGEX "/test_[^/]*$")
  set(_tests ${_all})
  list(FILTER _tests INCLUDE REGEX "/test_[^/]*$")
  set(_unit "")
  foreach(_file IN LISTS ARG_UNIT)
    set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${_file})
    if(NOT _path IN_LIST _tests)
      message(FATAL_ERROR "qv_test_folder(${name}): no test file ${dir}/${_file}")
    endif()
    list(APPEND _unit ${_path})
  endforeach()
  set(_threads ${_tests})
  if(_unit)
    list(REMOVE_ITEM _threads ${_unit})
  endif()
  set(_gui "")
  if(ARG_GUI)
    set(_gui GUI)
  endif()
  if(_unit)
    qv_test_program(${name} ${dir} unit ${_gui} SOURCES ${_unit} ${_shared} LINKS ${ARG_LINKS})
  endif()
  if(_threads)
    qv_test_program(${name}_threads ${dir} threads ${_gui} SOURCES ${_threads} ${_shared}
                    LINKS ${ARG_LINKS})
  endif()
endfunction()

# qv_test_program(<name> <dir> <label> [GUI] SOURCES <file>... LINKS <lib>...)
# One GoogleTest program whose test cases carry the given CTest label.
function(qv_test_program name dir label)
  cmake_parse_arguments(ARG "GUI" "" "LINKS;SOURCES" ${ARGN})
  if(ARG_GUI)
    set(_main qv_testmain_gui)
  else()
    set(_main qv_testmain)
  endif()
  if(label STREQUAL "unit")
    set(_main ${_main}_unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock qv_testsupport ${_main})
  # In the sanitizer builds the test files themselves compile without
  # optimisation, and the ASan build leaves UndefinedBehaviorSanitizer's
  # checks out of them: their own speed hardly matters, the code under test
  # and the shared test support keep -O1 and every check, and optimising
  # and checking the test bodies took more than half of each build's time.
  if(QV_SANITIZE OR QV_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(QV_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  target_compile_definitions(${name} PRIVATE
    QV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
    QV_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
    QV_BINARY_ROOT="${PROJECT_BINARY_DIR}")
  set_property(GLOBAL APPEND PROPERTY QV_TEST_PROGRAMS_${label} ${name})
  # The environment comes with the test program (tests/support/main). A
  # test's limit is only there to end a hang: the longest tests take two
  # and a half minutes on two quiet processors and twice that on a busy
  # machine. (A TIMEOUT property overrides ctest's --timeout, so this is
  # the limit that holds, as scripts/test.sh's is for tests without one.)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS ${label})
endfunction()
include(QvEmbed)

# qv_link_project_libraries(<target>)
# Links every project library above the foundation, so fuzzers and
# benchmarks reach whichever library they measure.
function(qv_link_project_libraries target)
  target_link_libraries(${target} PRIVATE
    qv_data qv_comms qv_notify qv_server qv_httpd qv_web qv_dbgui qv_controller)
endfunction()
