// A read volume laid out as bytes, every field and array in turn, so that two volumes compare
// bit for bit (NaN included).
#pragma once

#include <cstring>
#include <vector>

#include "level2/volume.hpp"

namespace quilvane::test {

// The raw copy needs a trivially copyable T and keeps the host's byte order, so results suit
// comparison within one run rather than storage. The values must not lie inside out, because the
// resize may move its buffer.
template <typename T>
void append(std::vector<unsigned char>& out, const T* values, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n * sizeof(T));
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n != 0) std::memcpy(out.data() + at, values, n * sizeof(T));
}

template <typename T>
void append(std::vector<unsigned char>& out, const std::vector<T>& values) {
    append(out, values.data(), values.size());
}

template <typename T>
void append_value(std::vector<unsigned char>& out, const T& value) {
    append(out, &value, 1);
}

inline std::vector<unsigned char> volume_bytes(const Volume& volume) {
    std::vector<unsigned char> out;
    // An absent optional is written as zero at its full width, so the fields after it keep their
    // place; absent and zero therefore give the same bytes.
    append_value(out, volume.icao.value_or(std::array<char, 4>{}));
    append_value(out, volume.vcp.value_or(0));
    append_value(out, volume.latitude.value_or(0.0f));
    append_value(out, volume.longitude.value_or(0.0f));
    for (const Sweep& sweep : volume.sweeps) {
        append_value(out, sweep.number);
        append_value(out, sweep.fixed_angle);
        append_value(out, sweep.complete);
        append(out, sweep.azimuth);
        append(out, sweep.elevation);
        append(out, sweep.time_ms);
        append(out, sweep.azimuth_number);
        append(out, sweep.radial_status);
        append(out, sweep.nyquist_velocity_m_s);
        append(out, sweep.unambiguous_range_km);
        for (const Moment& moment : sweep.moments) {
            append(out, moment.name.data(), moment.name.size());
            append_value(out, moment.gates);
            // The first data() call makes the decoded values, so they are compared along with the
            // raw codes and flags, NaN by bit pattern rather than by ==.
            append(out, moment.data().data(), moment.data().size());
            append(out, moment.flags().data(), moment.flags().size());
            append(out, moment.raw8().data(), moment.raw8().size());
            append(out, moment.raw16().data(), moment.raw16().size());
            append(out, moment.scale);
            append(out, moment.offset);
            append(out, moment.first_gate_range_m);
            append(out, moment.gate_interval_m);
        }
    }
    return out;
}

}  // namespace quilvane::test
