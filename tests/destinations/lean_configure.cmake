# Configures the tree with every optional destination left out but Loki (the lean preset's
# switch plus one destination back on), the agent only, and checks what the destinations'
# registration reads: Loki built, Splunk left out with its graph and workflow types named.
#   cmake -DSOURCE=<tree> -DBINARY=<scratch dir> -P lean_configure.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DFQ_BUILD_TESTS=OFF
          -DFQ_BUILD_BENCH=OFF -DFQ_DESTINATIONS_DEFAULT=OFF -DFQ_DESTINATION_LOKI=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the lean configure failed:\n${out}\n${err}")
endif()
file(READ ${BINARY}/src/fq/destinations/generated/fq/destinations/built.h built)
foreach(want IN ITEMS "#define FQ_DESTINATION_LOKI 1" "#define FQ_DESTINATION_SPLUNK 0"
                      "\"splunk_output\"," "\"splunk\",")
  string(FIND "${built}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "built.h lacks ${want}:\n${built}")
  endif()
endforeach()
string(FIND "${built}" "\"loki\"," at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "built.h names the built Loki as left out:\n${built}")
endif()
file(REMOVE_RECURSE ${BINARY})
