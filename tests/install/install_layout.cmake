# Installs the build into an empty prefix, as `cmake --install` does for a user, and compares the
# files that land there with the expected list (exactly: nothing missing, nothing extra).
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEXPECTED="file;file;..." [-DCHECK_PIC18SIM=ON] -P install_layout.cmake

# A link to a folder is one entry, not the folder's files again.
cmake_policy(SET CMP0009 NEW)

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
    if(program MATCHES "^bin/[^.]+$" AND NOT program STREQUAL "bin/pic18-build-bootloader")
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

# The build script on PATH reaches the script in the firmware folder through a link, and the
# script must find the source beside itself there, not beside the link: what it builds is the
# ready-made file of the same combination. Its messages go by the name it was called by.
if(EXISTS "${PREFIX}/bin/pic18-build-bootloader")
    set(build_script "${PREFIX}/bin/pic18-build-bootloader")
    set(ready_made "${PREFIX}/share/brimmet-tarlow/firmware/bootloader-18f4620-xtal10-pll-40mhz-115200.hex")
    execute_process(COMMAND "${build_script}" --part 18f4620 --osc xtal-pll --crystal 10 -o "${PREFIX}/built.hex"
                    TIMEOUT 60 RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT exit_code EQUAL 0)
        message(FATAL_ERROR "the installed pic18-build-bootloader exits ${exit_code}:\n${out}${err}")
    endif()
    file(SHA256 "${PREFIX}/built.hex" built)
    file(SHA256 "${ready_made}" shipped)
    if(NOT built STREQUAL shipped)
        message(FATAL_ERROR "the installed pic18-build-bootloader builds a file other than ${ready_made}")
    endif()
    execute_process(COMMAND "${build_script}" --part 18f4620 --osc xtal-pll --crystal 10 --window 0 -o "${PREFIX}/refused.hex"
                    TIMEOUT 60 RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT exit_code EQUAL 1 OR NOT err MATCHES "^pic18-build-bootloader: --window 0: " OR EXISTS "${PREFIX}/refused.hex")
        message(FATAL_ERROR "pic18-build-bootloader --window 0 exits ${exit_code}, wanted 1, no file and its name:\n${out}${err}")
    endif()
endif()

# The README's links to the documents (docs/bootloader.md and so on) resolve in the installed
# copy: the installed README, wherever it lies, has docs/ beside it.
list(FILTER installed INCLUDE REGEX "(^|/)README\\.(md|txt)$")
list(LENGTH installed readme_count)
if(NOT readme_count EQUAL 1)
    message(FATAL_ERROR "not one README installed: ${installed}")
endif()
file(READ "${PREFIX}/${installed}" readme)
get_filename_component(readme_dir "${PREFIX}/${installed}" DIRECTORY)
# "(docs/..." without the "]" before it, which would keep CMake from splitting the list.
string(REGEX MATCHALL "\\(docs/[^)#]+" links "${readme}")
if(links STREQUAL "")
    message(FATAL_ERROR "${installed} links to no document in docs/: the pattern no longer fits the README")
endif()
foreach(link IN LISTS links)
    string(SUBSTRING "${link}" 1 -1 target)
    if(NOT EXISTS "${readme_dir}/${target}")
        message(FATAL_ERROR "${installed} links to ${target}, which is not beside it in the installation")
    endif()
endforeach()
