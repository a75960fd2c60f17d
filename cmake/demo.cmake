# Runs msgpick-explain, then msgpick, in a fresh copy of the example station
# and shows the result. Called by the demo target with MSGPICK, EXPLAIN,
# EXAMPLES and STATION set.
file(REMOVE_RECURSE "${STATION}")
file(MAKE_DIRECTORY "${STATION}")
file(COPY "${EXAMPLES}/" DESTINATION "${STATION}")

message("msgpick-explain msgpick.rul messages.lst  (what msgpick will mark, and why):")
message("")
execute_process(COMMAND "${EXPLAIN}" msgpick.rul messages.lst
                WORKING_DIRECTORY "${STATION}"
                RESULT_VARIABLE explain_status)
message("")
if(NOT explain_status EQUAL 0)
  message(FATAL_ERROR "msgpick-explain ended with exit status ${explain_status}")
endif()

execute_process(COMMAND "${MSGPICK}" msgpick.rul messages.lst
                WORKING_DIRECTORY "${STATION}"
                RESULT_VARIABLE status)

file(STRINGS "${STATION}/msgpick.ba0" before)
file(STRINGS "${STATION}/messages.lst" after)
message("msgpick msgpick.rul messages.lst  (in ${STATION}) exit status ${status}")
message("")
message("Rules (msgpick.rul):")
file(STRINGS "${STATION}/msgpick.rul" rules REGEX "^[^#]")
foreach(line IN LISTS rules)
  message("    ${line}")
endforeach()
message("Exceptions (msgpick.rej):")
file(STRINGS "${STATION}/msgpick.rej" rejects REGEX "^[^#]")
foreach(line IN LISTS rejects)
  message("    ${line}")
endforeach()
message("")
message("The list now (a line marked by this run is flagged with <--, the old list is msgpick.ba0):")
list(LENGTH after count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET after ${i} new_line)
  list(GET before ${i} old_line)
  string(REPLACE "\r" "" new_line "${new_line}")
  string(REPLACE "\r" "" old_line "${old_line}")
  if(NOT new_line STREQUAL old_line)
    message("  ${new_line}   <-- marked")
  else()
    message("  ${new_line}")
  endif()
endforeach()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msgpick ended with exit status ${status}")
endif()
