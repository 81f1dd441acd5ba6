# What a person installs: the product executables and the module, never a test
# target. `cmake --install build --prefix DIR` lays them out; `cpack` in the build
# folder (the `package` target) makes the Debian package of the same files with
# the systemd user unit.
include(GNUInstallDirs)

install(TARGETS corvane-host corvane-computer corvane-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS corvane_bridge LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/corvane)
# The desktop installs the host it carries only when the host matches this
# checksum; taken after the install step stripped it, as the package holds it.
install(CODE "
  set(host \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvane-host\")
  set(sum_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/corvane/corvane-host.sha256\")
  file(SHA256 \"\${host}\" sum)
  message(STATUS \"Installing: \${sum_file}\")
  file(WRITE \"\${sum_file}\" \"\${sum}  corvane-host\\n\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${sum_file}\")
")
# The daemon as a user service (`systemctl --user enable --now corvane-host`); the
# unit `corvane-host service install` writes under ~/.config wins over this one.
# Written at install time: its ExecStart names the prefix installed to (the
# package's /usr, or the one given to `cmake --install --prefix`).
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \${unit_dir}/corvane-host.service\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/corvane-host.service.in\" \"\${unit_dir}/corvane-host.service\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/corvane-host.service\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${CORVANE_PACKAGE_VERSION}+${CORVANE_VERSION_STAMP}")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane host daemon and command line, desktop core module and update window")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xvfb, systemd, bubblewrap, at-spi2-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs")
include(CPack)
