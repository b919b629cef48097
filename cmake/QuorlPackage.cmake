# CPack: scripts/package.sh runs cpack in the Release builds and moves the
# packages to dist/. Windows builds make Quorl-<version>-win32.zip or -win64.zip;
# Linux builds Quorl-<version>-Linux-x86_64.tar.gz, or, configured with
# QUORL_DEBIAN_LAYOUT (prefix /usr), the Debian packages.
set(CPACK_PACKAGE_NAME Quorl)
set(CPACK_PACKAGE_VENDOR "The Quorl developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_SYSTEM_NAME win64)
    else()
        set(CPACK_SYSTEM_NAME win32)
    endif()
    set(CPACK_GENERATOR ZIP)
elseif(QUORL_DEBIAN_LAYOUT)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime dev)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORL_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The summary above is each package's synopsis; CPack indents these lines.
    set(_quorl_deb_about
        "Quorl cuts 32-bit BGRA images into blocks of at most 512 x 512 pixels,\n"
        "gives every block its own power-of-two texture and draws the grid as\n"
        "textured quads with the image's translation, rotation, scale and\n"
        "opacity, through plain OpenGL 1.1.\n\n")
    string(CONCAT _quorl_deb_about ${_quorl_deb_about})
    set(_quorl_lib libquorl${PROJECT_VERSION_MAJOR})

    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_quorl_lib})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${_quorl_deb_about}This package holds the shared library.")
    # shlibs tells dpkg-shlibdeps what a program linked against libQuorl.so.1
    # depends on (this package, this version or later); the trigger runs
    # ldconfig once per dpkg run, as Debian wants, instead of CPack's
    # maintainer scripts.
    set(_quorl_control ${PROJECT_BINARY_DIR}/debian/control-runtime)
    file(WRITE ${_quorl_control}/shlibs
        "libQuorl ${PROJECT_VERSION_MAJOR} ${_quorl_lib} (>= ${PROJECT_VERSION})\n")
    file(WRITE ${_quorl_control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_quorl_control}/shlibs
        ${_quorl_control}/triggers)

    set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorl-dev)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_quorl_lib} (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_DEV_DESCRIPTION
        "${_quorl_deb_about}This package holds the development files: the header, the CMake\npackage and the pkg-config file.")
else()
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

include(CPack)
