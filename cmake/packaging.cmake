# The Debian package (`make package`): the server's own layout in /opt/dozadenfce (the program
# reads DOZADENFCE.INI and www/ beside itself), a systemd unit, /etc/default/dozadenfce for the
# NFCE_* settings, the operator's guide with its nginx example, the copyright file, the changelog
# and lintian's overrides (each with its reason).
set(NFCE_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS dozadenfce RUNTIME DESTINATION opt/dozadenfce)
install(DIRECTORY DESTINATION opt/dozadenfce/www)
install(FILES ${NFCE_PACKAGE_DIR}/dozadenfce.service DESTINATION lib/systemd/system)
install(FILES ${NFCE_PACKAGE_DIR}/default DESTINATION etc/default RENAME dozadenfce
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operator-guide.md DESTINATION usr/share/doc/dozadenfce)
install(FILES ${NFCE_PACKAGE_DIR}/copyright DESTINATION usr/share/doc/dozadenfce)
install(FILES ${CMAKE_SOURCE_DIR}/docs/nginx/dozadenfce.conf DESTINATION usr/share/doc/dozadenfce/examples/nginx)
install(FILES ${NFCE_PACKAGE_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME dozadenfce)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dozadenfce)
# The program's version ("3.2.0 (boron) RC7" in server/console.h) in Debian's form: 3.2.0~rc7.
file(STRINGS ${CMAKE_SOURCE_DIR}/server/console.h NFCE_VERSION_LINE REGEX "kVersion = ")
string(REGEX MATCH "\"([0-9.]+)[^\"]*\"" _ "${NFCE_VERSION_LINE}")
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
if(NFCE_VERSION_LINE MATCHES "RC([0-9]+)\"")
  string(APPEND CPACK_PACKAGE_VERSION "~rc${CMAKE_MATCH_1}")
endif()
# Revision 1 of the package of that version; its changelog names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(NFCE_DEB_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(${NFCE_PACKAGE_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION usr/share/doc/dozadenfce)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "REST server of the mobile sales app (shops, pharmacies, fuel stations)")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves the handhelds over HTTP with Basic authentication and JSON,\nworking through SQL on the ERP's PostgreSQL database and the fuel\nstation front end's.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "DOZADENFCE maintainers <maintainers@dozadenfce.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${NFCE_PACKAGE_DIR}/postinst ${NFCE_PACKAGE_DIR}/prerm ${NFCE_PACKAGE_DIR}/postrm ${NFCE_PACKAGE_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
