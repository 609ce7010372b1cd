// Sets of test values for the membership kernel, and the kernel itself.
//
// One- and two-byte values live in a direct table: one bit per possible value (256 or 65,536
// bits), a perfect hash. Wider values live in an open-addressing hash set: a power-of-two table
// of key bits that starts small and doubles, Fibonacci hashing and linear probing. Floating-point
// values are members by value: +0.0 and -0.0 are one key, NaN is never a member.
#pragma once

#include "scratch.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

namespace memberof {

using qb::ZeroedArray;

// A one-dimensional run of values: a start, a byte stride and a length. Values are copied out
// byte-wise, since an exporter may hand over memory that is not aligned for the element type.
// `Unit` fixes the stride at sizeof(T) so that the contiguous case compiles to plain indexing.
template <class T, bool Unit>
struct Run {
    char *data;
    std::ptrdiff_t stride;
    std::ptrdiff_t size;

    char *at(std::ptrdiff_t i) const noexcept {
        return data + i * (Unit ? static_cast<std::ptrdiff_t>(sizeof(T)) : stride);
    }
    T get(std::ptrdiff_t i) const noexcept {
        T value;
        std::memcpy(&value, at(i), sizeof value);
        return value;
    }
    void put(std::ptrdiff_t i, T value) const noexcept { std::memcpy(at(i), &value, sizeof value); }
};

// ---- direct table: one- and two-byte values ----

// Every possible value of `T` has one bit. Fits in L1 (32 bytes or 8 KB) and allocates nothing.
template <class T>
class DirectSet {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 2);
    using Index = std::make_unsigned_t<T>;
    static constexpr size_t nbits = size_t{1} << (8 * sizeof(T));

public:
    static constexpr bool wants_prefetch = false;

    void insert(T value) noexcept {
        Index i = static_cast<Index>(value);
        words_[i >> 6] |= uint64_t{1} << (i & 63);
    }
    // `value` may be wider than T (int64 probes of a set of 16-bit values): a value outside
    // T's range is never a member.
    template <class V>
    bool contains(V value) const noexcept {
        if constexpr (!std::is_same_v<V, T>)
            if (!std::in_range<T>(value)) return false;
        Index i = static_cast<Index>(static_cast<T>(value));
        return (words_[i >> 6] >> (i & 63)) & 1;
    }

private:
    uint64_t words_[nbits / 64] = {};
};

// ---- hash set: four- and eight-byte values ----

// The bits that identify a value. Integers: their two's-complement bits. Floats: the bits of
// the value plus +0.0, which turns -0.0 into +0.0 and leaves every other value unchanged.
template <class T>
using KeyBits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

template <class T>
KeyBits<T> key_of(T value) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (std::is_floating_point_v<T>)
        return std::bit_cast<KeyBits<T>>(static_cast<T>(value + T(0)));
    else
        return static_cast<KeyBits<T>>(value);
}

// Fibonacci hashing: the key times 2**64 divided by the golden ratio. The table takes a key's
// slot from the top bits of the product, which every bit of the key reaches, so keys that are
// sequential, that differ only in their high bits, or that are multiples of a power of two
// spread over the table; and one multiplication keeps the probe short.
inline uint64_t mix(uint64_t x) noexcept { return x * 0x9E3779B97F4A7C15ULL; }

// Which of the four slots at `w` hold `key`, and which are free (key bits 0): one bit per slot.
// SSE2 compares all four at once, so that a probe takes no branch per slot.
struct WindowMatch {
    unsigned hit, open;
};

inline WindowMatch match_window(const uint64_t *w, uint64_t key) noexcept {
    // 64-bit equality from two 32-bit halves: both halves equal
    auto equal64 = [](__m128i a, __m128i b) {
        __m128i e = _mm_cmpeq_epi32(a, b);
        e = _mm_and_si128(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(e)));
    };
    __m128i k = _mm_set1_epi64x(static_cast<long long>(key));
    __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 2));
    return {equal64(lo, k) | equal64(hi, k) << 2, equal64(lo, zero) | equal64(hi, zero) << 2};
}

inline WindowMatch match_window(const uint32_t *w, uint32_t key) noexcept {
    __m128i slots = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w));
    auto mask = [](__m128i e) { return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(e))); };
    return {mask(_mm_cmpeq_epi32(slots, _mm_set1_epi32(static_cast<int>(key)))),
            mask(_mm_cmpeq_epi32(slots, _mm_setzero_si128()))};
}

// Open addressing over a power-of-two array of key bits, linear probing. The key bits 0 mark
// an empty slot; the key 0 itself is kept aside in `has_zero_`. The table doubles whenever it
// would become more than half full, so a probe meets a free slot within a few steps.
//
// A probe compares the window of four slots from the home slot on all at once: a key in the
// table sits before the first free slot of its run, so a match in the window means present,
// and a free slot without a match means absent. Only a window full of other keys goes on slot
// by slot. The first three slots are mirrored past the end so that every window is contiguous.
template <class U>
class KeyTable {
public:
    static constexpr size_t window = 4;

    KeyTable() { allocate(initial_capacity); }

    void insert(U key) {
        if (key == 0) {
            has_zero_ = true;
            return;
        }
        size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            U k = slots_[i];
            if (k == key) return;
            if (k == 0) break;
        }
        put(i, key);
        if (++size_ > (mask_ + 1) / 2) grow();
    }

    bool contains(U key) const noexcept {
        if (key == 0) return has_zero_;
        size_t i = home(key);
        WindowMatch m = match_window(slots_.get() + i, key);
        if ((m.hit | m.open) != 0) [[likely]]
            return m.hit != 0;
        for (i = (i + window) & mask_;; i = (i + 1) & mask_) {
            U k = slots_[i];
            if (k == key) return true;
            if (k == 0) return false;
        }
    }

    void prefetch(U key) const noexcept {
        const U *w = slots_.get() + home(key);
        __builtin_prefetch(w);
        __builtin_prefetch(w + window - 1);  // the window may reach into the next cache line
    }

    // A table beyond the first cache levels: probes then wait on memory, and fetching the slots
    // of later elements ahead of time keeps several of those waits in flight at once.
    bool large() const noexcept { return (mask_ + 1) * sizeof(U) > (size_t{256} << 10); }

private:
    static constexpr size_t initial_capacity = 16;

    // A key's home slot: the top bits of its hash.
    size_t home(U key) const noexcept { return static_cast<size_t>(mix(key) >> shift_); }

    void put(size_t i, U key) noexcept {
        slots_[i] = key;
        if (i < window - 1) slots_[mask_ + 1 + i] = key;
    }

    void allocate(size_t capacity) {
        slots_ = ZeroedArray<U>(capacity + window - 1);
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
    }

    void grow() {
        ZeroedArray<U> old = std::move(slots_);
        size_t old_capacity = mask_ + 1;
        try {
            allocate(old_capacity * 2);
        } catch (...) {
            slots_ = std::move(old);  // stays a valid set while the caller unwinds
            throw;
        }
        for (size_t j = 0; j < old_capacity; ++j) {
            U key = old[j];
            if (key == 0) continue;
            size_t i = home(key);
            while (slots_[i] != 0) i = (i + 1) & mask_;
            put(i, key);
        }
    }

    ZeroedArray<U> slots_;
    size_t mask_ = 0;
    int shift_ = 64;  // 64 - log2(slots)
    size_t size_ = 0;  // keys in `slots_` (the key 0 not counted)
    bool has_zero_ = false;
};

// The set of values of `T` (four or eight bytes, integer or floating point).
template <class T>
class HashSet {
public:
    static constexpr bool wants_prefetch = true;

    void insert(T value) {
        if constexpr (std::is_floating_point_v<T>)
            if (value != value) return;  // NaN equals nothing, so it can never be found
        table_.insert(key_of(value));
    }
    // A NaN probe finds nothing: its bits are never 0 and no NaN was inserted.
    bool contains(T value) const noexcept { return table_.contains(key_of(value)); }
    void prefetch(T value) const noexcept { table_.prefetch(key_of(value)); }
    bool large() const noexcept { return table_.large(); }

private:
    KeyTable<KeyBits<T>> table_;
};

// The set that holds test values of type `T`.
template <class T>
using SetOf = std::conditional_t<sizeof(T) <= 2, DirectSet<T>, HashSet<T>>;

// ---- the kernel ----

// How many elements ahead of the current probe the next slots are fetched.
inline constexpr std::ptrdiff_t prefetch_distance = 16;

template <class Set, class T, bool Unit>
void load(Set &set, Run<T, Unit> test_elements) {
    std::ptrdiff_t n = test_elements.size, i = 0;
    if constexpr (Set::wants_prefetch) {
        for (; i + prefetch_distance < n; ++i) {
            if (set.large()) set.prefetch(test_elements.get(i + prefetch_distance));
            set.insert(test_elements.get(i));
        }
    }
    for (; i < n; ++i) set.insert(test_elements.get(i));
}

template <class Set, class E, bool Unit>
void probe(const Set &set, Run<E, Unit> elements, Run<uint8_t, Unit> found) {
    std::ptrdiff_t n = elements.size, i = 0;
    if constexpr (Set::wants_prefetch) {
        if (set.large()) {
            for (; i + prefetch_distance < n; ++i) {
                set.prefetch(elements.get(i + prefetch_distance));
                found.put(i, set.contains(elements.get(i)));
            }
        }
    }
    for (; i < n; ++i) found.put(i, set.contains(elements.get(i)));
}

// found[i] = 1 if elements[i] equals some value of test_elements, else 0. Runs without the
// interpreter lock; the only failure is std::bad_alloc while the set grows.
template <class E, class T>
void find_members(Run<E, false> elements, Run<T, false> test_elements, Run<uint8_t, false> found) {
    SetOf<T> set;
    if (test_elements.stride == static_cast<std::ptrdiff_t>(sizeof(T)))
        load(set, Run<T, true>{test_elements.data, 0, test_elements.size});
    else
        load(set, test_elements);
    if (elements.stride == static_cast<std::ptrdiff_t>(sizeof(E)) && found.stride == 1)
        probe(set, Run<E, true>{elements.data, 0, elements.size},
              Run<uint8_t, true>{found.data, 0, found.size});
    else
        probe(set, elements, found);
}

}  // namespace memberof
