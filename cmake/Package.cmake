# The Debian package (`make package`, CPack): the broker as
# /usr/bin/dvzel-broker, the printer-check library and the trust roots the
# build was made with beside it (where the broker's first start finds them),
# the systemd user unit, its manual page, and the README's settings section
# with the copyright and changelog under /usr/share/doc/dvzel-broker.
set(DVZEL_PACKAGE_NAME dvzel-broker)
set(DVZEL_PACKAGE_VERSION 1.0.0)
set(DVZEL_PACKAGE_RELEASE 1)
set(DVZEL_PACKAGE_FULL_VERSION "${DVZEL_PACKAGE_VERSION}-${DVZEL_PACKAGE_RELEASE}")
set(DVZEL_PACKAGE_DOC "share/doc/${DVZEL_PACKAGE_NAME}")
set(DVZEL_PACKAGE_STAGING "${CMAKE_BINARY_DIR}/package")
set(CPACK_PACKAGE_CONTACT "DvZelBroker maintainers <maintainers@users.noreply.c-seed-7cf17508.example>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS dvzel-broker dvzel-dispatch RUNTIME DESTINATION bin)
install(TARGETS DvPrtCheck_Broker LIBRARY DESTINATION ${DVZEL_PACKAGE_LIBRARY_DIR})
install(FILES "${DVZEL_SECRETS_DIR}/codesign-root.crt" DESTINATION share/${DVZEL_PACKAGE_NAME} RENAME roots.pem)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/dvzel-broker.service" DESTINATION lib/systemd/user)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/dvzel-dispatch.socket" "${CMAKE_SOURCE_DIR}/packaging/dvzel-dispatch.service"
  DESTINATION lib/systemd/system)
install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" DESTINATION ${DVZEL_PACKAGE_DOC})
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME ${DVZEL_PACKAGE_NAME})

# The README's "Settings" section, up to the next section, as the package's README.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/packaging/changelog.in")
file(READ "${CMAKE_SOURCE_DIR}/README.md" dvzel_readme)
string(FIND "${dvzel_readme}" "\n## Settings\n" dvzel_settings_at)
if(dvzel_settings_at EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## Settings\" section for the package's README")
endif()
math(EXPR dvzel_settings_at "${dvzel_settings_at} + 1")
string(SUBSTRING "${dvzel_readme}" ${dvzel_settings_at} -1 dvzel_settings)
string(FIND "${dvzel_settings}" "\n## " dvzel_settings_end)
if(NOT dvzel_settings_end EQUAL -1)
  string(SUBSTRING "${dvzel_settings}" 0 ${dvzel_settings_end} dvzel_settings)
endif()
file(CONFIGURE OUTPUT "${DVZEL_PACKAGE_STAGING}/README"
  CONTENT "DvZelBroker\n===========\n\n${dvzel_settings}\n" @ONLY)
install(FILES "${DVZEL_PACKAGE_STAGING}/README" DESTINATION ${DVZEL_PACKAGE_DOC})

# The manual page, compressed as Debian wants it (no name, no time).
find_program(DVZEL_GZIP gzip REQUIRED)
execute_process(COMMAND "${DVZEL_GZIP}" -9nc "${CMAKE_SOURCE_DIR}/packaging/dvzel-broker.1"
  OUTPUT_FILE "${DVZEL_PACKAGE_STAGING}/dvzel-broker.1.gz" COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/dvzel-broker.1")
install(FILES "${DVZEL_PACKAGE_STAGING}/dvzel-broker.1.gz" DESTINATION share/man/man1)
execute_process(COMMAND "${DVZEL_GZIP}" -9nc "${CMAKE_SOURCE_DIR}/packaging/dvzel-dispatch.8"
  OUTPUT_FILE "${DVZEL_PACKAGE_STAGING}/dvzel-dispatch.8.gz" COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/dvzel-dispatch.8")
install(FILES "${DVZEL_PACKAGE_STAGING}/dvzel-dispatch.8.gz" DESTINATION share/man/man8)

# Debian wants the changelog compressed, reproducibly (no name, no time).
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.in" "${DVZEL_PACKAGE_STAGING}/changelog.Debian" @ONLY)
execute_process(COMMAND "${DVZEL_GZIP}" -9nc "${DVZEL_PACKAGE_STAGING}/changelog.Debian"
  OUTPUT_FILE "${DVZEL_PACKAGE_STAGING}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${DVZEL_PACKAGE_STAGING}/changelog.Debian.gz" DESTINATION ${DVZEL_PACKAGE_DOC})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DVZEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${DVZEL_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local broker between web pages and the document runtime")
# CPack puts the summary first and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "DvZelBroker listens on wss://127.0.0.1:19877 (TLS WebSocket) in the user's
session. A web page opens a session with a signed token, uploads its
documents and has the code-signed document runtime launched on them; the
broker also answers the older command protocol (file versions, printer
list, signed program launch).

The package holds the broker, its printer-check library and trust roots,
a systemd user unit (dvzel-broker.service), and the system dispatcher
dvzel-dispatch with its socket unit, which holds the port for every user
and hands each connection to the broker of the user who made it. On its
first start the broker makes a certificate authority of the user's own,
constrained to 127.0.0.1 and localhost, and trusts it in the user's
browsers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${DVZEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# certutil puts the user's own authority into the browsers' NSS stores; the
# libraries' dependencies are added to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The dispatcher's socket is enabled and started as Debian packages do it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_SOURCE_DIR}/packaging/maintainer/postinst"
  "${CMAKE_SOURCE_DIR}/packaging/maintainer/prerm"
  "${CMAKE_SOURCE_DIR}/packaging/maintainer/postrm")
include(CPack)
