# libsodium, the one cryptographic dependency of the secure mode. Sets
# KIVO_SECURE_AVAILABLE and, when it is on, defines the target
# Kivo::Sodium for KivoObjects to link privately.
#
# Linux: Debian's libsodium-dev, found with pkg-config (or by name), linked
# as a shared library so that the system's security updates reach it; the
# Debian package then depends on libsodium23.
# Windows (mingw-w64 cross build): Debian has no mingw build, so
# scripts/sodium-mingw.sh builds a static one from Debian's source package
# into the build folder, once; it is linked into the DLL, which keeps
# nothing but the system's DLLs beside it. When that cannot be done, the
# build goes on without secure mode, whose operations then refuse with
# SecureResult::Unavailable.
option(KIVO_SECURE "Build the secure mode (needs libsodium)" ON)
set(KIVO_SECURE_AVAILABLE OFF)
if(NOT KIVO_SECURE)
  message(STATUS "Secure mode: off (KIVO_SECURE=OFF)")
  return()
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(KIVO_SODIUM_MINGW_PREFIX ${CMAKE_BINARY_DIR}/sodium-mingw CACHE PATH
      "Where libsodium for mingw-w64 is (built there by scripts/sodium-mingw.sh when missing)")
  set(sodium_archive ${KIVO_SODIUM_MINGW_PREFIX}/lib/libsodium.a)
  if(NOT EXISTS ${sodium_archive})
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sodium-mingw.sh ${KIVO_SODIUM_MINGW_PREFIX}
                    RESULT_VARIABLE sodium_result)
    if(NOT sodium_result EQUAL 0 OR NOT EXISTS ${sodium_archive})
      message(WARNING "libsodium for mingw-w64 could not be built (scripts/sodium-mingw.sh): "
                      "this Windows build has no secure mode")
      return()
    endif()
  endif()
  add_library(Kivo::Sodium STATIC IMPORTED)
  set_target_properties(Kivo::Sodium PROPERTIES
    IMPORTED_LOCATION ${sodium_archive}
    INTERFACE_INCLUDE_DIRECTORIES ${KIVO_SODIUM_MINGW_PREFIX}/include
    # Static: the headers must not mark the functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
    # The random source (RtlGenRandom).
    INTERFACE_LINK_LIBRARIES advapi32)
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KIVO_SODIUM QUIET IMPORTED_TARGET libsodium>=1.0.18)
  endif()
  if(KIVO_SODIUM_FOUND)
    add_library(Kivo::Sodium ALIAS PkgConfig::KIVO_SODIUM)
  else()
    find_path(KIVO_SODIUM_INCLUDE_DIR sodium.h)
    find_library(KIVO_SODIUM_LIBRARY NAMES sodium libsodium)
    if(NOT KIVO_SODIUM_INCLUDE_DIR OR NOT KIVO_SODIUM_LIBRARY)
      message(FATAL_ERROR "libsodium (1.0.18 or later) not found: install libsodium-dev "
                          "(scripts/deps.sh), or configure with -DKIVO_SECURE=OFF for a build without secure mode")
    endif()
    add_library(Kivo::Sodium UNKNOWN IMPORTED)
    set_target_properties(Kivo::Sodium PROPERTIES
      IMPORTED_LOCATION ${KIVO_SODIUM_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${KIVO_SODIUM_INCLUDE_DIR})
  endif()
endif()
set(KIVO_SECURE_AVAILABLE ON)
message(STATUS "Secure mode: libsodium found")
