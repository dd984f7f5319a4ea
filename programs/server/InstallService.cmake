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

# qv_stat(<prefix> <path>) sets <prefix>_uid and <prefix>_mode (st_mode,
# decimal) of path itself, a link not followed.
function(qv_stat prefix path)
  qv_output(said stat -c "%u 0x%f" -- "${path}")
  string(REPLACE " " ";" said "${said}")
  list(GET said 0 uid)
  list(GET said 1 mode)
  math(EXPR mode "${mode}")
  set(${prefix}_uid "${uid}" PARENT_SCOPE)
  set(${prefix}_mode "${mode}" PARENT_SCOPE)
endfunction()

# qv_trusted_program(<path>) ends the install unless no account but root (or
# the one running the install) can change the program at path (absolute):
# from / down, each folder passed through is owned by root or this account
# and writable by neither group nor others (a sticky folder only where the
# next name is root's or this account's), a link is followed only from such
# a folder, one link at a time (its text from / or from its folder, ".."
# the folder before), and the program is a plain executable file, not a
# link, owned by root or this account and writable by neither group nor
# others. The program is then run by its name: with every folder on the way
# kept so, no other account can rename, replace or change anything the name
# leads through, so nothing can be put in its place between this check and
# the run.
function(qv_trusted_program program)
  execute_process(COMMAND id -u OUTPUT_VARIABLE me OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${program}")
    message(FATAL_ERROR "${program} is not an absolute path: it is not run as root")
  endif()
  set(at "/") # the folder reached: no link in it, each folder in it looked at
  set(rest "${program}")
  set(links 0)
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "/" slash)
    if(slash EQUAL -1)
      set(name "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${slash} name)
      math(EXPR slash "${slash} + 1")
      string(SUBSTRING "${rest}" ${slash} -1 rest)
    endif()
    if(name STREQUAL "" OR name STREQUAL ".")
      continue()
    elseif(name STREQUAL "..")
      string(REGEX REPLACE "/[^/]*$" "" at "${at}")
      if(at STREQUAL "")
        set(at "/")
      endif()
      continue()
    endif()
    if(at STREQUAL "/")
      set(next "/${name}")
    else()
      set(next "${at}/${name}")
    endif()
    if(NOT EXISTS "${next}" AND NOT IS_SYMLINK "${next}")
      message(FATAL_ERROR "${next} does not exist: ${program} is not run as root")
    endif()
    qv_stat(folder "${at}")
    qv_stat(entry "${next}")
    math(EXPR others "${folder_mode} & 18")
    math(EXPR sticky "${folder_mode} & 512")
    if(NOT (folder_uid STREQUAL "0" OR folder_uid STREQUAL me)
       OR (NOT others EQUAL 0 AND (sticky EQUAL 0 OR NOT (entry_uid STREQUAL "0" OR entry_uid STREQUAL me))))
      message(FATAL_ERROR "${at} may be changed by another account than root: ${program} is not run as root "
                          "from there: install under a prefix whose folders, from / down, are root's and "
                          "writable by no other account")
    endif()
    math(EXPR type "${entry_mode} & 61440")
    if(type EQUAL 40960 AND NOT rest STREQUAL "")
      math(EXPR links "${links} + 1")
      if(links GREATER 40)
        message(FATAL_ERROR "${program}: too many symbolic links on the way: it is not run as root")
      endif()
      file(READ_SYMLINK "${next}" text)
      if(IS_ABSOLUTE "${text}")
        set(at "/")
      endif()
      set(rest "${text}/${rest}")
    elseif(type EQUAL 16384 AND NOT rest STREQUAL "")
      set(at "${next}")
    elseif(rest STREQUAL "")
      math(EXPR others "${entry_mode} & 18")
      math(EXPR runs "${entry_mode} & 73")
      if(NOT type EQUAL 32768)
        message(FATAL_ERROR "${program} is not a plain file (a link there is never followed): it is not run as root")
      elseif(NOT (entry_uid STREQUAL "0" OR entry_uid STREQUAL me) OR NOT others EQUAL 0)
        message(FATAL_ERROR "${program} may be changed by another account than root: it is not run as root")
      elseif(runs EQUAL 0)
        message(FATAL_ERROR "${program} is not executable")
      endif()
    else()
      message(FATAL_ERROR "${next} is not a folder: ${program} is not run as root")
    endif()
  endwhile()
endfunction()

# The preparation itself is the script installed beside the program, the
# one the controller's "Install Service" runs too, once no other account
# can change it or a folder on the way to it.
qv_trusted_program("${_qv_bin}/quorvel-prepare-service")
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
