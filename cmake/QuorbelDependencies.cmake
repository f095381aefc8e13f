# Libraries, all from Debian packages (see ./dev setup).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(COAP REQUIRED IMPORTED_TARGET libcoap-3-openssl)
# DNS messages for mDNS discovery: ldns builds and reads whole messages, additional records
# included, where Debian 12's c-ares reads only the answer section.
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# The sun's position for sun triggers and the adaptive white: ERFA, the IAU's standard models.
pkg_check_modules(ERFA REQUIRED IMPORTED_TARGET erfa)
# MQTT for the bridge to the home's broker: the Mosquitto project's client library.
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# The CoAP library links libcoap statically, so that the link can take over its exit calls
# (src/platform/coap/CMakeLists.txt).
find_library(COAP_STATIC_ARCHIVE NAMES libcoap-3-openssl.a HINTS ${COAP_LIBRARY_DIRS} REQUIRED)
add_library(quorbel_libcoap_static INTERFACE IMPORTED)
target_include_directories(quorbel_libcoap_static INTERFACE ${COAP_INCLUDE_DIRS})
target_link_libraries(quorbel_libcoap_static INTERFACE "${COAP_STATIC_ARCHIVE}" OpenSSL::SSL
                      OpenSSL::Crypto)
if(QUORBEL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORBEL_BENCH)
  find_package(benchmark REQUIRED)
endif()
