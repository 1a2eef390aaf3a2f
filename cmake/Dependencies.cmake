# Every dependency comes from Debian's packages (scripts/setup installs them).
set(CMAKE_AUTOMOC ON)

set(_tovra_qt_components Core Gui)
if(NOT TOVRA_ENGINE_ONLY)
  list(APPEND _tovra_qt_components Widgets Svg)
endif()
if(TOVRA_BUILD_TESTS)
  list(APPEND _tovra_qt_components Test)
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS ${_tovra_qt_components})

find_package(PkgConfig REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp>=8.14)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL 7.85 REQUIRED)
find_package(Qt6Keychain REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

if(TOVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
