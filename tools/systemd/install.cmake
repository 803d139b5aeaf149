# Run at install time, when the prefix is final (`cmake --install --prefix` may change it):
# writes the service files with the paths of this installation, and compresses the manual
# pages and the changelog.
set(QG_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(QG_WEBROOT "${CMAKE_INSTALL_PREFIX}/share/quillgate/w")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QG_CONFDIR "/etc/quillgate")
else()
  set(QG_CONFDIR "${CMAKE_INSTALL_PREFIX}/etc/quillgate")
endif()
set(out "${QG_GENERATED}/${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${out}/man" "${out}/doc")

configure_file("${QG_SYSTEMD_SRC}/quillgate@.service.in" "${out}/quillgate@.service" @ONLY)
configure_file("${QG_SYSTEMD_SRC}/quillgate.sysusers.in" "${out}/sysusers/quillgate.conf" @ONLY)
configure_file("${QG_SYSTEMD_SRC}/quillgate.tmpfiles.in" "${out}/tmpfiles/quillgate.conf" @ONLY)
file(INSTALL "${out}/quillgate@.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(INSTALL "${out}/sysusers/quillgate.conf" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")
file(INSTALL "${out}/tmpfiles/quillgate.conf" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d")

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
