# Every outside library the build uses, found here once; the targets in src/, tests/, bench/ and
# fuzz/ name them. Each comes from a Debian package in scripts/install-deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL 7.85 REQUIRED)
# Test: the window tests press keys as a person does, shortcuts included (QTest::keyClick).
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Svg Network Test)

pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-composite xcb-shm xcb-xtest xcb-randr xcb-xfixes)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# Hot keys ask XKB for detectable auto-repeat.
pkg_check_modules(XCB_XKB REQUIRED IMPORTED_TARGET xcb-xkb)
# The process behind a window that does not name it: the X-Resource extension.
pkg_check_modules(XCB_RES REQUIRED IMPORTED_TARGET xcb-res)
# Window capture learns from the Damage extension what changed in a window.
pkg_check_modules(XCB_DAMAGE REQUIRED IMPORTED_TARGET xcb-damage)
# Desktop entries, app launching, GSettings and D-Bus through GIO; DPMS and the X screen saver.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(XCB_POWER REQUIRED IMPORTED_TARGET xcb-dpms xcb-screensaver)
# Only the accessibility bus protocol's constants (roles, states) come from the AT-SPI headers;
# nothing links libatspi: the bridge speaks the protocol over GDBus.
pkg_check_modules(ATSPI REQUIRED atspi-2)
# Synthetic input and key layouts through xkbcommon (the test X client reads keys with it too).
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET GLOBAL xkbcommon xkbcommon-x11 xcb-xkb)
# Event sounds.
pkg_check_modules(CANBERRA REQUIRED IMPORTED_TARGET libcanberra)

# libyuv ships no pkg-config file on Debian 12.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(libyuv::libyuv UNKNOWN IMPORTED)
set_target_properties(libyuv::libyuv PROPERTIES
  IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")

# Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

if(QUILLMERE_TESTS)
  find_package(GTest REQUIRED)
  # Tests decode our H.264 and read our QR codes back.
  pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
  pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
endif()
if(QUILLMERE_BENCH)
  find_package(benchmark REQUIRED)
endif()
