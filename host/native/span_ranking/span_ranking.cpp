// quorbel.accel.span_ranking: stands in for the engine's own module of that name, so that
// span_dedup installs and runs on its own. Not part of the system.
//
// span_ranking(src, src_indices, starts, ends) returns an order of the sequences in which
// equal ones (same length, same bytes) stand next to each other: groups of equal sequences
// in the order of their first appearance, each group in input order. Found by hashing
// every sequence into an open-addressing table of distinct ones, then a counting sort.

#include "array.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"

#include "../bind_byte_ranges.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace qb;
using host::ByteRanges;

// np.empty(n, dtype=np.intp)
const ArraySpec order_spec{.function = NumpyFunction::empty,
                           .dtype = numpy_dtype(NumpyType::intp),
                           .extent_error = "np.empty returned %zd entries for %zd sequences"};

inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
    __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;

// Hash of a sequence's length and bytes, eight bytes at a time.
uint64_t hash_contiguous(const uint8_t *p, size_t n) noexcept {
    uint64_t h = mix(n ^ k0, k1);
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = mix(h ^ word, k1);
    }
    if (n) {
        uint64_t word = 0;
        std::memcpy(&word, p, n);
        h = mix(h ^ word, k0);
    }
    return h;
}

// The same for a src whose columns are not adjacent bytes.
uint64_t hash_strided(const uint8_t *p, size_t n, Py_ssize_t step) noexcept {
    uint64_t h = mix(n ^ k0, k1);
    for (size_t j = 0; j < n; ++j, p += step) h = mix(h ^ *p, k1);
    return h;
}

// Distinct sequences: an open-addressing table of group numbers with their hashes (linear
// probing, capacity a power of two, at most half full), and a copy of each group's bytes in
// one contiguous store, so that a lookup reads cached memory rather than a scattered row.
class Groups {
public:
    explicit Groups(Py_ssize_t step) : step_(step) { rehash(1024); }

    const void *slot_of(uint64_t hash) const noexcept { return &slots_[hash & mask_]; }

    // The group of the sequence of `size` bytes at p, a new one if no earlier sequence equals it.
    int64_t find_or_add(const uint8_t *p, size_t size, uint64_t hash) {
        for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
            Slot &slot = slots_[at];
            if (slot.group < 0) {
                int64_t g = static_cast<int64_t>(groups_.size());
                groups_.push_back({bytes_.size(), size});
                for (size_t j = 0; j < size; ++j, p += step_) bytes_.push_back(*p);
                slot = {g, hash};
                if (2 * groups_.size() > slots_.size()) rehash(2 * slots_.size());
                return g;
            }
            if (slot.hash == hash && equal(groups_[slot.group], p, size)) return slot.group;
        }
    }

    size_t size() const noexcept { return groups_.size(); }

private:
    struct Slot {
        int64_t group;
        uint64_t hash;
    };
    struct Stored {
        size_t offset;
        size_t size;
    };

    bool equal(const Stored &g, const uint8_t *p, size_t size) const noexcept {
        if (g.size != size) return false;
        if (size == 0) return true;  // bytes_ may still be empty, with no data pointer
        const uint8_t *q = bytes_.data() + g.offset;
        if (step_ == 1) return std::memcmp(q, p, size) == 0;
        for (size_t j = 0; j < size; ++j, p += step_)
            if (q[j] != *p) return false;
        return true;
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old(capacity, Slot{-1, 0});
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const Slot &slot : old) {
            if (slot.group < 0) continue;
            size_t at = slot.hash & mask_;
            while (slots_[at].group >= 0) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
    }

    Py_ssize_t step_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    std::vector<Stored> groups_;
    std::vector<uint8_t> bytes_;
};

// How many sequences ahead the loops ask for the memory they will read: rows of src are
// scattered, and waiting for each one in turn would dominate the time.
constexpr Py_ssize_t ahead = 16;

// Always inlined: as a call of its own, GCC judges it free of effects and drops it.
[[gnu::always_inline]] inline void prefetch_bytes(const ByteRanges &r,
                                                  Py_ssize_t k) noexcept {
    const uint8_t *p = r.first_byte(k);
    Py_ssize_t size = r.size(k);
    __builtin_prefetch(p);
    if (size > 1) __builtin_prefetch(p + (size - 1) * r.src.stride(1));
}

// Fills `order` (n entries) with the sequence numbers, grouped as described above. One pass,
// pipelined: the bytes of sequence k + 2 * ahead are requested, sequence k + ahead is hashed
// and its table slot requested, and sequence k is looked up.
void rank_sequences(const ByteRanges &r, int64_t *order) {
    Py_ssize_t n = r.length();
    std::vector<uint64_t> key(static_cast<size_t>(n));  // hash of sequence k, then its group
    Py_ssize_t step = r.src.stride(1);
    Groups groups(step);
    auto hash = [&](Py_ssize_t k) {
        const uint8_t *p = r.first_byte(k);
        size_t size = static_cast<size_t>(r.size(k));
        key[k] = step == 1 ? hash_contiguous(p, size) : hash_strided(p, size, step);
        __builtin_prefetch(groups.slot_of(key[k]));
    };
    for (Py_ssize_t k = 0; k < n && k < 2 * ahead; ++k) prefetch_bytes(r, k);
    for (Py_ssize_t k = 0; k < n && k < ahead; ++k) hash(k);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k + 2 * ahead < n) prefetch_bytes(r, k + 2 * ahead);
        if (k + ahead < n) hash(k + ahead);
        key[k] = static_cast<uint64_t>(
            groups.find_or_add(r.first_byte(k), static_cast<size_t>(r.size(k)), key[k]));
    }
    std::vector<int64_t> next(groups.size() + 1, 0);  // counts, then first free position
    for (Py_ssize_t k = 0; k < n; ++k) ++next[key[k] + 1];
    for (size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
    for (Py_ssize_t k = 0; k < n; ++k) order[next[key[k]]++] = k;
}

Ref span_ranking(PyObject *src, PyObject *src_indices, PyObject *starts, PyObject *ends) {
    ByteRanges ranges;
    host::bind_byte_ranges(ranges, src, src_indices, starts, ends);
    auto [order, order_view] =
        new_array<ArrayView<elem::intp, 1, Layout::contiguous>>(order_spec, ranges.length());
    without_lock([&] { rank_sequences(ranges, order_view.elements()); });
    return order;
}

constexpr Function functions[] = {{
    .name = "span_ranking",
    .params = {"src", "src_indices", "starts", "ends"},
    .doc = "Order of the byte sequences (row src_indices[k] of src, columns starts[k] to "
           "ends[k]) in which equal sequences stand next to each other.",
    .impl = typed<span_ranking>,
}};

}  // namespace

QUORBEL_MODULE(span_ranking, {
    .doc = "Stand-in for the engine's span_ranking module: span_ranking() groups equal byte "
           "sequences.",
    .code = import_numpy_as_np,
    .functions = functions,
})
