include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Components: "runtime" (what a program that uses the library needs), "dev"
# (what building against it needs), "viewer" and "docs". The archives hold
# all four; the Debian packages are runtime (libquorl1) and dev (libquorl-dev).
install(TARGETS Quorl EXPORT QuorlTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT dev)
# The language bindings, as sources a host compiles in or installs with pip;
# development files, like the header they follow.
set(_quorl_bindings_dir ${CMAKE_INSTALL_DATADIR}/quorl/bindings)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/pyproject.toml
    DESTINATION ${_quorl_bindings_dir}/python COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/quorl/__init__.py
    DESTINATION ${_quorl_bindings_dir}/python/quorl COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/csharp/Quorl.cs
    DESTINATION ${_quorl_bindings_dir}/csharp COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/pascal/Quorl.pas
    DESTINATION ${_quorl_bindings_dir}/pascal COMPONENT dev)
if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/library/Quorl.def ${QUORL_MSVC_IMPORT_LIBRARY}
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()
if(TARGET quorl-view)
    # Installed beside the library: an unpacked archive's viewer finds it
    # without LD_LIBRARY_PATH (Windows looks beside the program anyway).
    file(RELATIVE_PATH _quorl_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(quorl-view PROPERTIES INSTALL_RPATH "$ORIGIN/${_quorl_bin_to_lib}")
    install(TARGETS quorl-view RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT viewer)
endif()

set(_quorl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quorl)
install(EXPORT QuorlTargets NAMESPACE Quorl:: DESTINATION ${_quorl_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuorlConfig.cmake
    INSTALL_DESTINATION ${_quorl_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorlConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorlConfig.cmake ${PROJECT_BINARY_DIR}/QuorlConfigVersion.cmake
    DESTINATION ${_quorl_cmake_dir} COMPONENT dev)

if(NOT WIN32)
    # Relative to its own folder, so that an unpacked archive works wherever
    # it lies, and the multiarch folder of the Debian layout too.
    file(RELATIVE_PATH _quorl_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
        ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" _quorl_pc_to_prefix "${_quorl_pc_to_prefix}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/quorl.pc.in ${PROJECT_BINARY_DIR}/quorl.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/quorl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
endif()

if(QUORL_DEBIAN_LAYOUT)
    # What Debian wants beside each package's files: the copyright and a
    # compressed changelog in /usr/share/doc/<package> (changelog.gz: with
    # no Debian revision these are native packages).
    set(_quorl_deb_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
    string(TIMESTAMP _quorl_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(WRITE ${_quorl_deb_changelog}
        "libquorl (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
        "  * First release; see CHANGELOG.md.\n\n"
        " -- ${QUORL_PACKAGE_MAINTAINER}  ${_quorl_deb_date}\n")
    find_program(QUORL_GZIP gzip REQUIRED)
    execute_process(COMMAND ${QUORL_GZIP} -9nf ${_quorl_deb_changelog} COMMAND_ERROR_IS_FATAL ANY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-copyright.in
        ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
    foreach(_comp_pkg runtime:libquorl1 dev:libquorl-dev)
        string(REPLACE ":" ";" _cp ${_comp_pkg})
        list(GET _cp 0 _comp)
        list(GET _cp 1 _pkg)
        install(FILES ${PROJECT_BINARY_DIR}/debian/copyright
            ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg} COMPONENT ${_comp})
    endforeach()
else()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT docs)
endif()
