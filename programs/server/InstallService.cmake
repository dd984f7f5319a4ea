# Run by `cmake --install`: writes the systemd unit for the program just
# installed, and prepares what the service needs to run as its own account,
# as the controller's "Install Service" does: the system group and user
# `quorvel`, the data folder /var/lib/QuorvelServer (group quorvel, setgid,
# 02770), the key folder /etc/QuorvelServer (root:quorvel, 0750) and the
# machine key in it (made when missing, 0640 root:quorvel).
#
# Input: QV_UNIT_TEMPLATE, QV_UNIT_OUTPUT (the unit is written in a folder
# of each install's own beside it), QV_SERVER_EXECUTABLE (the path the
# unit runs), CMAKE_INSTALL_PREFIX; from the environment DESTDIR (a staged
# install prepares nothing on this machine) and QV_SYSTEM_ROOT (the folder
# the data folder and key are prepared under instead of /; no account is
# made then, since accounts belong to the running system).

# qv_output(<var> <command...>) runs a command and sets <var> to its output;
# qv_run(<command...>) runs one for what it does. A command that fails ends
# the install, naming the command and its error.
function(qv_output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed: ${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
function(qv_run)
  qv_output(_qv_ignored ${ARGN})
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

set(_qv_how "the README's \"Installing\" lists the commands, one for each")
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

set(_qv_root "$ENV{QV_SYSTEM_ROOT}")

execute_process(COMMAND getent group quorvel RESULT_VARIABLE _qv_no_group OUTPUT_QUIET)
if(_qv_no_group AND _qv_root STREQUAL "")
  message(STATUS "Creating the system group and user quorvel")
  qv_run(groupadd --system quorvel)
  qv_run(useradd --system --gid quorvel --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin quorvel)
  set(_qv_no_group 0)
endif()
if(_qv_no_group)
  message(STATUS "No group quorvel on this machine: the folders and the key keep their group")
  set(_qv_owner root)
else()
  set(_qv_owner root:quorvel)
endif()

set(_qv_data "${_qv_root}/var/lib/QuorvelServer")
set(_qv_keys "${_qv_root}/etc/QuorvelServer")
set(_qv_key "${_qv_keys}/machine.key")
# The service account writes the data folder: a link there, or at the key's
# path, is refused and named, never followed by chown or chmod.
foreach(_qv_path "${_qv_data}" "${_qv_keys}" "${_qv_key}")
  if(IS_SYMLINK "${_qv_path}")
    message(FATAL_ERROR "${_qv_path} is a symbolic link that is never followed: nothing was prepared")
  endif()
endforeach()
file(MAKE_DIRECTORY "${_qv_data}" "${_qv_keys}")
qv_run(chown ${_qv_owner} "${_qv_data}" "${_qv_keys}")
# Group members (the service, administrators) read and write the data
# folder, and what is made in it keeps the group; the key's folder they read.
qv_run(chmod 2770 "${_qv_data}")
qv_run(chmod 0750 "${_qv_keys}")
if(NOT EXISTS "${_qv_key}")
  # 32 random bytes, private while written (in a file of this install's
  # own: another install at the same time writes its own), and never over a
  # key that appeared meanwhile: the secrets sealed under it would be lost.
  message(STATUS "Making the machine key ${_qv_key}")
  qv_output(_qv_new sh -c "umask 077 && t=$(mktemp \"$1.XXXXXX\") && head -c 32 /dev/urandom > \"$t\" && echo \"$t\""
            sh "${_qv_key}")
  file(RENAME "${_qv_new}" "${_qv_key}" NO_REPLACE RESULT _qv_renamed)
  file(REMOVE "${_qv_new}")
endif()
# A key that is not 32 bytes would leave every secret unreadable: it is kept
# for inspection and the install fails, naming it.
if(IS_SYMLINK "${_qv_key}")
  message(FATAL_ERROR "${_qv_key} is a symbolic link that is never followed")
endif()
file(SIZE "${_qv_key}" _qv_key_size)
if(NOT _qv_key_size EQUAL 32)
  message(FATAL_ERROR "The machine key ${_qv_key} holds ${_qv_key_size} bytes, not 32: every secret sealed under "
                      "it would be unreadable. It is left as it is for inspection; the install stops here")
endif()
qv_run(chown -h ${_qv_owner} "${_qv_key}")
qv_run(chmod 0640 "${_qv_key}")
message(STATUS "Data folder ${_qv_data} and machine key ${_qv_key} are ready for the service")
