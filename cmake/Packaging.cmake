# Where a product ships the updater, and the Debian package of it (`cpack -G DEB` in the
# build tree).
#
# The updater, the helper tool and the tool programs sit in one folder, as they do in the
# build tree: the updater finds its tools and its helper beside its own executable (the
# link on the PATH is resolved to it). The release-keys file, when the build is given one,
# sits there too, since the updater reads it beside its executable.
if(NOT TARGET updater)
  return()  # a build without the application has nothing to ship
endif()
include(GNUInstallDirs)

set(UPDATER_RELEASE_KEYS_FILE "" CACHE FILEPATH
    "A release-keys file (as 'publish keygen' writes) to install beside the updater")
set(UPDATER_PACKAGE_CONTACT "Velmora <updater@velmora.invalid>" CACHE STRING
    "Maintainer of the Debian package: name and e-mail address")

set(UPDATER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/updater)
# The root side refuses folders others can change: whatever the umask of whoever installs
# or packages, the folders made are 0755.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

install(TARGETS updater UpdaterHelper platform_tool_hdiutil platform_tool_installer platform_tool_open
                platform_tool_pkgbuild platform_tool_umount
        RUNTIME DESTINATION ${UPDATER_INSTALL_DIR})

cmake_path(ABSOLUTE_PATH UPDATER_INSTALL_DIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE full_install_dir)
file(RELATIVE_PATH updater_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${full_install_dir}/updater)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${updater_from_bindir} ${CMAKE_BINARY_DIR}/packaging/updater SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/updater DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UPDATER_RELEASE_KEYS_FILE)
  if(NOT EXISTS ${UPDATER_RELEASE_KEYS_FILE})
    message(FATAL_ERROR "UPDATER_RELEASE_KEYS_FILE: no file ${UPDATER_RELEASE_KEYS_FILE}")
  endif()
  # Read only when nobody but its owner can change it.
  install(FILES ${UPDATER_RELEASE_KEYS_FILE} DESTINATION ${UPDATER_INSTALL_DIR} RENAME release-keys
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${UPDATER_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop updater for Velmora products")
set(CPACK_PACKAGE_DESCRIPTION "A product launches the updater with its SKU. The updater asks a resource \
server for the product's latest release, downloads and verifies the installer, installs it with \
administrator rights through a privileged helper tool and starts the product again.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Asks for the administrator's password when the updater does not run as root.
set(CPACK_DEBIAN_PACKAGE_DEPENDS pkexec)
# The open tool hands files to the desktop's opener.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
