// The Bloom filter that memberof puts in front of hash tables too large for the cache when
// most probes find nothing (member_set.hpp).
#pragma once

#include "scratch.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace memberof {

using qb::ZeroedArray;

// The bit patterns of KeyFilter: 1,024 words of `bits` distinct bits each, drawn by a fixed
// generator.
template <int bits>
struct BitPatterns {
    uint64_t of[1024];
    constexpr BitPatterns() : of() {
        uint64_t state = 0x2545F4914F6CDD1DULL;
        for (uint64_t &p : of) {
            while (std::popcount(p) < bits) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                p |= uint64_t{1} << (state >> 58);
            }
        }
    }
    constexpr uint64_t operator[](size_t i) const { return of[i]; }
};

inline constexpr int filter_pattern_bits = 4;
inline constexpr BitPatterns<filter_pattern_bits> filter_patterns{};

// A blocked Bloom filter over the keys of a large table, four bits per slot of the table (a
// sixteenth of its size for eight-byte keys), so that it stays in the core's cache while the
// table does not: a key sets the bits of one of 1,024 fixed patterns of four bits in one
// 64-bit word. A probe of a value that is not a member is then mostly answered without
// reading the table, with one load of a pattern and one of a word (about 3.5% of non-members
// pass the filter of a table at its fullest).
// Word and pattern come from a second mix of the table's hash, so that they do not follow the
// key's bucket; fixed shifts and masks pick them (a variable shift costs more than a load).
class KeyFilter {
public:
    KeyFilter() noexcept = default;
    // `words` a power of two, at most 2**32
    explicit KeyFilter(size_t words) : words_(words), mask_(words - 1) {}

    explicit operator bool() const noexcept { return words_.get() != nullptr; }

    void add(uint64_t hash) noexcept {
        uint64_t g = remix(hash);
        words_[word(g)] |= filter_patterns[pattern(g)];
    }
    // What a probe reads, to be copied into locals: a loop that writes bytes would otherwise
    // reload the fields after every write, since a byte may alias anything.
    struct Reader {
        const uint64_t *words;
        size_t mask;
        bool operator()(uint64_t hash) const noexcept {
            uint64_t g = remix(hash), p = filter_patterns[pattern(g)];
            return (words[static_cast<size_t>(g >> 32) & mask] & p) == p;
        }
    };
    Reader reader() const noexcept { return {words_.get(), mask_}; }

private:
    static uint64_t remix(uint64_t hash) noexcept {
        return (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ULL;
    }
    size_t word(uint64_t g) const noexcept { return static_cast<size_t>(g >> 32) & mask_; }
    static size_t pattern(uint64_t g) noexcept { return static_cast<size_t>(g >> 16) & 1023; }

    ZeroedArray<uint64_t> words_;
    size_t mask_ = 0;
};

}  // namespace memberof
