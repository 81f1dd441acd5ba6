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

# What Debian asks of every package: its copyright and its changelog.
string(TIMESTAMP corvane_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CORVANE_DEB_VERSION "${CORVANE_PACKAGE_VERSION}+${CORVANE_VERSION_STAMP}")
set(CORVANE_DEB_DATE "${corvane_deb_date}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)
# A manual page for each program. corvane-host's says what each of its
# commands does, written from the program's own help texts when it is built.
foreach(page corvane-computer corvane-updater)
  file(COPY ${CMAKE_CURRENT_LIST_DIR}/debian/man/${page}.1 DESTINATION ${PROJECT_BINARY_DIR}/debian/man)
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/man/${page}.1 COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(corvane_host_page ${PROJECT_BINARY_DIR}/debian/man/corvane-host.1)
add_custom_command(OUTPUT ${corvane_host_page}.gz
  COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:corvane-host> -DOUT=${corvane_host_page}
          -DHEAD=${CMAKE_CURRENT_LIST_DIR}/debian/man/corvane-host.1 -DWORK=${PROJECT_BINARY_DIR}/debian/man/home
          -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
  COMMAND gzip -9nf ${corvane_host_page}
  DEPENDS corvane-host ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake ${CMAKE_CURRENT_LIST_DIR}/debian/man/corvane-host.1
  COMMENT "Writing the manual page of corvane-host from its help texts" VERBATIM)
add_custom_target(corvane_host_man ALL DEPENDS ${corvane_host_page}.gz)
install(FILES ${corvane_host_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${CORVANE_PACKAGE_VERSION}+${CORVANE_VERSION_STAMP}")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runs coding-agent CLIs in sessions for the Corvane apps")
set(CPACK_PACKAGE_DESCRIPTION "Corvane Host is a per-user daemon and command-line tool that runs coding-agent
command-line programs (claude, codex and Agent Client Protocol agents) in
long-lived sessions, links this computer to Corvane hubs, and serves a hub of
its own. The package also holds the desktop app's core module and the window
shown while an update installs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xvfb, systemd, bubblewrap, at-spi2-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nodejs")
# Removal stops the daemons that run the program and says what stays in the
# homes. The module is no library of the linker's, so nothing calls ldconfig.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
