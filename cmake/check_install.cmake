# Installs the build BUILD_DIR into a prefix, moves the whole prefix elsewhere
# (the CMake package and the pkg-config file must follow it), and there builds
# a small C program both ways, through find_package and through pkg-config,
# and runs each against the simulator. Also checks that the package's version
# file refuses another major version.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DC_COMPILER= -DPKG_CONFIG=
#         -DLIBDIR= -DINCLUDEDIR= -DMANDIR= -DTOOLS=a|b -DVERSION= -P check_install.cmake

include(${CMAKE_CURRENT_LIST_DIR}/checked_run.cmake)

set(installed ${WORK_DIR}/installed)
set(moved ${WORK_DIR}/moved)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed})
file(RENAME ${installed} ${moved})

string(REPLACE "|" ";" tools "${TOOLS}")
set(expected
  ${LIBDIR}/libtamrel_daq.so.${VERSION} ${LIBDIR}/libtamrel_daq.so.1 ${LIBDIR}/libtamrel_daq.so
  ${INCLUDEDIR}/tamrel_daq.h ${LIBDIR}/pkgconfig/tamrel_daq.pc
  ${LIBDIR}/cmake/tamrel_daq/tamrel_daqConfig.cmake
  ${LIBDIR}/cmake/tamrel_daq/tamrel_daqConfigVersion.cmake
  ${LIBDIR}/cmake/tamrel_daq/tamrel_daqTargets.cmake
  ${MANDIR}/man3/tamrel_daq.3)
foreach(tool IN LISTS tools)
  list(APPEND expected bin/${tool} ${MANDIR}/man1/${tool}.1)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${moved}/${file})
    message(FATAL_ERROR "cmake --install did not install ${file}")
  endif()
endforeach()

# The moved tools run as they are, without LD_LIBRARY_PATH, and those that
# link the library load the moved copy: their run path is relative to them.
foreach(tool IN LISTS tools)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${moved}/bin/${tool} --version
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 0 OR NOT out MATCHES "${VERSION}")
    message(FATAL_ERROR "the moved ${moved}/bin/${tool} --version failed (${status}):\n${out}${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1
                          ${moved}/bin/${tool}
                  RESULT_VARIABLE status OUTPUT_VARIABLE loaded ERROR_VARIABLE err TIMEOUT 60)
  if(loaded MATCHES "libtamrel_daq\\.so\\.1 => ([^ ]*)")
    file(REAL_PATH "${CMAKE_MATCH_1}" found)
    file(REAL_PATH ${moved}/${LIBDIR}/libtamrel_daq.so.${VERSION} wanted)
    if(NOT found STREQUAL wanted)
      message(FATAL_ERROR "the moved ${tool} loads ${found}, not the moved ${wanted}")
    endif()
  endif()
  message(STATUS "moved ${tool}: ${out}")
endforeach()

# Through the CMake package. The program finds the library where the package
# says it is: in the moved prefix.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer -B ${WORK_DIR}/with-cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${moved})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/with-cmake)
run(${WORK_DIR}/with-cmake/consumer)
if(NOT output MATCHES "tamrel_daq ${VERSION}: [1-9][0-9]* samples")
  message(FATAL_ERROR "the program built with the CMake package printed: ${output}")
endif()
message(STATUS "CMake package: ${output}")

# A program that asks for another major version must not find this one.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer -B ${WORK_DIR}/wants-2 -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${moved} -DTAMREL_DAQ_WANTED=2.0
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(status EQUAL 0 OR NOT err MATCHES "compatible with requested version \"2.0\"")
  message(FATAL_ERROR "find_package(tamrel_daq 2.0) was not refused by the version file:\n${out}\n${err}")
endif()

# Through pkg-config, from the moved prefix.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is not installed (Debian: pkg-config): the consumer cannot be built with it")
endif()
set(ENV{PKG_CONFIG_PATH} ${moved}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion tamrel_daq)
string(STRIP "${output}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${modversion}, not ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags --libs tamrel_daq)
string(STRIP "${output}" flags)
string(FIND "${flags}" "-L${moved}/" libdir_at)
string(FIND "${flags}" "-I${moved}/" includedir_at)
if(libdir_at LESS 0 OR includedir_at LESS 0)
  message(FATAL_ERROR "pkg-config's flags do not follow the moved prefix ${moved}: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} ${SOURCE_DIR}/cmake/consumer/consumer.c ${flags} -o ${WORK_DIR}/with-pkg-config)
set(ENV{LD_LIBRARY_PATH} ${moved}/${LIBDIR})
run(${WORK_DIR}/with-pkg-config)
if(NOT output MATCHES "tamrel_daq ${VERSION}: [1-9][0-9]* samples")
  message(FATAL_ERROR "the program built with pkg-config printed: ${output}")
endif()
message(STATUS "pkg-config: ${output}")
file(REMOVE_RECURSE ${WORK_DIR})
