# Installation layout: the programs, with their manual pages and the example
# station where a plain install (or, for Windows, the zip) wants them. The
# Debian package is made from debian/, whose build installs the manual pages
# and the example station itself.
include(GNUInstallDirs)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake)
  return()
endif()

option(MSGPICK_INSTALL_DOCS "Install the manual pages and the example station with the programs" ON)

install(TARGETS msgpick msgpick-explain msgpick-undo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(MSGPICK_INSTALL_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/man/msgpick.1 ${PROJECT_SOURCE_DIR}/man/msgpick-explain.1
                ${PROJECT_SOURCE_DIR}/man/msgpick-undo.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Linux schedules only: the Task Scheduler's command file is the Windows zip's.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          PATTERN msgpick-nightly.cmd EXCLUDE)
endif()
