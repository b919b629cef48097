# Runs quorl-view --snapshot OUT ARGS..., then quorl-view-check --verify with
# the same command line. Variables: VIEWER, CHECK, EMULATOR (may be empty),
# OUT, ARGS (a list).
file(REMOVE ${OUT})
execute_process(COMMAND ${EMULATOR} ${VIEWER} --snapshot ${OUT} ${ARGS} --quiet
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quorl-view --snapshot failed (${rc})")
endif()
execute_process(COMMAND ${EMULATOR} ${CHECK} --verify --snapshot ${OUT} ${ARGS}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OUT} does not show what the source image calls for (${rc})")
endif()
