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

# The documents the README links to (docs/*.md; the manual pages go in as manual pages), and the
# examples: the source and HEX of the greeting and blink.
file(GLOB doc_pages RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
file(GLOB examples RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/examples/*.asm ${PROJECT_SOURCE_DIR}/examples/*.hex)
# The pictures the README shows, as they are on every platform.
file(GLOB doc_images RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.png)

if(WIN32)
    # Beside the bin folder, where someone who unpacks the zip looks first. As .txt files with
    # CR LF line ends, so that a double click opens them in Notepad and they read well there;
    # the byte order mark keeps older Notepad and Windows PowerShell from taking the UTF-8 of
    # the README for the ANSI code page. The documents in docs keep their names, so that the
    # README's links to docs/*.md find them, and get the same line ends and mark. The examples
    # get the line ends only: gpasm and brimmet read them, and a mark is no assembler source.
    string(ASCII 239 187 191 byte_order_mark)
    set(windows_text ${CMAKE_CURRENT_BINARY_DIR}/windows-text)
    foreach(text README.md LICENSE ${doc_pages} ${examples})
        file(READ ${text} content)
        if(NOT text MATCHES "^examples/")
            set(content "${byte_order_mark}${content}")
        endif()
        set(target ${text})
        if(NOT text MATCHES "/")
            string(REGEX REPLACE "\\.md$" "" target ${text})
            string(APPEND target .txt)
        endif()
        string(REPLACE "\n" "\r\n" content "${content}")
        file(WRITE ${windows_text}/${target} "${content}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text})
    endforeach()
    install(FILES ${windows_text}/README.txt ${windows_text}/LICENSE.txt DESTINATION .)
    list(TRANSFORM doc_pages PREPEND ${windows_text}/)
    list(TRANSFORM examples PREPEND ${windows_text}/)
    install(FILES ${doc_pages} ${doc_images} DESTINATION docs)
    install(FILES ${examples} DESTINATION examples)
    set(CPACK_GENERATOR ZIP)
else()
    install(FILES docs/brimmet.1 docs/tarlow.1 docs/pic18-build-bootloader.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(TARGET pic18sim)
        install(FILES docs/pic18sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    # The documents in docs/ beside the README, as in the source tree, so that its links to
    # docs/*.md resolve in the installed copy too.
    set(doc_install_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
    install(FILES README.md LICENSE DESTINATION ${doc_install_dir})
    install(FILES ${doc_pages} ${doc_images} DESTINATION ${doc_install_dir}/docs)
    install(FILES ${examples} DESTINATION ${doc_install_dir}/examples)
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
