# Install rules, the CMake package configuration, the pkg-config file and the
# Debian package. Included from the top-level CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(KIVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kivo)

install(TARGETS Kivo_d EXPORT KivoTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${KIVO_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivo COMPONENT Development)

foreach(program KivoCli Kivo_Srv_Project kivo-netsim kivo-keygen)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
endforeach()

install(EXPORT KivoTargets NAMESPACE Kivo:: FILE KivoTargets.cmake
  DESTINATION ${KIVO_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KivoConfig.cmake
  INSTALL_DESTINATION ${KIVO_CMAKE_DIR})
# Releases of one major version keep the interface's slot order and records.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KivoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KivoConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KivoConfigVersion.cmake
  DESTINATION ${KIVO_CMAKE_DIR} COMPONENT Development)

if(CMAKE_DL_LIBS)
  set(KIVO_PC_DL "-l${CMAKE_DL_LIBS}")
else()
  set(KIVO_PC_DL "")
endif()
file(RELATIVE_PATH KIVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kivo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivo.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# The documents, and the HTML reference when Doxygen built it, under
# share/doc/kivo (the package's name, lower case, as Debian has it).
set(KIVO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kivo)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/guide.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/security.md
  ${PROJECT_SOURCE_DIR}/docs/security-design.md
  DESTINATION ${KIVO_DOC_DIR} COMPONENT Development)
if(TARGET docs)
  install(DIRECTORY ${KIVO_REFERENCE_DIR}/ DESTINATION ${KIVO_DOC_DIR}/html COMPONENT Development)
endif()

# ------------------------------------------------------------- packages
set(CPACK_PACKAGE_NAME kivo)
set(CPACK_PACKAGE_VENDOR "Kivo developers")
set(CPACK_PACKAGE_CONTACT "Kivo developers <kivo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/")
# One Debian package: library, headers, package files, programs and the relay.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Connection-oriented, reliable and sequenced datagrams over UDP for games and\n other real-time programs: the shared library libKivo_d.so, its C++20 headers,\n CMake and pkg-config files, the test client and server and kivo-netsim.")
include(CPack)
