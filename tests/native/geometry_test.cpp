// The geometry: the geodesics' round trips and fixed points, the beam and its converse, and the
// sampler's rules on sweeps made by hand (ties, half spacing, the median gap, gate extents,
// repeated azimuths, radials without gates), and its ground form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "geometry/beam.hpp"
#include "geometry/geodesy.hpp"
#include "geometry/sampler.hpp"

namespace {

using namespace quilvane;

// The geodesic functions take and return azimuths in radians; the sampler and ground_gate work in
// degrees.
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// A tenth of a millimetre, in metres like the distances it is compared with.
constexpr double kSubMillimetre = 1e-4;
constexpr std::size_t kGates = 10;
constexpr float kFirstGateM = 2000.0f;
constexpr float kIntervalM = 250.0f;

TEST(Geodesy, DirectThenInverseComesBack) {
    for (double lat : {-60.0, 0.0, 35.33, 78.0}) {
        for (double azimuth_deg : {0.0, 45.0, 137.0, 270.0, 359.0}) {
            for (double distance : {1.0, 1000.0, 250'000.0, 600'000.0}) {
                // Starting at longitude 179.9, the longer eastward paths cross the 180th meridian,
                // so the result has to be folded back into -180 up to but not including 180.
                const GeoPosition p = geodesic_direct(lat, 179.9, azimuth_deg * kRadiansPerDegree, distance);
                const Geodesic back = geodesic_inverse(lat, 179.9, p.lat, p.lon);
                EXPECT_NEAR(back.distance_m, distance, kSubMillimetre);
                // The remainder takes the short way round, so azimuths of 0 and just under a full
                // turn count as close. Multiplied by the distance, the angle becomes a sideways
                // error in metres, which allows a coarser angle at 1 m than at 600 km.
                EXPECT_LT(
                    std::fabs(std::remainder(back.azimuth - azimuth_deg * kRadiansPerDegree, 2 * std::numbers::pi)) *
                        distance,
                    kSubMillimetre);
                EXPECT_GE(p.lon, -180.0);
                EXPECT_LT(p.lon, 180.0);
            }
        }
    }
}

TEST(Geodesy, TheProjectionsCentreAndAxes) {
    // At the centre itself no direction is defined, so x must come out as exactly 0 and not as
    // NaN.
    EXPECT_EQ(azimuthal_equidistant(35.0, -97.0, 35.0, -97.0).x, 0.0);
    const GeoPosition north = azimuthal_equidistant_inverse(35.0, -97.0, 0.0, 100'000.0);
    EXPECT_NEAR(north.lon, -97.0, 1e-12);
    EXPECT_GT(north.lat, 35.0);
    const ProjectedPoint p = azimuthal_equidistant(35.0, -97.0, north.lat, north.lon);
    EXPECT_NEAR(p.x, 0.0, kSubMillimetre);
    EXPECT_NEAR(p.y, 100'000.0, kSubMillimetre);
}

TEST(Beam, TheGroundFormUndoesTheRangeForm) {
    for (double elevation : {-0.5, 0.0, 0.5, 3.0, 19.5, 60.0}) {
        for (double range : {0.0, 500.0, 100'000.0, 460'000.0}) {
            // Goes from slant range to ground distance and back at the same elevation; range 0 and
            // a beam that points below level are included.
            const BeamPoint gate = beam_at_range(range, elevation);
            const BeamPoint over = beam_at_ground(gate.ground_distance_m, elevation);
            EXPECT_NEAR(over.slant_range_m, range, 1e-6) << elevation << " " << range;
            EXPECT_NEAR(over.height_m, gate.height_m, 1e-6);
        }
    }
    // Level at 0.5 degrees, 230 km out, the beam is about 5 km above the antenna.
    EXPECT_NEAR(beam_at_range(230'000.0, 0.5).height_m, 5119.0, 1.0);
    // A quarter of the way round the effective earth, a level ray runs parallel to the vertical
    // there and never meets it, so there is no range to give. A negative distance has none either.
    EXPECT_TRUE(std::isnan(beam_at_ground(0.5 * std::numbers::pi * kEffectiveRadiusM, 0.0).slant_range_m));
    EXPECT_TRUE(std::isnan(beam_at_ground(-1.0, 0.5).slant_range_m));
}

// A sweep of one 8-bit moment whose gate g of radial k has code 2 + 10 k + g.
struct HandSweep {
    Sweep sweep;

    // short_radial is the index of one radial to leave without gates; the default of 99 lies
    // beyond every sweep made here.
    HandSweep(const std::vector<float>& azimuths, std::optional<float> spacing, std::size_t short_radial = 99) {
        const std::size_t n = azimuths.size();
        Moment m = Moment::make("REF", n, kGates, 8);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t gates = k == short_radial ? 0 : kGates;
            for (std::size_t g = 0; g < gates; ++g) {
                // Gates lie radial by radial, kGates to a row, even for the short one. The code
                // names its own place, gate 1 of radial 3 being 33, and fits a byte up to radial
                // 24.
                m.writable_raw8()[k * kGates + g] = static_cast<std::uint8_t>(2 + 10 * k + g);
                m.writable_flags()[k * kGates + g] = kValidGate;
            }
            // With scale 1 and offset 0 the decoded value equals the code, so a sample can be
            // checked against its indices.
            m.scale[k] = 1.0f;
            m.offset[k] = 0.0f;
            m.first_gate_range_m[k] = kFirstGateM;
            m.gate_interval_m[k] = kIntervalM;
            // Times rise with the index, which makes the later of two radials at one azimuth the
            // newer.
            sweep.time_ms.push_back(static_cast<std::int64_t>(k));
        }
        sweep.azimuth = azimuths;
        sweep.azimuth_spacing = spacing;
        sweep.moments.push_back(std::move(m));
    }
    SweepSampler sampler() const { return SweepSampler(sweep, sweep.moments.front()); }
};

// One lookup in a sweep of the given azimuths, and the radial and gate it must find. A radial can
// be found without a gate, when the range is outside its gates.
struct Rule {
    std::vector<float> azimuths;
    std::optional<float> spacing;
    double azimuth;
    double range;
    std::int32_t radial;  // or kNoRadial
    std::int32_t gate;    // or kNoGateIndex
};

TEST(Sampler, KeepsThePicturesRules) {
    const double at_gate_1 = kFirstGateM + kIntervalM;
    // A radial reaches half the spacing to each side, the start included and the end not: with 1
    // degree, azimuth 10 covers 9.5 up to 10.5. Without a spacing the median gap of 2 degrees is
    // used, so azimuth 6 ends before 7 and azimuth 0 begins at -1. Gates follow the same rule:
    // gate 0 covers 1875 up to 2125 m, and the last gate ends at 2000 + 9.5 * 250 = 4375 m, which
    // is already outside.
    const std::vector<Rule> rules = {
        {{10, 11}, 1.0f, 10.5, at_gate_1, 1, 1},     // a tie: the clockwise one
        {{10, 11}, 1.0f, 10.4999, at_gate_1, 0, 1},  //
        {{10, 11}, 1.0f, 9.5, at_gate_1, 0, 1},      // half the spacing before it
        {{10, 11}, 1.0f, 9.4999, at_gate_1, kNoRadial, kNoGateIndex},
        {{10, 14}, 0.5f, 10.25, at_gate_1, kNoRadial, kNoGateIndex},  // a quarter degree to a side
        {{0, 2, 4, 6}, std::nullopt, 6.999, at_gate_1, 3, 1},         // the median gap: 2 degrees
        {{0, 2, 4, 6}, std::nullopt, 7.0, at_gate_1, kNoRadial, kNoGateIndex},
        {{0, 2, 4, 6}, std::nullopt, -1.0, at_gate_1, 0, 1},
        {{359.5f, 0.5f}, 1.0f, 360.0, at_gate_1, 1, 1},          // the tie across north
        {{90}, 1.0f, 90.0, kFirstGateM - kIntervalM / 2, 0, 0},  // gate 0 from half an interval before
        {{90}, 1.0f, 90.0, kFirstGateM - kIntervalM / 2 - 1e-9, 0, kNoGateIndex},
        {{90}, 1.0f, 90.0, kFirstGateM + kIntervalM / 2, 0, 1},
        {{90}, 1.0f, 90.0, kFirstGateM + (kGates - 0.5) * kIntervalM, 0, kNoGateIndex},
        {{90}, 1.0f, 90.0, std::numeric_limits<double>::infinity(), 0, kNoGateIndex},
        {{90}, 1.0f, std::numeric_limits<double>::quiet_NaN(), at_gate_1, kNoRadial, kNoGateIndex},
    };
    for (const Rule& rule : rules) {
        const HandSweep hand(rule.azimuths, rule.spacing);
        const SweepSample s = hand.sampler().at(rule.azimuth, rule.range);
        EXPECT_EQ(s.radial, rule.radial) << rule.azimuth << " " << rule.range;
        EXPECT_EQ(s.gate, rule.gate) << rule.azimuth << " " << rule.range;
        if (s.gate != kNoGateIndex) {
            EXPECT_EQ(s.flag, kValidGate);
            // The codes are small whole numbers, exact as floats, so equality holds without a
            // tolerance.
            EXPECT_EQ(s.value, static_cast<float>(2 + 10 * s.radial + s.gate));
        } else {
            // The same flag and NaN are due whether no radial covers the azimuth or the radial has
            // no gate at that range.
            EXPECT_EQ(s.flag, kNoGate);
            EXPECT_TRUE(std::isnan(s.value));
        }
    }
}

TEST(Sampler, TheNewestOfOneAzimuthAndNoneWithoutGates) {
    // Radials 0 and 1 share azimuth 20, so only the newer may keep a cell: two cells for three
    // radials.
    const HandSweep repeated({20, 20, 21}, 1.0f);
    EXPECT_EQ(repeated.sampler().radial_at(20.0), 1);  // the later time
    EXPECT_EQ(repeated.sampler().cells().size(), 2u);
    const HandSweep gapped({20, 21, 22}, 1.0f, 1);
    // Half the spacing is kept on both sides: 20 ends at 20.5 and 22 begins at 21.5, so neither
    // spreads into the gap at 21.
    EXPECT_EQ(gapped.sampler().radial_at(21.0), kNoRadial);  // radial 1 has no gates: 20 and 22 keep their half
    EXPECT_EQ(gapped.sampler().radial_at(20.4), 0);
    // The extent is the outer edge of the last gate, 4375 m, not its centre at 4250 m.
    EXPECT_EQ(gapped.sampler().extent_m(), kFirstGateM + (kGates - 0.5) * kIntervalM);
    const HandSweep empty({}, std::nullopt);
    EXPECT_EQ(empty.sampler().radial_at(0.0), kNoRadial);
    EXPECT_EQ(empty.sampler().extent_m(), 0.0);
}

TEST(Sampler, TheGroundFormFindsTheGateOverAPoint) {
    const HandSweep hand({0, 1, 2, 3}, 1.0f);
    const SweepSampler sampler = hand.sampler();
    // The centre of gate 3, at a slant range of 2750 m, taken down to its distance along the
    // ground.
    const double ground = beam_at_range(kFirstGateM + 3 * kIntervalM, 0.5).ground_distance_m;
    // The point is placed 2 degrees from north at that distance, so ground_gate has to recover
    // both numbers from the two positions alone.
    const GeoPosition p = geodesic_direct(41.6, -88.08, 2.0 * kRadiansPerDegree, ground);
    const GroundGate gate = ground_gate(41.6, -88.08, 220.0, 0.5, p.lat, p.lon);
    EXPECT_NEAR(gate.azimuth_deg, 2.0, 1e-6);  // a micrometre sideways
    EXPECT_NEAR(gate.slant_range_m, kFirstGateM + 3 * kIntervalM, kSubMillimetre);
    // 220 is the height of the antenna, which is added to the beam's height above it.
    EXPECT_NEAR(gate.beam_height_m, beam_at_range(gate.slant_range_m, 0.5).height_m + 220.0, kSubMillimetre);
    const SweepSample s = sample_ground(sampler, gate);
    // Azimuth and range fall on the middle of radial 2 and gate 3, far from any edge, so the small
    // rounding errors above can't change the result.
    EXPECT_EQ(s.radial, 2);
    EXPECT_EQ(s.gate, 3);
}

}  // namespace
