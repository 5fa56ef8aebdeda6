# `make package` (the CMake target `package`): one Debian package of the suite, built by
# CPack from what `cmake --install` puts under /usr. Dependencies come from the libraries
# the binaries actually link (dpkg-shlibdeps); the maintainer scripts register the
# control component for every user and reload the udev rules, and undo both on removal.

set(KP_DEB_DIR ${PROJECT_BINARY_DIR}/packaging)
set(KP_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KP_FULL_COMPONENTDIR ${KP_INSTALL_FULL_COMPONENTDIR})
get_filename_component(KP_SYSTEM_REGISTRY_DIR ${KP_SYSTEM_REGISTRY_FILE} DIRECTORY)
set(KP_VERSION ${PROJECT_VERSION})
set(KP_PYTHON_MODULE_DIR ${CMAKE_INSTALL_PREFIX}/${KP_PYTHON_INSTALL_DIR}/korprn)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${KP_DEB_DIR}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

# The package's documentation: copyright, and the changelog compressed as Debian wants it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${KP_DEB_DIR}/changelog @ONLY)
if(KP_GZIP)
  add_custom_command(OUTPUT ${KP_DEB_DIR}/changelog.gz
    COMMAND ${KP_GZIP} -9nc ${KP_DEB_DIR}/changelog > ${KP_DEB_DIR}/changelog.gz
    DEPENDS ${KP_DEB_DIR}/changelog
    COMMENT "Package changelog")
  add_custom_target(kp_package_changelog ALL DEPENDS ${KP_DEB_DIR}/changelog.gz)
  install(FILES ${KP_DEB_DIR}/changelog.gz DESTINATION ${KP_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${KP_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KP_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Norvik")
set(CPACK_PACKAGE_CONTACT "Norvik printer suite developers <support@norvik-printers.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "support suite for Norvik dot-matrix invoice printers")
# The synopsis is the summary above; CPack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Host-side programs for the Norvik family of 9-pin and 24-pin dot-matrix
invoice printers on USB, parallel and serial cables: the driver installer
(prninstall) with the CUPS drivers of all models, the web configuration tool
(cfgpanel), the firmware updater (fwupdate), the 24-pin mode switch
(pin24mode), the script host of the KorPrn printer control component
(korprn) with the component itself, registered for every user, the Python
module korprn for the system's Python 3, and a virtual printer (vprinter)
for trying host software without a printer.

The udev rules open the family's USB printers to the user at the seat and
the lp group.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Queues need CUPS (the drivers use its rastertoepson filter), its test page needs
# cups-filters; a remote CUPS server (-h, CUPS_SERVER) does without both here.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, cups-filters, udev")
# The Python module is an extension of the Python 3 it was built for (Debian 12: 3.11),
# whose ABI its file name carries: the package holds that Python back, as Debian's own
# extension modules do.
if(KP_PYTHON_VERSION)
  string(REPLACE "." ";" kp_pv ${KP_PYTHON_VERSION})
  list(GET kp_pv 0 kp_pv_major)
  list(GET kp_pv 1 kp_pv_minor)
  math(EXPR kp_pv_next "${kp_pv_minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${KP_PYTHON_VERSION}~), python3 (<< ${kp_pv_major}.${kp_pv_next})")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KP_DEB_DIR}/postinst ${KP_DEB_DIR}/prerm ${KP_DEB_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
