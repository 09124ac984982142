# The Debian packages, built by `cpack -G DEB` in a build folder:
#   libtamrel-daq1      the shared library (named after its SONAME), with its
#                       shlibs and symbols files;
#   libtamrel-daq-dev   the header, the .so link, the pkg-config and CMake files
#                       and tamrel_daq(3);
#   tamrel-daq          the tools, their man pages and the udev rule;
#   python3-tamrel-daq  the Python package.
# Each holds /usr/share/doc/<package>/copyright (machine-readable) and
# changelog.Debian.gz; man pages are compressed.
#
# Their files come from install rules of their own (components, left out of
# a plain `cmake --install`), so the packages follow Debian's layout (the
# multiarch library folder under /usr) whatever prefix the build was
# configured with.

include(${CMAKE_CURRENT_LIST_DIR}/package_version.cmake)

set(TAMREL_DAQ_PACKAGE_CONTACT "libtamrel_daq developers <maintainers@tamrel-daq.invalid>" CACHE STRING
  "Maintainer of the Debian packages (name <e-mail>)")
set(TAMREL_DAQ_DEB_REVISION 1 CACHE STRING "Debian revision of the packages (the part after the last hyphen)")

find_program(TAMREL_DAQ_GZIP gzip)
if(NOT TAMREL_DAQ_GZIP)
  message(STATUS "gzip not found: the Debian packages cannot be built")
  return()
endif()

# Version: the project's, the commit when the tree is not a release, the revision.
tamrel_daq_describe_tree(tamrel_daq_tree "${PROJECT_SOURCE_DIR}")
tamrel_daq_debian_version(TAMREL_DAQ_DEB_VERSION UPSTREAM ${PROJECT_VERSION}
  DESCRIBE "${tamrel_daq_tree}" REVISION "${TAMREL_DAQ_DEB_REVISION}")
string(REGEX REPLACE "-[^-]*$" "" tamrel_daq_deb_upstream "${TAMREL_DAQ_DEB_VERSION}")
string(REGEX REPLACE "^.*-" "" tamrel_daq_deb_revision "${TAMREL_DAQ_DEB_VERSION}")
if(tamrel_daq_tree STREQUAL "")
  set(TAMREL_DAQ_DEB_TREE "a source tree without version control")
else()
  set(TAMREL_DAQ_DEB_TREE "the tree at ${tamrel_daq_tree}")
endif()

# Dates: the last commit's (or SOURCE_DATE_EPOCH), so that a rebuild of the
# same commit gives the same files.
set(tamrel_daq_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND TAMREL_DAQ_GIT AND NOT tamrel_daq_tree STREQUAL "")
  execute_process(COMMAND ${TAMREL_DAQ_GIT} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE tamrel_daq_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET TIMEOUT 30)
  if(tamrel_daq_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${tamrel_daq_epoch})
  endif()
endif()
string(TIMESTAMP TAMREL_DAQ_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP tamrel_daq_year "%Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${tamrel_daq_saved_epoch}")
if(tamrel_daq_saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
endif()

set(TAMREL_DAQ_MAINTAINER "${TAMREL_DAQ_PACKAGE_CONTACT}")
string(REGEX REPLACE " *<.*$" "" TAMREL_DAQ_COPYRIGHT "${TAMREL_DAQ_PACKAGE_CONTACT}")
set(TAMREL_DAQ_COPYRIGHT "${tamrel_daq_year} ${TAMREL_DAQ_COPYRIGHT}")
set(TAMREL_DAQ_DEB_SOURCE tamrel-daq)

# Where the packages put things (relative to /usr).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(tamrel_daq_deb_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(tamrel_daq_deb_libdir lib)
endif()
set(tamrel_daq_deb_cmakedir ${tamrel_daq_deb_libdir}/cmake/tamrel_daq)
set(tamrel_daq_deb_pythondir lib/python3/dist-packages)
set(tamrel_daq_deb_dir ${PROJECT_BINARY_DIR}/packaging)

set(tamrel_daq_deb_components runtime dev python)
if(tamrel_daq_tools)
  list(INSERT tamrel_daq_deb_components 2 tools)
endif()
set(tamrel_daq_deb_name_runtime libtamrel-daq1)
set(tamrel_daq_deb_name_dev libtamrel-daq-dev)
set(tamrel_daq_deb_name_tools tamrel-daq)
set(tamrel_daq_deb_name_python python3-tamrel-daq)

# copyright and changelog.Debian.gz, the same in every package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${tamrel_daq_deb_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${tamrel_daq_deb_dir}/changelog.Debian @ONLY)
execute_process(COMMAND ${TAMREL_DAQ_GZIP} -9nf ${tamrel_daq_deb_dir}/changelog.Debian
                RESULT_VARIABLE tamrel_daq_status)
if(NOT tamrel_daq_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${tamrel_daq_deb_dir}/changelog.Debian")
endif()
foreach(component IN LISTS tamrel_daq_deb_components)
  install(FILES ${tamrel_daq_deb_dir}/copyright ${tamrel_daq_deb_dir}/changelog.Debian.gz
    DESTINATION share/doc/${tamrel_daq_deb_name_${component}} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# Man pages, compressed as Debian wants them (gzip -9, no name or time stamp).
set(tamrel_daq_man_pages)
macro(tamrel_daq_deb_man_page page section component)
  set(compressed ${tamrel_daq_deb_dir}/man/${page}.${section}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tamrel_daq_deb_dir}/man
    COMMAND ${TAMREL_DAQ_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/docs/${page}.${section} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}.${section} VERBATIM)
  list(APPEND tamrel_daq_man_pages ${compressed})
  install(FILES ${compressed} DESTINATION share/man/man${section} COMPONENT ${component} EXCLUDE_FROM_ALL)
endmacro()
tamrel_daq_deb_man_page(tamrel_daq 3 dev)
foreach(tool IN LISTS tamrel_daq_tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${tool}.1)
    tamrel_daq_deb_man_page(${tool} 1 tools)
  endif()
endforeach()
add_custom_target(tamrel_daq_compressed_man_pages ALL DEPENDS ${tamrel_daq_man_pages})

# libtamrel-daq1 and libtamrel-daq-dev: the library, its link and header, and
# the CMake and pkg-config files for /usr.
install(TARGETS tamrel_daq EXPORT tamrel_daq_deb_targets
  LIBRARY DESTINATION ${tamrel_daq_deb_libdir} COMPONENT runtime NAMELINK_COMPONENT dev EXCLUDE_FROM_ALL
  PUBLIC_HEADER DESTINATION include COMPONENT dev EXCLUDE_FROM_ALL)
install(EXPORT tamrel_daq_deb_targets NAMESPACE tamrel_daq:: FILE tamrel_daqTargets.cmake
  DESTINATION ${tamrel_daq_deb_cmakedir} COMPONENT dev EXCLUDE_FROM_ALL)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tamrel_daqConfig.cmake.in
  ${tamrel_daq_deb_dir}/tamrel_daqConfig.cmake INSTALL_DESTINATION ${tamrel_daq_deb_cmakedir})
install(FILES ${tamrel_daq_deb_dir}/tamrel_daqConfig.cmake ${PROJECT_BINARY_DIR}/src/tamrel_daqConfigVersion.cmake
  DESTINATION ${tamrel_daq_deb_cmakedir} COMPONENT dev EXCLUDE_FROM_ALL)
set(TAMREL_DAQ_PC_PREFIX /usr)
set(TAMREL_DAQ_PC_LIBDIR "\${prefix}/${tamrel_daq_deb_libdir}")
set(TAMREL_DAQ_PC_INCLUDEDIR "\${prefix}/include")
configure_file(${PROJECT_SOURCE_DIR}/src/tamrel_daq.pc.in ${tamrel_daq_deb_dir}/tamrel_daq.pc @ONLY)
install(FILES ${tamrel_daq_deb_dir}/tamrel_daq.pc DESTINATION ${tamrel_daq_deb_libdir}/pkgconfig
  COMPONENT dev EXCLUDE_FROM_ALL)

# tamrel-daq: the tools and the udev rule.
# They find the library where the system keeps it, as Debian wants: the run
# path that lets a plain installation move (cmake/packaging.cmake) names the
# folder of that installation, not the package's, and is removed here.
foreach(tool IN LISTS tamrel_daq_tools)
  install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT tools EXCLUDE_FROM_ALL)
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${tool}\")"
    COMPONENT tools EXCLUDE_FROM_ALL)
endforeach()
if(tamrel_daq_tools)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/60-rx7200.rules DESTINATION ${TAMREL_DAQ_UDEV_RULES_DIR}
    COMPONENT tools EXCLUDE_FROM_ALL)
endif()

# python3-tamrel-daq: the package's modules, and what the build knows that they
# would otherwise repeat (the version; which Debian package holds the library).
set(TAMREL_DAQ_PYTHON_LIBRARY_PACKAGE ${tamrel_daq_deb_name_runtime})
configure_file(${PROJECT_SOURCE_DIR}/packaging/_build.py.in ${tamrel_daq_deb_dir}/python/_build.py @ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tamrel_daq/ DESTINATION ${tamrel_daq_deb_pythondir}/tamrel_daq
  COMPONENT python EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE PATTERN "_build.py" EXCLUDE)
install(FILES ${tamrel_daq_deb_dir}/python/_build.py DESTINATION ${tamrel_daq_deb_pythondir}/tamrel_daq
  COMPONENT python EXCLUDE_FROM_ALL)

# Maintainer scripts and control files, with the names dpkg wants.
function(tamrel_daq_deb_control component)
  set(files)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 name)
    file(MAKE_DIRECTORY ${tamrel_daq_deb_dir}/control/${component})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${source} ${tamrel_daq_deb_dir}/control/${component}/${name}
      COPYONLY)
    list(APPEND files ${tamrel_daq_deb_dir}/control/${component}/${name})
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${files}" PARENT_SCOPE)
endfunction()
tamrel_daq_deb_control(runtime libtamrel-daq1.symbols:symbols libtamrel-daq1.triggers:triggers
  libtamrel-daq1.postinst:postinst libtamrel-daq1.postrm:postrm)
tamrel_daq_deb_control(tools tamrel-daq.postinst:postinst)
tamrel_daq_deb_control(python python3-tamrel-daq.prerm:prerm)
file(CHMOD ${tamrel_daq_deb_dir}/control/runtime/postinst ${tamrel_daq_deb_dir}/control/runtime/postrm
  ${tamrel_daq_deb_dir}/control/tools/postinst ${tamrel_daq_deb_dir}/control/python/prerm
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME tamrel-daq)
set(CPACK_PACKAGE_VENDOR "libtamrel_daq developers")
set(CPACK_PACKAGE_CONTACT "${TAMREL_DAQ_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${tamrel_daq_deb_components})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${tamrel_daq_deb_upstream})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${tamrel_daq_deb_revision})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${TAMREL_DAQ_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps, run in a package's staging folder, finds libtamrel_daq.so.1
# for the tools in the library package's folder beside it; the tools' own
# dependency on that package is declared below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime/usr/${tamrel_daq_deb_libdir})
# A shlibs file for each package with a shared library: libtamrel-daq1 only.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${tamrel_daq_deb_name_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for the RX7200 bridge-sensor acquisition instrument
libtamrel_daq drives the RX7200, a USB data-acquisition instrument for
bridge sensors (load cells, force and pressure transducers), or a built-in
simulator of it, through a plain C interface: sessions, sample rates,
sensor scaling and tare, calibrated and time-stamped samples read while a
background thread keeps pulling data from the instrument.
.
This package holds the shared library libtamrel_daq.so.1.")

set(tamrel_daq_deb_exact "libtamrel-daq1 (= ${TAMREL_DAQ_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${tamrel_daq_deb_name_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${tamrel_daq_deb_exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for the RX7200 instrument (development files)
libtamrel_daq drives the RX7200, a USB data-acquisition instrument for
bridge sensors (load cells, force and pressure transducers), or a built-in
simulator of it, through a plain C interface.
.
This package holds what building against the library needs: the header
tamrel_daq.h, the link libtamrel_daq.so, the pkg-config file and the CMake
package (find_package(tamrel_daq)), and the manual page tamrel_daq(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${tamrel_daq_deb_name_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtamrel-daq1 (>= ${tamrel_daq_deb_upstream})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for the RX7200 bridge-sensor acquisition instrument
tamrel-daq lists RX7200 instruments, shows their set-up and streams
calibrated samples as CSV or text, with a picture of the recording.
tamrel-daq-emulator serves an emulated instrument on a pseudo-terminal, and
tamrel-daq-service writes calibrations, TEDS memories and the device serial.
.
The package also holds a udev rule that gives the group plugdev access to
the instrument's serial port.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${tamrel_daq_deb_name_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9), ${tamrel_daq_deb_exact}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python interface to the RX7200 bridge-sensor acquisition library
The module tamrel_daq drives the RX7200, a USB data-acquisition instrument
for bridge sensors, or its built-in simulator, through libtamrel_daq: it
opens sessions, sets the sample rate and the sensor, and reads samples as
records or, in blocks, into arrays that the library fills in place (numpy
arrays when numpy is installed).")

include(CPack)
