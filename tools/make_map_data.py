"""Turns the US state and county lines of two TopoJSON files (unprojected, degrees) into the
compact form that the module compiles in, written as a C++ source file: every arc of the state
boundaries once, and every arc of the county boundaries that is not also a state boundary.

The form, little-endian: b"QVMAP1\\0\\0", the number of state lines and of county lines (u32
each), then every line, states first: its number of points (u32) and for each point its
longitude and latitude in millionths of a degree (i32 each).

usage: make_map_data.py STATES_JSON COUNTIES_JSON OUT_CPP"""

import json
import struct
import sys

MAGIC = b"QVMAP1\0\0"
MICRODEGREES = 1_000_000
BYTES_PER_LITERAL_LINE = 64


def arcs_of(topology):
    """The arcs as lists of (longitude, latitude), undoing the quantisation when there is one."""
    transform = topology.get("transform")
    out = []
    for arc in topology["arcs"]:
        if transform:
            (sx, sy), (tx, ty) = transform["scale"], transform["translate"]
            x = y = 0
            points = []
            for dx, dy, *_ in arc:
                x, y = x + dx, y + dy
                points.append((x * sx + tx, y * sy + ty))
        else:
            points = [(p[0], p[1]) for p in arc]
        out.append(points)
    return out


def used_arcs(geometry, into):
    """The indices of the arcs a geometry's rings run along (a negative index is an arc reversed)."""
    kind = geometry.get("type")
    if kind == "GeometryCollection":
        for g in geometry["geometries"]:
            used_arcs(g, into)
        return into

    def walk(node):
        if isinstance(node, int):
            into.add(node if node >= 0 else ~node)
        else:
            for n in node:
                walk(n)

    walk(geometry.get("arcs", []))
    return into


def lines(path, name, leave_out=None):
    with open(path) as f:
        topology = json.load(f)
    arcs = arcs_of(topology)
    used = used_arcs(topology["objects"][name], set())
    if leave_out:
        used -= used_arcs(topology["objects"][leave_out], set())
    return [arcs[i] for i in sorted(used) if len(arcs[i]) >= 2]


def pack(states, counties):
    out = bytearray(MAGIC + struct.pack("<II", len(states), len(counties)))
    for line in states + counties:
        out += struct.pack("<I", len(line))
        for lon, lat in line:
            out += struct.pack("<ii", round(lon * MICRODEGREES), round(lat * MICRODEGREES))
    return bytes(out)


def cpp(data):
    rows = []
    for at in range(0, len(data), BYTES_PER_LITERAL_LINE):
        rows.append(
            '    "' + "".join(f"\\x{b:02x}" for b in data[at : at + BYTES_PER_LITERAL_LINE]) + '"'
        )
    return (
        "// Made at build time from the us-atlas package's state and county lines.\n"
        "#include \"module/map_data.hpp\"\n\n"
        "namespace quilvane {\n\n"
        f"static const char kMapData[{len(data) + 1}] =\n" + "\n".join(rows) + ";\n\n"
        "std::span<const unsigned char> map_data() {\n"
        f"    return {{reinterpret_cast<const unsigned char*>(kMapData), {len(data)}}};\n"
        "}\n\n"
        "}  // namespace quilvane\n"
    )


def main(states_json, counties_json, out_cpp):
    states = lines(states_json, "states")
    counties = lines(counties_json, "counties", leave_out="states")
    text = cpp(pack(states, counties))
    with open(out_cpp, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
