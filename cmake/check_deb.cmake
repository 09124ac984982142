# Tests of the Debian packages, one step per MODE:
#   build         cpack -G DEB into WORK_DIR/debs: exactly the four packages;
#   contents      each package's control fields, control files and file list;
#   lintian       Debian's checker reports no error on any of them;
#   scratch_root  the packages unpacked into a scratch root (dpkg -x, no root
#                 needed): a C program built there through pkg-config and the
#                 CMake package runs against the simulator, and the Python
#                 package finds the packaged library.
# Where a tool these steps need is missing, the step is skipped with a message
# (CTest reports it as skipped), unless the environment variable CI is set:
# there it fails, so that CI cannot pass without checking the packages.
#   cmake -DMODE= -DCPACK= -DCONFIG=<CPackConfig.cmake> -DWORK_DIR= -DSOURCE_DIR= -DLIBDIR=
#         -DUDEV_DIR= -DTOOLS=a|b -DVERSION= -DDEB_VERSION= -DMAINTAINER= -DC_COMPILER=
#         -DGENERATOR= -P check_deb.cmake

set(RUN_TIMEOUT 240)
include(${CMAKE_CURRENT_LIST_DIR}/checked_run.cmake)

set(packages libtamrel-daq1 libtamrel-daq-dev tamrel-daq python3-tamrel-daq)
set(debs ${WORK_DIR}/debs)
set(root ${WORK_DIR}/root)
string(REPLACE "|" ";" tools "${TOOLS}")
# Versions and the maintainer as regular expressions (a version may hold "+").
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" deb_version_re "${DEB_VERSION}")
string(REGEX REPLACE "-[^-]*$" "" upstream "${DEB_VERSION}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" upstream_re "${upstream}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" maintainer_re "${MAINTAINER}")

# Stops the step: skipped with a message, or failed on CI.
function(missing what)
  if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
    message(FATAL_ERROR "${what}; CI must check the Debian packages: install it (see .ci/run)")
  endif()
  message("tamrel-daq-test-skipped: ${what}")
  set(skipped TRUE PARENT_SCOPE)
endfunction()

function(need program package)
  find_program(found_${program} ${program})
  if(NOT found_${program})
    missing("${program} is not installed (Debian: ${package})")
    set(skipped TRUE PARENT_SCOPE)
    return()
  endif()
  set(${program} ${found_${program}} PARENT_SCOPE)
endfunction()

# The package file of each package name (the build step made them).
function(find_debs)
  foreach(package IN LISTS packages)
    file(GLOB found ${debs}/${package}_*.deb)
    list(LENGTH found count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "no single package file for ${package} in ${debs} (the build step failed?): ${found}")
    endif()
    set(deb_${package} ${found} PARENT_SCOPE)
  endforeach()
endfunction()

function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: '${pattern}' not found in\n${text}")
  endif()
endfunction()

function(refuse text pattern what)
  if(text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: '${pattern}' found in\n${text}")
  endif()
endfunction()

need(dpkg-deb dpkg)
if(skipped)
  return()
endif()

if(MODE STREQUAL "build")
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${debs})
  run(${CPACK} -G DEB --config ${CONFIG} -B ${debs})
  file(GLOB made RELATIVE ${debs} ${debs}/*.deb)
  list(SORT made)
  set(expected)
  foreach(package IN LISTS packages)
    list(APPEND expected "^${package}_[^_]+_[a-z0-9]+\\.deb$")
  endforeach()
  list(LENGTH made count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "cpack -G DEB made ${count} packages, not the four ${packages}: ${made}")
  endif()
  find_debs()
  foreach(package IN LISTS packages)
    get_filename_component(name ${deb_${package}} NAME)
    if(NOT name MATCHES "^${package}_${deb_version_re}_[a-z0-9]+\\.deb$")
      message(FATAL_ERROR "unexpected package file name ${name} (version ${DEB_VERSION})")
    endif()
  endforeach()
  message(STATUS "built ${made}")

elseif(MODE STREQUAL "contents")
  find_debs()
  set(lib ./usr/${LIBDIR})
  if(IS_ABSOLUTE "${UDEV_DIR}")
    set(udev .${UDEV_DIR})
  else()
    set(udev ./usr/${UDEV_DIR})
  endif()
  # Package: the control fields, then files it must hold and files it must not.
  set(fields_libtamrel-daq1 "\n Section: libs\n" "\n Depends: [^\n]*libc6 \\(>= 2\\.[0-9]+\\)"
      "\n Depends: [^\n]*libstdc\\+\\+6 \\(>= [0-9]" " shlibs *\n" " symbols *\n" " triggers *\n")
  set(files_libtamrel-daq1 "${lib}/libtamrel_daq.so.${VERSION}"
      "${lib}/libtamrel_daq.so.1 -> libtamrel_daq.so.${VERSION}")
  set(not_libtamrel-daq1 "libtamrel_daq.so -> " "/include/" "/bin/" "/man/")
  set(fields_libtamrel-daq-dev "\n Section: libdevel\n" "\n Depends: libtamrel-daq1 \\(= ${deb_version_re}\\)\n")
  set(files_libtamrel-daq-dev "${lib}/libtamrel_daq.so -> libtamrel_daq.so.1" ./usr/include/tamrel_daq.h
      ${lib}/pkgconfig/tamrel_daq.pc ${lib}/cmake/tamrel_daq/tamrel_daqConfig.cmake
      ${lib}/cmake/tamrel_daq/tamrel_daqConfigVersion.cmake ${lib}/cmake/tamrel_daq/tamrel_daqTargets.cmake
      ./usr/share/man/man3/tamrel_daq.3.gz)
  set(not_libtamrel-daq-dev "/libtamrel_daq\\.so\\.1" "/bin/")
  set(fields_tamrel-daq "\n Section: electronics\n" "\n Depends: [^\n]*libtamrel-daq1 \\(>= ${upstream_re}\\)"
      "\n Depends: [^\n]*libc6 \\(>= 2\\.[0-9]+\\)" " postinst +#!/bin/sh\n")
  set(files_tamrel-daq ${udev}/60-rx7200.rules)
  foreach(tool IN LISTS tools)
    list(APPEND files_tamrel-daq ./usr/bin/${tool} ./usr/share/man/man1/${tool}.1.gz)
  endforeach()
  set(not_tamrel-daq "libtamrel_daq.so" "/include/")
  set(fields_python3-tamrel-daq "\n Section: python\n" "\n Architecture: all\n"
      "\n Depends: python3[^\n]*, libtamrel-daq1 \\(= ${deb_version_re}\\)\n" " prerm +#!/bin/sh\n")
  set(files_python3-tamrel-daq ./usr/lib/python3/dist-packages/tamrel_daq/__init__.py
      ./usr/lib/python3/dist-packages/tamrel_daq/_build.py ./usr/lib/python3/dist-packages/tamrel_daq/py.typed)
  set(not_python3-tamrel-daq "libtamrel_daq.so" "/bin/" "__pycache__" "\\.pyc\n")

  foreach(package IN LISTS packages)
    set(deb ${deb_${package}})
    run(${dpkg-deb} -I ${deb})
    set(info "${output}")
    foreach(pattern "\n Package: ${package}\n" "\n Version: ${deb_version_re}\n" "\n Source: tamrel-daq\n"
                    "\n Maintainer: ${maintainer_re}\n" ${fields_${package}})
      expect("${info}" "${pattern}" "dpkg-deb -I ${package}")
    endforeach()
    run(${dpkg-deb} -c ${deb})
    set(contents "${output}")
    foreach(entry IN LISTS files_${package} ITEMS ./usr/share/doc/${package}/copyright
                                                  ./usr/share/doc/${package}/changelog.Debian.gz)
      string(FIND "${contents}" " ${entry}\n" at)
      if(at LESS 0)
        message(FATAL_ERROR "${package} lacks ${entry}; dpkg-deb -c lists:\n${contents}")
      endif()
    endforeach()
    foreach(pattern IN LISTS not_${package} ITEMS "/share/man/[^\n]*\\.[0-9]\n")
      refuse("${contents}" "${pattern}" "${package} holds what belongs elsewhere (or an uncompressed page)")
    endforeach()
    file(MAKE_DIRECTORY ${WORK_DIR}/contents/${package})
    run(${dpkg-deb} -x ${deb} ${WORK_DIR}/contents/${package})
    set(doc ${WORK_DIR}/contents/${package}/usr/share/doc/${package})
    file(READ ${doc}/copyright copyright)
    expect("${copyright}" "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
           "${package}'s copyright file is not machine-readable")
    expect("${copyright}" "\nFiles: \\*\nCopyright: [0-9]+ [^\n]+\nLicense: " "${package}'s copyright file")
    execute_process(COMMAND gzip -dc ${doc}/changelog.Debian.gz OUTPUT_VARIABLE changelog RESULT_VARIABLE status)
    expect("${status}:${changelog}" "^0:tamrel-daq \\(${deb_version_re}\\) unstable; urgency=medium\n"
           "${package}'s changelog.Debian.gz")
    expect("${changelog}" "\n -- ${maintainer_re}  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]+ "
           "${package}'s changelog.Debian.gz")
  endforeach()

  # The library's shlibs and symbols files name every export under its version.
  run(${dpkg-deb} -I ${deb_libtamrel-daq1} shlibs)
  expect("${output}" "^libtamrel_daq 1 libtamrel-daq1 \\(>= ${deb_version_re}\\)\n?$" "the shlibs file")
  run(${dpkg-deb} -I ${deb_libtamrel-daq1} symbols)
  set(symbols "${output}")
  expect("${symbols}" "^libtamrel_daq.so.1 libtamrel-daq1 #MINVER#\n" "the symbols file")
  find_program(readelf readelf)
  if(readelf)
    run(${readelf} --dyn-syms --wide ${WORK_DIR}/contents/libtamrel-daq1/usr/${LIBDIR}/libtamrel_daq.so.1)
    string(REGEX MATCHALL "[A-Za-z0-9_.]+@@?TAMREL_DAQ_1\\.0" exported "${output}")
    list(TRANSFORM exported REPLACE "@@" "@")
    list(REMOVE_DUPLICATES exported)
    list(SORT exported)
    string(REGEX MATCHALL "\n [A-Za-z0-9_.]+@TAMREL_DAQ_1\\.0" listed "${symbols}")
    list(TRANSFORM listed STRIP)
    list(REMOVE_ITEM listed TAMREL_DAQ_1.0@TAMREL_DAQ_1.0)  # the version node itself
    list(SORT listed)
    if(NOT exported STREQUAL listed)
      message(FATAL_ERROR "the symbols file lists\n  ${listed}\nbut the library exports\n  ${exported}")
    endif()
    # The packaged tools find the library through the system's search: the
    # run path of a plain installation is not theirs.
    foreach(tool IN LISTS tools)
      run(${readelf} --dynamic --wide ${WORK_DIR}/contents/tamrel-daq/usr/bin/${tool})
      refuse("${output}" "\\((RPATH|RUNPATH)\\)" "the packaged ${tool} has a run path")
    endforeach()
  endif()

  # The tools package's postinst: nothing without udevadm; with it, the rules
  # are reloaded and the tty subsystem triggered only where udev runs.
  set(script ${WORK_DIR}/postinst)
  execute_process(COMMAND ${dpkg-deb} --ctrl-tarfile ${deb_tamrel-daq} OUTPUT_FILE ${WORK_DIR}/control.tar)
  file(ARCHIVE_EXTRACT INPUT ${WORK_DIR}/control.tar DESTINATION ${WORK_DIR}/control)
  file(MAKE_DIRECTORY ${WORK_DIR}/fake-bin ${WORK_DIR}/empty-bin)
  file(WRITE ${WORK_DIR}/fake-bin/udevadm "#!/bin/sh\necho \"udevadm $*\" >> ${WORK_DIR}/udevadm.log\n")
  file(CHMOD ${WORK_DIR}/fake-bin/udevadm FILE_PERMISSIONS OWNER_READ OWNER_EXECUTE OWNER_WRITE)
  find_program(sh sh REQUIRED)
  foreach(case "empty-bin" "fake-bin")
    file(REMOVE ${WORK_DIR}/udevadm.log)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${WORK_DIR}/${case}
                            ${sh} ${WORK_DIR}/control/postinst configure
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
      message(FATAL_ERROR "postinst configure with PATH=${case} failed (${status}):\n${out}${err}")
    endif()
    set(calls "")
    if(EXISTS ${WORK_DIR}/udevadm.log)
      file(READ ${WORK_DIR}/udevadm.log calls)
    endif()
    if(case STREQUAL "fake-bin" AND EXISTS /run/udev/control)
      set(expected "udevadm control --reload-rules\nudevadm trigger --subsystem-match=tty --action=change\n")
    else()
      set(expected "")  # no udevadm, or no udev running (a container): nothing to do
    endif()
    if(NOT calls STREQUAL expected)
      message(FATAL_ERROR "postinst with PATH=${case} called\n${calls}\ninstead of\n${expected}")
    endif()
  endforeach()
  message(STATUS "the four packages hold what they should")

elseif(MODE STREQUAL "lintian")
  need(lintian lintian)
  if(skipped)
    return()
  endif()
  find_debs()
  set(files)
  foreach(package IN LISTS packages)
    list(APPEND files ${deb_${package}})
  endforeach()
  execute_process(COMMAND ${lintian} --display-level ">=warning" ${files}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  message(STATUS "lintian (${status}):\n${out}${err}")
  if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lintian failed (${status})")
  endif()

elseif(MODE STREQUAL "scratch_root")
  find_debs()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(package IN LISTS packages)
    run(${dpkg-deb} -x ${deb_${package}} ${root})
  endforeach()
  set(libdir ${root}/usr/${LIBDIR})

  # A C program through pkg-config, the packaged .pc file read with the scratch
  # root as its system root.
  need(pkg-config pkg-config)
  if(NOT skipped)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
    set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
    unset(ENV{PKG_CONFIG_PATH})
    run(${pkg-config} --modversion tamrel_daq)
    string(STRIP "${output}" modversion)
    if(NOT modversion STREQUAL VERSION)
      message(FATAL_ERROR "pkg-config reports version ${modversion}, not ${VERSION}")
    endif()
    run(${pkg-config} --cflags --libs tamrel_daq)
    string(STRIP "${output}" flags)
    expect("${flags}" "-I${root}/usr/include" "pkg-config's flags")
    expect("${flags}" "-L${libdir}" "pkg-config's flags")
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(${C_COMPILER} ${SOURCE_DIR}/cmake/consumer/consumer.c ${flags} -o ${WORK_DIR}/with-pkg-config)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/with-pkg-config)
    expect("${output}" "^tamrel_daq ${VERSION}: [1-9][0-9]* samples" "the program built with pkg-config")
    message(STATUS "pkg-config: ${output}")
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
    unset(ENV{PKG_CONFIG_LIBDIR})
  endif()

  # The same program through the packaged CMake files.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer -B ${WORK_DIR}/with-cmake -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/with-cmake)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/with-cmake/consumer)
  expect("${output}" "^tamrel_daq ${VERSION}: [1-9][0-9]* samples" "the program built with the CMake package")
  message(STATUS "CMake package: ${output}")

  # The Python package, as Debian's python3 runs it: it finds the packaged
  # library, and says which package to install when the library is missing.
  if(NOT EXISTS /usr/bin/python3)
    missing("/usr/bin/python3 is not installed (Debian: python3)")
    return()
  endif()
  set(site ${root}/usr/lib/python3/dist-packages)
  set(python_env ${CMAKE_COMMAND} -E env --unset=TAMREL_DAQ_LIBRARY --unset=PYTHONHOME
      PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1)
  run(${python_env} LD_LIBRARY_PATH=${libdir} /usr/bin/python3 -c
      "import tamrel_daq\nprint(tamrel_daq.__file__)\nprint(tamrel_daq.__version__, tamrel_daq.sdk_version())\nprint([l.split()[-1] for l in open('/proc/self/maps') if 'libtamrel_daq' in l][0])")
  string(REPLACE "\n" ";" lines "${output}")
  list(GET lines 0 module)
  list(GET lines 1 versions)
  list(GET lines 2 loaded)
  expect("${module}" "^${site}/tamrel_daq/__init__.py$" "the module python3 imported")
  expect("${versions}" "^${VERSION} ${VERSION}$" "tamrel_daq.__version__ and sdk_version()")
  file(REAL_PATH ${libdir}/libtamrel_daq.so.${VERSION} packaged)
  file(REAL_PATH ${loaded} loaded)
  if(NOT loaded STREQUAL packaged)
    message(FATAL_ERROR "python3 loaded ${loaded}, not the packaged ${packaged}")
  endif()
  message(STATUS "python3: ${module} with ${loaded}")

  execute_process(COMMAND /usr/bin/python3 -c "import ctypes; ctypes.CDLL('libtamrel_daq.so.1')"
                  RESULT_VARIABLE elsewhere OUTPUT_QUIET ERROR_QUIET)
  if(elsewhere EQUAL 0)
    message(STATUS "a libtamrel_daq.so.1 is installed on this machine: the message for a missing one is not checked")
  else()
    execute_process(COMMAND ${python_env} --unset=LD_LIBRARY_PATH /usr/bin/python3 -c "import tamrel_daq; tamrel_daq.sdk_version()"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    if(status EQUAL 0)
      message(FATAL_ERROR "the Python package loaded a library without libtamrel-daq1")
    endif()
    foreach(pattern "LibraryNotFoundError: cannot load the tamrel_daq library; tried:\n  libtamrel_daq.so.1 "
                    "apt install libtamrel-daq1")
      expect("${err}" "${pattern}" "the error of the Python package without libtamrel-daq1")
    endforeach()
    message(STATUS "python3 without the library: ${err}")
  endif()
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
