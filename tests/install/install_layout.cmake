# Installs the build into an empty prefix, as `cmake --install` does for a user, and compares the
# files that land there with the expected list (exactly: nothing missing, nothing extra).
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED="file;file;..." [-DCHECK_PIC18SIM=ON] -P install_layout.cmake

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT exit_code EQUAL 0)
    message(FATAL_ERROR "cmake --install exits ${exit_code}:\n${out}${err}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT installed STREQUAL expected)
    string(REPLACE ";" "\n  " installed_lines "${installed}")
    string(REPLACE ";" "\n  " expected_lines "${expected}")
    message(FATAL_ERROR "installed:\n  ${installed_lines}\nexpected:\n  ${expected_lines}")
endif()

# The programs must start where they were installed (the Windows ones are not run here).
# --version ends each at once: pic18sim shows its version, the others refuse the command line.
foreach(program IN LISTS installed)
    if(program MATCHES "^bin/[^.]+$")
        execute_process(COMMAND "${PREFIX}/${program}" --version TIMEOUT 10
                        RESULT_VARIABLE exit_code OUTPUT_QUIET ERROR_QUIET)
        if(NOT exit_code MATCHES "^[01]$")
            message(FATAL_ERROR "${program} does not run from the installation: ${exit_code}")
        endif()
    endif()
endforeach()

# The installed pic18sim runs gpsim with the module and the ready-made set installed beside it,
# not with what the build tree holds: started with nobody to upload, it gives up after a second.
if(CHECK_PIC18SIM)
    execute_process(COMMAND "${PREFIX}/bin/pic18sim" --verbose --idle-limit 1 --link "${PREFIX}/ttyPIC" TIMEOUT 60
                    RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(wanted "with the module ${PREFIX}/lib/brimmet-tarlow/gpsim/pty_bridge.so, the ready-made set in ${PREFIX}/share/brimmet-tarlow/firmware\n")
    string(FIND "${err}" "${wanted}" found)
    if(NOT exit_code EQUAL 1 OR found EQUAL -1 OR NOT out MATCHES "nothing arrived for 1 s")
        message(FATAL_ERROR "the installed pic18sim exits ${exit_code}, wanted 1 and \"${wanted}\":\n${out}${err}")
    endif()
endif()
