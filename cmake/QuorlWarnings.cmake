# quorl_set_warnings(<target>): the project's warning level on one target.
function(quorl_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QUORL_WARNINGS_AS_ERRORS}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra
            $<$<BOOL:${QUORL_WARNINGS_AS_ERRORS}>:-Werror>)
    endif()
endfunction()
