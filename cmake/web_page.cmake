# The web page (web/ and source/web/): built with Emscripten in a build of its own inside this
# one, since one CMake build has one compiler. The page's tests run its result; the package
# carries it under share/brimmet-tarlow/web, with pic18-web-flasher to serve it.
include(ExternalProject)
set(web_page_build_dir ${PROJECT_BINARY_DIR}/web-page)
set(web_page_dir ${web_page_build_dir}/web)
# Debian's Emscripten finds its Node modules only through NODE_PATH.
set(emscripten_env ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
ExternalProject_Add(web_page
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${web_page_build_dir}
    CONFIGURE_COMMAND ${emscripten_env} ${EMCMAKE} ${CMAKE_COMMAND} -G Ninja -S <SOURCE_DIR> -B <BINARY_DIR>
                      -DCMAKE_BUILD_TYPE=MinSizeRel
    BUILD_COMMAND ${emscripten_env} ${CMAKE_COMMAND} --build <BINARY_DIR>
    # The inner build knows what changed; asking it each time costs a second.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${web_page_dir}/flasher.js)

set(web_install_dir ${CMAKE_INSTALL_DATAROOTDIR}/brimmet-tarlow/web)
install(FILES ${web_page_dir}/index.html ${web_page_dir}/style.css ${web_page_dir}/page.js
              ${web_page_dir}/serial_session.js ${web_page_dir}/finder.js ${web_page_dir}/flasher.js
        DESTINATION ${web_install_dir})
# The file finder's downloads are the installed bootloader files: a link, not a second copy.
file(CREATE_LINK ../firmware ${CMAKE_CURRENT_BINARY_DIR}/web-firmware-link SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/web-firmware-link DESTINATION ${web_install_dir} RENAME firmware)
install(PROGRAMS source/web/pic18-web-flasher DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/pic18-web-flasher.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
