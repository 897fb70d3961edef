# The renderer's colour scale for the Python package: quilvane_colour_scale(HEADER OUTPUT) reads
# kBands and kNoDataColour from the C++ header and writes them as Python constants, so that the
# viewer's legend and animation show the renderer's own colours. Anything it cannot read stops
# the configuration with the reason.

set(quilvane_float "[-+]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][-+]?[0-9]+)?[fF]?")
set(quilvane_byte "([0-9]+)")
set(quilvane_rgba "\\{ ?${quilvane_byte} ?, ?${quilvane_byte} ?, ?${quilvane_byte} ?, ?${quilvane_byte} ?\\}")

function(quilvane_colour_scale_fail header why)
  message(FATAL_ERROR "Cannot read the colour scale of ${header}: ${why}")
endfunction()

# The Python tuple of the four bytes of the last match of quilvane_rgba; they must be bytes.
macro(quilvane_colour_scale_rgba header first result)
  set(${result} "")
  math(EXPR last "${first} + 3")
  foreach(at RANGE ${first} ${last})
    if(CMAKE_MATCH_${at} GREATER 255)
      quilvane_colour_scale_fail("${header}" "${CMAKE_MATCH_${at}} is no colour byte")
    endif()
    list(APPEND ${result} "${CMAKE_MATCH_${at}}")
  endforeach()
  list(JOIN ${result} ", " ${result})
  set(${result} "(${${result}})")
endmacro()

function(quilvane_colour_scale header output)
  file(READ "${header}" text)
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")

  string(REGEX MATCH "std::array ?< ?Band ?, ?([0-9]+) ?> ?kBands ?= ?\\{\\{" declared "${text}")
  if(NOT declared)
    quilvane_colour_scale_fail("${header}" "no std::array<Band, N> kBands = {{ ... }};")
  endif()
  set(count ${CMAKE_MATCH_1})
  string(FIND "${text}" "${declared}" start)
  string(LENGTH "${declared}" length)
  math(EXPR start "${start} + ${length}")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "}};" end)
  if(end LESS 0)
    quilvane_colour_scale_fail("${header}" "kBands does not end in }};")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} bands)
  set(band " ?\\{ ?(${quilvane_float}) ?, ?${quilvane_rgba} ?\\} ?")
  string(REGEX MATCHALL "${band}" entries "${bands}")
  list(LENGTH entries found)
  # Every band read, and nothing else in the array: a band of another shape fails here.
  string(REGEX REPLACE "${band}" "" left "${bands}")
  string(REGEX REPLACE "[ ,]" "" left "${left}")
  if(NOT found EQUAL count OR NOT left STREQUAL "")
    quilvane_colour_scale_fail("${header}" "kBands declares ${count} bands; read ${found}, and '${left}' besides")
  endif()
  set(lines "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "${band}" matched "${entry}")
    # Groups 2 and 3 are the number's parts; every regex command resets the groups, so the
    # bytes are read first.
    quilvane_colour_scale_rgba("${header}" 4 rgba)
    string(REGEX REPLACE "[fF]$" "" from "${CMAKE_MATCH_1}")
    if(NOT from MATCHES "[.eE]")
      string(APPEND from ".0")
    endif()
    string(APPEND lines "    (${from}, ${rgba}),\n")
  endforeach()

  string(REGEX MATCH "kNoDataColour ?= ?${quilvane_rgba} ?;" no_data "${text}")
  if(NOT no_data)
    quilvane_colour_scale_fail("${header}" "no kNoDataColour = {r, g, b, a};")
  endif()
  quilvane_colour_scale_rgba("${header}" 1 no_data_rgba)

  file(CONFIGURE OUTPUT "${output}" CONTENT [=["""The renderer's colour scale, read from its header when the package was built: each band's
lowest value in dBZ and its RGBA, lowest first, and the colour of cells with no data."""

COLOUR_SCALE = (
@lines@)
NO_DATA_COLOUR = @no_data_rgba@
]=] @ONLY)
endfunction()
