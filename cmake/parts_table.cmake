# The table of parts (firmware/parts.txt) for the build: read_parts_table() sets, in the caller's
# scope, PARTS (each part's line as a list: name family model flash eeprom write tx rx rx_analog
# pins tx2 rx2) as PART_<name>, FAMILY_<family> likewise (name serial max_clock xtal_max pll_xtal_max
# intosc intosc_pll pll osccon), and PART_NAMES and FAMILY_NAMES in the table's order.
set(PARTS_TABLE ${CMAKE_CURRENT_LIST_DIR}/../firmware/parts.txt)

function(read_parts_table)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PARTS_TABLE})
    file(STRINGS ${PARTS_TABLE} lines REGEX "^(family|part) ")
    set(part_names)
    set(family_names)
    foreach(line ${lines})
        string(REGEX REPLACE "#.*" "" line "${line}")
        string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
        list(FILTER fields EXCLUDE REGEX "^$")
        list(POP_FRONT fields kind)
        list(GET fields 0 name)
        if(kind STREQUAL "part")
            list(APPEND part_names ${name})
            set(PART_${name} ${fields} PARENT_SCOPE)
        else()
            list(APPEND family_names ${name})
            set(FAMILY_${name} ${fields} PARENT_SCOPE)
        endif()
    endforeach()
    set(PART_NAMES ${part_names} PARENT_SCOPE)
    set(FAMILY_NAMES ${family_names} PARENT_SCOPE)
endfunction()
