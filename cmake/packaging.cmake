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

# Directories the install makes are 0755 whatever the umask of whoever builds the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    # Beside the bin folder, where someone who unpacks the zip looks first. As .txt files with
    # CR LF line ends, so that a double click opens them in Notepad and they read well there;
    # the byte order mark keeps older Notepad and Windows PowerShell from taking the UTF-8 of
    # the README for the ANSI code page.
    string(ASCII 239 187 191 byte_order_mark)
    foreach(text README.md LICENSE)
        file(READ ${text} content)
        string(REPLACE "\n" "\r\n" content "${byte_order_mark}${content}")
        string(REGEX REPLACE "\\.md$" "" name ${text})
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows-text/${name}.txt "${content}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
    endforeach()
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/windows-text/README.txt
                  ${CMAKE_CURRENT_BINARY_DIR}/windows-text/LICENSE.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
else()
    install(FILES docs/brimmet.1 docs/tarlow.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(TARGET pic18sim)
        install(FILES docs/pic18sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # What Debian asks of a binary package beyond the plain installation (compressed manual pages
    # and documents, the copyright file and the changelog, fully stripped programs), done on the
    # staged files before CPack packs them; `cmake --install` keeps the plain layout.
    find_program(GZIP_PROGRAM gzip)
    configure_file(cmake/debian/finish-package.cmake.in debian-finish-package.cmake @ONLY)
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/debian-finish-package.cmake)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# build-bootloader, which makes a bootloader for a combination outside the ready-made set, is a
# Python script that runs gputils' assembler.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gputils)

include(CPack)
