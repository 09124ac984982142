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

# An installed tool finds the library relative to itself ($ORIGIN/../lib...),
# so a tree installed with `cmake --install` runs after it is moved or
# unpacked elsewhere, without LD_LIBRARY_PATH. An absolute folder cannot move
# with the tree: it is named as it is. (The Debian packages carry no run path:
# see cmake/debian.cmake.)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(tamrel_daq_tool_rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH tamrel_daq_tool_rpath "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  string(REGEX REPLACE "/$" "" tamrel_daq_tool_rpath "$ORIGIN/${tamrel_daq_tool_rpath}")
endif()
if(tamrel_daq_tools)
  set_target_properties(${tamrel_daq_tools} PROPERTIES INSTALL_RPATH "${tamrel_daq_tool_rpath}")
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

# Debian packages: cpack -G DEB in a build folder builds four, as a
# distribution ships a C library (see cmake/debian.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)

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

    # The Debian packages: built once, then checked by each test that needs them.
    if(TARGET tamrel_daq_compressed_man_pages AND tamrel_daq_tools)  # the four packages
      foreach(step build contents lintian scratch_root)
        add_test(NAME package.deb.${step}
          COMMAND ${CMAKE_COMMAND} -DMODE=${step} -DCPACK=${CMAKE_CPACK_COMMAND}
                  -DCONFIG=${PROJECT_BINARY_DIR}/CPackConfig.cmake -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test/deb
                  -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DLIBDIR=${tamrel_daq_deb_libdir}
                  -DUDEV_DIR=${TAMREL_DAQ_UDEV_RULES_DIR} "-DTOOLS=${tools_argument}"
                  -DVERSION=${PROJECT_VERSION} -DDEB_VERSION=${TAMREL_DAQ_DEB_VERSION}
                  "-DMAINTAINER=${TAMREL_DAQ_PACKAGE_CONTACT}" -DC_COMPILER=${CMAKE_C_COMPILER}
                  "-DGENERATOR=${CMAKE_GENERATOR}"
                  -P ${CMAKE_CURRENT_LIST_DIR}/check_deb.cmake)
        set_tests_properties(package.deb.${step} PROPERTIES TIMEOUT 300
          SKIP_REGULAR_EXPRESSION "tamrel-daq-test-skipped:")
        if(step STREQUAL "build")
          set_tests_properties(package.deb.${step} PROPERTIES FIXTURES_SETUP tamrel_daq_debs)
        else()
          set_tests_properties(package.deb.${step} PROPERTIES FIXTURES_REQUIRED tamrel_daq_debs)
        endif()
      endforeach()
      add_test(NAME package.deb.version
        COMMAND ${CMAKE_COMMAND} -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test/version
                -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_deb_version.cmake)
      set_tests_properties(package.deb.version PROPERTIES TIMEOUT 120
        SKIP_REGULAR_EXPRESSION "tamrel-daq-test-skipped:")
    endif()
  endif()
endif()
