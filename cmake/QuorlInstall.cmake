include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Quorl EXPORT QuorlTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/library/Quorl.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(_quorl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quorl)
install(EXPORT QuorlTargets NAMESPACE Quorl:: DESTINATION ${_quorl_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorlConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuorlConfig.cmake
    INSTALL_DESTINATION ${_quorl_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorlConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorlConfig.cmake ${PROJECT_BINARY_DIR}/QuorlConfigVersion.cmake
    DESTINATION ${_quorl_cmake_dir})
