# The Debian packages' version is valid whatever tree they are built from:
# a release tag, commits after it, uncommitted edits, a history without tags,
# no version control at all, or odd tag names. Each case's `git describe` is
# checked against the version it gives, and every version against dpkg's rules
# (dpkg --validate-version, where dpkg is installed). Scratch repositories
# check that the describe text is read from real trees.
#   cmake -DWORK_DIR= -DSOURCE_DIR= -P check_deb_version.cmake

include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)
find_program(dpkg dpkg)

function(check describe expected)
  tamrel_daq_debian_version(version UPSTREAM 1.0.1 DESCRIBE "${describe}" REVISION 1)
  if(NOT version STREQUAL expected)
    message(FATAL_ERROR "git describe '${describe}' gave version '${version}', not '${expected}'")
  endif()
  if(dpkg)
    execute_process(COMMAND ${dpkg} --validate-version "${version}" RESULT_VARIABLE status
                    ERROR_VARIABLE err OUTPUT_QUIET TIMEOUT 30)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "'${version}' (from '${describe}') is not a valid Debian version: ${err}")
    endif()
  endif()
endfunction()

#      git describe --tags --long --dirty --always   version
check("v1.0.1-0-g1234abc"                             "1.0.1-1")
check("v1.0.1-0-g1234abc-dirty"                       "1.0.1+dirty-1")
check("v1.0.1-5-g1234abc"                             "1.0.1+git5.g1234abc-1")
check("v1.0.0-12-g1234abc-dirty"                      "1.0.1+git12.g1234abc.dirty-1")
check("1234abc"                                       "1.0.1+g1234abc-1")
check("1234abc-dirty"                                 "1.0.1+g1234abc.dirty-1")
check(""                                              "1.0.1-1")
check("release/2024_spring-3-g1234abc-dirty"          "1.0.1+release.2024.spring.3.g1234abc.dirty-1")
check("-v_-dirty"                                     "1.0.1+v.dirty-1")
check("~+."                                           "1.0.1-1")

# Real trees, where git is installed.
find_program(git git)
if(NOT git)
  message("tamrel-daq-test-skipped: git is not installed: the version was checked for given describe texts only")
  return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/plain ${WORK_DIR}/repo)
function(git)
  execute_process(COMMAND ${git} -c user.name=test -c user.email=test@example.invalid -c commit.gpgsign=false ${ARGN}
                  WORKING_DIRECTORY ${WORK_DIR}/repo RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed: ${err}")
  endif()
endfunction()
function(tree_gives dir pattern)
  tamrel_daq_describe_tree(describe ${dir})
  tamrel_daq_debian_version(version UPSTREAM 1.0.1 DESCRIBE "${describe}")
  if(NOT version MATCHES "${pattern}")
    message(FATAL_ERROR "${dir} (git describe '${describe}') gave version '${version}', not one like '${pattern}'")
  endif()
endfunction()

tree_gives(${WORK_DIR}/plain "^1\\.0\\.1-1$")                       # no version control
git(init -q)
file(WRITE ${WORK_DIR}/repo/file "1\n")
git(add file)
git(commit -q -m one)
tree_gives(${WORK_DIR}/repo "^1\\.0\\.1\\+g[0-9a-f]+-1$")           # no tag
file(WRITE ${WORK_DIR}/repo/file "2\n")
tree_gives(${WORK_DIR}/repo "^1\\.0\\.1\\+g[0-9a-f]+\\.dirty-1$")   # and uncommitted edits
git(commit -q -a -m two)
git(tag v1.0.1)
tree_gives(${WORK_DIR}/repo "^1\\.0\\.1-1$")                        # the release
file(WRITE ${WORK_DIR}/repo/file "3\n")
git(commit -q -a -m three)
tree_gives(${WORK_DIR}/repo "^1\\.0\\.1\\+git1\\.g[0-9a-f]+-1$")    # a commit after it
file(REMOVE_RECURSE ${WORK_DIR})
