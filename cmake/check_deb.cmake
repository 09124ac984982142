# Builds the Debian package with cpack -G DEB and checks its control fields
# and its file list (dpkg-deb -I, dpkg-deb -c).
#   cmake -DCPACK= -DDPKG_DEB= -DCONFIG=<CPackConfig.cmake> -DWORK_DIR= -DLIBDIR= -DMANDIR=
#         -DUDEV_DIR= -DTOOLS=a|b -DVERSION= -P check_deb.cmake

set(RUN_TIMEOUT 240)
include(${CMAKE_CURRENT_LIST_DIR}/checked_run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CPACK} -G DEB --config ${CONFIG} -B ${WORK_DIR})
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack -G DEB made ${count} packages, not one: ${packages}")
endif()
get_filename_component(name ${packages} NAME)
if(NOT name MATCHES "^tamrel-daq_${VERSION}_[a-z0-9]+\\.deb$")
  message(FATAL_ERROR "unexpected package file name ${name}")
endif()

# Control fields: the package, its version, what it needs and what it provides.
run(${DPKG_DEB} -I ${packages})
set(info "${output}")
foreach(pattern
    "\n Package: tamrel-daq\n"
    "\n Version: ${VERSION}\n"
    "\n Depends: [^\n]*libc6 \\(>= 2\\.[0-9]+\\)"
    "\n Depends: [^\n]*libstdc\\+\\+6 \\(>= [0-9]"
    "\n Provides: libtamrel-daq1\n"
    " shlibs *\n"
    " postinst ")
  if(NOT info MATCHES "${pattern}")
    message(FATAL_ERROR "dpkg-deb -I ${name} lacks '${pattern}':\n${info}")
  endif()
endforeach()
run(${DPKG_DEB} -I ${packages} shlibs)
if(NOT output MATCHES "^libtamrel_daq 1 tamrel-daq \\(>= ${VERSION}\\)")
  message(FATAL_ERROR "the shlibs file does not name libtamrel_daq 1: ${output}")
endif()
run(${DPKG_DEB} -I ${packages} postinst)
if(NOT output MATCHES "ldconfig")
  message(FATAL_ERROR "the package does not run ldconfig when installed:\n${output}")
endif()

# Files: the paths as dpkg-deb -c lists them (./usr/...), with link targets.
run(${DPKG_DEB} -c ${packages})
set(contents "${output}")
string(REPLACE "|" ";" tools "${TOOLS}")
if(IS_ABSOLUTE "${UDEV_DIR}")
  set(udev_path .${UDEV_DIR})
else()
  set(udev_path ./usr/${UDEV_DIR})
endif()
set(expected
  "./usr/${LIBDIR}/libtamrel_daq.so.${VERSION}\n"
  "./usr/${LIBDIR}/libtamrel_daq.so.1 -> libtamrel_daq.so.${VERSION}\n"
  "./usr/${LIBDIR}/libtamrel_daq.so -> libtamrel_daq.so.1\n"
  "./usr/include/tamrel_daq.h\n"
  "./usr/${LIBDIR}/pkgconfig/tamrel_daq.pc\n"
  "./usr/${LIBDIR}/cmake/tamrel_daq/tamrel_daqConfig.cmake\n"
  "./usr/${LIBDIR}/cmake/tamrel_daq/tamrel_daqConfigVersion.cmake\n"
  "./usr/${LIBDIR}/cmake/tamrel_daq/tamrel_daqTargets.cmake\n"
  "./usr/${MANDIR}/man3/tamrel_daq.3\n"
  "${udev_path}/60-rx7200.rules\n")
foreach(tool IN LISTS tools)
  list(APPEND expected "./usr/bin/${tool}\n" "./usr/${MANDIR}/man1/${tool}.1\n")
endforeach()
foreach(entry IN LISTS expected)
  string(FIND "${contents}" " ${entry}" at)
  if(at LESS 0)
    string(STRIP "${entry}" entry)
    message(FATAL_ERROR "${name} lacks ${entry}; dpkg-deb -c lists:\n${contents}")
  endif()
endforeach()

# The udev rule gives the group plugdev the instrument's port.
run(${DPKG_DEB} -x ${packages} ${WORK_DIR}/files)
file(READ ${WORK_DIR}/files/${udev_path}/60-rx7200.rules rule)
if(NOT rule MATCHES "ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"572a\", MODE=\"0660\", GROUP=\"plugdev\"")
  message(FATAL_ERROR "the udev rule does not give the group plugdev the port:\n${rule}")
endif()
list(LENGTH expected file_count)
message(STATUS "${name}: control fields and ${file_count} files as expected")
file(REMOVE_RECURSE ${WORK_DIR})
