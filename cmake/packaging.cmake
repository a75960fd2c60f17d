# Installation layout: the Debian package, or, for Windows, the zip.
include(GNUInstallDirs)

set(MSGPICK_MAINTAINER "msgpick maintainers <msgpick@example.com>" CACHE STRING
    "Maintainer field of the Debian package")

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake)
  return()
endif()

install(TARGETS msgpick msgpick-explain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian installs them.
set(man_pages msgpick.1 msgpick-explain.1)
set(compressed_pages)
foreach(page IN LISTS man_pages)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${compressed}
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The example station, and the package's copyright and changelog.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
# The README, compressed as Debian installs documentation.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/README.md.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/README.md > ${PROJECT_BINARY_DIR}/packaging/README.md.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md VERBATIM)
add_custom_target(package_readme ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/README.md.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
              ${PROJECT_BINARY_DIR}/packaging/README.md.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME msgpick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MSGPICK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mark messages in a packet-radio station's list by rule")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"msgpick reads selection rules and marks the matching lines of a packet-radio
station host's message list, keeping one backup and never replacing the list
with an incomplete copy. msgpick-explain shows what it would mark, and why.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MSGPICK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MSGPICK_WEB_ADDRESS})
if(CMAKE_CROSSCOMPILING)
  # The Architecture is the programs' own, not the build machine's; Depends
  # comes from the target's C library, read when the package is made.
  set(deb_architectures aarch64 arm64 arm armhf s390x s390x x86_64 amd64)
  list(FIND deb_architectures ${CMAKE_SYSTEM_PROCESSOR} at)
  if(at LESS 0)
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  math(EXPR at "${at} + 1")
  list(GET deb_architectures ${at} deb_architecture)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_MSGPICK_PROGRAMS "${PROJECT_BINARY_DIR}/msgpick;${PROJECT_BINARY_DIR}/msgpick-explain")
  set(CPACK_MSGPICK_TARGET_LIBRARIES "${CMAKE_FIND_ROOT_PATH}/lib")
  set(CPACK_MSGPICK_SCRATCH "${PROJECT_BINARY_DIR}/shlibdeps")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cross-depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: computed by dpkg-shlibdeps
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
