// The geometry's functions over numpy arrays: every argument made a float64 array and the
// arguments broadcast together, then each element computed with the interpreter lock released.
// numpy is imported by the first call given an array, so that importing the module never loads
// it, and a call given plain numbers (the sidecars') needs no numpy at all.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "geometry/beam.hpp"
#include "geometry/geodesy.hpp"
#include "geometry/sampler.hpp"
#include "module/binding.hpp"

namespace quilvane::binding {
namespace {

using namespace pybind11::literals;
using Doubles = py::array_t<double, py::array::c_style>;

// Of the angles handled here only azimuths change unit: latitudes, longitudes and elevations go to
// the geometry functions in degrees, while geodesic_direct takes its azimuth in radians.
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// The other direction, for the azimuth in radians that geodesic_inverse gives; used through
// degrees_of.
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The arguments as contiguous float64 arrays of their broadcast shape.
template <std::size_t N>
std::array<Doubles, N> broadcast(const std::array<py::object, N>& args) {
    // Importing inside the call keeps numpy out of the module's own import. After the first time
    // Python finds it already loaded, so the cost is a lookup. Needs the interpreter lock, as does
    // the rest of this function.
    const py::module_ numpy = py::module_::import("numpy");
    py::tuple arrays(N);
    // asarray returns an argument that is already a float64 array as it is, without a copy, so the
    // result may share the caller's memory and must only be read. Lists, ints and bools are
    // converted; a value numpy cannot convert raises numpy's own error through the caller.
    for (std::size_t i = 0; i < N; ++i) arrays[i] = numpy.attr("asarray")(args[i], "dtype"_a = "float64");
    // The tuple is unpacked into N arguments. Shapes (3, 1) and (4,) give two views of shape (3,
    // 4); shapes that do not fit together, such as (3,) and (4,), raise numpy's ValueError here,
    // before any result is allocated.
    const py::tuple views = numpy.attr("broadcast_arrays")(*arrays);
    std::array<Doubles, N> out;
    // A broadcast view repeats elements by a stride of zero, so its memory is shorter than its
    // shape says. A number broadcast to (3, 4) has one stored element where a flat walk would read
    // 12. Asking for C order lays out all 12, which lets the callers index each array with one
    // running number.
    for (std::size_t i = 0; i < N; ++i) {
        // A copy where the view is broadcast; 0-d arrays stay 0-d.
        out[i] = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(views[i]);
        if (!out[i]) throw py::error_already_set();
    }
    return out;
}

// The two pointers are taken as a range, not as a list of two values. A 0-d array gives an empty
// vector, from which a 0-d result array is made again.
std::vector<py::ssize_t> shape_of(const py::array& array) { return {array.shape(), array.shape() + array.ndim()}; }

// Python's bool is a subclass of int, so it has to be ruled out by name; True then goes the numpy
// way and counts as 1.0. Subclasses of float pass, numpy's float64 scalar among them, but a numpy
// float32 or int64 scalar does not and is treated as a 0-d array.
bool is_number(const py::object& value) {
    return !py::isinstance<py::bool_>(value) && (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value));
}

// One argument that is not a plain number sends the whole call through numpy, the numbers beside
// it being broadcast with the rest.
template <std::size_t N>
bool all_numbers(const std::array<py::object, N>& args) {
    return std::all_of(args.begin(), args.end(), is_number);
}

// f of each element's N arguments, giving M results: M arrays of the broadcast shape, or M
// floats where every argument is a plain number.
template <std::size_t M, std::size_t N, typename F>
py::tuple each(const std::array<py::object, N>& args, F f) {
    // The path without numpy: f runs once, with the lock still held, since releasing it would gain
    // nothing for a single element.
    if (all_numbers(args)) {
        std::array<double, N> x;
        for (std::size_t k = 0; k < N; ++k) x[k] = args[k].template cast<double>();
        const std::array<double, M> y = f(x);
        // The M results keep the order in which f's array has them, which is the order of the
        // tuple each docstring promises.
        py::tuple result(M);
        for (std::size_t k = 0; k < M; ++k) result[k] = py::float_(y[k]);
        return result;
    }
    // These arrays own or reference the memory read below, so they must live until the loop has
    // ended.
    const std::array<Doubles, N> in = broadcast(args);
    // After broadcasting all N shapes are equal, so the first stands for them all, here and for
    // the element count.
    const std::vector<py::ssize_t> shape = shape_of(in[0]);
    std::array<Doubles, M> out;
    std::array<const double*, N> from;
    std::array<double*, M> to;
    // The raw pointers are taken while the lock is held, because data() and mutable_data() go
    // through Python objects. The loop below then touches plain memory only.
    for (std::size_t k = 0; k < N; ++k) from[k] = in[k].data();
    for (std::size_t k = 0; k < M; ++k) {
        // A new array is in C order, like the inputs, and its contents are not initialised; the
        // loop writes every element. Each result has its own memory, so nothing is written into an
        // argument.
        out[k] = Doubles(shape);
        to[k] = out[k].mutable_data();
    }
    // A 0-d array has size 1, so the loop runs once for it. A shape with a zero in it has size 0:
    // the loop does not run and the results are empty arrays of that shape.
    const auto count = static_cast<std::size_t>(in[0].size());
    {
        // The lock comes back when this block ends, also when f throws, so the tuple below is
        // built with it held. Nothing inside the block may create, copy or drop a Python object,
        // and that binds every f passed in.
        py::gil_scoped_release release;
        // One index serves all arrays because they share shape and layout: for shape (2, 3), i = 4
        // is element [1][1] in each input and each output.
        for (std::size_t i = 0; i < count; ++i) {
            std::array<double, N> x;
            for (std::size_t k = 0; k < N; ++k) x[k] = from[k][i];
            const std::array<double, M> y = f(x);
            for (std::size_t k = 0; k < M; ++k) to[k][i] = y[k];
        }
    }
    py::tuple result(M);
    for (std::size_t k = 0; k < M; ++k) result[k] = out[k];
    return result;
}

// The geodesy gives radians that may lie outside one turn from north, so the degrees are
// normalised after the conversion: -pi/2 becomes -90 and then 270.
double degrees_of(double azimuth) { return normalised_azimuth(azimuth * kDegreesPerRadian); }

// The reference points into the sweep, so the sweep must outlive its use. A malformed name is told
// apart from a well-formed one that the sweep lacks; both raise ValueError, so this must be called
// with the lock held.
const Moment& sweep_moment(const Sweep& sweep, const std::string& name) {
    if (!well_formed_moment_name(name))
        throw py::value_error("moment: a moment's name is one to four letters or digits, not '" + name + "'");
    const Moment* found = sweep.find(name);
    if (found == nullptr) throw py::value_error("moment: sweep " + std::to_string(sweep.number) + " has no " + name);
    return *found;
}

constexpr const char* kGeodesicInverseDoc =
    R"(The geodesic between two points on the WGS 84 ellipsoid: (distance_m, azimuth).

Arguments are latitudes and longitudes in degrees, numbers or arrays that numpy broadcasts
together; the results are float64 arrays of their shape (floats where every argument is an int
or a float, and then numpy is not needed): the geodesic's length in metres and its
azimuth at the first point in degrees clockwise from north, in [0, 360). Vincenty's solution:
sub-millimetre for any pair of points that is not nearly antipodal.)";

constexpr const char* kGeodesicDirectDoc =
    R"(The point distance_m along the geodesic that leaves (lat, lon) at azimuth: (lat, lon).

Degrees (the azimuth clockwise from north) and metres, numbers or arrays that numpy broadcasts
together; the results are float64 arrays of their shape, longitudes in [-180, 180); plain
numbers give floats, as for every function here. Vincenty's solution on WGS 84.)";

constexpr const char* kProjectDoc =
    R"(Map positions (x east, y north, metres) of points on the azimuthal equidistant projection
about (centre_lat, centre_lon) on WGS 84, the projection of render_sweep's pictures and their
world files: the geodesic's length along its azimuth at the centre. Arrays broadcast together.)";

constexpr const char* kUnprojectDoc =
    R"(The (lat, lon) of map positions x east, y north (metres) on the azimuthal equidistant
projection about (centre_lat, centre_lon): project's inverse. Arrays broadcast together.)";

constexpr const char* kBeamDoc =
    R"(Where gates lie under the 4/3 effective Earth radius model: (height_m, ground_distance_m).

slant_range_m (metres) and elevation (degrees) are numbers or arrays that numpy broadcasts
together. The antenna stands on the effective sphere: height_m is above the antenna, whose
own height above the datum is to be added; ground_distance_m runs along the sphere's surface.)";

constexpr const char* kGroundGateDoc =
    R"(The gate over ground points seen from a site: (azimuth, ground_distance_m, slant_range_m,
beam_height_m).

The site at (site_lat, site_lon), its antenna antenna_height_m above the datum, the beam at
elevation degrees; the points at (lat, lon). The azimuth (degrees clockwise from north, in
[0, 360)) and ground distance are the geodesic's on WGS 84; the slant range and the beam's
height above the datum are those of the 4/3 effective Earth radius model at that distance, NaN
where the beam never stands over the point. Arrays broadcast together.)";

constexpr const char* kSampleSweepDoc =
    R"(The values of one moment of a sweep at azimuths and slant ranges: (data, flags).

sweep is a Sweep of read_volume; azimuth (degrees clockwise from north) and slant_range_m
(metres) are numbers or arrays that numpy broadcasts together. Each sample is the gate whose
extent holds the range ([centre - half an interval, centre + half)) of the radial whose sector
holds the azimuth: the part of the circle nearer that radial than its neighbours (the clockwise
one taking a tie), at most half the azimuth spacing to either side (the sweep's, or else the
median gap). These are the pixels render_sweep draws. data (float32) is the gate's value, NaN
where none; flags (uint8) is the gate's flag as Moment.flags has it, 3 where no gate is there; a float and
an int where both arguments are plain numbers.
Raises ValueError for a moment the sweep does not hold or a malformed name.)";

}  // namespace

// Every function takes py::object, which lets one binding accept numbers, lists and arrays alike;
// each then chooses the path. An overload on double would convert some arguments before is_number
// could see them.
void bind_geometry(py::module_& m) {
    // The datum as the projection files name it.
    m.attr("WGS84_SEMI_MAJOR_M") = kSemiMajorM;
    m.attr("WGS84_INVERSE_FLATTENING") = kInverseFlattening;
    m.def(
        "geodesic_inverse",
        [](py::object lat1, py::object lon1, py::object lat2, py::object lon2) {
            // The position in this array is the index in x, so the two lists must be changed
            // together. The template argument is the number of results and has to equal the length
            // of the array the lambda returns.
            return each<2>(std::array{lat1, lon1, lat2, lon2}, [](const std::array<double, 4>& x) {
                const Geodesic g = geodesic_inverse(x[0], x[1], x[2], x[3]);
                return std::array{g.distance_m, degrees_of(g.azimuth)};
            });
        },
        kGeodesicInverseDoc, "lat1"_a, "lon1"_a, "lat2"_a, "lon2"_a, py::pos_only());
    m.def(
        "geodesic_direct",
        [](py::object lat, py::object lon, py::object azimuth, py::object distance) {
            return each<2>(std::array{lat, lon, azimuth, distance}, [](const std::array<double, 4>& x) {
                // x[2] is the azimuth and the one value to convert: 90 degrees goes in as about
                // 1.5708. The distance x[3] is in metres already.
                const GeoPosition p = geodesic_direct(x[0], x[1], x[2] * kRadiansPerDegree, x[3]);
                return std::array{p.lat, p.lon};
            });
        },
        kGeodesicDirectDoc, "lat"_a, "lon"_a, "azimuth"_a, "distance_m"_a, py::pos_only());
    m.def(
        "project",
        [](py::object centre_lat, py::object centre_lon, py::object lat, py::object lon) {
            return each<2>(std::array{centre_lat, centre_lon, lat, lon}, [](const std::array<double, 4>& x) {
                // The centre comes first and the point second; unproject keeps the centre in the
                // same two places, so project's results can be passed to it in place of the point.
                const ProjectedPoint p = azimuthal_equidistant(x[0], x[1], x[2], x[3]);
                return std::array{p.x, p.y};
            });
        },
        kProjectDoc, "centre_lat"_a, "centre_lon"_a, "lat"_a, "lon"_a, py::pos_only());
    m.def(
        "unproject",
        [](py::object centre_lat, py::object centre_lon, py::object x, py::object y) {
            return each<2>(std::array{centre_lat, centre_lon, x, y}, [](const std::array<double, 4>& v) {
                const GeoPosition p = azimuthal_equidistant_inverse(v[0], v[1], v[2], v[3]);
                return std::array{p.lat, p.lon};
            });
        },
        kUnprojectDoc, "centre_lat"_a, "centre_lon"_a, "x"_a, "y"_a, py::pos_only());
    m.def(
        "beam",
        [](py::object slant_range, py::object elevation) {
            return each<2>(std::array{slant_range, elevation}, [](const std::array<double, 2>& x) {
                // The elevation is handed over in degrees, unlike the azimuth of geodesic_direct.
                const BeamPoint b = beam_at_range(x[0], x[1]);
                return std::array{b.height_m, b.ground_distance_m};
            });
        },
        kBeamDoc, "slant_range_m"_a, "elevation"_a, py::pos_only());
    m.def(
        "ground_gate",
        [](py::object site_lat, py::object site_lon, py::object elevation, py::object lat, py::object lon,
           py::object antenna_height) {
            // The antenna height stands last because it is the keyword argument. Its default of
            // 0.0 is a Python float, so leaving it out does not push a call with plain numbers
            // onto the numpy path; beside arrays it broadcasts like any number.
            return each<4>(std::array{site_lat, site_lon, elevation, lat, lon, antenna_height},
                           [](const std::array<double, 6>& x) {
                               // The order changes here: ground_gate takes the antenna height,
                               // x[5], straight after the site and before the elevation, x[2]. All
                               // six are doubles, so a mix-up would compile without complaint.
                               const GroundGate g = ground_gate(x[0], x[1], x[5], x[2], x[3], x[4]);
                               return std::array{g.azimuth_deg, g.ground_distance_m, g.slant_range_m, g.beam_height_m};
                           });
        },
        kGroundGateDoc, "site_lat"_a, "site_lon"_a, "elevation"_a, "lat"_a, "lon"_a, py::pos_only(), py::kw_only(),
        "antenna_height_m"_a = 0.0);
    m.def(
        "sample_sweep",
        [](const Sweep& sweep, py::object azimuth, py::object slant_range, const std::string& moment) -> py::tuple {
            // Chosen before the arguments are looked at, so a wrong moment raises even when the
            // arrays are empty.
            const Moment& chosen = sweep_moment(sweep, moment);
            // This follows the shape of each without using it, since the results are a float32 and
            // a uint8 array and not float64, and since one sampler can serve all the elements.
            if (all_numbers(std::array{azimuth, slant_range})) {
                const SweepSample s =
                    SweepSampler(sweep, chosen).at(azimuth.cast<double>(), slant_range.cast<double>());
                return py::make_tuple(s.value, s.flag);
            }
            // Both arrays have the same shape from here on, so az[i] and range[i] belong to one
            // sample and the i-th value and flag are its results.
            const std::array<Doubles, 2> in = broadcast(std::array{azimuth, slant_range});
            const std::vector<py::ssize_t> shape = shape_of(in[0]);
            py::array_t<float> data(shape);
            py::array_t<std::uint8_t> flags(shape);
            const double* az = in[0].data();
            const double* range = in[1].data();
            float* values = data.mutable_data();
            std::uint8_t* flag = flags.mutable_data();
            const auto count = static_cast<std::size_t>(in[0].size());
            {
                py::gil_scoped_release release;
                // Built once for the whole call and after the release, so that its setup does not
                // hold up other Python threads either. It works on the sweep and the chosen
                // moment, which the caller's argument keeps alive meanwhile.
                const SweepSampler sampler(sweep, chosen);
                for (std::size_t i = 0; i < count; ++i) {
                    const SweepSample s = sampler.at(az[i], range[i]);
                    values[i] = s.value;
                    flag[i] = s.flag;
                }
            }
            // The block above has ended and the lock is held again, as making the tuple requires.
            return py::make_tuple(data, flags);
        },
        kSampleSweepDoc, "sweep"_a, "azimuth"_a, "slant_range_m"_a, py::pos_only(), py::kw_only(), "moment"_a = "REF");
}

}  // namespace quilvane::binding
