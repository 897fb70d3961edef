# Compiles the package's palette files into the module: run as a script, -DPALETTE_DIR=folder
# -DOUTPUT=file.cpp writes the bytes of every .pal file of the folder as a string literal, named by its file name without
# .pal, sorted by name. The files stay the one source: the package installs the same ones.
file(GLOB PALETTES "${PALETTE_DIR}/*.pal")
list(SORT PALETTES)
set(entries "")
foreach(palette IN LISTS PALETTES)
  get_filename_component(name "${palette}" NAME_WE)
  file(READ "${palette}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${bytes}")
  string(APPEND entries "    {\"${name}\", std::string_view(\"${escaped}\", ${length})},\n")
endforeach()
list(LENGTH PALETTES count)
file(WRITE "${OUTPUT}.new" "// Made at build time from the package's palette files.
#include \"render/palette.hpp\"

#include <array>

namespace quilvane {
namespace {
constexpr std::array<BuiltinPalette, ${count}> kBuiltin = {{
${entries}}};
}  // namespace

std::span<const BuiltinPalette> builtin_palettes() { return kBuiltin; }

}  // namespace quilvane
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
