# Run at install time, when the prefix is final (`cmake --install --prefix` may change it):
# writes the service files with the paths of this installation, lays out the served web root
# with its link to the console, and compresses the manual pages and the changelog.
# Under /usr (the Debian package) settings live in /etc/quillgate and the served web root in
# /var/lib/quillgate/w; under another prefix both stay inside it: PREFIX/etc/quillgate and
# PREFIX/var/lib/quillgate/w.
set(QG_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(QG_SHAREDIR "${CMAKE_INSTALL_PREFIX}/share/quillgate")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QG_CONFDIR "/etc/quillgate")
  set(QG_STATEDIR "/var/lib/quillgate")
else()
  set(QG_CONFDIR "${CMAKE_INSTALL_PREFIX}/etc/quillgate")
  set(QG_STATEDIR "${CMAKE_INSTALL_PREFIX}/var/lib/quillgate")
endif()
set(QG_WEBROOT "${QG_STATEDIR}/w")
set(out "${QG_GENERATED}/${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${out}/man" "${out}/doc")

configure_file("${QG_SYSTEMD_SRC}/quillgate@.service.in" "${out}/quillgate@.service" @ONLY)
configure_file("${QG_SYSTEMD_SRC}/quillgate.sysusers.in" "${out}/sysusers/quillgate.conf" @ONLY)
configure_file("${QG_SYSTEMD_SRC}/quillgate.tmpfiles.in" "${out}/tmpfiles/quillgate.conf" @ONLY)
file(INSTALL "${out}/quillgate@.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${out}/sysusers/quillgate.conf" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
file(INSTALL "${out}/tmpfiles/quillgate.conf" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d")

# The shared settings: a file the administrator edits, so an installation over an existing one
# keeps it (the package marks it a conffile, and dpkg does the same).
if(NOT EXISTS "$ENV{DESTDIR}${QG_CONFDIR}/default.conf")
  file(INSTALL "${QG_SYSTEMD_SRC}/default.conf" DESTINATION "${QG_CONFDIR}")
endif()

# The served web root: uploads go to it (upload/ and anywhere but u/), and u/ is a link to the
# installed console, so the console comes with the program and no upload can replace it.
file(REMOVE_RECURSE "${out}/webroot")
file(MAKE_DIRECTORY "${out}/webroot/w/upload")
file(CREATE_LINK "${QG_SHAREDIR}/w/u" "${out}/webroot/w/u" SYMBOLIC)
file(INSTALL "${out}/webroot/w" DESTINATION "${QG_STATEDIR}" USE_SOURCE_PERMISSIONS)

# Manual pages and the changelog go compressed, without a name or a time in the gzip header,
# so that the same sources give the same package.
file(GLOB pages "${QG_MAN_SRC}/*.8")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  execute_process(COMMAND gzip -9n -c "${page}" OUTPUT_FILE "${out}/man/${name}.gz"
    COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL "${out}/man/${name}.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man8")
endforeach()
execute_process(COMMAND gzip -9n -c "${QG_SYSTEMD_SRC}/changelog"
  OUTPUT_FILE "${out}/doc/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${out}/doc/changelog.gz" "${QG_SYSTEMD_SRC}/copyright"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/quillgate")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # For lintian, which reads it from the package.
  file(INSTALL "${QG_SYSTEMD_SRC}/lintian-overrides" DESTINATION "/usr/share/lintian/overrides"
    RENAME quillgate)
endif()
