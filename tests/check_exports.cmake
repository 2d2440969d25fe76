# Fails unless `nm -D --defined-only LIBRARY` lists exactly the names in
# EXPECTED (one per line), and, as its absolute symbols, the version nodes
# VERSION_NODE of the version script (several separated by commas).
# Usage: cmake -DLIBRARY=... -DEXPECTED=... -DVERSION_NODE=... -P this
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(found "")
set(nodes "")
foreach(line IN LISTS lines)
  # "0000000000001234 T NAME@@VERSION"; the version node itself is an A symbol
  if(line MATCHES "^[0-9a-fA-F]+ [TtDdBbRrWwVvi] ([A-Za-z_0-9]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  elseif(line MATCHES "^[0-9a-fA-F]+ A ([^ ]+)")
    list(APPEND nodes ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY}:\n  found:    ${found}\n  expected: ${expected}")
endif()
string(REPLACE "," ";" VERSION_NODE "${VERSION_NODE}")
list(SORT nodes)
list(SORT VERSION_NODE)
if(NOT nodes STREQUAL VERSION_NODE)
  message(FATAL_ERROR "absolute symbols of ${LIBRARY}: found ${nodes}, expected ${VERSION_NODE}")
endif()
list(LENGTH found n)
message(STATUS "${LIBRARY}: exactly the ${n} expected exports, version node ${VERSION_NODE}")
