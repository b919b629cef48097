# quorl_set_warnings(<target>): the project's warning level on one target.
function(quorl_set_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QUORL_WARNINGS_AS_ERRORS}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra
            $<$<BOOL:${QUORL_WARNINGS_AS_ERRORS}>:-Werror>)
    endif()
endfunction()

# quorl_add_program(<name> <sources>...): an executable of the project's own
# (tests, tools) with the warning level on; under MinGW linked -static, so
# that no MinGW runtime DLL has to lie beside it.
function(quorl_add_program name)
    add_executable(${name} ${ARGN})
    quorl_set_warnings(${name})
    if(MINGW)
        target_link_options(${name} PRIVATE -static)
    endif()
endfunction()
