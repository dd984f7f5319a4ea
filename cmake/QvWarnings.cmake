# Compiler warnings for the project's own code.
#
# Every target defined in this source tree (libraries, programs, tools,
# tests, fuzzers, benchmarks) compiles with QV_WARNING_OPTIONS. With
# QV_WERROR=ON (CI: scripts/test.sh) a warning in one of the project's own
# source files fails the build. Sources generated into the build tree (moc,
# rcc, the embedded web files) keep their warnings as warnings, and
# third-party headers (Qt, GoogleTest, OpenSSL) come in as system headers,
# which the compiler does not warn about.
#
# The walk runs once, at the end of the top-level CMakeLists.txt, so targets
# added by any folder, in any order, are covered without each folder asking.

option(QV_WERROR "Treat compiler warnings in the project's own sources as errors" OFF)

set(QV_WARNING_OPTIONS -Wall -Wextra -Wno-unused-parameter)

# Appends to out_var every target defined in folder dir and below it.
function(_qv_collect_targets dir out_var)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _qv_collect_targets("${_sub}" _below)
    list(APPEND _targets ${_below})
  endforeach()
  set(${out_var} ${_targets} PARENT_SCOPE)
endfunction()

# The C and C++ sources of a target that live in the source tree (not in the
# build tree, which may itself sit inside the source tree), as absolute paths.
function(_qv_own_sources target out_var)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_own)
  foreach(_src IN LISTS _sources)
    if(_src MATCHES "^\\$<" OR NOT _src MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${_src}")
      set(_src "${_dir}/${_src}")
    endif()
    cmake_path(NORMAL_PATH _src)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${_src}" NORMALIZE _generated)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_src}" NORMALIZE _inTree)
    if(_inTree AND NOT _generated)
      list(APPEND _own "${_src}")
    endif()
  endforeach()
  set(${out_var} ${_own} PARENT_SCOPE)
endfunction()

function(qv_apply_warnings)
  _qv_collect_targets("${PROJECT_SOURCE_DIR}" _targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_imported ${_target} IMPORTED)
    if(_imported OR NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    target_compile_options(${_target} PRIVATE
      "$<$<COMPILE_LANGUAGE:C,CXX>:${QV_WARNING_OPTIONS}>")
    if(QV_WERROR)
      _qv_own_sources(${_target} _own)
      if(_own)
        set_property(SOURCE ${_own} TARGET_DIRECTORY ${_target}
                     APPEND PROPERTY COMPILE_OPTIONS -Werror)
      endif()
    endif()
  endforeach()
endfunction()
