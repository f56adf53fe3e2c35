# Every outside library, header and program the build and the tests use,
# looked for once, before any component is added. A missing one stops the
# configure step with the Debian package that brings it (all of them are in
# scripts/install-deps), never a compile half-way through the build.
#
# Targets for the components to link:
#   PkgConfig::CRYPTOPP   Crypto++ (libcrypto++-dev)
#   PkgConfig::PCSC       pcsc-lite client library and headers (libpcsclite-dev)
#   GnuTLS::GnuTLS        GnuTLS (libgnutls28-dev)
#   OpenSSL::Crypto       OpenSSL's libcrypto (libssl-dev)
#   p11kit_headers        the standard PKCS#11 header of p11-kit, no library
#   Qt5::Core, Qt5::Gui, Qt5::Widgets, Qt5::Network, Qt5::Test (qtbase5-dev)
#   spdlog::spdlog        spdlog (libspdlog-dev)
#   PkgConfig::LIBSECRET  libsecret (libsecret-1-dev)
#   ZLIB::ZLIB            zlib (zlib1g-dev)
#   GTest::gtest, GTest::gmock, GTest::gtest_main (tests)
#   benchmark::benchmark  (benchmarks)
# Headers only: <utf8.h> (libutfcpp-dev).
# Programs: ASN1C_EXECUTABLE (asn1c), CERTTOOL (certtool), OPENSSL_PROGRAM
# (openssl) and, for the tests, CHROMIUM_PROGRAM (chromium) and HALVANE_OPENVPN
# (openvpn).

include(CheckIncludeFileCXX)

function(halvane_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package ${package} "
                      "(scripts/install-deps, or ./run deps, installs everything the build needs)")
endfunction()

# A pkg-config module as a global imported target PkgConfig::<prefix>;
# <prefix>_INCLUDE_DIRS and the other results are set for the caller.
macro(halvane_require_pkg prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    halvane_missing("pkg-config module ${module}" ${package})
  endif()
endmacro()

# A header the compiler must find on its default search path. A failed
# check is not kept in the cache, so installing the package and configuring
# again is enough.
function(halvane_require_header header variable package)
  if(NOT ${variable})
    unset(${variable} CACHE)
  endif()
  check_include_file_cxx(${header} ${variable})
  if(NOT ${variable})
    halvane_missing("header <${header}>" ${package})
  endif()
endfunction()

function(halvane_require_program variable program package)
  find_program(${variable} ${program} PATHS /usr/sbin /sbin)
  if(NOT ${variable})
    halvane_missing("program ${program}" ${package})
  endif()
endfunction()

function(halvane_require_file path package)
  if(NOT EXISTS ${path})
    halvane_missing("${path}" ${package})
  endif()
endfunction()

find_package(Threads REQUIRED)

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  halvane_missing("pkg-config" pkg-config)
endif()

halvane_require_pkg(CRYPTOPP libcrypto++ libcrypto++-dev)
halvane_require_pkg(PCSC libpcsclite libpcsclite-dev)
# Only the standard header of p11-kit is used; nothing links p11-kit.
pkg_check_modules(P11KIT QUIET p11-kit-1)
if(NOT P11KIT_FOUND)
  halvane_missing("pkg-config module p11-kit-1" libp11-kit-dev)
endif()
add_library(p11kit_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(p11kit_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${P11KIT_INCLUDE_DIRS}")


# Found here, at the top, the imported targets below are seen by every folder.
find_package(GnuTLS QUIET)
if(NOT GNUTLS_FOUND OR NOT TARGET GnuTLS::GnuTLS)
  halvane_missing("GnuTLS" libgnutls28-dev)
endif()

find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT TARGET OpenSSL::Crypto)
  halvane_missing("OpenSSL's libcrypto" libssl-dev)
endif()

find_package(Qt5 QUIET COMPONENTS Core Gui Widgets Network Test DBus)
if(NOT Qt5_FOUND OR NOT TARGET Qt5::Widgets OR NOT TARGET Qt5::Network OR NOT TARGET Qt5::Test
   OR NOT TARGET Qt5::DBus)
  halvane_missing("Qt 5 (Core, Gui, Widgets, Network, Test, DBus)" qtbase5-dev)
endif()

find_package(spdlog CONFIG QUIET)
if(NOT spdlog_FOUND)
  halvane_missing("spdlog" libspdlog-dev)
endif()

halvane_require_pkg(LIBSECRET libsecret-1 libsecret-1-dev)

find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND)
  halvane_missing("zlib" zlib1g-dev)
endif()

halvane_require_header(utf8.h HALVANE_HAVE_UTF8CPP libutfcpp-dev)

halvane_require_program(ASN1C_EXECUTABLE asn1c asn1c)
halvane_require_program(CERTTOOL certtool gnutls-bin)
halvane_require_program(OPENSSL_PROGRAM openssl openssl)

# The tests, and the signing benchmark that reuses their login rig.
if(HALVANE_TESTS OR HALVANE_BENCHMARKS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND OR NOT TARGET GTest::gtest)
    halvane_missing("GoogleTest" libgtest-dev)
  endif()
  if(NOT TARGET GTest::gmock)
    halvane_missing("GoogleMock" libgmock-dev)
  endif()
  halvane_require_header(gmock/gmock.h HALVANE_HAVE_GMOCK libgmock-dev)
endif()

if(HALVANE_TESTS)
  # Peers and hosts the tests run: a missing one would only show as a test
  # that fails or skips on a fresh machine.
  halvane_require_program(HALVANE_PCSCD pcscd pcscd)
  halvane_require_file(/usr/lib/pcsc/drivers/serial/libifdvpcd.so vsmartcard-vpcd)
  halvane_require_program(HALVANE_OPENSC_TOOL opensc-tool opensc)
  halvane_require_program(HALVANE_PKCS11_TOOL pkcs11-tool opensc)
  halvane_require_program(HALVANE_P11TOOL p11tool gnutls-bin)
  halvane_require_program(HALVANE_MODUTIL modutil libnss3-tools)
  halvane_require_program(HALVANE_CERTUTIL certutil libnss3-tools)
  halvane_require_program(HALVANE_SOFTHSM2_UTIL softhsm2-util softhsm2)
  halvane_require_program(HALVANE_STRACE strace strace)
  halvane_require_program(HALVANE_IP ip iproute2)
  halvane_require_program(CHROMIUM_PROGRAM chromium chromium)
  halvane_require_program(HALVANE_OPENVPN openvpn openvpn)
  halvane_require_program(HALVANE_DBUS_DAEMON dbus-daemon dbus)
  halvane_require_program(HALVANE_GNOME_KEYRING gnome-keyring-daemon gnome-keyring)
  halvane_require_program(HALVANE_DBUS_RUN_SESSION dbus-run-session dbus)
  # windows of the desktop applications on a virtual display
  halvane_require_program(HALVANE_XVFB Xvfb xvfb)
  halvane_require_program(HALVANE_XDOTOOL xdotool xdotool)
  halvane_require_program(HALVANE_XDG_MIME xdg-mime xdg-utils)
endif()

if(HALVANE_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    halvane_missing("Google Benchmark" libbenchmark-dev)
  endif()
endif()
