// The volume model beside the reader: a moment the library derives, added to a sweep through
// the same type as the ones read, and values made once however many threads ask at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "level2/volume.hpp"
#include "record_builder.hpp"

namespace quilvane {
namespace {

using test::Block;
using test::Bytes;
using test::operator+;
using test::Radial;

// Two radials of 8-bit velocity, the second one gate shorter.
Volume velocity_volume() {
    // With scale 2 and offset 129 a code c decodes to (c - 129) / 2: 129 gives 0, 140 gives 5.5,
    // 200 gives 35.5. Codes 0 and 1 are flags rather than speeds. Several expected numbers below
    // rest on these gates.
    Bytes record;
    for (std::uint16_t n = 1; n <= 2; ++n) {
        const Bytes gates = n == 1 ? Bytes{0, 1, 129, 140} : Bytes{2, 200, 129};
        record = record + test::with_ctm(test::message31(Radial{static_cast<float>(n),
                                                                {Block{gates, 2.0f, 129.0f, "VEL", std::nullopt, 8}},
                                                                1,
                                                                std::nullopt,
                                                                std::nullopt,
                                                                1000u * n,
                                                                20677,
                                                                n,
                                                                0.5f}));
    }
    const Bytes stream = test::compress(record);
    // The control word carries the compressed size and must come straight before the stream it
    // measures.
    const Bytes chunk = test::control_word(stream.size()) + stream;
    return read_volume(chunk.data(), chunk.size());
}

TEST(VolumeModel, ADerivedMomentJoinsTheSweep) {
    Volume volume = velocity_volume();
    ASSERT_EQ(volume.sweeps.size(), 1u);
    Sweep& sweep = volume.sweeps[0];
    const Moment& vel = *sweep.find("VEL");
    // Twice the velocity, in 16-bit codes of the same scale: codes a derivation may need.
    Moment doubled = Moment::make("VEL2", sweep.radials(), vel.gates, 16);
    for (std::size_t r = 0; r < sweep.radials(); ++r) {
        doubled.scale[r] = vel.scale[r];
        // Doubling the code and the offset under an unchanged scale doubles the value: code 140
        // becomes 280, and (280 - 258) / 2 = 11, twice 5.5. As 280 does not fit in 8 bits, the new
        // moment needs 16.
        doubled.offset[r] = 2.0f * vel.offset[r];
        doubled.first_gate_range_m[r] = vel.first_gate_range_m[r];
        doubled.gate_interval_m[r] = vel.gate_interval_m[r];
        for (std::size_t g = 0; g < vel.gates; ++g) {
            // Gates are stored radial after radial, each row padded to the longest one, so the
            // missing fourth gate of the second radial is 1 * 4 + 3 = 7.
            const std::size_t at = r * vel.gates + g;
            doubled.writable_flags()[at] = vel.flags()[at];
            // Gates without a value pass on their flag alone, and that flag is what makes them NaN
            // later.
            if (vel.flags()[at] == kValidGate)
                doubled.writable_raw16()[at] = static_cast<std::uint16_t>(2 * vel.raw8()[at]);
        }
    }
    // The moment is moved into the sweep, so from here on it is reached through the returned
    // reference.
    const Moment& added = sweep.add_moment(std::move(doubled));
    EXPECT_EQ(sweep.moments.size(), 2u);
    // Lookup ignores case and must give the stored object itself, hence the comparison of
    // addresses.
    EXPECT_EQ(sweep.find("vel2"), &added);
    // VEL2 is a valid name but no known moment, so it has no kind.
    EXPECT_FALSE(added.kind());
    EXPECT_EQ(vel.kind(), MomentKind::vel);
    const std::span<const float> values = added.data();
    const std::span<const float> source = sweep.find("VEL")->data();
    ASSERT_EQ(values.size(), source.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NaN never equals NaN, so those gates need their own check; the others compare exactly
        // because halves and their doubles are exact in a float.
        if (std::isnan(source[i]))
            EXPECT_TRUE(std::isnan(values[i])) << i;
        else
            EXPECT_EQ(values[i], 2.0f * source[i]) << i;
    }
    EXPECT_EQ(added.flags()[7], kNoGate);  // the shorter radial's padding
}

TEST(VolumeModel, AMomentThatDoesNotFitIsRefused) {
    Volume volume = velocity_volume();
    Sweep& sweep = volume.sweeps[0];
    // One row more than the sweep has radials; the next name clashes with the sweep's VEL, as case
    // does not count.
    EXPECT_THROW(sweep.add_moment(Moment::make("KDP", sweep.radials() + 1, 4, 8)), std::invalid_argument);
    EXPECT_THROW(sweep.add_moment(Moment::make("vel", sweep.radials(), 4, 8)), std::invalid_argument);
    // These three fail in make itself, before any sweep is involved: a space in the name, five
    // characters, and a word size of 12 bits.
    EXPECT_THROW(Moment::make("K P", 2, 4, 8), std::invalid_argument);
    EXPECT_THROW(Moment::make("KDPXY", 2, 4, 8), std::invalid_argument);
    EXPECT_THROW(Moment::make("KDP", 2, 4, 12), std::invalid_argument);
    // A refused moment must leave the sweep as it was.
    EXPECT_EQ(sweep.moments.size(), 1u);
    // A fresh one says no gate everywhere, and has no values.
    const Moment& empty = sweep.add_moment(Moment::make("KDP", sweep.radials(), 3, 8));
    for (float v : empty.data()) EXPECT_TRUE(std::isnan(v));
    for (std::uint8_t f : empty.flags()) EXPECT_EQ(f, kNoGate);
}

TEST(VolumeModel, ValuesAreMadeOnceForThreadsAskingAtOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        // Values are made once per moment, so each round needs a fresh volume to have a first call
        // to race for.
        const Volume volume = velocity_volume();
        const Moment& vel = volume.sweeps[0].moments[0];
        EXPECT_FALSE(vel.data_made());
        std::vector<const float*> seen(kThreads);
        std::vector<std::thread> threads;
        // Each thread writes its own element of the presized vector, so no lock is needed; t is
        // captured by value because the loop goes on changing it.
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = vel.data().data(); });
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(vel.data_made());
        // One shared address shows that all threads were given the same array.
        for (const float* p : seen) EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(vel.data()[3], 5.5f);
        EXPECT_TRUE(std::isnan(vel.data()[0]));
    }
}

TEST(VolumeModel, MomentNames) {
    EXPECT_TRUE(well_formed_moment_name("SW"));
    EXPECT_TRUE(well_formed_moment_name("Z1a9"));
    EXPECT_FALSE(well_formed_moment_name(""));
    EXPECT_FALSE(well_formed_moment_name("SW "));
    EXPECT_FALSE(well_formed_moment_name("ABCDE"));
    // The explicit length keeps the zero byte inside the name; built from the literal alone, the
    // view would end after R.
    EXPECT_FALSE(well_formed_moment_name(std::string_view("R\0F", 3)));
    EXPECT_TRUE(same_moment_name("rEf", "REF"));
    EXPECT_FALSE(same_moment_name("REF", "REFX"));
    EXPECT_EQ(known_moment("phi"), MomentKind::phi);
    // KDP can name a moment, as the test above does, without being a known one.
    EXPECT_FALSE(known_moment("KDP"));
    // A default choice takes every name, even one that is no known moment.
    EXPECT_TRUE(MomentChoice().wants("ANY"));
    EXPECT_TRUE(MomentChoice::only({"ref"}).wants("REF"));
    EXPECT_FALSE(MomentChoice::only(MomentKind::vel).wants("REF"));
}

}  // namespace
}  // namespace quilvane
