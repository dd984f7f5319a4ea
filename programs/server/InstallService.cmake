# Run by `cmake --install`: writes the systemd unit for the program just
# installed, and prepares what the service needs to run as its own account
# by running quorvel-prepare-service, installed beside the program (the
# script says what it makes: the account `quorvel`, the data folder, the key
# folder and the machine key), as the controller's "Install Service" does.
#
# Input: QV_UNIT_TEMPLATE, QV_UNIT_OUTPUT (the unit is written in a folder
# of each install's own beside it), QV_SERVER_EXECUTABLE (the path the
# unit runs), CMAKE_INSTALL_PREFIX; from the environment DESTDIR (a staged
# install prepares nothing on this machine) and QV_SYSTEM_ROOT (the folder
# the data folder and key are prepared under instead of /; no account is
# made then, since accounts belong to the running system).

# qv_output(<var> <command...>) runs a command and sets <var> to its output.
# A command that fails ends the install, naming the command and its error.
function(qv_output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed: ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The program of a systemd unit: in double quotes, "%" (specifiers) doubled.
# "$" stays as it is, since systemd expands no variable in a program's path;
# a quote or a backslash systemd refuses there however escaped, so such a
# prefix is refused here in words instead of giving a unit that never runs.
string(FIND "${QV_SERVER_EXECUTABLE}" "\\" _qv_backslash)
if(QV_SERVER_EXECUTABLE MATCHES "[\"']" OR NOT _qv_backslash EQUAL -1)
  message(FATAL_ERROR "The program path ${QV_SERVER_EXECUTABLE} holds a quote or a backslash, which systemd "
                      "refuses in the program of a unit: install under a prefix without them")
endif()
string(REPLACE "%" "%%" _qv_word "${QV_SERVER_EXECUTABLE}")
set(QV_SERVER_EXEC_START "\"${_qv_word}\"")
# The rest of the template as the controller fills it for this program:
# the account quorvel and no Environment= line (the default data folder
# and key).
set(QV_SERVICE_ACCOUNT quorvel)
set(QV_SERVICE_ENVIRONMENT "")
# Each install writes the unit in a folder of its own beside
# QV_UNIT_OUTPUT, removed once the unit is installed: installs of one build
# to several prefixes at once would otherwise install each other's unit.
get_filename_component(_qv_unit_folder "${QV_UNIT_OUTPUT}" DIRECTORY)
get_filename_component(_qv_unit_name "${QV_UNIT_OUTPUT}" NAME)
file(MAKE_DIRECTORY "${_qv_unit_folder}")
qv_output(_qv_own_folder mktemp -d "${_qv_unit_folder}/install.XXXXXX")
configure_file("${QV_UNIT_TEMPLATE}" "${_qv_own_folder}/${_qv_unit_name}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${_qv_own_folder}/${_qv_unit_name}")
file(REMOVE_RECURSE "${_qv_own_folder}")

get_filename_component(_qv_bin "${QV_SERVER_EXECUTABLE}" DIRECTORY)
set(_qv_how "run ${_qv_bin}/quorvel-prepare-service as root there, as the README's \"Installing\" says")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: the service account, its data folder and the machine key are made on the "
                 "machine that runs it (${_qv_how})")
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE _qv_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _qv_uid STREQUAL "0")
  message(STATUS "Not installing as root: the service account quorvel, its data folder and the machine key "
                 "are not prepared (${_qv_how})")
  return()
endif()

# The preparation itself is the script installed beside the program, the
# one the controller's "Install Service" runs too.
set(_qv_args "")
if(NOT "$ENV{QV_SYSTEM_ROOT}" STREQUAL "")
  set(_qv_args --root "$ENV{QV_SYSTEM_ROOT}" --no-account)
endif()
execute_process(COMMAND "${_qv_bin}/quorvel-prepare-service" ${_qv_args} RESULT_VARIABLE _qv_rc
                OUTPUT_VARIABLE _qv_out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE _qv_err)
if(NOT _qv_out STREQUAL "")
  message(STATUS "${_qv_out}")
endif()
if(NOT _qv_rc EQUAL 0)
  message(FATAL_ERROR "${_qv_err}")
endif()
