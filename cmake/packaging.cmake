# What an installation holds beyond the library and its development files
# (those are installed by src/CMakeLists.txt): man pages and the udev rule; the
# Debian package (cpack -G DEB); and the tests of what an installation delivers.

# Every program in tools/ named tamrel-daq* has a man page docs/<program>.1.
set(tamrel_daq_tools)
if(TAMREL_DAQ_BUILD_TOOLS)
  get_property(tamrel_daq_tool_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS tamrel_daq_tool_targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "^tamrel-daq")
      list(APPEND tamrel_daq_tools ${target})
    endif()
  endforeach()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/docs/tamrel_daq.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
foreach(tool IN LISTS tamrel_daq_tools)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${tool}.1)  # a missing page fails its test below
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# The instrument's port, readable and writable by the group plugdev. A relative
# folder is taken under the prefix: /usr/lib/udev/rules.d in the Debian package.
set(TAMREL_DAQ_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule for the instrument is installed (relative: under the install prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/cmake/60-rx7200.rules DESTINATION ${TAMREL_DAQ_UDEV_RULES_DIR})

# Debian package: cpack -G DEB in a build folder (a Release build, configured
# with -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch library folder).
# One package holds everything: the library, its header, pkg-config and CMake
# files, the tools, the man pages and the udev rule; it provides the virtual
# package named after the SONAME, libtamrel-daq1.
set(TAMREL_DAQ_PACKAGE_CONTACT "tamrel_daq maintainers <tamrel-daq@maintainers.invalid>" CACHE STRING
  "Maintainer of the Debian package (name <e-mail>)")
set(CPACK_PACKAGE_NAME tamrel-daq)
set(CPACK_PACKAGE_VENDOR TAMREL)
set(CPACK_PACKAGE_CONTACT "${TAMREL_DAQ_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library and tools for the RX7200 bridge-sensor acquisition instrument")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "libtamrel_daq.so.1 drives the RX7200, a USB data-acquisition instrument for
bridge sensors (load cells, force and pressure transducers), or a built-in
simulator of it, through a plain C interface. The package also holds the
header, pkg-config and CMake files to build against it, the tamrel-daq,
tamrel-daq-emulator and tamrel-daq-service tools with their man pages, and a
udev rule that gives the group plugdev access to the instrument's port.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PROVIDES "libtamrel-daq1")
set(CPACK_STRIP_FILES ON)
include(CPack)

# Tests of the installation. A sanitized library needs its sanitizer's runtime
# loaded first, which a plain consumer program does not do: they are left out there.
if(TAMREL_DAQ_BUILD_TESTS)
  foreach(tool IN LISTS tamrel_daq_tools)
    add_test(NAME package.man_page.${tool}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DMAN_PAGE=${PROJECT_SOURCE_DIR}/docs/${tool}.1
              -P ${CMAKE_CURRENT_LIST_DIR}/check_man_page.cmake)
    set_tests_properties(package.man_page.${tool} PROPERTIES TIMEOUT 60)
  endforeach()

  if(NOT TAMREL_DAQ_ASAN AND NOT TAMREL_DAQ_TSAN)
    string(REPLACE ";" "|" tools_argument "${tamrel_daq_tools}")  # a list would split the argument
    find_program(TAMREL_DAQ_PKG_CONFIG NAMES pkg-config pkgconf)
    add_test(NAME package.install_and_consumers
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test/install "-DGENERATOR=${CMAKE_GENERATOR}"
              -DC_COMPILER=${CMAKE_C_COMPILER} -DPKG_CONFIG=${TAMREL_DAQ_PKG_CONFIG}
              -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
              -DMANDIR=${CMAKE_INSTALL_MANDIR} "-DTOOLS=${tools_argument}"
              -DVERSION=${PROJECT_VERSION}
              -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
    set_tests_properties(package.install_and_consumers PROPERTIES TIMEOUT 180)

    find_program(TAMREL_DAQ_DPKG_DEB dpkg-deb)
    if(TAMREL_DAQ_DPKG_DEB)
      add_test(NAME package.deb
        COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DDPKG_DEB=${TAMREL_DAQ_DPKG_DEB}
                -DCONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake
                -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test/deb
                -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
                -DUDEV_DIR=${TAMREL_DAQ_UDEV_RULES_DIR} "-DTOOLS=${tools_argument}"
                -DVERSION=${PROJECT_VERSION}
                -P ${CMAKE_CURRENT_LIST_DIR}/check_deb.cmake)
      set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
    endif()
  endif()
endif()
