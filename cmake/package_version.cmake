# tamrel_daq_debian_version(<out> UPSTREAM <x.y.z> [DESCRIBE <git describe text>] [REVISION <n>])
#
# The version of the Debian packages: the project's version, a suffix naming
# the commit when the tree is not exactly a release, and the Debian revision.
# DESCRIBE is the output of `git describe --tags --long --dirty --always`
# (empty for a tree without git or without history):
#   v1.0.1-0-g1234abc          the release itself         1.0.1-1
#   v1.0.1-5-g1234abc          five commits after it      1.0.1+git5.g1234abc-1
#   1234abc-dirty              no tag, uncommitted edits  1.0.1+g1234abc.dirty-1
#   (empty)                    a tree without git         1.0.1-1
# Whatever DESCRIBE holds, only the characters a Debian version allows in its
# upstream part are kept, so the result is always a valid version.
function(tamrel_daq_debian_version out)
  cmake_parse_arguments(ARG "" "UPSTREAM;DESCRIBE;REVISION" "" ${ARGN})
  if(NOT ARG_UPSTREAM MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "the project version '${ARG_UPSTREAM}' is not of the form 1.2.3")
  endif()
  if(NOT ARG_REVISION MATCHES "^[0-9]+$")
    set(ARG_REVISION 1)
  endif()
  string(STRIP "${ARG_DESCRIBE}" describe)
  set(suffix "")
  set(dirty FALSE)
  if(describe MATCHES "^(.*)-dirty$")
    set(dirty TRUE)
    set(describe "${CMAKE_MATCH_1}")
  endif()
  if(describe MATCHES "^v?([0-9][0-9.]*)-([0-9]+)-g([0-9a-f]+)$")
    # A tagged history: the tag of this version with no commit after it is the release.
    if(NOT (CMAKE_MATCH_1 STREQUAL ARG_UPSTREAM AND CMAKE_MATCH_2 STREQUAL "0"))
      set(suffix "git${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
    endif()
  elseif(describe MATCHES "^[0-9a-f]+$")
    set(suffix "g${describe}")          # history without a tag: the commit alone
  elseif(NOT describe STREQUAL "")
    string(REGEX REPLACE "[^A-Za-z0-9.+~]+" "." suffix "${describe}")
  endif()
  string(REGEX REPLACE "^[.+~]+" "" suffix "${suffix}")
  string(REGEX REPLACE "[.+~]+$" "" suffix "${suffix}")
  if(dirty)
    if(suffix STREQUAL "")
      set(suffix "dirty")
    else()
      string(APPEND suffix ".dirty")
    endif()
  endif()
  if(suffix STREQUAL "")
    set(${out} "${ARG_UPSTREAM}-${ARG_REVISION}" PARENT_SCOPE)
  else()
    set(${out} "${ARG_UPSTREAM}+${suffix}-${ARG_REVISION}" PARENT_SCOPE)
  endif()
endfunction()

# tamrel_daq_describe_tree(<out> <source dir>): `git describe` of the tree, or
# empty when git or its history is missing (an unpacked release archive).
function(tamrel_daq_describe_tree out source_dir)
  set(text "")
  find_program(TAMREL_DAQ_GIT git)
  if(TAMREL_DAQ_GIT AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND ${TAMREL_DAQ_GIT} describe --tags --long --dirty --always --abbrev=7
                    WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status OUTPUT_VARIABLE text
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE TIMEOUT 30)
    if(NOT status EQUAL 0)
      set(text "")
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
