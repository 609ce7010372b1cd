// Sets of test values for the membership kernel, and the kernel itself.
//
// One- and two-byte values live in a direct table: one bit per possible value (256 or 65,536
// bits), a perfect hash. Wider values live in an open-addressing hash set: a power-of-two table
// of cache-line buckets that starts small and doubles, Fibonacci hashing and linear probing
// from bucket to bucket, with a Bloom filter in front of tables too large for the cache when
// most probes find nothing (key_filter.hpp). Floating-point values are members by value: +0.0
// and -0.0 are one key, NaN is never a member.
#pragma once

#include "key_filter.hpp"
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
    // put(k, T{}) for k in [i, i + N)
    template <std::ptrdiff_t N>
    void clear(std::ptrdiff_t i) const noexcept {
        if constexpr (Unit)
            std::memset(at(i), 0, N * sizeof(T));
        else
            for (std::ptrdiff_t k = i; k < i + N; ++k) put(k, T{});
    }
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
    // found.put(i, whether value_at(i) is a member) for i in [0, n)
    template <class ValueAt, bool Unit>
    void find_all(std::ptrdiff_t n, ValueAt value_at, Run<uint8_t, Unit> found) const noexcept {
        for (std::ptrdiff_t i = 0; i < n; ++i) found.put(i, contains(value_at(i)));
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

// Which slots of a 64-byte bucket hold `key`: one bit per slot. SSE2 compares the whole bucket
// at once, so that a probe takes no branch per slot; the compare results are narrowed to one
// byte per 32 bits and a 64-bit slot matches when both of its halves do.
inline unsigned bucket_hits(const uint64_t *bucket, uint64_t key) noexcept {
    __m128i k = _mm_set1_epi64x(static_cast<long long>(key));
    auto eq = [&](int q) {
        return _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(bucket) + q), k);
    };
    __m128i e = _mm_packs_epi16(_mm_packs_epi32(eq(0), eq(1)), _mm_packs_epi32(eq(2), eq(3)));
    unsigned halves = static_cast<unsigned>(_mm_movemask_epi8(e));
    return halves & (halves >> 1) & 0x5555u;
}

inline unsigned bucket_hits(const uint32_t *bucket, uint32_t key) noexcept {
    __m128i k = _mm_set1_epi32(static_cast<int>(key));
    auto eq = [&](int q) {
        return _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(bucket) + q), k);
    };
    __m128i e = _mm_packs_epi16(_mm_packs_epi32(eq(0), eq(1)), _mm_packs_epi32(eq(2), eq(3)));
    return static_cast<unsigned>(_mm_movemask_epi8(e));
}

// Open addressing over a power-of-two array of 64-byte buckets, each aligned to a cache line,
// linear probing from bucket to bucket. The key bits 0 mark an empty slot; the key 0 itself
// is kept aside in `has_zero_`. A bucket fills from its first slot on and a key goes to the
// first bucket from its home on that has room, so a key in the table sits in its home bucket
// or in a full bucket after it: a probe reads one cache line unless that line is full. The
// table doubles whenever it would become more than half full.
//
// Probes of a table too large for the core's own cache fetch buckets ahead of time and, when
// most elements are not members, go through a filter first (find_all).
template <class U>
class KeyTable {
public:
    static constexpr size_t bucket_slots = 64 / sizeof(U);

    KeyTable() { allocate(initial_buckets); }

    void insert(U key) {
        if (key == 0) {
            has_zero_ = true;
            return;
        }
        for (size_t b = home(mix(key));; b = (b + 1) & mask_) {
            U *s = bucket(b);
            if (bucket_hits(s, key)) return;
            if (s[bucket_slots - 1] == 0) {
                put(s, key);
                break;
            }
        }
        if (++size_ > capacity() / 2) grow();
    }

    bool contains(U key) const noexcept { return reader().contains(key); }

    void prefetch(U key) const noexcept { __builtin_prefetch(bucket(home(mix(key)))); }

    // What a probe reads, to be copied into locals: a loop that writes bytes would otherwise
    // reload the fields after every write, since a byte may alias anything.
    struct Reader {
        const KeyTable *self;
        const U *table;
        int shift;
        bool has_zero;

        const U *bucket_of(U key) const noexcept { return table + (mix(key) >> shift) * bucket_slots; }

        // The answer from the key's bucket takes no branch on whether the key is there, since
        // members and non-members may come in any mix.
        bool contains(U key) const noexcept {
            if (key == 0) return has_zero;
            const U *s = bucket_of(key);
            unsigned hit = bucket_hits(s, key) != 0;
            unsigned on = (hit ^ 1) & (s[bucket_slots - 1] != 0);  // full, without the key
            asm("" : "+r"(on));  // keeps the compiler from branching on `hit` to get `on`
            if (on) [[unlikely]]
                return self->in_buckets_from(s, key);
            return hit;
        }
    };
    Reader reader() const noexcept { return {this, table_, shift_, has_zero_}; }

    // A table beyond the core's own cache: probes then wait on memory, and fetching the slots
    // of later elements ahead of time keeps several of those waits in flight at once.
    bool large() const noexcept { return capacity() * sizeof(U) > (size_t{512} << 10); }

    // Whether the table is beyond the core's own cache, where a probe waits on memory.
    bool beyond_cache() const noexcept { return capacity() * sizeof(U) > (size_t{2} << 20); }

    // found.put(i, whether key_at(i) is in the table) for i in [0, n).
    //
    // A table beyond the core's cache costs a fetch from memory per probe. When most elements
    // are not members, most of those fetches are saved by a filter (KeyFilter) that stays in
    // the cache; building it reads the whole table, and testing every element against it
    // costs about as much as the fetches it saves when many elements are members. So the
    // first `sample` elements are probed directly, and the filter is built only if few of
    // them were found and there are enough elements left to pay for it.
    template <class KeyAt, bool Unit>
    void find_all(std::ptrdiff_t n, KeyAt key_at, Run<uint8_t, Unit> found) noexcept {
        if (!large()) {
            const Reader table = reader();
            for (std::ptrdiff_t i = 0; i < n; ++i) found.put(i, table.contains(key_at(i)));
            return;
        }
        std::ptrdiff_t start = 0;
        if (beyond_cache()) {
            start = std::min(n, sample);
            probe_directly(0, start, key_at, found);
            std::ptrdiff_t members = 0;
            for (std::ptrdiff_t i = 0; i < start; ++i) members += found.get(i);
            if (members >= start * filter_below_percent / 100 ||
                static_cast<size_t>(n - start) < capacity() / 8 || !build_filter())
                start = 0;
        }
        if (filter_)
            probe_through_filter(start, n, key_at, found);
        else
            probe_directly(start, n, key_at, found);
    }

private:
    static constexpr std::ptrdiff_t sample = std::ptrdiff_t{1} << 16;
    static constexpr std::ptrdiff_t filter_below_percent = 30;

    // Probes elements [begin, end), fetching the bucket of the element `prefetch_distance`
    // ahead.
    template <class KeyAt, bool Unit>
    void probe_directly(std::ptrdiff_t begin, std::ptrdiff_t end, KeyAt key_at,
                        Run<uint8_t, Unit> found) const noexcept {
        const Reader table = reader();
        std::ptrdiff_t i = begin;
        for (; i + prefetch_distance < end; ++i) {
            __builtin_prefetch(table.bucket_of(key_at(i + prefetch_distance)));
            found.put(i, table.contains(key_at(i)));
        }
        for (; i < end; ++i) found.put(i, table.contains(key_at(i)));
    }

    // Builds the filter; false if there is no memory for it.
    bool build_filter() noexcept {
        try {
            filter_ = KeyFilter(capacity() / filter_slots_per_word);
        } catch (const std::bad_alloc &) {
            return false;
        }
        for_each_key([this](U key) { filter_.add(mix(key)); });
        if (has_zero_) filter_.add(mix(0));
        return true;
    }

    template <class KeyAt, bool Unit>
    void probe_through_filter(std::ptrdiff_t begin, std::ptrdiff_t n, KeyAt key_at,
                              Run<uint8_t, Unit> found) const noexcept {
        auto out = [found](std::ptrdiff_t i, bool member) { found.put(i, member); };
        // Elements go in batches through the filter; those that pass join a queue of
        // candidates, and their buckets are fetched as they join. A candidate is compared once
        // `in_flight` later ones have joined, so that the fetches of that many overlap, however
        // many elements the filter lets through. The key 0, which stands for an empty slot in
        // the table, is in the filter when it is a member and is answered in the comparing
        // step. The table's fields are copied into locals: `out` writes bytes, which the
        // compiler must otherwise assume to change them.
        const KeyFilter::Reader filter = filter_.reader();
        const U *const table = table_;
        const int shift = shift_;
        const bool has_zero = has_zero_;
        Queue q;
        std::ptrdiff_t head = 0, tail = 0;
        auto compare = [&](std::ptrdiff_t until) {
            for (; tail < until; ++tail) {
                size_t k = static_cast<size_t>(tail) & (queue_size - 1);
                U key = q.key[k];
                out(q.at[k], key == 0 ? has_zero : in_buckets_from(q.bucket[k], key));
            }
        };
        for (std::ptrdiff_t start = begin; start < n; start += batch_size) {
            std::ptrdiff_t end = std::min(start + batch_size, n), first = head;
            if (end - start == batch_size) [[likely]]
                found.template clear<batch_size>(start);
            else
                for (std::ptrdiff_t i = start; i < end; ++i) found.put(i, 0);
            for (std::ptrdiff_t i = start; i < end; ++i) {
                q.at[static_cast<size_t>(head) & (queue_size - 1)] = i;
                head += filter(mix(key_at(i)));
            }
            for (std::ptrdiff_t j = first; j < head; ++j) {
                size_t k = static_cast<size_t>(j) & (queue_size - 1);
                U key = key_at(q.at[k]);
                const U *b = table + (mix(key) >> shift) * bucket_slots;
                q.key[k] = key;
                q.bucket[k] = b;
                __builtin_prefetch(b);
            }
            compare(head - in_flight);
        }
        compare(head);
    }

    static constexpr size_t initial_buckets = 2;
    static constexpr size_t filter_slots_per_word = 16;  // 4 filter bits per slot
    static constexpr std::ptrdiff_t batch_size = 16;
    static constexpr std::ptrdiff_t in_flight = 16;
    static constexpr size_t queue_size = 128;  // a power of two, at least in_flight + batch_size
    static constexpr std::ptrdiff_t prefetch_distance = 16;

    struct Queue {
        const U *bucket[queue_size];
        U key[queue_size];
        std::ptrdiff_t at[queue_size];
    };

    size_t capacity() const noexcept { return (mask_ + 1) * bucket_slots; }
    // A key's home bucket: the top bits of its hash.
    size_t home(uint64_t hash) const noexcept { return static_cast<size_t>(hash >> shift_); }
    U *bucket(size_t b) const noexcept { return table_ + b * bucket_slots; }

    // Whether `key` is in the bucket `s` or, if that is full, in the buckets after it. The
    // branch on a hit is meant: a result computed without one has the store of every answer
    // wait for its bucket to come from memory, which measured far slower than the
    // mispredictions it saves (the filter makes most compared elements members).
    bool in_buckets_from(const U *s, U key) const noexcept {
        for (;;) {
            if (bucket_hits(s, key)) return true;
            if (s[bucket_slots - 1] == 0) [[likely]]
                return false;
            s += bucket_slots;
            if (s == table_ + capacity()) s = table_;
        }
    }

    // Puts `key` into the first free slot of a bucket that has one (slots fill in order, so
    // that is the first slot whose key bits are 0).
    static void put(U *s, U key) noexcept {
        constexpr int bits_per_slot = sizeof(U) == 8 ? 2 : 1;  // as bucket_hits gives them
        s[std::countr_zero(bucket_hits(s, U{0})) / bits_per_slot] = key;
    }

    void allocate(size_t buckets) {
        // one bucket more than needed, to align the table to a cache line
        memory_ = ZeroedArray<U>((buckets + 1) * bucket_slots);
        auto address = reinterpret_cast<uintptr_t>(memory_.get());
        table_ = reinterpret_cast<U *>((address + 63) & ~uintptr_t{63});
        mask_ = buckets - 1;
        shift_ = 64 - std::countr_zero(buckets);
    }

    void grow() {
        ZeroedArray<U> old = std::move(memory_);
        U *old_table = table_;
        size_t old_capacity = capacity(), old_mask = mask_;
        int old_shift = shift_;
        try {
            allocate((mask_ + 1) * 2);
        } catch (...) {
            memory_ = std::move(old);  // stays a valid set while the caller unwinds
            table_ = old_table;
            mask_ = old_mask;
            shift_ = old_shift;
            throw;
        }
        // A key of old bucket b has its home in bucket 2b or 2b + 1 now: the new table is
        // written almost in order.
        for_each_key(
            [this](U key) {
                size_t b = home(mix(key));
                while (bucket(b)[bucket_slots - 1] != 0) b = (b + 1) & mask_;
                put(bucket(b), key);
            },
            old_table, old_capacity);
    }

    // f(key) for every key in the table, in the order of the slots. The keys of a bucket are
    // its first slots, so the loop branches once per bucket rather than once per slot (whose
    // being free or not follows no pattern).
    template <class F>
    void for_each_key(F f, const U *table, size_t capacity) const noexcept {
        constexpr int bits_per_slot = sizeof(U) == 8 ? 2 : 1;  // as bucket_hits gives them
        for (const U *s = table; s != table + capacity; s += bucket_slots) {
            unsigned free = bucket_hits(s, U{0});
            int keys = free ? std::countr_zero(free) / bits_per_slot : int{bucket_slots};
            for (int j = 0; j < keys; ++j) f(s[j]);
        }
    }
    template <class F>
    void for_each_key(F f) const noexcept {
        for_each_key(f, table_, capacity());
    }

    ZeroedArray<U> memory_;
    U *table_ = nullptr;  // memory_ from its first 64-byte boundary on
    size_t mask_ = 0;     // buckets - 1
    int shift_ = 64;      // 64 - log2(buckets)
    size_t size_ = 0;     // keys in the table (the key 0 not counted)
    bool has_zero_ = false;
    KeyFilter filter_;  // built by find_all when it pays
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
    void prefetch(T value) const noexcept { table_.prefetch(key_of(value)); }
    bool large() const noexcept { return table_.large(); }

    // found.put(i, whether value_at(i) is a member) for i in [0, n). A NaN finds nothing: its
    // bits are never 0 and no NaN was inserted.
    template <class ValueAt, bool Unit>
    void find_all(std::ptrdiff_t n, ValueAt value_at, Run<uint8_t, Unit> found) noexcept {
        table_.find_all(n, [=](std::ptrdiff_t i) { return key_of<T>(value_at(i)); }, found);
    }

private:
    KeyTable<KeyBits<T>> table_;
};

// The set that holds test values of type `T`.
template <class T>
using SetOf = std::conditional_t<sizeof(T) <= 2, DirectSet<T>, HashSet<T>>;

// ---- the kernel ----

// How many test elements ahead of the current insertion the next bucket is fetched.
inline constexpr std::ptrdiff_t prefetch_distance = 32;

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
void probe(Set &set, Run<E, Unit> elements, Run<uint8_t, Unit> found) {
    // The lambda holds a copy of the run, which the compiler can keep in registers.
    set.find_all(elements.size, [=](std::ptrdiff_t i) { return elements.get(i); }, found);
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
