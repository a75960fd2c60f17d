# Run by cpack for a cross-built Debian package: computes its Depends with
# dpkg-shlibdeps from the target's own C library (Debian's libc6-ARCH-cross,
# whose shlibs name the target's libc6). The architecture qualifier that
# names it ("libc6:arm64") is dropped: the package is of that architecture.
file(MAKE_DIRECTORY "${CPACK_MSGPICK_SCRATCH}/debian")
file(WRITE "${CPACK_MSGPICK_SCRATCH}/debian/control"
     "Source: msgpick\n\nPackage: msgpick\nArchitecture: any\n")
execute_process(
  COMMAND dpkg-shlibdeps -O "-l${CPACK_MSGPICK_TARGET_LIBRARIES}" ${CPACK_MSGPICK_PROGRAMS}
  WORKING_DIRECTORY "${CPACK_MSGPICK_SCRATCH}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE found
  ERROR_VARIABLE complaints)
if(NOT status EQUAL 0 OR NOT found MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps found no Depends: ${found}${complaints}")
endif()
string(REGEX REPLACE ":[a-z0-9]+( |,|$)" "\\1" depends "${CMAKE_MATCH_1}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "Depends: ${depends}")
