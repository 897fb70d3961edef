// read_volume: the record loop (or, behind a volume header that no stream follows, the bytes as
// they stand), the reading walk over every Message 31 and Message 1, then the sweeps' arrays.
// The walk gathers each sweep's radials and the raw gate codes of its moments; the codes and
// flags are laid out once the gate counts are known, and each moment's gathered codes are let go
// as soon as its grids are filled. Values wait until they are asked for.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_set>

#include "level2/format.hpp"
#include "level2/message_walk.hpp"
#include "level2/records.hpp"
#include "level2/volume.hpp"

namespace quilvane {
namespace {

using namespace format;

// The reading walk's policy: every pointer of a Message 31 (three constant blocks and seven
// moments), every elevation, and Message 1 radials in their frames.
constexpr std::uint64_t kMaxPointers = 10;
constexpr std::uint64_t kShortWidth = 2;
constexpr float kLegacySpacing = 1.0f;  // Message 1 predates half-degree radials

// Values.
constexpr float kHundredths = 100.0f;
constexpr float kTenths = 10.0f;
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
constexpr std::uint8_t kLargestStatus = 255;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A sweep's grids, all moments together, never hold more than this many times the gates that its
// blocks hold. Only forged data comes near it: a few long radials among many short ones would
// otherwise make a small file claim gigabytes of padding.
constexpr std::uint64_t kPaddingFactor = 4;
// Real radials carry seven moments at most. A sweep keeps the first names it meets, so that forged
// data of many names cannot grow the per-radial columns of its moments without bound.
constexpr std::size_t kMaxSweepMoments = 16;

bool starts_with(const unsigned char* p, std::uint64_t size, std::span<const unsigned char> magic) {
    return size >= magic.size() && std::equal(magic.begin(), magic.end(), p);
}

std::int64_t epoch_ms(std::uint32_t day, std::uint32_t millisecond) {
    if (!utc_time(day, millisecond)) return kNoTime;
    return (static_cast<std::int64_t>(day) - 1) * kMillisecondsPerDay + millisecond;
}

// The raw codes of a moment's blocks, each block's codes kept together, in pages that are filled
// one after another: nothing is moved as they grow. The pages come from the kernel and go back to
// it as soon as the moment's grids are filled, so that they and the grids are seldom held at once.
class CodeStore {
public:
    const unsigned char* add(const unsigned char* codes, std::size_t bytes) {
        if (bytes == 0) return nullptr;
        if (pages_.empty() || pages_.back().size() - used_ < bytes) {
            pages_.emplace_back(std::max(kPageBytes, bytes), PageSize::small, PageBuffer::Contents::any);
            used_ = 0;
        }
        unsigned char* at = pages_.back().data() + used_;
        std::copy_n(codes, bytes, at);
        used_ += bytes;
        return at;
    }

private:
    static constexpr std::size_t kPageBytes = 256 * 1024;  // larger than any block's codes
    std::vector<PageBuffer> pages_;
    std::size_t used_ = 0;
};

// A moment block of one radial as the walk found it; its codes wait in the moment's store.
struct GatheredBlock {
    std::size_t radial;
    std::size_t gates;
    const unsigned char* codes;
    unsigned word_bits;
    float scale;
    float offset;
    float first_gate_m;
    float interval_m;
};

struct GatheredMoment {
    std::string name;
    bool wanted = false;
    std::vector<GatheredBlock> blocks;  // in radial order, at most one a radial
    CodeStore codes;                    // as the blocks hold them, 16-bit words big-endian
    std::size_t longest = 0;
    bool wide = false;
};

struct GatheredSweep {
    std::vector<float> azimuth, elevation;
    std::vector<std::int64_t> time_ms;
    std::vector<std::uint16_t> azimuth_number;
    std::vector<std::uint8_t> radial_status;
    std::vector<float> nyquist, unambiguous_range;
    std::optional<float> spacing;
    bool spacing_mixed = false;
    bool complete = false;
    std::uint64_t gates_held = 0;  // by the blocks of every moment, decoded or not
    std::unordered_set<std::uint64_t> seen;
    std::vector<GatheredMoment> moments;  // as first met

    // The moment of that name, or none when the sweep already has as many as it keeps.
    GatheredMoment* moment(std::string_view name, const MomentChoice& wanted) {
        for (GatheredMoment& m : moments) {
            if (m.name == name) return &m;
        }
        if (moments.size() == kMaxSweepMoments) return nullptr;
        GatheredMoment& m = moments.emplace_back();
        m.name = name;
        m.wanted = wanted.wants(name);
        return &m;
    }
};

// One radial's fields, whichever message it came in.
struct RadialFields {
    std::uint32_t day;
    std::uint32_t millisecond;
    std::uint16_t azimuth_number;
    float azimuth;
    float elevation;
    std::uint8_t status;
    std::optional<float> spacing;  // degrees; none when unknown
    float nyquist = kNaN;
    float unambiguous_range = kNaN;
};

// A moment block's fields; its gates are `gates` codes of word_bits each at `codes`.
struct BlockFields {
    std::string_view name;
    const unsigned char* codes;
    std::size_t gates;
    unsigned word_bits;
    float scale;
    float offset;
    float first_gate_m;
    float interval_m;
};

class Reader final : public RecordVisitor {
public:
    Reader(Volume& volume, const MomentChoice& wanted, const CutChooser* choose = nullptr)
        : volume_(volume), wanted_(wanted), choose_(choose) {}

    void record(std::span<const unsigned char> buffer, std::uint64_t length) override { walk(buffer, length); }

    // The reading walk over every message of a record (buffer, of which length bytes were
    // decompressed), or of an uncompressed volume's bytes. It steps as the drawing walk does,
    // so that it reads every radial that walk announces, with three exceptions that read more:
    // Message 1 fills its frame, a step that the drawing walk would not take (a message that
    // declares no size or more than is left) is a frame, and a radial that declares less than
    // its own header is stepped over, not an end.
    void walk(std::span<const unsigned char> buffer, std::uint64_t length) {
        length = std::min<std::uint64_t>(length, buffer.size());
        const unsigned char* base = buffer.data();
        std::uint64_t position = 0;
        while (length - position >= walk::kMinMessageBytes) {
            const std::uint64_t left = length - position;
            const bool ctm = has_ctm_header(base + position);
            const std::uint64_t h = position + (ctm ? kCtmHeaderSize : 0);
            const unsigned char* header = base + h;
            const unsigned type = message_type(header);
            const std::uint64_t halfwords = message_halfwords(header);
            const std::uint64_t size = 2 * halfwords + (h - position);
            if (type == kRadialMessageType) {
                // Past the end it is cut; the drawing walk ends there too.
                if (halfwords == 0 || size > left) return;
                const std::uint64_t bytes = 2 * halfwords;
                if (bytes >= kMessageHeaderSize) radial31(header + kMessageHeaderSize, bytes - kMessageHeaderSize);
                position += size;
                continue;
            }
            const std::uint64_t frame = std::min(kFrameSize, left);
            if (ctm && type == kLegacyRadialMessageType) {
                radial1(header + kMessageHeaderSize, frame - kCtmHeaderSize - kMessageHeaderSize);
                position += frame;
            } else if (halfwords == 0 || size > left) {
                position += frame;
            } else {
                position = walk::step_over(buffer, length, position, size, ctm);
            }
        }
    }

    void finish();
    bool radial31_seen() const { return icao_seen_; }

private:
    // d: the data header block; room: the bytes from it to the message's end.
    void radial31(const unsigned char* d, std::uint64_t room) {
        if (room < kBlockPointersOffset) return;
        if (!icao_seen_) {
            icao_seen_ = true;
            icao_ = printable_icao(d + kRadialIcaoOffset);
        }
        RadialFields fields{};
        fields.day = read_u16(d + kRadialDateOffset);
        fields.millisecond = read_u32(d + kRadialTimeOffset);
        fields.azimuth_number = read_u16(d + kAzimuthNumberOffset);
        fields.azimuth = read_f32(d + kAzimuthOffset);
        fields.elevation = read_f32(d + kElevationAngleOffset);
        fields.status = d[kStatusOffset];
        const unsigned spacing = d[kSpacingOffset];
        if (spacing == kHalfDegreeSpacing) fields.spacing = 0.5f;
        if (spacing == kOneDegreeSpacing) fields.spacing = 1.0f;

        const std::uint64_t fitting = (room - kBlockPointersOffset) / kBlockPointerSize;
        const std::uint64_t pointers =
            std::min({std::uint64_t{read_u16(d + kBlockCountOffset)}, kMaxPointers, fitting});
        std::array<BlockFields, kMaxPointers> blocks{};
        std::size_t found = 0;
        for (std::uint64_t k = 0; k < pointers; ++k) {
            const std::uint64_t p = read_u32(d + kBlockPointersOffset + k * kBlockPointerSize);
            if (p == 0 || p > room || room - p < kBlockNameSize) continue;
            const unsigned char* b = d + p;
            const std::uint64_t left = room - p;
            if (std::equal(kVolumeBlockName.begin(), kVolumeBlockName.end(), b)) {
                if (!constants_seen_ && left >= kVolumeBlockMinRoom) {
                    constants_seen_ = true;
                    constants_ = read_volume_constants(b, left);
                }
            } else if (std::equal(kRadialBlockName.begin(), kRadialBlockName.end(), b)) {
                read_radial_block(b, left, fields);
            } else if (b[0] == kMomentBlockType && left >= kGateDataOffset) {
                if (const auto block = moment_block(b, left)) blocks[found++] = *block;
            }
        }
        add_radial(d[kElevationNumberOffset], fields, std::span(blocks.data(), found));
    }

    static void read_radial_block(const unsigned char* b, std::uint64_t left, RadialFields& fields) {
        if (left < kRadialBlockSizeOffset + kShortWidth) return;
        const std::uint64_t size = std::min<std::uint64_t>(read_u16(b + kRadialBlockSizeOffset), left);
        if (kUnambiguousRangeOffset + kShortWidth <= size) {
            fields.unambiguous_range = static_cast<float>(read_u16(b + kUnambiguousRangeOffset)) / kTenths;
        }
        if (kNyquistOffset + kShortWidth <= size) {
            fields.nyquist = static_cast<float>(read_u16(b + kNyquistOffset)) / kHundredths;
        }
    }

    static std::optional<BlockFields> moment_block(const unsigned char* b, std::uint64_t left) {
        // Any name of letters and digits is a moment; "SW " is "SW".
        std::string_view name(reinterpret_cast<const char*>(b + kBlockNameOffset), kMomentNameSize);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        if (!well_formed_moment_name(name)) return std::nullopt;
        const unsigned bits = b[kWordSizeOffset];
        if (bits != 8 && bits != 16) return std::nullopt;
        // The gates that the message holds of those the block declares.
        const std::size_t gates =
            std::min<std::uint64_t>(read_u16(b + kGateCountOffset), (left - kGateDataOffset) / (bits / 8));
        return BlockFields{name,
                           b + kGateDataOffset,
                           gates,
                           bits,
                           read_f32(b + kScaleOffset),
                           read_f32(b + kOffsetOffset),
                           static_cast<float>(read_u16(b + kFirstGateRangeOffset)),
                           static_cast<float>(read_u16(b + kGateIntervalOffset))};
    }

    // body: just behind the message header; room: the bytes from it to the frame's end.
    void radial1(const unsigned char* body, std::uint64_t room) {
        if (room < kM1FieldsSize) return;
        RadialFields fields{};
        fields.day = read_u16(body + kM1DateOffset);
        fields.millisecond = read_u32(body + kM1TimeOffset);
        fields.azimuth_number = read_u16(body + kM1AzimuthNumberOffset);
        fields.azimuth = static_cast<float>(read_u16(body + kM1AzimuthOffset)) * kBinaryAngleDegrees;
        fields.elevation = static_cast<float>(read_u16(body + kM1ElevationOffset)) * kBinaryAngleDegrees;
        fields.status = static_cast<std::uint8_t>(std::min<unsigned>(read_u16(body + kM1StatusOffset), kLargestStatus));
        fields.spacing = kLegacySpacing;
        fields.unambiguous_range = static_cast<float>(read_u16(body + kM1UnambiguousRangeOffset)) / kTenths;
        fields.nyquist = static_cast<float>(read_u16(body + kM1NyquistOffset)) / kHundredths;
        if (!constants_seen_ && !vcp_seen_) {
            vcp_seen_ = true;
            legacy_vcp_ = read_u16(body + kM1VcpOffset);
        }

        const auto first = [body](std::uint64_t at) {
            return static_cast<float>(static_cast<std::int16_t>(read_u16(body + at)));
        };
        const auto u16 = [body](std::uint64_t at) { return read_u16(body + at); };
        const unsigned resolution = u16(kM1DopplerResolutionOffset);
        // An unknown resolution leaves velocity without values.
        const float velocity_scale = resolution == kHalfMetrePerSecond  ? kFineVelocityScale
                                     : resolution == kOneMetrePerSecond ? kCoarseVelocityScale
                                                                        : 0.0f;
        struct Legacy {
            std::string_view name;
            std::uint64_t pointer, gates, first, interval;
            float scale, offset;
        };
        const std::array<Legacy, 3> legacy = {{
            {moment_name(MomentKind::ref), kM1ReflectivityPointerOffset, kM1SurveillanceGatesOffset,
             kM1SurveillanceFirstGateOffset, kM1SurveillanceIntervalOffset, kReflectivityScale, kReflectivityOffset},
            {moment_name(MomentKind::vel), kM1VelocityPointerOffset, kM1DopplerGatesOffset, kM1DopplerFirstGateOffset,
             kM1DopplerIntervalOffset, velocity_scale, kDopplerOffset},
            {moment_name(MomentKind::sw), kM1WidthPointerOffset, kM1DopplerGatesOffset, kM1DopplerFirstGateOffset,
             kM1DopplerIntervalOffset, kWidthScale, kDopplerOffset},
        }};
        std::array<BlockFields, 3> blocks{};
        std::size_t found = 0;
        for (const Legacy& m : legacy) {
            const std::uint64_t p = u16(m.pointer);
            if (p == 0 || p > room) continue;
            const std::size_t gates = std::min<std::uint64_t>(u16(m.gates), room - p);
            blocks[found++] = BlockFields{m.name,  body + p, gates,          8,
                                          m.scale, m.offset, first(m.first), static_cast<float>(u16(m.interval))};
        }
        add_radial(u16(kM1ElevationNumberOffset), fields, std::span(blocks.data(), found));
    }

    void add_radial(unsigned number, const RadialFields& fields, std::span<const BlockFields> blocks) {
        GatheredSweep& sweep = sweeps_[number];
        // Overlapping chunks put a radial in twice: the first copy stands.
        const std::uint64_t key = (std::uint64_t{fields.day & 0xFFFFu} << 48) |
                                  (std::uint64_t{fields.millisecond} << 16) | fields.azimuth_number;
        if (!sweep.seen.insert(key).second) return;
        const std::size_t radial = sweep.azimuth.size();
        sweep.azimuth.push_back(fields.azimuth);
        sweep.elevation.push_back(fields.elevation);
        sweep.time_ms.push_back(epoch_ms(fields.day, fields.millisecond));
        sweep.azimuth_number.push_back(fields.azimuth_number);
        sweep.radial_status.push_back(fields.status);
        sweep.nyquist.push_back(fields.nyquist);
        sweep.unambiguous_range.push_back(fields.unambiguous_range);
        if (fields.status == kEndOfElevation || fields.status == kEndOfVolume) sweep.complete = true;
        if (radial == 0) {
            sweep.spacing = fields.spacing;
        } else if (sweep.spacing != fields.spacing) {
            sweep.spacing_mixed = true;
        }
        for (const BlockFields& block : blocks) {
            GatheredMoment* found = sweep.moment(block.name, wanted_);
            if (found == nullptr) continue;
            GatheredMoment& moment = *found;
            // A second block of the same moment in one radial is passed over.
            if (!moment.blocks.empty() && moment.blocks.back().radial == radial) continue;
            // Noted whether decoded or not, so that no row length depends on what is decoded.
            sweep.gates_held += block.gates;
            moment.longest = std::max(moment.longest, block.gates);
            if (!moment.wanted) {
                moment.blocks.push_back({radial, 0, nullptr, 0, 0, 0, 0, 0});
                continue;
            }
            const unsigned char* codes = moment.codes.add(block.codes, block.gates * (block.word_bits / 8));
            moment.blocks.push_back({radial, block.gates, codes, block.word_bits, block.scale, block.offset,
                                     block.first_gate_m, block.interval_m});
            moment.wide = moment.wide || block.word_bits == 16;
        }
    }

    std::vector<bool> kept_sweeps();

    Volume& volume_;
    const MomentChoice& wanted_;
    const CutChooser* choose_;
    std::map<unsigned, GatheredSweep> sweeps_;
    bool icao_seen_ = false;
    std::optional<std::array<char, 4>> icao_;
    bool constants_seen_ = false;
    VolumeConstants constants_;
    bool vcp_seen_ = false;
    std::optional<std::uint16_t> legacy_vcp_;
};

// The median of the finite angles, the mean of the middle two for an even count.
double median_angle(const std::vector<float>& angles) {
    std::vector<float> finite;
    finite.reserve(angles.size());
    for (float a : angles) {
        if (std::isfinite(a)) finite.push_back(a);
    }
    if (finite.empty()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t middle = finite.size() / 2;
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(middle), finite.end());
    const double upper = finite[middle];
    if (finite.size() % 2 == 1) return upper;
    const double lower = *std::max_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(middle));
    return (lower + upper) / 2.0;
}

// Whether a block's codes have values: a scale of 0, or numbers that make any code's value
// infinite or not a number, give none. The value is monotonic in the code, so the two ends tell.
bool has_values(float scale, float offset, unsigned word_bits) {
    if (scale == 0.0f || !std::isfinite(scale) || !std::isfinite(offset)) return false;
    const float highest = word_bits == 8 ? 255.0f : 65535.0f;
    return std::isfinite((static_cast<float>(kFirstValueCode) - offset) / scale) &&
           std::isfinite((highest - offset) / scale);
}

// One block's row: codes and flags. Codes 0 and 1 are flagged below threshold and range folded
// (code + 1). Each array in a loop of its own, without branches, so that each runs in vectors.
template <bool kValues, typename Code, typename Read>
void convert(const unsigned char* codes, std::size_t gates, std::uint8_t* flags, Code* raw, Read read) {
    static_assert(kBelowThreshold == kBelowThresholdCode + 1 && kRangeFolded == kRangeFoldedCode + 1);
    constexpr std::uint8_t kOther = kValues ? kValidGate : kNoGate;
    for (std::size_t g = 0; g < gates; ++g) raw[g] = static_cast<Code>(read(codes, g));
    for (std::size_t g = 0; g < gates; ++g) {
        const unsigned code = raw[g];
        flags[g] = code < kFirstValueCode ? static_cast<std::uint8_t>(code + 1) : kOther;
    }
}

template <typename Code, typename Read>
void convert(const unsigned char* codes, std::size_t gates, bool values, std::uint8_t* flags, Code* raw, Read read) {
    if (values) {
        convert<true>(codes, gates, flags, raw, read);
    } else {
        convert<false>(codes, gates, flags, raw, read);
    }
}

// Every row of a moment whose codes are of type Code.
template <typename Code>
void fill_rows(Moment& m, GatheredMoment& gathered, Code* raw, std::size_t radials) {
    auto block = gathered.blocks.begin();
    std::uint8_t* flags = m.writable_flags().data();
    for (std::size_t r = 0; r < radials; ++r, raw += m.gates, flags += m.gates) {
        std::size_t filled = 0;
        if (block != gathered.blocks.end() && block->radial == r) {
            const GatheredBlock& b = *block++;
            m.scale[r] = b.scale;
            m.offset[r] = b.offset;
            m.first_gate_range_m[r] = b.first_gate_m;
            m.gate_interval_m[r] = b.interval_m;
            filled = std::min(b.gates, m.gates);
            const bool values = has_values(b.scale, b.offset, b.word_bits);
            if (b.word_bits == 8) {
                convert(b.codes, filled, values, flags, raw,
                        [](const unsigned char* c, std::size_t g) { return unsigned{c[g]}; });
            } else {
                convert(b.codes, filled, values, flags, raw,
                        [](const unsigned char* c, std::size_t g) { return unsigned{read_u16(c + 2 * g)}; });
            }
        }
        std::fill(flags + filled, flags + m.gates, kNoGate);
        std::fill(raw + filled, raw + m.gates, Code{0});
    }
}

// The codes and flags of every moment, carved one after another out of one buffer that the
// moments share, each grid on a cache line of its own.
class GridCarver {
public:
    static constexpr std::size_t kAlignment = 64;

    static std::size_t bytes(std::size_t cells, std::size_t width) {
        return (cells * width + kAlignment - 1) / kAlignment * kAlignment;
    }

    explicit GridCarver(std::shared_ptr<PageBuffer> grids) : grids_(std::move(grids)), base_(grids_->data()) {}

    template <typename T>
    std::span<T> take(std::size_t cells) {
        // A buffer of no bytes has no address; nothing is taken from it.
        if (cells == 0) return {};
        T* at = reinterpret_cast<T*>(base_ + used_);
        used_ += bytes(cells, sizeof(T));
        return {at, cells};
    }

    const std::shared_ptr<PageBuffer>& grids() const { return grids_; }

private:
    std::shared_ptr<PageBuffer> grids_;
    unsigned char* base_;
    std::size_t used_ = 0;
};

// The gates a row of each moment of a sweep: its longest block, unless the sweep's rows together
// would pass the bound on padding; then every row is cut to the one length that fills the bound
// best, those shorter than it kept whole.
std::vector<std::size_t> row_gates(const GatheredSweep& sweep) {
    std::vector<std::size_t> gates;
    for (const GatheredMoment& m : sweep.moments) gates.push_back(m.longest);
    const std::uint64_t budget = kPaddingFactor * sweep.gates_held / sweep.azimuth.size();  // gates a radial
    std::vector<std::size_t> sorted = gates;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t left = budget;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::uint64_t rows_left = sorted.size() - i;
        if (sorted[i] * rows_left <= left) {
            left -= sorted[i];
            continue;
        }
        const std::size_t cut = static_cast<std::size_t>(left / rows_left);
        for (std::size_t& g : gates) g = std::min(g, cut);
        break;
    }
    return gates;
}

Moment build_moment(GatheredMoment& gathered, std::size_t radials, std::size_t gates, GridCarver& carver) {
    const unsigned word_bits = gathered.wide ? 16 : 8;
    const std::size_t cells = radials * gates;
    const std::span<std::uint8_t> flags = carver.take<std::uint8_t>(cells);
    const std::span<std::uint8_t> raw8 = word_bits == 8 ? carver.take<std::uint8_t>(cells) : std::span<std::uint8_t>{};
    const std::span<std::uint16_t> raw16 =
        word_bits == 16 ? carver.take<std::uint16_t>(cells) : std::span<std::uint16_t>{};
    Moment m(gathered.name, radials, gates, word_bits, carver.grids(), flags, raw8, raw16);
    if (word_bits == 8) {
        fill_rows(m, gathered, m.writable_raw8().data(), radials);
    } else {
        fill_rows(m, gathered, m.writable_raw16().data(), radials);
    }
    // The gathered codes are done with: let them go before the next moment is filled.
    gathered = GatheredMoment{};
    return m;
}

bool decoded(const GatheredMoment& moment) { return !moment.blocks.empty() && moment.wanted; }

// The order a sweep lists its moments in: the known ones in kind order, then the others as first met.
std::vector<std::size_t> listing_order(const GatheredSweep& sweep) {
    std::vector<std::size_t> order(sweep.moments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto rank = [&sweep](std::size_t i) {
        const auto kind = known_moment(sweep.moments[i].name);
        return kind ? static_cast<std::size_t>(*kind) : kMomentKinds;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    return order;
}

}  // namespace

// Every sweep, or only the one that the chooser picks from their summaries.
std::vector<bool> Reader::kept_sweeps() {
    if (choose_ == nullptr) return std::vector<bool>(sweeps_.size(), true);
    std::vector<CutSummary> cuts;
    for (const auto& [number, gathered] : sweeps_) {
        CutSummary& cut = cuts.emplace_back();
        cut.number = number;
        cut.fixed_angle = median_angle(gathered.elevation);
        for (std::int64_t t : gathered.time_ms) cut.newest_time_ms = std::max(cut.newest_time_ms, t);
        for (std::size_t k : listing_order(gathered)) {
            if (decoded(gathered.moments[k])) cut.moments.push_back(gathered.moments[k].name);
        }
    }
    std::vector<bool> kept(sweeps_.size(), false);
    if (const auto chosen = (*choose_)(cuts); chosen && *chosen < kept.size()) kept[*chosen] = true;
    return kept;
}

void Reader::finish() {
    const std::vector<bool> kept = kept_sweeps();
    // One buffer for every grid, of small pages: where the host takes back huge pages that have
    // lain free for a few seconds, the first touch of each costs milliseconds, which made a call
    // after a pause cost half as much again; the faults of small pages cost less than that here.
    std::size_t bytes = 0;
    std::vector<std::vector<std::size_t>> widths;
    std::size_t index = 0;
    for (const auto& [number, gathered] : sweeps_) {
        const std::size_t radials = gathered.azimuth.size();
        widths.push_back(row_gates(gathered));
        if (!kept[index++]) continue;
        for (std::size_t k = 0; k < gathered.moments.size(); ++k) {
            const GatheredMoment& moment = gathered.moments[k];
            if (!decoded(moment)) continue;
            const std::size_t cells = radials * widths.back()[k];
            bytes += GridCarver::bytes(cells, 1) + GridCarver::bytes(cells, moment.wide ? 2 : 1);
        }
    }
    GridCarver carver(std::make_shared<PageBuffer>(bytes, PageSize::small, PageBuffer::Contents::any));

    auto width = widths.begin();
    index = 0;
    for (auto& [number, gathered] : sweeps_) {
        const auto& gates = *width++;
        if (!kept[index++]) {
            gathered = GatheredSweep{};
            continue;
        }
        Sweep& sweep = volume_.sweeps.emplace_back();
        sweep.number = number;
        sweep.complete = gathered.complete;
        if (!gathered.spacing_mixed) sweep.azimuth_spacing = gathered.spacing;
        sweep.fixed_angle = median_angle(gathered.elevation);
        const std::size_t radials = gathered.azimuth.size();
        gathered.seen = {};
        for (std::size_t k : listing_order(gathered)) {
            GatheredMoment& moment = gathered.moments[k];
            if (!decoded(moment)) continue;
            sweep.moments.push_back(build_moment(moment, radials, gates[k], carver));
        }
        sweep.azimuth = std::move(gathered.azimuth);
        sweep.elevation = std::move(gathered.elevation);
        sweep.time_ms = std::move(gathered.time_ms);
        sweep.azimuth_number = std::move(gathered.azimuth_number);
        sweep.radial_status = std::move(gathered.radial_status);
        sweep.nyquist_velocity_m_s = std::move(gathered.nyquist);
        sweep.unambiguous_range_km = std::move(gathered.unambiguous_range);
        gathered = GatheredSweep{};
    }
    if (icao_seen_) volume_.icao = icao_;
    volume_.latitude = constants_.latitude;
    volume_.longitude = constants_.longitude;
    volume_.site_height_m = constants_.site_height_m;
    volume_.feedhorn_height_m = constants_.feedhorn_height_m;
    volume_.vcp = constants_seen_ ? constants_.vcp : legacy_vcp_;
}

namespace {

Volume read(const unsigned char* chunk, std::uint64_t size, const MomentChoice& wanted, const CutChooser* choose) {
    Volume volume;
    volume.framing = read_framing(chunk, size);
    const unsigned char* data = chunk;
    std::uint64_t remaining = size;
    skip_volume_header(data, remaining);
    bool header = size >= kVolumeHeaderSize && remaining != size;
    if (!header && starts_with(chunk, size, kOldVolumeMagic) && size >= kVolumeHeaderSize) {
        data += kVolumeHeaderSize;
        remaining -= kVolumeHeaderSize;
        header = true;
    }
    volume.read_moments = wanted;
    Reader reader(volume, wanted, choose);
    if (volume.framing.form == Form::uncompressed) {
        // An uncompressed volume: its messages follow the header directly.
        reader.walk({data, remaining}, remaining);
    } else {
        for_each_record(data, remaining, reader);
    }
    reader.finish();
    if (header) {
        const VolumeHeader fields = read_volume_header(chunk);
        volume.volume_header_time = fields.time;
        volume.volume_number = fields.number;
        // The radials name the site they were taken at; the header only stands in for them.
        if (!reader.radial31_seen()) volume.icao = fields.icao;
    }
    return volume;
}

}  // namespace

Volume read_volume(const unsigned char* chunk, std::uint64_t size, const MomentChoice& wanted) {
    return read(chunk, size, wanted, nullptr);
}

Volume read_volume_cut(const unsigned char* chunk, std::uint64_t size, const MomentChoice& wanted,
                       const CutChooser& choose) {
    return read(chunk, size, wanted, &choose);
}

Volume read_record_volume(std::span<const unsigned char> record, std::uint64_t length, const MomentChoice& wanted) {
    Volume volume;
    volume.read_moments = wanted;
    Reader reader(volume, wanted);
    reader.record(record, length);
    reader.finish();
    return volume;
}

}  // namespace quilvane
