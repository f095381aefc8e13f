# What `cmake --install` puts where, and the Debian package CPack makes of it (./dev package):
# the server, the schema scripts, the systemd unit and the example environment file.
#
#   <prefix>/bin/quorbel4-server
#   <prefix>/share/quorbel4/{schema.sql,migrate-*.sql,quorbel4.env.example}
#   <prefix>/lib/systemd/system/quorbel4.service   (systemd looks in /usr and /usr/local alike)
#   <prefix>/share/doc/quorbel4/README.md

# The unit names the server where it is installed: the prefix is known only when installing
# (cmake --install --prefix, or CPack's /usr), so the unit is written then.
set(unit "${CMAKE_BINARY_DIR}/deploy/quorbel4.service")
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/deploy/quorbel4.service\" unit)
  string(REPLACE \"/usr/bin/quorbel4-server\"
         \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorbel4-server\" unit \"\${unit}\")
  file(WRITE \"${unit}\" \"\${unit}\")")

file(GLOB migrations CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/db/migrate-*.sql")
install(FILES "${CMAKE_SOURCE_DIR}/db/schema.sql" ${migrations}
              "${CMAKE_SOURCE_DIR}/deploy/quorbel4.env.example"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/quorbel4")
install(FILES "${unit}" DESTINATION lib/systemd/system)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Only what install names is built for a package, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbel4)
set(CPACK_PACKAGE_VENDOR "Quorbel")
set(CPACK_PACKAGE_CONTACT "Quorbel 4 maintainers <quorbel4@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "home-lighting control server for Hue, Nanoleaf and TRÅDFRI")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Joins the lights, buttons and sensors of Philips Hue bridges, Nanoleaf controllers and IKEA "
  "TRÅDFRI gateways into one set of devices, runs effects and scripts on them and serves a JSON "
  "HTTP interface with live updates and a web UI. Keeps its state in a MariaDB or MySQL "
  "database, and runs as the systemd service quorbel4.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_SOURCE_DIR}/build/packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The runtime libraries it links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds from the symbols the server uses: libcurl, which is loaded at
# its first use rather than linked, and glibc 2.36, whose loader the packed relative relocations
# of the server need.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libcurl4 (>= 7.88.1)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server | default-mysql-server, mariadb-client | default-mysql-client")
include(CPack)
