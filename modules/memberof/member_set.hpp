// Sets of test values for the membership kernel, and the kernel itself.
//
// One- and two-byte values live in a direct table: one bit per possible value (256 or 65,536
// bits), a perfect hash. Wider values live in an open-addressing hash set: a power-of-two table
// of key bits that starts small and doubles, a strong mixer, linear probing and a one-byte tag
// per slot that answers most probes without reading the keys. Floating-point
// values are members by value: +0.0 and -0.0 are one key, NaN is never a member.
#pragma once

#include "scratch.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

namespace memberof {

using qb::Clear;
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
// spread over the table; and one multiplication keeps the probe loop short.
inline uint64_t mix(uint64_t x) noexcept { return x * 0x9E3779B97F4A7C15ULL; }

// Open addressing over a power-of-two table, linear probing, with a one-byte tag per slot
// beside the keys: 0 for a free slot, else a high bit and seven more bits of the key's hash. The
// key 0 is kept aside in `has_zero_`, like any other value would be kept in the table. The
// table doubles whenever it would become more than half full, so runs of taken slots are
// short.
//
// A probe reads the sixteen tags from the key's home slot at once (SSE2): a key in the table
// sits before the first free slot of its run, so only the slots before the first free tag
// whose tag equals the key's can hold it, and the key array is read only for those (one in
// 128 of the other keys' tags matches by chance). The tags are an eighth of the table, so that
// for sets of a million keys they stay in the caches while the keys do not: a value that is
// not a member mostly costs no memory access at all, and a member one. Only a run of sixteen
// taken slots goes on slot by slot. The first fifteen tags are mirrored past the end, so that
// every window of tags is contiguous.
template <class U>
class KeyTable {
public:
    static constexpr size_t window = 16;

    // What the tags say about `key`: the slots from `home` on that may hold it (one bit each),
    // and whether the window of tags ended the search (it holds a free slot).
    struct Look {
        size_t home;
        unsigned candidates;
        bool settled;
    };

    KeyTable() { allocate(initial_capacity); }

    void insert(U key) { insert(key, mix(key)); }

    // Inserts `key`, whose hash is `h`.
    void insert(U key, uint64_t h) {
        if (key == 0) {
            has_zero_ = true;
            return;
        }
        const uint8_t tag = tag_of(h);
        size_t i = home(h);
        for (;; i = (i + 1) & mask_) {
            uint8_t t = tags_[i];
            if (t == 0) break;
            if (t == tag && keys_[i] == key) return;
        }
        put(i, tag, key);
        if (++size_ > (mask_ + 1) / 2) grow();
    }

    static uint64_t hash(U key) noexcept { return mix(key); }

    // Brings the tags of the key with hash `h` into the cache (the window may reach into the
    // next line).
    [[gnu::always_inline]] void prefetch_tags(uint64_t h) const noexcept {
        const uint8_t *w = tags_.get() + home(h);
        __builtin_prefetch(w);
        __builtin_prefetch(w + window - 1);
    }

    // The first step of a probe for the key with hash `h`: reads the tags only.
    [[gnu::always_inline]] Look look(uint64_t h) const noexcept {
        const size_t at = home(h);
        const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tags_.get() + at));
        const unsigned free = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_setzero_si128())));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag_of(h))))));
        // The slots before the first free one (all sixteen if none is free).
        const unsigned before_free = ~free & (free - 1);
        return {at, same & before_free, free != 0};
    }

    // Brings the key slot of the first candidate into the cache.
    [[gnu::always_inline]] void prefetch_key(const Look &look) const noexcept {
        if (look.candidates)
            __builtin_prefetch(keys_.get() + ((look.home + std::countr_zero(look.candidates)) & mask_));
    }

    // The second step: the key array, for the candidates only.
    [[gnu::always_inline]] bool confirm(const Look &look, U key) const noexcept {
        if (key == 0) return has_zero_;
        for (unsigned c = look.candidates; c; c &= c - 1)
            if (keys_[(look.home + std::countr_zero(c)) & mask_] == key) return true;
        if (look.settled) [[likely]]
            return false;
        const uint8_t tag = tag_of(mix(key));
        for (size_t i = (look.home + window) & mask_;; i = (i + 1) & mask_) {
            uint8_t t = tags_[i];
            if (t == 0) return false;
            if (t == tag && keys_[i] == key) return true;
        }
    }

    bool contains(U key) const noexcept { return confirm(look(mix(key)), key); }

    // Brings the slot of the key with hash `h` into the cache, tag and key: for inserting.
    void prefetch_slot(uint64_t h) const noexcept {
        const size_t at = home(h);
        __builtin_prefetch(tags_.get() + at);
        __builtin_prefetch(keys_.get() + at, 1);
    }

    // A table beyond the first cache levels: probes then wait on memory, and fetching the slots
    // of later elements ahead of time keeps several of those waits in flight at once.
    bool large() const noexcept { return (mask_ + 1) * sizeof(U) > (size_t{256} << 10); }

private:
    static constexpr size_t initial_capacity = 16;

    // A key's home slot: the top bits of its hash; its tag: a high bit and the seven bits below
    // those (the table never has more than 2**57 slots).
    size_t home(uint64_t h) const noexcept { return static_cast<size_t>(h >> shift_); }
    uint8_t tag_of(uint64_t h) const noexcept {
        return static_cast<uint8_t>(0x80 | ((h >> (shift_ - 7)) & 0x7F));
    }

    void put(size_t i, uint8_t tag, U key) noexcept {
        keys_[i] = key;
        tags_[i] = tag;
        if (i < window - 1) tags_[mask_ + 1 + i] = tag;
    }

    void allocate(size_t capacity) {
        tags_ = ZeroedArray<uint8_t>(capacity + window - 1);
        keys_ = ZeroedArray<U>(capacity, Clear::no);  // a slot's key is read only when tagged
        mask_ = capacity - 1;
        shift_ = 64 - std::countr_zero(capacity);
    }

    void grow() {
        ZeroedArray<uint8_t> old_tags = std::move(tags_);
        ZeroedArray<U> old_keys = std::move(keys_);
        size_t old_capacity = mask_ + 1;
        try {
            allocate(old_capacity * 2);
        } catch (...) {
            tags_ = std::move(old_tags);  // stays a valid set while the caller unwinds
            keys_ = std::move(old_keys);
            mask_ = old_capacity - 1;
            shift_ = 64 - std::countr_zero(old_capacity);
            throw;
        }
        // Slots and tags both depend on the table's size.
        for (size_t j = 0; j < old_capacity; ++j) {
            if (old_tags[j] == 0) continue;
            U key = old_keys[j];
            const uint64_t h = mix(key);
            size_t i = home(h);
            while (tags_[i] != 0) i = (i + 1) & mask_;
            put(i, tag_of(h), key);
        }
    }

    ZeroedArray<uint8_t> tags_;
    ZeroedArray<U> keys_;
    size_t mask_ = 0;
    int shift_ = 64;   // 64 - log2(slots)
    size_t size_ = 0;  // keys in the table (the key 0 not counted)
    bool has_zero_ = false;
};

// The set of values of `T` (four or eight bytes, integer or floating point).
template <class T>
class HashSet {
public:
    static constexpr bool wants_prefetch = true;

    void insert(T value) { insert(value, hash(value)); }
    void insert(T value, uint64_t h) {
        if constexpr (std::is_floating_point_v<T>)
            if (value != value) return;  // NaN equals nothing, so it can never be found
        table_.insert(key_of(value), h);
    }
    // A NaN probe finds nothing: its bits are never 0 and no NaN was inserted.
    bool contains(T value) const noexcept { return table_.contains(key_of(value)); }
    using Look = typename KeyTable<KeyBits<T>>::Look;
    static uint64_t hash(T value) noexcept { return KeyTable<KeyBits<T>>::hash(key_of(value)); }
    void prefetch_tags(uint64_t h) const noexcept { table_.prefetch_tags(h); }
    Look look(uint64_t h) const noexcept { return table_.look(h); }
    void prefetch_key(const Look &look) const noexcept { table_.prefetch_key(look); }
    bool confirm(const Look &look, T value) const noexcept {
        return table_.confirm(look, key_of(value));
    }
    void prefetch_slot(uint64_t h) const noexcept { table_.prefetch_slot(h); }
    bool large() const noexcept { return table_.large(); }

private:
    KeyTable<KeyBits<T>> table_;
};

// The set that holds test values of type `T`.
template <class T>
using SetOf = std::conditional_t<sizeof(T) <= 2, DirectSet<T>, HashSet<T>>;

// ---- the kernel ----

// How many elements ahead of the current one the slots of a later one are fetched.
inline constexpr std::ptrdiff_t prefetch_distance = 16;

// Inserts every test element. Into a large hash set, the slot of the element `prefetch_distance`
// ahead is fetched while the current one goes in; hashes in between wait in a ring (a hash
// does not depend on the table's size, so growing the table leaves them valid).
template <class Set, class T, bool Unit>
void load(Set &set, Run<T, Unit> test_elements) {
    const std::ptrdiff_t n = test_elements.size;
    if constexpr (Set::wants_prefetch) {
        constexpr std::ptrdiff_t d = prefetch_distance;
        uint64_t hashes[d];
        for (std::ptrdiff_t k = 0; k < std::min(d, n); ++k)
            hashes[k] = Set::hash(test_elements.get(k));
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const uint64_t h = hashes[i % d];
            if (i + d < n) {
                const uint64_t later = Set::hash(test_elements.get(i + d));
                hashes[i % d] = later;
                if (set.large()) set.prefetch_slot(later);
            }
            set.insert(test_elements.get(i), h);
        }
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) set.insert(test_elements.get(i));
    }
}

// Probes of a large hash set fetch the tags of the element `prefetch_distance` ahead, so that
// the waits of several elements overlap; the few key slots that a probe reads after its tags
// (members, and one in 128 of the others) are left to the processor's own reordering.
template <class Set, class E, bool Unit>
void probe_ahead(const Set &set, Run<E, Unit> elements, Run<uint8_t, Unit> found) {
    constexpr std::ptrdiff_t d = prefetch_distance;
    const std::ptrdiff_t n = elements.size;
    std::ptrdiff_t i = 0;
    for (; i + d < n; ++i) {
        set.prefetch_tags(Set::hash(elements.get(i + d)));
        const E value = elements.get(i);
        found.put(i, set.confirm(set.look(Set::hash(value)), value));
    }
    for (; i < n; ++i) found.put(i, set.contains(elements.get(i)));
}

template <class Set, class E, bool Unit>
void probe(const Set &set, Run<E, Unit> elements, Run<uint8_t, Unit> found) {
    if constexpr (Set::wants_prefetch) {
        if (set.large()) return probe_ahead(set, elements, found);
    }
    for (std::ptrdiff_t i = 0, n = elements.size; i < n; ++i)
        found.put(i, set.contains(elements.get(i)));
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
