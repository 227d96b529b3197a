# cmake -DGENERATOR=exe -DREFERENCE=file -DOUT=file -P torvik_sameoutput.cmake
# Runs a data-file generator and fails unless it wrote REFERENCE byte for byte.
execute_process(COMMAND ${GENERATOR} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${REFERENCE} RESULT_VARIABLE same)
if(NOT same EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} no longer makes ${REFERENCE}")
endif()
