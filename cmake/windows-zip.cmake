# The Windows zip, msgpick-VERSION-win64.zip: the three programs (linked
# statically, so no DLL is needed), README and LICENSE as text with CR LF line
# ends, the manual pages as HTML for reading without man, and the example
# station with its Task Scheduler command file, all in one folder. Its README
# is written for Windows.
option(MSGPICK_WINDOWS_ZIP "Put the manual pages, rendered with mandoc, in the Windows zip" OFF)

install(TARGETS msgpick msgpick-explain msgpick-undo RUNTIME DESTINATION .)
# The example station with only the schedule Windows runs: no crontab, no
# systemd units.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
        PATTERN crontab EXCLUDE PATTERN msgpick.service EXCLUDE PATTERN msgpick.timer EXCLUDE)

# The README is one of its own, for Windows: no build instructions.
set(texts)
foreach(pair "packaging/README-windows.txt|README.txt" "LICENSE|LICENSE.txt")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 out)
  set(text ${PROJECT_BINARY_DIR}/zip/${out})
  add_custom_command(OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -DFROM=${PROJECT_SOURCE_DIR}/${name} -DTO=${text}
            -P ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${name} ${CMAKE_CURRENT_LIST_DIR}/crlf.cmake VERBATIM)
  list(APPEND texts ${text})
endforeach()

if(MSGPICK_WINDOWS_ZIP)
  find_program(MSGPICK_MANDOC mandoc REQUIRED)
  foreach(page msgpick msgpick-explain msgpick-undo)
    set(html ${PROJECT_BINARY_DIR}/zip/${page}.html)
    add_custom_command(OUTPUT ${html}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/zip
      COMMAND ${MSGPICK_MANDOC} -T html -O man=%N.html ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${html}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
    list(APPEND texts ${html})
  endforeach()
endif()
add_custom_target(zip_texts ALL DEPENDS ${texts})
install(FILES ${texts} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME msgpick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME msgpick-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
