# Converts one fixture HEX file as a user would and compares everything the user gets: the
# image byte for byte, standard output, standard error and the exit code. A fixture NAME.hex has
# NAME.ldr beside it (the exact image, empty or partial on an error) and, when the conversion must
# fail, NAME.err with the exact standard error.
#   cmake -DBRIMMET=... [-DEMULATOR=...] -DFIXTURE=dir/NAME.hex -DWORK=dir -P golden.cmake

get_filename_component(name "${FIXTURE}" NAME_WE)
get_filename_component(fixture_dir "${FIXTURE}" DIRECTORY)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${FIXTURE}" DESTINATION "${WORK}")

execute_process(COMMAND ${EMULATOR} "${BRIMMET}" 18f "${name}.hex"
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
# A Windows build writes its line ends as CR LF.
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")

if(EXISTS "${fixture_dir}/${name}.err")
    file(READ "${fixture_dir}/${name}.err" expected_err)
    set(expected_out "")
    set(expected_exit_code 1)
else()
    set(expected_err "")
    set(expected_out "Conversion was successful. Output file is: ${name}.ldr\n")
    set(expected_exit_code 0)
endif()

set(failures "")
if(NOT exit_code STREQUAL expected_exit_code)
    string(APPEND failures "exit code ${exit_code}, expected ${expected_exit_code}\n")
endif()
if(NOT out STREQUAL expected_out)
    string(APPEND failures "standard output:\n[${out}]\nexpected:\n[${expected_out}]\n")
endif()
if(NOT err STREQUAL expected_err)
    string(APPEND failures "standard error:\n[${err}]\nexpected:\n[${expected_err}]\n")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/${name}.ldr" "${fixture_dir}/${name}.ldr"
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
    string(APPEND failures "${name}.ldr differs from the fixture\n")
endif()
if(failures)
    message(FATAL_ERROR "${name}:\n${failures}")
endif()
