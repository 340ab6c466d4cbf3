# Installation of the documents, and the packages CPack makes of an installation: a Debian
# package on Linux, a zip of the statically linked programs on Windows.
#   cpack --preset release     (or: cpack --config build/release/CPackConfig.cmake)
#   cpack --preset windows
set(CPACK_PACKAGE_NAME brimmet-tarlow)
set(CPACK_PACKAGE_VENDOR "The brimmet and tarlow developers")
set(CPACK_PACKAGE_CONTACT "The brimmet and tarlow developers <maintainers@users.noreply.c-seed-c52b901f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Intel HEX files for a PIC18 serial bootloader and upload them")
# In lines short enough for package listings.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "brimmet converts the Intel HEX file of a PIC18 program into a loader image"
    "of 128-byte records; tarlow sends that image to the serial bootloader"
    "running on the part with XMODEM-CRC. pic18sim plays such a bootloader on a"
    "pseudo-terminal, to try the tools without hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    # Beside the bin folder, where someone who unpacks the zip looks first.
    install(FILES README.md LICENSE DESTINATION .)
    set(CPACK_GENERATOR ZIP)
else()
    install(FILES docs/brimmet.1 docs/tarlow.1 docs/pic18sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
    set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
