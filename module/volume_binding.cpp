// read_volume and the types it returns: Volume, Sweep and Moment wrap the decoded volume, and
// their arrays are numpy arrays over its memory, which they keep alive. numpy is imported by the
// first array made, so that importing the module and drawing never load it.
#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "level2/volume.hpp"
#include "module/binding.hpp"

namespace quilvane::binding {
namespace {

using Array1 = std::vector<py::ssize_t>;

// Read-only: an array written in place would no longer agree with the moment's other arrays, nor
// with what a renderer reads of it.
template <typename T>
py::array view(const T* data, Array1 shape, py::handle owner) {
    // Passing an owner makes pybind11 wrap the memory instead of copying it: the array takes a
    // reference to owner as its base and frees nothing itself. The vector behind data must
    // therefore keep its address and size for as long as owner lives, since an array handed out
    // earlier has no way to learn of a reallocation.
    py::array_t<T> out(std::move(shape), data, owner);
    // pybind11 marks an array writeable when its owner is not itself an array, even though data is
    // a const pointer, so the flag has to be cleared by hand.
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

// One dimension, one element per entry of the vector. The reference must be to a member of the C++
// object that owner wraps; a vector local to the caller would be gone before the array is read.
template <typename T>
py::array column(const std::vector<T>& values, py::handle owner) {
    return view(values.data(), {static_cast<py::ssize_t>(values.size())}, owner);
}

// The shape alone is given, so the strides are those of row-major order: with 4 gates, radial 2
// and gate 1 is element 2 * 4 + 1 = 9. Nothing here compares values.size() with the shape, so the
// caller must pass a span of exactly radials * gates elements.
template <typename T>
py::array grid(std::span<const T> values, std::size_t radials, std::size_t gates, py::handle owner) {
    return view(values.data(), {static_cast<py::ssize_t>(radials), static_cast<py::ssize_t>(gates)}, owner);
}

// Does not go through view(), because the element type is a numpy dtype with no C++ type of its
// own: the 64-bit integers are handed over as they are and read by numpy as milliseconds since
// 1970. numpy shows the lowest 64-bit integer as NaT, so that is the value a missing time has to
// carry.
py::array times(const std::vector<std::int64_t>& ms, py::handle owner) {
    const Array1 shape{static_cast<py::ssize_t>(ms.size())};
    const Array1 strides{static_cast<py::ssize_t>(sizeof(std::int64_t))};
    py::array out(py::dtype("datetime64[ms]"), shape, strides, ms.data(), owner);
    // Repeated from view(), which this array bypasses; without it the times would be the one
    // writeable array of a sweep.
    py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return out;
}

// Turns the Python argument into the decoder's choice. None gives the default choice, while an
// empty iterable goes on to only() with an empty list, so the two are different requests.
// Iterating can run Python code of the caller's, so this needs the interpreter lock.
MomentChoice wanted_moments(const py::object& moments) {
    if (moments.is_none()) return {};
    std::vector<std::string> wanted;
    // Shared by the single name and the iterable, so both meet the same checks. The type is tested
    // first because the cast below needs a str: b"REF" iterates as integers and ends here with
    // "got int".
    const auto add = [&wanted](py::handle item) {
        if (!py::isinstance<py::str>(item)) {
            throw py::type_error("moments: expected names of moments (str), got " +
                                 py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
        }
        const std::string name = item.cast<std::string>();
        if (!well_formed_moment_name(name)) {
            // The name is shown through repr, so quotes and escapes make an empty or odd one
            // visible: 'REFLECT' gives "no moment named 'REFLECT'".
            throw py::value_error("moments: no moment named " + py::repr(item).cast<std::string>() +
                                  ": a moment's name is one to four letters or digits");
        }
        wanted.push_back(name);
    };
    // Must come before the iterable test, since a str is iterable too: "REF" would otherwise be
    // walked as "R", "E" and "F", each a well-formed name, and the request would change without an
    // error.
    if (py::isinstance<py::str>(moments)) {
        add(moments);
    } else if (py::isinstance<py::iterable>(moments)) {
        for (py::handle item : moments) add(item);
    } else {
        throw py::type_error("moments: expected None, a name or an iterable of names, got " +
                             py::str(py::type::handle_of(moments).attr("__name__")).cast<std::string>());
    }
    return MomentChoice::only(std::move(wanted));
}

// The names are checked before the buffer is requested, so a bad name raises without the data
// being touched, and Python code run by the iteration has finished before the pointer is taken.
// The result is on the heap and pybind11 takes over the unique_ptr, so the Volume keeps one
// address, on which the arrays and the references to its sweeps depend.
std::unique_ptr<Volume> read_volume(py::buffer data, unsigned long size,
                                    py::typing::Optional<py::typing::Iterable<py::str>> moments) {
    const MomentChoice wanted = wanted_moments(moments);
    // Holds the buffer export until the function returns, which keeps the pointer valid during the
    // decode: a bytearray, for one, refuses to be resized while exported.
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    std::unique_ptr<Volume> volume;
    {
        // Nothing in this block may touch a Python object. The braces end it before view is
        // destroyed, because releasing the buffer needs the lock again; if the decode throws, the
        // destructor takes the lock back before pybind11 translates the exception.
        py::gil_scoped_release release;
        volume = std::make_unique<Volume>(quilvane::read_volume(chunk, size, wanted));
    }
    return volume;
}

// An empty optional becomes None. The switch has no default, so a compiler that warns of unhandled
// enumerators will point here when Form gains one; the last return covers a value outside the
// enumerators.
py::object form_name(const std::optional<Form>& form) {
    if (!form) return py::none();
    switch (*form) {
        case Form::bzip2: return py::str("bzip2");
        case Form::uncompressed: return py::str("uncompressed");
        case Form::gzip: return py::str("gzip");
    }
    return py::none();
}

// Needs no inner block: locals are destroyed in reverse order, so the lock is taken back before
// view gives up the buffer. Moving the release above view would break that.
Framing read_framing(py::buffer data, unsigned long size) {
    const py::buffer_info view = data.request();
    const unsigned char* chunk = checked_chunk(view, size);
    py::gil_scoped_release release;
    // The qualification is needed: the plain name would find this wrapper, not the function it
    // calls.
    return quilvane::read_framing(chunk, size);
}

// Four significant digits, not four decimals, with trailing zeros dropped: 0.483398 gives
// "0.4834", 19.51171875 gives "19.51" and 0.5 stays "0.5". std::to_string would print six decimals
// for all of them.
std::string angle_text(double value) {
    std::ostringstream out;
    out.precision(4);
    out << value;
    return out.str();
}

// The raw strings from here on are what Python's help() prints, line breaks included, so wrapping
// them differently changes the text users see.
constexpr const char* kReadVolumeDoc = R"(Decode every moment of every cut of Level II data into numpy arrays.

Reads the first size bytes of data with the buffer rules, errors and record loop of
describe_chunk, with the interpreter lock released; bad data never raises: what can be read
is returned. Message 31 radials (all ten block pointers) and Message 1 radials are read, from
bzip2 records or, behind a volume header that no bzip2 record follows (AR2V0001 files),
uncompressed.

moments, when given, is a name or an iterable of names of one to four letters or digits,
compared without regard to case: only those are decoded, and a name that no radial carries is
simply absent (ValueError for a name of another form). Any data block whose name is letters
and digits ("SW " is SW) is a moment, up to sixteen names a sweep, the first met; REF, VEL,
SW, ZDR, PHI, RHO and CFP are the known ones.

Returns a Volume: the site and volume metadata, and one Sweep per elevation number present,
in elevation-number order. A radial seen twice (the same collection time and azimuth
number, as when overlapping chunks are concatenated) is kept once, the first copy. Arrays
are read-only numpy arrays over the volume's own memory, not copies; numpy is loaded by this
function only.)";

constexpr const char* kFramingDoc = R"(How Level II bytes are framed, seen in the bytes alone: nothing is decompressed.

form: "bzip2" (records: behind a volume header, or a first control word with the bzip2
magic behind it, or a stream where the record loop seeks one), "uncompressed" (a whole
volume header that no bzip2 record follows: messages as they stand, as before 2008), "gzip"
(gzip-compressed bytes, which read_volume does not decompress), or None (none of these).

shortfall: the bytes that the last record lacks, by the records' control words: 0 when the
data ends where a record ends; None when its records cannot be followed by their control
words (bare streams, other bytes, gzip) or it ends inside a control word.)";

constexpr const char* kReadFramingDoc =
    R"(The Framing of the first size bytes of data: Volume.framing without decoding them.

Reads the buffer with the rules and errors of describe_chunk; reads only the volume header,
the control words and the bytes where a stream begins.)";

constexpr const char* kVolumeDoc = R"(What read_volume decoded: site and volume metadata, and the sweeps.

icao, volume_header_time, vcp, latitude, longitude, site_height_m and feedhorn_height_m are
those that describe_chunk gives (the VCP of a file of Message 1 radials from its first
radial; such files hold no site position, so it is None); volume_number is the three digits
of the volume header ("AR2V0006.185": 185), or None. framing: the Framing of the bytes it
was read from.)";

constexpr const char* kSweepDoc = R"(The radials of one elevation number, in the order the data holds them, each once.

number: the elevation number. fixed_angle: the median of the radials' elevation angles
(degrees; NaN when none is a number). complete: a radial ended the elevation (status 2) or
the volume (4). azimuth_spacing: 0.5 or 1.0 degrees, None when the radials do not say or
disagree (Message 1 radials are 1 degree apart).

Per radial, numpy arrays of one row each: azimuth and elevation (float32 degrees), time
(datetime64[ms], NaT where the radial's date or time is not valid), azimuth_number (uint16),
radial_status (uint8: 0 start of elevation, 1 intermediate, 2 end of elevation, 3 start of
volume, 4 end of volume, 5 start of the last elevation), nyquist_velocity_m_s and
unambiguous_range_km (float32, NaN where the radial gives none).

moments: name to Moment, in the order REF, VEL, SW, ZDR, PHI, RHO, CFP, those present, then
any other in the order the radials first carry it.)";

constexpr const char* kMomentDoc =
    R"(One moment of one sweep: a row per radial of the sweep, a column per gate of its longest block.

data: float32, (raw - offset) / scale computed in single precision, NaN where there is no
value; made when first read, and kept. flags: uint8, 0 valid, 1 below threshold (raw 0), 2 range folded (raw 1), 3 no gate
there (a shorter radial's padding, a radial without this moment, or a block whose scale is
0 or whose values would not be finite). raw: the codes, uint8 or uint16 as the blocks' word
size says (uint16 when any block of the sweep has 16-bit words), 0 where there is no gate.
Per radial (float32, NaN where the radial has no block of this moment): scale, offset,
first_gate_range_m (to the centre of the first gate) and gate_interval_m.

A sweep's grids, all moments together, never hold more than four times the gates that its
blocks hold: only forged data meets that bound, and where it does, every row is cut to the
one length that fits it, shorter rows kept whole.)";

}  // namespace

// The order matters: pybind11 writes a signature when a function is defined, and a type not yet
// registered appears there under its C++ name. So Framing and Moment come before the classes that
// return them, Sweep before Volume, and the functions last. None of the classes defines an init,
// so Python cannot construct them and obtains them only through these functions and properties.
void bind_read_volume(py::module_& m) {
    py::class_<Framing>(m, "Framing", kFramingDoc)
        .def_property_readonly("form", [](const Framing& f) { return form_name(f.form); })
        .def_property_readonly("shortfall", [](const Framing& f) { return or_none(f.shortfall); })
        .def(py::self == py::self)
        .def("__repr__", [](const Framing& f) {
            // Both values go through repr, so a form is quoted and an absent one is not:
            // <quilvane.Framing 'bzip2', shortfall=0> or <quilvane.Framing None, shortfall=None>.
            return "<quilvane.Framing " + py::repr(form_name(f.form)).cast<std::string>() +
                   ", shortfall=" + py::repr(or_none(f.shortfall)).cast<std::string>() + ">";
        });

    // The array properties take self as a py::object, not as a const Moment&, because the array
    // needs the Python object as its owner. A new array object is made on every read, over the
    // same memory.
    py::class_<Moment>(m, "Moment", kMomentDoc)
        .def_property_readonly("name", [](const Moment& moment) { return moment.name; })
        .def_property_readonly("data",
                               [](py::object self) {
                                   const Moment& moment = self.cast<const Moment&>();
                                   std::span<const float> values;
                                   // The first read computes the values and may take a while, so
                                   // it lets other threads run; later reads skip the cost of
                                   // giving up the lock. Two threads can both find the data unmade
                                   // and enter data() without the lock, so this relies on data()
                                   // itself to order its first calls.
                                   if (moment.data_made()) {
                                       values = moment.data();
                                   } else {
                                       py::gil_scoped_release release;
                                       values = moment.data();
                                   }
                                   // Stays outside the block above, since making a numpy array
                                   // needs the interpreter lock.
                                   return grid(values, moment.radials(), moment.gates, self);
                               })
        .def_property_readonly("flags",
                               [](py::object self) {
                                   const Moment& moment = self.cast<const Moment&>();
                                   return grid(moment.flags(), moment.radials(), moment.gates, self);
                               })
        .def_property_readonly("raw",
                               [](py::object self) {
                                   const Moment& moment = self.cast<const Moment&>();
                                   // Both branches return py::array, the one return type the
                                   // lambda can deduce, although the elements differ. Any word
                                   // size other than 8 is read through raw16().
                                   if (moment.word_bits == 8)
                                       return grid(moment.raw8(), moment.radials(), moment.gates, self);
                                   return grid(moment.raw16(), moment.radials(), moment.gates, self);
                               })
        .def_property_readonly("scale", [](py::object self) { return column(self.cast<const Moment&>().scale, self); })
        .def_property_readonly("offset",
                               [](py::object self) { return column(self.cast<const Moment&>().offset, self); })
        .def_property_readonly(
            "first_gate_range_m",
            [](py::object self) { return column(self.cast<const Moment&>().first_gate_range_m, self); })
        .def_property_readonly("gate_interval_m",
                               [](py::object self) { return column(self.cast<const Moment&>().gate_interval_m, self); })
        .def("__repr__", [](const Moment& moment) {
            // Counts radials by the entries of scale, one per row, and never calls data(), so
            // printing a moment does not cause its floats to be made.
            return "<quilvane.Moment " + moment.name + ": " + std::to_string(moment.scale.size()) + " radials x " +
                   std::to_string(moment.gates) + " gates, " + std::to_string(moment.word_bits) + "-bit>";
        });

    py::class_<Sweep>(m, "Sweep", kSweepDoc)
        .def_readonly("number", &Sweep::number)
        .def_readonly("fixed_angle", &Sweep::fixed_angle)
        .def_readonly("complete", &Sweep::complete)
        .def_property_readonly("azimuth_spacing", [](const Sweep& sweep) { return or_none(sweep.azimuth_spacing); })
        .def_property_readonly("azimuth",
                               [](py::object self) { return column(self.cast<const Sweep&>().azimuth, self); })
        .def_property_readonly("elevation",
                               [](py::object self) { return column(self.cast<const Sweep&>().elevation, self); })
        .def_property_readonly("time", [](py::object self) { return times(self.cast<const Sweep&>().time_ms, self); })
        .def_property_readonly("azimuth_number",
                               [](py::object self) { return column(self.cast<const Sweep&>().azimuth_number, self); })
        .def_property_readonly("radial_status",
                               [](py::object self) { return column(self.cast<const Sweep&>().radial_status, self); })
        .def_property_readonly(
            "nyquist_velocity_m_s",
            [](py::object self) { return column(self.cast<const Sweep&>().nyquist_velocity_m_s, self); })
        .def_property_readonly(
            "unambiguous_range_km",
            [](py::object self) { return column(self.cast<const Sweep&>().unambiguous_range_km, self); })
        .def_property_readonly("moments",
                               [](py::object self) {
                                   // Not const, because the moments are exposed by pointer to the
                                   // elements themselves.
                                   Sweep& sweep = self.cast<Sweep&>();
                                   py::typing::Dict<py::str, Moment> out;
                                   for (Moment& moment : sweep.moments) {
                                       // reference_internal makes no copy and ties self to the new
                                       // object's life. With the same policy on Volume.sweeps this
                                       // forms a chain: an array keeps its Moment, the Moment its
                                       // Sweep, the Sweep its Volume, so the memory outlives the
                                       // names a user has dropped. The dict is built anew at each
                                       // read and follows the sweep's order; changing it leaves
                                       // the sweep as it was.
                                       out[py::str(moment.name)] =
                                           py::cast(&moment, py::return_value_policy::reference_internal, self);
                                   }
                                   return out;
                               })
        .def("__repr__", [](const Sweep& sweep) {
            std::string names;
            // Each name brings its own leading space, so a single comma in front completes the
            // list: REF and VEL make " REF VEL", and the whole reads <quilvane.Sweep 1: 0.4834
            // degrees, 720 radials, complete, REF VEL>. With no moments the comma goes too.
            for (const Moment& moment : sweep.moments) names += " " + moment.name;
            return "<quilvane.Sweep " + std::to_string(sweep.number) + ": " + angle_text(sweep.fixed_angle) +
                   " degrees, " + std::to_string(sweep.radials()) + " radials" + (sweep.complete ? ", complete" : "") +
                   (names.empty() ? "" : "," + names) + ">";
        });

    // The root of the ownership chain: its sweeps and their moments live inside the C++ Volume
    // that this object owns. The framing property returns by value, so a Framing stands alone and
    // does not keep the volume's memory.
    py::class_<Volume>(m, "Volume", kVolumeDoc)
        .def_property_readonly("icao", [](const Volume& v) { return icao_or_none(v.icao); })
        .def_property_readonly(
            "volume_header_time",
            [](const Volume& v) { return utc_datetime(v.volume_header_time, py::module_::import("datetime")); })
        .def_property_readonly("volume_number", [](const Volume& v) { return or_none(v.volume_number); })
        .def_property_readonly("vcp", [](const Volume& v) { return or_none(v.vcp); })
        .def_property_readonly("latitude", [](const Volume& v) { return or_none(v.latitude); })
        .def_property_readonly("longitude", [](const Volume& v) { return or_none(v.longitude); })
        .def_property_readonly("site_height_m", [](const Volume& v) { return or_none(v.site_height_m); })
        .def_property_readonly("feedhorn_height_m", [](const Volume& v) { return or_none(v.feedhorn_height_m); })
        .def_property_readonly("framing", [](const Volume& v) { return v.framing; })
        .def_property_readonly("sweeps",
                               [](py::object self) {
                                   Volume& volume = self.cast<Volume&>();
                                   py::typing::List<Sweep> out;
                                   for (Sweep& sweep : volume.sweeps) {
                                       // Points at the sweep inside the volume and keeps self
                                       // alive with it. The sweeps must not be moved in memory
                                       // once one has been handed out. The list is new at each
                                       // read, so appending to it or sorting it does not alter the
                                       // volume.
                                       out.append(py::cast(&sweep, py::return_value_policy::reference_internal, self));
                                   }
                                   return out;
                               })
        .def("__repr__", [](const Volume& v) {
            return "<quilvane.Volume " +
                   (v.icao ? std::string(v.icao->data(), v.icao->size()) : std::string("(no site)")) + ", " +
                   std::to_string(v.sweeps.size()) + " sweeps>";
        });

    // data and size are accepted by position only and moments by keyword only: read_volume(data,
    // n, moments="VEL") works, while a third positional argument is a TypeError. A negative size
    // fails the conversion to unsigned long, also a TypeError, before the wrapper runs.
    m.def("read_volume", &read_volume, kReadVolumeDoc, py::arg("data"), py::arg("size"), py::pos_only(), py::kw_only(),
          py::arg("moments") = py::none());
    m.def("read_framing", &read_framing, kReadFramingDoc, py::arg("data"), py::arg("size"), py::pos_only());
}

}  // namespace quilvane::binding
