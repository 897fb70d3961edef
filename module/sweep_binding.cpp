// render_sweep, read_palette and palettes: the arguments checked and the palette read while the
// interpreter lock is held, the decoding, drawing and writing done without it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "level2/volume.hpp"
#include "module/binding.hpp"
#include "module/map_data.hpp"
#include "pipeline/sweep.hpp"
#include "png/file.hpp"
#include "render/map.hpp"
#include "render/palette.hpp"
#include "render/sweep.hpp"

namespace quilvane::binding {
namespace {

constexpr const char* kNoMapData =
    "map: this build of quilvane has no map data (it was built without the us-atlas package)";

constexpr const char* kVolumeRenderDoc =
    R"(Draw one moment of one cut of the volume as render_sweep draws it from the volume's bytes.

The arguments other than data and size, the file written and the dict returned are those of
render_sweep on the bytes the volume was read from, with the interpreter lock released while
it draws. A moment the volume was read without (read_volume's moments) raises ValueError ("VEL
was not read"); a moment or cut the data lacks writes the wholly transparent picture, as
render_sweep does.)";

constexpr const char* kRenderSweepDoc =
    R"(Draw one moment of one cut of Level II data as a PNG file of any size, range and palette.

Takes data, size and path as process_chunk does (the same buffer rules and errors, the same
PNG writer), decodes the chunk as read_volume does, for that moment only, and draws with the
interpreter lock released; bad data never raises.

moment: "REF", "VEL", "SW", "ZDR", "PHI", "RHO" or "CFP".
elevation: the cut by elevation number; or angle: the cut whose fixed angle is nearest, in
    degrees, the newest of those as near (the newest SAILS scan); not both. By default the
    lowest-numbered cut. Only cuts that hold the moment are chosen from.
pixels: the picture's width and height, 64 to 8192. North is up and the radar sits at the
    picture's centre point (the corner the four middle pixels share when pixels is even).
range_km: from the centre to each edge; by default the outer edge of the farthest gate.
palette: None (the moment's built-in table), a built-in name (see palettes()) or the path of
    a palette file; a malformed file is a ValueError naming its line.
map: True burns the US state and county lines in.

Each pixel takes the radial whose azimuth is nearest its centre's, within half the radials'
spacing (the newest radial at one azimuth), and that radial's gate whose interval around its
centre holds the pixel centre's distance. Inside the disc of the farthest gate, a pixel with no
value has the palette's no-data colour, a range-folded gate its RF colour; outside the disc it
is transparent. A moment or cut the data does not hold writes a wholly transparent picture.

Returns a dict with these keys, in this order:

verdict (str): "drawn", "no Level II data", "moment not in the data" or "cut not in the data"
    (the moment is there, but not in a cut of that number, or no cut with a fixed angle).
icao (str | None), latitude, longitude (float | None): the site, as describe_chunk gives them.
moment (str): the moment asked for.
elevation_number (int | None), elevation_angle (float | None): the cut drawn and its fixed
    angle (the median of its radials' angles) in degrees.
radials_drawn (int): the radials of the cut that hold the moment, each azimuth once.
first_radial_time, last_radial_time (datetime | None): the earliest and latest collection
    times of those radials, timezone-aware, in UTC.
pixels (int), range_km (float): the geometry used; pixel_size_m (float): 2 * range_km * 1000
    / pixels.
palette (str): the built-in name or the path given; units, product (str): its Units: and
    Product: labels.)";

constexpr const char* kReadPaletteDoc =
    R"(Read a palette: a built-in name (see palettes()) or the path of a palette file.

A palette file is text; ";" starts a comment. Its lines are "Label: values":
Product: and Units: (labels); Scale: and Offset: (a table value is the moment's value x Scale
+ Offset: Scale: 1.9426 for a table in knots); Step: (the legend's tick spacing); RF: r g b
[a] (range-folded gates) and ND: r g b [a] (no value inside the disc); Color: value r g b
[r2 g2 b2] (interpolated up to the next value, or to the second colour), Color4: value r g b a
[r2 g2 b2 a2]; SolidColor: value r g b and SolidColor4: value r g b a (flat up to the next
value). Values must increase down the table; values under the first are not drawn, values
from the last on take its colour. Labels are case-insensitive; Decimals: is accepted and
ignored. A malformed file is a ValueError naming its line.

Returns a dict: name, product, units (str); scale, offset (float); step (float | None);
range_folded, no_data ((r, g, b, a)); stops: a list of (value, colour, second colour or None,
solid) with the value in the moment's own units ((table value - offset) / scale); legend: a
list of (value, colour) ticks every step across the table (a tick a stop without Step:), in
the moment's own units, with the colour render_sweep gives that value.)";

constexpr const char* kMapLinesDoc = R"(The US state and county lines as a picture of render_sweep shows them.

Projected with the picture's azimuthal equidistant projection on WGS 84 about the site at
latitude, longitude (degrees), range_km from the centre to each edge of a pixels x pixels
picture, in its pixel coordinates (x right, y down, (0, 0) the top-left corner of the top-left
pixel) and clipped to it. Returns {"states": [...], "counties": [...]}, each a list of numpy
float32 arrays of shape (n, 2), one a line. ValueError when this build has no map data.)";

constexpr const char* kIsPaletteNameDoc =
    R"(Whether render_sweep and read_palette take palette for a built-in name rather than a file.

A str without a path separator that does not end in ".pal" is a name, known or not (an unknown
one is a ValueError that lists the names); bytes and os.PathLike are always files, and
"./NAME" reads the file NAME. TypeError for anything else.)";

constexpr const char* kPalettesDoc =
    R"(The names of the built-in palettes: each moment's own (REF, VEL, SW, ZDR, PHI, RHO, CFP), then any others.)";

// Decoded on first use; null in a build without the map data.
const MapLines* map_lines_data() {
    // A function's static is initialised once, under the language's own guard, and kept for the
    // life of the process. A null result is kept too, so a build without the data tests for it
    // once. Should the decoding throw, nothing is stored and the next call tries again.
    static const std::unique_ptr<const MapLines> lines = []() -> std::unique_ptr<const MapLines> {
        if (map_data().empty()) return nullptr;
        return std::make_unique<const MapLines>(decode_map_lines(map_data()));
    }();
    return lines.get();
}

// Turns the null into the ValueError that Python callers see. The reference stays valid until the
// process ends, so a request may hold the pointer while the lock is released.
const MapLines& required_map() {
    const MapLines* lines = map_lines_data();
    if (lines == nullptr) throw py::value_error(kNoMapData);
    return *lines;
}

// For error messages only: the bare class name, so a list gives "list".
std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// bool is excluded by name because it is a subclass of int, so angle=True is an error and not 1
// degree. numpy's float64 scalar passes as a subclass of float; its float32 does not.
bool is_real(py::handle value) {
    return !py::isinstance<py::bool_>(value) && (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value));
}

// Only a str with the exact spelling passes: "ref" raises ValueError, while a value of another
// type raises TypeError.
MomentKind moment_kind(py::handle value) {
    if (!py::isinstance<py::str>(value)) throw py::type_error("moment: expected a name (str), got " + type_name(value));
    const std::string name = value.cast<std::string>();
    const auto found = std::find(kMomentNames.begin(), kMomentNames.end(), name);
    if (found == kMomentNames.end()) {
        throw py::value_error("moment: no moment named " + py::repr(value).cast<std::string>() +
                              "; the moments are REF, VEL, SW, ZDR, PHI, RHO and CFP");
    }
    // The position in kMomentNames is the enumerator's value, so the names and MomentKind must
    // stay in the same order. resolve_palette depends on it in the opposite direction.
    return static_cast<MomentKind>(found - kMomentNames.begin());
}

// For text from a palette file, which may be in any encoding. A byte that is not valid UTF-8
// becomes an escape, so a lone 0xB0 appears as the four characters \xb0, where a plain conversion
// would raise.
py::str text(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (s == nullptr) throw py::error_already_set();
    // The decoder returns a new reference, which the str takes over; borrowing it would leak one
    // object a call.
    return py::reinterpret_steal<py::str>(s);
}

// What a palette argument comes to, whether it named a built-in table or a file: the parsed table
// and the name that results and messages show for it.
struct NamedPalette {
    Palette palette;
    py::str name;  // as given: a path may hold bytes that no encoding gives back
};

// The one place where a PaletteError turns into a Python exception, for built-in tables and files
// alike. The bytes need to last only until parse_palette has returned.
NamedPalette parsed(const py::str& name, std::string_view bytes) {
    try {
        return {parse_palette(bytes), name};
    } catch (const PaletteError& error) {
        const py::str where = error.line() == 0 ? name : py::str("{}, line {}").format(name, error.line());
        const py::str message = py::str("palette {}: {}").format(where, text(error.what()));
        // The message stays a Python str to the end. A file name decoded by os.fsdecode can hold
        // surrogates that UTF-8 cannot encode, so taking it through a C++ string for
        // py::value_error could fail.
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
}

// The table is parsed anew on each call; nothing is cached here.
NamedPalette builtin(std::string_view name) {
    const BuiltinPalette* found = find_builtin_palette(name);
    if (found == nullptr) {
        std::string names;
        // The separator goes before each name but the first, which gives "REF, VEL" with no comma
        // left over at the end.
        for (const BuiltinPalette& p : builtin_palettes()) names += (names.empty() ? "" : ", ") + std::string(p.name);
        throw py::value_error("palette: no built-in palette named '" + std::string(name) + "'; the built-in ones are " +
                              names + ", or give a path to a palette file");
    }
    // The name reported is the table's own, as the built-in list has it.
    return parsed(py::str(std::string(found->name)), found->text);
}

// Compared exactly, so "mine.pal" is a file while "mine.PAL", having no separator, counts as a
// built-in name.
constexpr std::string_view kPaletteFileSuffix = ".pal";

// A str without a path separator and without ".pal" names a built-in table; anything else that
// os.fspath takes is a file.
// nullopt for a value that is neither.
std::optional<bool> names_builtin_palette(py::handle value) {
    // bytes and path objects mean a file whatever they spell. None has no __fspath__ and so gives
    // nullopt here, which is why resolve_palette deals with it first.
    if (!py::isinstance<py::str>(value)) {
        if (py::isinstance<py::bytes>(value) || py::hasattr(value, "__fspath__")) return false;
        return std::nullopt;
    }
    const py::module_ os = py::module_::import("os");
    const std::string text = value.cast<std::string>();
    const std::string sep = os.attr("sep").cast<std::string>();
    const py::object altsep = os.attr("altsep");
    // A slash marks a path on every platform; os.sep adds the backslash on Windows, and os.altsep
    // is None where there is no second separator. So "REF" is a name, and "./REF" and "REF.pal"
    // are files. Whether a table of that name exists is not asked here.
    return text.find('/') == std::string::npos && text.find(sep) == std::string::npos &&
           (altsep.is_none() || text.find(altsep.cast<std::string>()) == std::string::npos) &&
           !text.ends_with(kPaletteFileSuffix);
}

NamedPalette resolve_palette(py::handle value, MomentKind moment) {
    // None means the moment's own table, found by using the enumerator as an index into the names.
    if (value.is_none()) return builtin(kMomentNames[static_cast<std::size_t>(moment)]);
    const std::optional<bool> named = names_builtin_palette(value);
    if (!named) throw py::type_error("palette: expected None, a built-in name or a path, got " + type_name(value));
    if (*named) return builtin(value.cast<std::string>());
    const py::module_ os = py::module_::import("os");
    // The file is opened with what os.fspath gives, which may be bytes, and only the name for
    // messages is decoded. Opening by the original form avoids a round trip through an encoding.
    const py::object path = os.attr("fspath")(value);
    const py::str name = os.attr("fsdecode")(path);
    // Opened by Python, so a missing or unreadable file raises the usual OSError subclass with its
    // file name. Binary mode leaves line ends and encoding to the parser.
    const py::object file = py::module_::import("io").attr("open")(path, "rb");
    py::object content;
    // The file is closed on both ways out and not left to the garbage collector. The caught
    // exception carries the Python error with it, so close can be called before it is thrown on.
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return parsed(name, content.cast<std::string>());
}

// Checks the type and that the number fits an unsigned int, and no more: a number that no cut in
// the data has is not an error but ends as the verdict "cut not in the data". nullopt means that
// none was asked for.
std::optional<unsigned> elevation_number(py::handle value) {
    if (value.is_none()) return std::nullopt;
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        throw py::type_error("elevation: expected an elevation number (int), got " + type_name(value));
    }
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    // Compared as Python ints, which have no upper limit, before the cast: -1 or 10**30 gets this
    // message and not a failed conversion.
    if (number < py::int_(0) || number > py::int_(std::numeric_limits<unsigned>::max())) {
        throw py::value_error("elevation: " + py::repr(value).cast<std::string>() + " is no elevation number");
    }
    return number.cast<unsigned>();
}

// Checks the type only. NaN, infinity and negative numbers pass, so each caller has to test the
// range it needs. The argument's name opens the message, as in "angle: expected ...".
std::optional<double> real_or_none(py::handle value, const char* what, const char* expected) {
    if (value.is_none()) return std::nullopt;
    if (!is_real(value))
        throw py::type_error(std::string(what) + ": expected " + expected + ", got " + type_name(value));
    return value.cast<double>();
}

int checked_pixels(py::handle pixels) {
    if (py::isinstance<py::bool_>(pixels) || !py::isinstance<py::int_>(pixels)) {
        throw py::type_error("pixels: expected an int, got " + type_name(pixels));
    }
    const py::int_ side = py::reinterpret_borrow<py::int_>(pixels);
    // Both limits are allowed values. As with the elevation number, the comparison comes before
    // the cast to int, so a huge number is reported as out of range.
    if (side < py::int_(kMinSweepPixels) || side > py::int_(kMaxSweepPixels)) {
        throw py::value_error("pixels: must be from " + std::to_string(kMinSweepPixels) + " to " +
                              std::to_string(kMaxSweepPixels) + ", got " + py::repr(pixels).cast<std::string>());
    }
    return side.cast<int>();
}

// Adds to an aware epoch in UTC, so neither the machine's time zone nor a float of seconds enters:
// 90061001 ms gives 1970-01-02 01:01:01.001 UTC. A time beyond the years that datetime covers
// raises OverflowError.
py::object time_or_none(const std::optional<std::int64_t>& ms, const py::module_& datetime) {
    if (!ms) return py::none();
    const py::object epoch =
        datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    return epoch + datetime.attr("timedelta")(py::arg("milliseconds") = *ms);
}

// As for a chunk's verdict, there is no default, so a compiler can point out an enumerator without
// a text, and the case left over falls to the final return.
const char* verdict_text(SweepVerdict verdict) {
    switch (verdict) {
        case SweepVerdict::drawn: return "drawn";
        case SweepVerdict::moment_not_in_data: return "moment not in the data";
        case SweepVerdict::cut_not_in_data: return "cut not in the data";
        case SweepVerdict::no_level2_data: break;
    }
    return "no Level II data";
}

// The request from render_sweep's keyword arguments, with the palette it names.
struct CheckedRequest {
    // Its palette pointer is not set by checked_request. It has to point at the table beside it,
    // and an address taken before the struct reached its final place in the caller could be left
    // dangling.
    SweepRequest request;
    NamedPalette table;
};

// Shared by render_sweep and Volume.render, so both take the same values and raise the same
// errors. The order decides which error a call with several mistakes gets; the palette comes last,
// so its file is not opened when any other argument is wrong.
CheckedRequest checked_request(py::object moment, py::object elevation, py::object angle, py::object pixels,
                               py::object range_km, py::object palette, py::object map) {
    SweepRequest request;
    request.moment = moment_kind(moment);
    request.elevation = elevation_number(elevation);
    request.angle = real_or_none(angle, "angle", "degrees (int or float)");
    // A NaN or infinite angle has no nearest cut.
    if (request.angle && !std::isfinite(*request.angle))
        throw py::value_error("angle: must be a finite number of degrees");
    // Both being absent is allowed and leaves the choice of cut to the drawing.
    if (request.elevation && request.angle)
        throw py::value_error("elevation and angle: give one or the other, not both");
    request.pixels = checked_pixels(pixels);
    request.range_km = real_or_none(range_km, "range_km", "kilometres (int or float) or None");
    // Zero is refused as well as NaN and infinity, since the pixel size is derived from the range.
    // None skips the test and lets the drawing take the range from the data.
    if (request.range_km && !(std::isfinite(*request.range_km) && *request.range_km > 0.0)) {
        throw py::value_error("range_km: must be a positive finite number of kilometres, got " +
                              py::repr(range_km).cast<std::string>());
    }
    // Strictly a bool: map=1 or a path raises TypeError and is not taken for true.
    if (!py::isinstance<py::bool_>(map)) throw py::type_error("map: expected True or False, got " + type_name(map));
    // The map is decoded only when a call asks for it. The pointer goes to data that lasts as long
    // as the process, so it needs no owner in the request.
    if (map.cast<bool>()) request.map = &required_map();
    return {request, resolve_palette(palette, request.moment)};
}

// Runs draw on a PNG sink for the path without the lock, so draw must not touch Python objects.
// The release sits inside the try block so that the lock is back before raise_os_error uses it,
// and before the result is returned.
template <typename Draw>
SweepResult drawn_to_file(const std::string& path, Draw draw) {
    SweepResult result;
    try {
        py::gil_scoped_release release;
        PngFileSink sink(path);
        result = draw(sink);
    } catch (const std::system_error& error) {
        raise_os_error(error, path);
    }
    return result;
}

// Builds the dict that both ways of drawing return, with the lock held again. Insertion order is
// the order of the keys. The moment is the caller's own object handed back, and the pixels and
// range come from the result, so they show what was used where a default applied.
py::typing::Dict<py::str, py::object> drawn(const SweepResult& result, py::object moment, const NamedPalette& table) {
    const py::module_ datetime = py::module_::import("datetime");
    py::typing::Dict<py::str, py::object> out;
    out["verdict"] = verdict_text(result.verdict);
    out["icao"] = icao_or_none(result.icao);
    out["moment"] = moment;
    out["elevation_number"] = or_none(result.elevation_number);
    out["elevation_angle"] = or_none(result.elevation_angle);
    out["radials_drawn"] = result.radials_drawn;
    out["first_radial_time"] = time_or_none(result.first_radial_time_ms, datetime);
    out["last_radial_time"] = time_or_none(result.last_radial_time_ms, datetime);
    out["pixels"] = result.pixels;
    out["range_km"] = result.range_km;
    out["pixel_size_m"] = result.pixel_size_m;
    out["latitude"] = or_none(result.latitude);
    out["longitude"] = or_none(result.longitude);
    out["palette"] = table.name;
    // Labels come from the palette's bytes and may not be valid UTF-8, hence the lenient
    // conversion.
    out["units"] = text(table.palette.units);
    out["product"] = text(table.palette.product);
    return out;
}

py::typing::Dict<py::str, py::object> render_sweep(py::buffer data, unsigned long size, const std::string& path,
                                                   py::object moment, py::object elevation, py::object angle,
                                                   py::object pixels, py::object range_km, py::object palette,
                                                   py::object map) {
    CheckedRequest checked = checked_request(moment, elevation, angle, pixels, range_km, palette, map);
    // Set here, where checked has its final address, and before drawing. The table lives until the
    // function returns, so the pointer holds while the lock is released.
    checked.request.palette = &checked.table.palette;
    // Requested only after the keyword arguments have passed, and kept until the end, because
    // chunk points into this buffer.
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    checked_path(path);
    // Capturing by reference is enough, as the lambda is called before this statement ends. The
    // qualified name picks the drawing function and not this wrapper.
    const SweepResult result = drawn_to_file(
        path, [&](PictureSink& sink) { return quilvane::render_sweep(chunk, size, checked.request, sink); });
    return drawn(result, moment, checked.table);
}

py::typing::Dict<py::str, py::object> render_volume(py::object self, const std::string& path, py::object moment,
                                                    py::object elevation, py::object angle, py::object pixels,
                                                    py::object range_km, py::object palette, py::object map) {
    // A reference to the object inside the Python Volume, not a copy. The self argument holds it
    // alive while the drawing runs without the lock.
    const Volume& volume = self.cast<const Volume&>();
    CheckedRequest checked = checked_request(moment, elevation, angle, pixels, range_km, palette, map);
    checked.request.palette = &checked.table.palette;
    // A moment left out of the read would draw as one the data lacks: say which it is.
    const std::string_view name = moment_name(checked.request.moment);
    // Asked before the path is checked and the file opened, so a call for such a moment leaves no
    // picture behind.
    if (!volume.read_moments.wants(name)) throw py::value_error(std::string(name) + " was not read");
    checked_path(path);
    const SweepResult result =
        drawn_to_file(path, [&](PictureSink& sink) { return quilvane::render_sweep(volume, checked.request, sink); });
    return drawn(result, moment, checked.table);
}

py::tuple rgba(Rgba c) { return py::make_tuple(c.r, c.g, c.b, c.a); }

py::typing::Dict<py::str, py::object> read_palette(py::object name_or_path) {
    // resolve_palette would take None for the default table of a moment, and there is no moment
    // here, so it is refused first. For the same reason the moment passed below has no effect.
    if (name_or_path.is_none()) throw py::type_error("read_palette: expected a built-in name or a path, got None");
    const NamedPalette table = resolve_palette(name_or_path, MomentKind::ref);
    const Palette& p = table.palette;
    py::list stops;
    for (const PaletteStop& stop : p.stops) {
        // Undoes table value = value x scale + offset. With a scale of 1.9426 and an offset of 0,
        // a stop written as 97.13 comes out as 50. The two casts to py::object give both branches
        // of the choice one type.
        stops.append(py::make_tuple((stop.value - p.offset) / p.scale, rgba(stop.colour),
                                    stop.second ? py::object(rgba(*stop.second)) : py::object(py::none()), stop.solid));
    }
    py::list legend;
    // These values are in the moment's own units already, so unlike the stops they are not
    // converted, and they go to palette_colour as they are.
    for (double value : legend_values(p)) legend.append(py::make_tuple(value, rgba(palette_colour(p, value))));
    py::typing::Dict<py::str, py::object> out;
    out["name"] = table.name;
    out["product"] = text(p.product);
    out["units"] = text(p.units);
    out["scale"] = p.scale;
    out["offset"] = p.offset;
    out["step"] = or_none(p.step);
    out["range_folded"] = rgba(p.range_folded);
    out["no_data"] = rgba(p.no_data);
    out["stops"] = stops;
    out["legend"] = legend;
    return out;
}

// The moments' own tables first, in moment order, then any others by name.
py::typing::List<py::str> palettes() {
    std::vector<std::string> names;
    for (std::string_view moment : kMomentNames) {
        // A moment without a table of its own is left out, so each name listed here is one that
        // builtin can find.
        if (find_builtin_palette(moment) != nullptr) names.emplace_back(moment);
    }
    for (const BuiltinPalette& p : builtin_palettes()) {
        // Skips the tables that the first loop has listed, so no name appears twice.
        if (std::find(kMomentNames.begin(), kMomentNames.end(), p.name) == kMomentNames.end())
            names.emplace_back(p.name);
    }
    py::typing::List<py::str> out;
    for (const std::string& name : names) out.append(name);
    return out;
}

// Applies the same test as resolve_palette, so the two cannot disagree. None is a TypeError here
// although render_sweep accepts it, because it is neither a name nor a path.
bool is_palette_name(py::handle palette) {
    const std::optional<bool> named = names_builtin_palette(palette);
    if (!named) throw py::type_error("palette: expected a built-in name or a path, got " + type_name(palette));
    return *named;
}

// One row a point, x in column 0 and y in column 1, copied into memory that numpy owns. The
// indices need no checking because the shape comes from the same length. A line without points
// would give shape (0, 2).
py::array_t<float> point_array(const PictureLine& line) {
    py::array_t<float> out({static_cast<py::ssize_t>(line.size()), py::ssize_t{2}});
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < line.size(); ++i) {
        view(static_cast<py::ssize_t>(i), 0) = static_cast<float>(line[i].x);
        view(static_cast<py::ssize_t>(i), 1) = static_cast<float>(line[i].y);
    }
    return out;
}

py::typing::Dict<py::str, py::object> map_lines(py::object latitude, py::object longitude, py::object range_km,
                                                py::object pixels) {
    // None becomes NaN, which fails the range test below, so a missing position gets the same
    // ValueError as one out of range.
    const double lat = real_or_none(latitude, "latitude", "degrees (int or float)").value_or(NAN);
    const double lon = real_or_none(longitude, "longitude", "degrees (int or float)").value_or(NAN);
    // Written as a negated comparison because NaN compares false with everything: a plain "> 90"
    // would let it through.
    if (!(std::fabs(lat) <= 90.0)) throw py::value_error("latitude: must be from -90 to 90 degrees");
    // The limit of 360 admits both ways of counting, so 262.5 is taken as well as -97.5.
    if (!(std::fabs(lon) <= 360.0)) throw py::value_error("longitude: must be a finite number of degrees");
    const std::optional<double> range = real_or_none(range_km, "range_km", "kilometres (int or float)");
    // None is refused, unlike in render_sweep, since there is no data here to take a default range
    // from.
    if (!range || !(std::isfinite(*range) && *range > 0.0)) {
        throw py::value_error("range_km: must be a positive finite number of kilometres");
    }
    const int side = checked_pixels(pixels);
    // Asked for after the arguments are checked, so a bad argument raises its own error even in a
    // build without the map.
    const MapLines& map = required_map();
    std::optional<PictureLines> lines;
    {
        py::gil_scoped_release release;
        // The projection is plain C++ on values already converted, so it runs without the lock;
        // the lists and arrays below need it back.
        lines = project_map_lines(map, lat, lon, *range, side);
    }
    py::list states, counties;
    for (const PictureLine& line : lines->states) states.append(point_array(line));
    for (const PictureLine& line : lines->counties) counties.append(point_array(line));
    py::typing::Dict<py::str, py::object> out;
    out["states"] = states;
    out["counties"] = counties;
    return out;
}

}  // namespace

void bind_render_sweep(py::module_& m) {
    // The defaults become Python objects and pass through the same checks as given values: "REF"
    // arrives as a str, and map as the bool that checked_request insists on.
    m.def("render_sweep", &render_sweep, kRenderSweepDoc, py::arg("data"), py::arg("size"), py::arg("path"),
          py::pos_only(), py::kw_only(), py::arg("moment") = "REF", py::arg("elevation") = py::none(),
          py::arg("angle") = py::none(), py::arg("pixels") = kDefaultSweepPixels, py::arg("range_km") = py::none(),
          py::arg("palette") = py::none(), py::arg("map") = false);
    // Needs Volume bound on the module beforehand and raises AttributeError otherwise, which stops
    // the import.
    const py::object volume_type = m.attr("Volume");
    // Adds a method to a class that was bound elsewhere. A bare cpp_function needs told what
    // class_::def would supply: its name, that it is a method, so that the instance is passed as
    // self, and any render already there, to which it is chained as an overload. The keywords and
    // defaults repeat those of render_sweep and must be kept in step with them.
    volume_type.attr("render") =
        py::cpp_function(&render_volume, py::name("render"), py::is_method(volume_type),
                         py::sibling(py::getattr(volume_type, "render", py::none())), kVolumeRenderDoc, py::arg("path"),
                         py::pos_only(), py::kw_only(), py::arg("moment") = "REF", py::arg("elevation") = py::none(),
                         py::arg("angle") = py::none(), py::arg("pixels") = kDefaultSweepPixels,
                         py::arg("range_km") = py::none(), py::arg("palette") = py::none(), py::arg("map") = false);
    m.def("read_palette", &read_palette, kReadPaletteDoc, py::arg("name_or_path"), py::pos_only());
    m.def("palettes", &palettes, kPalettesDoc);
    m.def("is_palette_name", &is_palette_name, kIsPaletteNameDoc, py::arg("palette"), py::pos_only());
    // A tuple, so Python code cannot alter it, in the order of the enumeration.
    py::tuple moments(kMomentNames.size());
    for (std::size_t i = 0; i < kMomentNames.size(); ++i) moments[i] = py::str(std::string(kMomentNames[i]));
    m.attr("MOMENTS") = moments;
    // The same limits that checked_pixels applies, given out so that Python code can test a size
    // without repeating the numbers.
    m.attr("MIN_PIXELS") = kMinSweepPixels;
    m.attr("MAX_PIXELS") = kMaxSweepPixels;
    m.def("map_lines", &map_lines, kMapLinesDoc, py::arg("latitude"), py::arg("longitude"), py::arg("range_km"),
          py::arg("pixels"), py::pos_only());
}

}  // namespace quilvane::binding
