# One interface target carries the language level, warnings and Qt strictness
# defines; every target of the project links it.
add_library(tovra_build_flags INTERFACE)
target_compile_features(tovra_build_flags INTERFACE cxx_std_20)
target_compile_options(tovra_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Woverloaded-virtual -Wnon-virtual-dtor
  $<$<BOOL:${TOVRA_WERROR}>:-Werror>
  # GCC 12 at -O2 and above reports -Wrestrict inside libstdc++ for plain
  # string concatenation (GCC bug 105329), and -Wmaybe-uninitialized for a
  # std::optional<std::string> assigned after default construction (GCC bug
  # 80635) in optimised builds; -Werror turns either into a failed release
  # build.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>)
target_compile_definitions(tovra_build_flags INTERFACE
  # glib (under libvips and libsecret) declares members named "signals";
  # Qt's keyword macros would break them, so Q_SIGNALS/Q_SLOTS/Q_EMIT it is.
  QT_NO_KEYWORDS
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH)

if(TOVRA_SANITIZE)
  set(_tovra_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(tovra_build_flags INTERFACE ${_tovra_san})
  target_link_options(tovra_build_flags INTERFACE ${_tovra_san})
endif()

if(TOVRA_TSAN)
  if(TOVRA_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: use the tsan preset.")
  endif()
  # The libraries below the engine (GLib, libvips, libpng, zlib, Qt Core) stay
  # uninstrumented; cmake/tsan.supp silences what the detector cannot see of
  # their own locking.
  set(_tovra_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(tovra_build_flags INTERFACE ${_tovra_tsan})
  target_link_options(tovra_build_flags INTERFACE ${_tovra_tsan})
endif()

if(TOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (libFuzzer): configure with the fuzz preset.")
  endif()
  # Every library is instrumented for coverage; only the fuzzers link
  # libFuzzer's main.
  set(_tovra_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(tovra_build_flags INTERFACE ${_tovra_fuzz})
  target_link_options(tovra_build_flags INTERFACE -fsanitize=address,undefined)
endif()
