// The volume model's own rules: moment names, the choice of moments, and a moment's values,
// made from its codes on first use.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "level2/volume.hpp"

namespace quilvane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The NaN as bits, since fill_values mixes it in with integer masks and not with a branch.
constexpr std::uint32_t kNaNBits = std::bit_cast<std::uint32_t>(kNaN);

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes above 127
// fail.
bool letter_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One row's values. The value of every code, then NaN put in by a mask: a division that the
// compiler saw used for only some codes would not run in vectors.
template <typename Code>
void fill_values(const Code* raw, const std::uint8_t* flags, std::size_t gates, float scale, float offset, float* out) {
    for (std::size_t g = 0; g < gates; ++g) {
        // With scale 2 and offset 66, code 130 gives (130 - 66) / 2 = 32. Gates without a value go
        // through the division too; whatever it yields for them is masked out below.
        const float value = (static_cast<float>(raw[g]) - offset) / scale;
        // All ones for a valid gate, all zeros for any other flag, so that one of the two halves
        // of the next line is always zero.
        const std::uint32_t keep = flags[g] == kValidGate ? ~0u : 0u;
        out[g] = std::bit_cast<float>((std::bit_cast<std::uint32_t>(value) & keep) | (kNaNBits & ~keep));
    }
}

}  // namespace

bool well_formed_moment_name(std::string_view name) {
    // The test for an empty name has to stand by itself: std::all_of is true of an empty range.
    return !name.empty() && name.size() <= kMaxMomentNameSize && std::all_of(name.begin(), name.end(), letter_or_digit);
}

bool same_moment_name(std::string_view a, std::string_view b) {
    // Sizes first: std::equal is given no end for b and would read past a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

std::optional<MomentKind> known_moment(std::string_view name) {
    for (std::size_t k = 0; k < kMomentKinds; ++k) {
        // The index is cast straight to the kind, so kMomentNames must keep the order of
        // MomentKind: "sw" matches index 2, MomentKind::sw.
        if (same_moment_name(name, kMomentNames[k])) return static_cast<MomentKind>(k);
    }
    return std::nullopt;
}

bool MomentChoice::wants(std::string_view name) const {
    // A choice made by only() from an empty list wants nothing, as std::any_of is false of no
    // names.
    return every_ || std::any_of(names_.begin(), names_.end(),
                                 [name](const std::string& wanted) { return same_moment_name(wanted, name); });
}

bool CutSummary::holds(std::string_view name) const {
    return std::any_of(moments.begin(), moments.end(),
                       [name](const std::string& m) { return same_moment_name(m, name); });
}

// The values once made. The flag is read without the lock once set: the buffer is written
// before it, under the lock, and never again.
struct Moment::Values {
    // Neither a mutex nor an atomic can be moved. Held through a unique_ptr, they let a Moment
    // move all the same, but a moved-from Moment has no Values, and data() or data_made() must not
    // be called on it.
    std::mutex lock;
    std::atomic<bool> made{false};
    PageBuffer buffer;
};

Moment::Moment() : values_(std::make_unique<Values>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Values to delete it.
Moment::~Moment() = default;
Moment::Moment(Moment&&) noexcept = default;
Moment& Moment::operator=(Moment&&) noexcept = default;

Moment::Moment(std::string name_, std::size_t radials, std::size_t gates_, unsigned word_bits_,
               std::shared_ptr<const PageBuffer> owner, std::span<std::uint8_t> flags, std::span<std::uint8_t> raw8,
               std::span<std::uint16_t> raw16)
    : name(std::move(name_)),
      gates(gates_),
      word_bits(word_bits_),
      scale(radials, kNaN),
      offset(radials, kNaN),
      first_gate_range_m(radials, kNaN),
      gate_interval_m(radials, kNaN),
      owner_(std::move(owner)),
      flags_(flags),
      raw8_(raw8),
      raw16_(raw16),
      values_(std::make_unique<Values>()) {}

Moment Moment::make(std::string name, std::size_t radials, std::size_t gates, unsigned word_bits) {
    if (!well_formed_moment_name(name)) throw std::invalid_argument("a moment's name is one to four letters or digits");
    if (word_bits != 8 && word_bits != 16) throw std::invalid_argument("a moment's words are of 8 or 16 bits");
    // A cell takes one flag byte and one or two code bytes. Dividing keeps the check itself from
    // overflowing, and the products below then fit: 720 radials of 1832 gates at 16 bits are
    // 1,319,040 cells and 3,957,120 bytes.
    if (gates != 0 && radials > SIZE_MAX / gates / (1 + word_bits / 8)) throw std::bad_alloc();
    const std::size_t cells = radials * gates;
    const std::size_t code_bytes = cells * (word_bits / 8);
    // Codes first, so that 16-bit ones are aligned; the buffer is zero, the flags set below.
    auto buffer = std::make_shared<PageBuffer>(code_bytes + cells, PageSize::huge_exact);
    unsigned char* base = buffer->data();
    std::span<std::uint8_t> raw8;
    std::span<std::uint16_t> raw16;
    if (cells != 0) {
        if (word_bits == 8)
            raw8 = {base, cells};
        else
            raw16 = {reinterpret_cast<std::uint16_t*>(base), cells};
    }
    const std::span<std::uint8_t> flags = cells == 0 ? std::span<std::uint8_t>{} : std::span{base + code_bytes, cells};
    std::fill(flags.begin(), flags.end(), std::uint8_t{kNoGate});
    // Moving the shared_ptr leaves the pages where they are, so the spans into them stay good.
    return Moment(std::move(name), radials, gates, word_bits, std::move(buffer), flags, raw8, raw16);
}

// Acquire pairs with the release store in data(): a thread that sees true also sees the finished
// buffer.
bool Moment::data_made() const { return values_->made.load(std::memory_order_acquire); }

std::span<const float> Moment::data() const {
    const std::size_t cells = flags_.size();
    Values& v = *values_;
    if (!v.made.load(std::memory_order_acquire)) {
        const std::lock_guard hold(v.lock);
        // Another thread may have made the values while this one waited. Relaxed is enough here,
        // as the lock already orders the two.
        if (!v.made.load(std::memory_order_relaxed)) {
            // Built in a local buffer, so that a failed allocation leaves made false and the
            // moment unchanged. Its contents may start as anything because the loop writes every
            // cell.
            PageBuffer buffer(cells * sizeof(float), PageSize::huge_exact, PageBuffer::Contents::any);
            float* out = reinterpret_cast<float*>(buffer.data());
            for (std::size_t r = 0; r < radials() && gates != 0; ++r) {
                const std::size_t at = r * gates;
                if (word_bits == 8)
                    fill_values(raw8_.data() + at, flags_.data() + at, gates, scale[r], offset[r], out + at);
                else
                    fill_values(raw16_.data() + at, flags_.data() + at, gates, scale[r], offset[r], out + at);
            }
            v.buffer = std::move(buffer);
            // Set last, after the buffer is in place. Nothing here clears it, so codes, flags or
            // scales written later no longer change the values.
            v.made.store(true, std::memory_order_release);
        }
    }
    if (cells == 0) return {};
    return {reinterpret_cast<const float*>(v.buffer.data()), cells};
}

const Moment* Sweep::find(std::string_view name) const {
    for (const Moment& m : moments) {
        if (same_moment_name(m.name, name)) return &m;
    }
    return nullptr;
}

Moment& Sweep::add_moment(Moment moment) {
    // radials() counts only the rows of scale; the other per-radial vectors are public and can
    // differ in length, so each is checked.
    if (moment.radials() != radials() || moment.first_gate_range_m.size() != radials() ||
        moment.gate_interval_m.size() != radials() || moment.offset.size() != radials())
        throw std::invalid_argument("a moment added to a sweep has a row for each of its radials");
    if (find(moment.name) != nullptr)
        throw std::invalid_argument("the sweep already has a moment named " + moment.name);
    // Reached only once every check has passed, so a refused moment leaves the sweep as it was.
    // The new one goes last, whatever its kind.
    return moments.emplace_back(std::move(moment));
}

}  // namespace quilvane
