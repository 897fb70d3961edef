// The Python module: binds process_chunk and describe_chunk, converts and checks their
// arguments, holds the buffer view and runs the stages with the interpreter lock released.
// read_volume and its types are bound in volume_binding.cpp, render_sweep and the palettes in
// sweep_binding.cpp, Canvas in canvas_binding.cpp, the geometry in geometry_binding.cpp. Only module/ sees Python.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "level2/describe.hpp"
#include "module/binding.hpp"
#include "pipeline/pipeline.hpp"
#include "png/file.hpp"

namespace py = pybind11;

namespace quilvane::binding {
namespace {

// The switch has no default, so a compiler can warn when a verdict is added and not named here.
// The last verdict breaks out to the final return, which also gives a value outside the
// enumeration a text.
const char* verdict_text(quilvane::Verdict verdict) {
    switch (verdict) {
        case quilvane::Verdict::drawn: return "drawn";
        case quilvane::Verdict::no_lowest_cut_reflectivity: return "no lowest-cut reflectivity";
        case quilvane::Verdict::no_level2_data: break;
    }
    return "no Level II data";
}

}  // namespace

// The keys in the order the docstring gives them.
py::typing::Dict<py::str, py::object> description_dict(const quilvane::ChunkDescription& d) {
    // Imported once and handed to each of the three conversions below.
    const py::module_ datetime = py::module_::import("datetime");
    py::list elevations;
    // The elevation number is the index into both arrays, so walking them upwards gives the list
    // sorted by number without a sort. With numbers 1 and 3 seen the list has two entries, (1,
    // angle) and (3, angle); a number seen without a valid angle is kept, with None beside it.
    for (std::size_t number = 0; number < quilvane::kElevationNumbers; ++number) {
        if (d.elevation_seen[number]) elevations.append(py::make_tuple(number, or_none(d.elevation_angle[number])));
    }
    // A Python dict keeps the order of insertion, so the order of these assignments is the order
    // of keys that the docstring promises. A new key needs a place in both.
    py::typing::Dict<py::str, py::object> out;
    out["verdict"] = verdict_text(d.verdict());
    out["icao"] = icao_or_none(d.icao);
    out["volume_header_time"] = utc_datetime(d.volume_header_time, datetime);
    out["first_radial_time"] = utc_datetime(d.first_radial_time, datetime);
    out["last_radial_time"] = utc_datetime(d.last_radial_time, datetime);
    out["radials_drawn"] = d.radials_drawn;
    out["elevations"] = elevations;
    out["vcp"] = or_none(d.vcp);
    out["latitude"] = or_none(d.latitude);
    out["longitude"] = or_none(d.longitude);
    out["site_height_m"] = or_none(d.site_height_m);
    out["feedhorn_height_m"] = or_none(d.feedhorn_height_m);
    out["first_gate_range_m"] = or_none(d.first_gate_range_m);
    out["gate_interval_m"] = or_none(d.gate_interval_m);
    return out;
}

}  // namespace quilvane::binding

namespace {

using quilvane::binding::checked_chunk;
using quilvane::binding::checked_path;
using quilvane::binding::description_dict;
using quilvane::binding::icao_or_none;
using quilvane::binding::or_none;
using quilvane::binding::raise_os_error;
using quilvane::binding::utc_datetime;

// The checks come first and with the lock held, because they raise Python exceptions; no file is
// touched until all of them have passed.
void process_chunk(py::buffer data, unsigned long size, const std::string& path) {
    // The view keeps the buffer exported until the function returns, so a bytearray, say, cannot
    // be resized while chunk points into it. It is declared outside the try block, so it is given
    // back with the lock held.
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    checked_path(path);

    try {
        // Declared inside the try block, so that unwinding takes the lock back before the handler
        // runs: raise_os_error makes a Python exception and needs it.
        py::gil_scoped_release release;
        // Declared after the release and therefore destroyed before the lock is retaken, so
        // whatever file work the sink's end involves does not block other threads.
        quilvane::PngFileSink sink(path);
        quilvane::render_chunk(chunk, size, sink);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
}

py::typing::Dict<py::str, py::object> describe_chunk(py::buffer data, unsigned long size) {
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    // Optional so that it can be declared out here, filled without the lock and read with it. If
    // the call below throws, the dereference is not reached.
    std::optional<quilvane::ChunkDescription> description;
    {
        py::gil_scoped_release release;
        // The qualified name picks the library's function and not this wrapper of the same name.
        // No path and no sink are involved, hence no handler for system errors.
        description = quilvane::describe_chunk(chunk, size);
    }
    return description_dict(*description);
}

py::typing::Dict<py::str, py::object> process_and_describe(py::buffer data, unsigned long size,
                                                           const std::string& path) {
    // The same order as in process_chunk: buffer, size, path, then the work. A bad call therefore
    // raises the same error from either function.
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    checked_path(path);
    std::optional<quilvane::ChunkDescription> description;
    try {
        py::gil_scoped_release release;
        quilvane::PngFileSink sink(path);
        // The picture and the description come from one pass. The description is assigned only
        // when the call returns, so a failed write leaves it empty, and the dereference below
        // relies on raise_os_error throwing.
        description = quilvane::render_and_describe_chunk(chunk, size, sink);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
    return description_dict(*description);
}

constexpr const char* kProcessAndDescribeDoc =
    R"(Render a chunk to PNG as process_chunk does and describe it as describe_chunk does, from one
decode of its records.

Writes the very file that process_chunk(data, size, path) writes and returns the very dict that
describe_chunk(data, size) returns; a bad call raises as process_chunk does.)";

constexpr const char* kDescribeChunkDoc =
    R"(Describe a chunk of Level II data without drawing it: its site, times and elevations, and
what process_chunk would draw from it.

Reads the first size bytes of data as process_chunk does, through the same record loop and
message walk, with the interpreter lock released; a bad call raises as it does, bad data never
does. Returns a dict with these keys, in this order; a field that the chunk does not
hold, or holds no valid value of, is None:

verdict (str): "drawn" when process_chunk would draw at least one radial; "no lowest-cut
    reflectivity" when the chunk holds Level II data (a whole volume header, or a bzip2 record
    of at least one byte) but no radial would be drawn; "no Level II data" otherwise.
icao (str | None): the site's four-character identifier, from the first Message 31 radial, or
    from the volume header when the chunk has no radial; None unless it is printable ASCII.
volume_header_time (datetime | None): the date and time in the volume header.
first_radial_time, last_radial_time (datetime | None): the collection times of the first and
    of the last radial drawn, in the order process_chunk draws them.
radials_drawn (int): how many radials process_chunk would draw, each once however many
    reflectivity blocks it has; gate values 0 and 1 leave no mark, so a drawn radial may show
    nothing.
elevations (list[tuple[int, float | None]]): (elevation number, elevation angle in degrees of
    its first radial) for each elevation number of the Message 31 radials of every cut, sorted
    by number.
vcp (int | None): the volume coverage pattern number;
latitude, longitude (float | None): the site's position in degrees north and east;
site_height_m (int | None): the site's height above sea level in metres;
feedhorn_height_m (int | None): the feedhorn's height above the ground in metres;
    these five from the volume data block of the first radial that has one.
first_gate_range_m, gate_interval_m (int | None): the range to the first gate and the gate
    interval of the reflectivity blocks drawn, in metres; None when the blocks differ.

Datetimes are timezone-aware, in UTC; a date of 0 or a time of day of 24 hours or more gives
None. Angles and positions that are not finite, and positions off the globe, give None.)";

}  // namespace

// The name given here must be the name the extension is imported under, since Python looks for an
// init function called after it.
PYBIND11_MODULE(quilvane, m) {
    m.attr("__version__") = QUILVANE_VERSION;
    // No argument names are given, so from Python these three can be passed by position only, as
    // the other two state with pos_only.
    m.def("process_chunk", &process_chunk, "Render AWS Weather Data to PNG");
    m.def("describe_chunk", &describe_chunk, kDescribeChunkDoc, py::arg("data"), py::arg("size"), py::pos_only());
    m.def("process_and_describe", &process_and_describe, kProcessAndDescribeDoc, py::arg("data"), py::arg("size"),
          py::arg("path"), py::pos_only());
    // This has to precede bind_render_sweep, which looks up Volume on the module and would raise
    // AttributeError, failing the import, if it were not there yet.
    quilvane::binding::bind_read_volume(m);
    quilvane::binding::bind_render_sweep(m);
    quilvane::binding::bind_canvas(m);
    // sample_sweep takes a Sweep. pybind11 writes a function's signature when it is defined, so
    // with the type bound earlier the help text shows its Python name.
    quilvane::binding::bind_geometry(m);
}
