# The Debian package (`make package`): the server's own layout in /opt/dozadenfce (the program
# reads DOZADENFCE.INI and www/ beside itself), a systemd unit, /etc/default/dozadenfce for the
# NFCE_* settings, and the operator's guide.
set(NFCE_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS dozadenfce RUNTIME DESTINATION opt/dozadenfce)
install(DIRECTORY DESTINATION opt/dozadenfce/www)
install(FILES ${NFCE_PACKAGE_DIR}/dozadenfce.service DESTINATION lib/systemd/system)
install(FILES ${NFCE_PACKAGE_DIR}/default DESTINATION etc/default RENAME dozadenfce
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operator-guide.md DESTINATION usr/share/doc/dozadenfce)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dozadenfce)
# The program's version ("3.2.0 (boron) RC7" in server/console.h) in Debian's form: 3.2.0~rc7.
file(STRINGS ${CMAKE_SOURCE_DIR}/server/console.h NFCE_VERSION_LINE REGEX "kVersion = ")
string(REGEX MATCH "\"([0-9.]+)[^\"]*\"" _ "${NFCE_VERSION_LINE}")
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
if(NFCE_VERSION_LINE MATCHES "RC([0-9]+)\"")
  string(APPEND CPACK_PACKAGE_VERSION "~rc${CMAKE_MATCH_1}")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "REST server of the mobile sales app (shops, pharmacies, fuel stations)")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves the handhelds over HTTP with Basic authentication and JSON, working through SQL on the ERP's PostgreSQL database and the fuel station front end's.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "DOZADENFCE maintainers <root@localhost>")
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
