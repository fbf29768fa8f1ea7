# The folders form layers: core/ includes neither platform/ nor app/, and platform/ does not
# include app/. Run as: cmake -DSOURCE_DIR=<repository> -P check_layering.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(offences "")
function(check_layer layer)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false "${SOURCE_DIR}/${layer}/*.hpp" "${SOURCE_DIR}/${layer}/*.cpp"
       "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.c")
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${ARGN})/")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      list(APPEND offences "${relative}: ${line}")
    endforeach()
  endforeach()
  set(offences "${offences}" PARENT_SCOPE)
endfunction()

check_layer(core "platform|app")
check_layer(platform "app")

if(offences)
  list(LENGTH offences count)
  list(JOIN offences "\n  " listed)
  message(FATAL_ERROR "${count} include(s) cross the layers (core must not include platform/ or app/, "
                      "platform/ must not include app/):\n  ${listed}")
endif()
message(STATUS "layering: core and platform include only their own and lower layers")
