# Install rules of the suite's shared libraries: each library with its
# soname and version links under the GNU library folder, its public headers
# under <includedir>/halvane, and a pkg-config file that names them.
#
# The pkg-config file is written when the install runs, so it carries the
# prefix the install was given (`cmake --install <build> --prefix <dir>`)
# rather than the one of the configure step, and no path of the build tree.
include(GNUInstallDirs)

set(HALVANE_INSTALL_INCLUDE_SUBDIR halvane)
set(HALVANE_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/halvane-library.pc.in)

# halvane_install_library(<target>
#   DESCRIPTION <text>
#   [HEADERS <folder>...]          folders whose *.h files are installed
#   [REQUIRES <pkg>...]            packages the public headers need
#   [REQUIRES_PRIVATE <pkg>...]    packages the library links besides those
#   [CFLAGS <flag>...])            extra compile flags a client needs
function(halvane_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "HEADERS;REQUIRES;REQUIRES_PRIVATE;CFLAGS" ${ARGN})
  install(TARGETS ${target}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    NAMELINK_COMPONENT Development)
  foreach(dir ${ARG_HEADERS})
    install(DIRECTORY ${dir}/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HALVANE_INSTALL_INCLUDE_SUBDIR}
      COMPONENT Development
      FILES_MATCHING PATTERN "*.h")
  endforeach()

  get_target_property(version ${target} VERSION)
  string(REPLACE ";" " " requires "${ARG_REQUIRES}")
  string(REPLACE ";" " " requires_private "${ARG_REQUIRES_PRIVATE}")
  string(REPLACE ";" " " cflags "${ARG_CFLAGS}")
  # Filled in at configure time except the prefix, which the install step
  # substitutes with the prefix it installs into.
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(PC_VERSION ${version})
  set(PC_REQUIRES "${requires}")
  set(PC_REQUIRES_PRIVATE "${requires_private}")
  set(PC_CFLAGS "${cflags}")
  set(PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${HALVANE_INSTALL_INCLUDE_SUBDIR})
  set(PC_PREFIX "@PC_PREFIX@")
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${target}.pc.in)
  configure_file(${HALVANE_PC_TEMPLATE} ${staged} @ONLY)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(pc_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${target}.pc\")
    message(STATUS \"Installing: \${pc_out}\")
    configure_file(\"${staged}\" \"\${pc_out}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_out}\")
  " COMPONENT Development)
endfunction()

halvane_install_library(vxlogger
  DESCRIPTION "Halvane log library: levelled log lines in the per-user log file"
  HEADERS ${PROJECT_SOURCE_DIR}/libvxlogger/include)
halvane_install_library(vxtoken
  DESCRIPTION "Halvane token library: Tessivo keys and the conversations with the front end"
  HEADERS ${PROJECT_SOURCE_DIR}/libvxtoken/include
  REQUIRES libpcsclite
  REQUIRES_PRIVATE vxlogger)
halvane_install_library(vxtoken_gui
  DESCRIPTION "Halvane dialogs library: token operations as background tasks with dialogs"
  HEADERS ${PROJECT_SOURCE_DIR}/libvxtoken_gui/include
  REQUIRES vxtoken
  REQUIRES_PRIVATE vxlogger)
halvane_install_library(vexlor-cryptoki
  DESCRIPTION "Halvane PKCS#11 module of the Tessivo key"
  HEADERS ${PROJECT_SOURCE_DIR}/cryptoki/include
  REQUIRES vxtoken p11-kit-1)
halvane_install_library(tarvo
  DESCRIPTION "Halvane storage client library of the Tarvo service"
  HEADERS ${PROJECT_SOURCE_DIR}/libtarvo/include
  REQUIRES_PRIVATE vxtoken vxlogger)
halvane_install_library(xtarvo
  DESCRIPTION "Halvane shared storage client library of the Xtarvo service"
  HEADERS ${PROJECT_SOURCE_DIR}/libxtarvo/include
  REQUIRES_PRIVATE vxtoken_gui vxtoken vxlogger)
