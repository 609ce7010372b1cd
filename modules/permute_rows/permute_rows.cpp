// In-place reorder of axis 0 by a permutation, holding one element aside (elements of up to 8
// bytes move through the consumed index array instead): afterwards position p holds what
// position indices[p] held before, and indices holds the identity.

#include "array.hpp"
#include "byte_image.hpp"
#include "lock.hpp"
#include "module.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace qb;

using IndexView = ArrayView<elem::intp, 1, Layout::contiguous>;

// np.empty(itemsize, dtype=np.uint8): room for the one element held aside. `np` may have been
// replaced; the moves must never write past what it returned.
const ArraySpec tmp_spec{.function = NumpyFunction::empty,
                         .dtype = numpy_dtype(NumpyType::uint8),
                         .extent_error = "np.empty returned %zd bytes for an element of %zd"};

// ---- kernels: no Python objects, run without the interpreter lock ----

// The permutation check runs before anything moves, so that a bad permutation changes nothing.
// It marks each value seen in a table of one bit per row (n/8 bytes: 2.5 MB for 20 million
// rows, which stays in the caches, unlike the index array). If that table cannot be had, the
// check marks the sign bit of entries of `indices` instead, which every valid index leaves
// free, and clears the marks again.

// True when indices[0, n) holds each of 0 .. n-1 once. `seen` holds n bits, all clear;
// afterwards they are all set if the check passed. `indices` is only read.
bool is_permutation(const int64_t *indices, Py_ssize_t n, uint64_t *seen) noexcept {
    constexpr Py_ssize_t ahead = 64;  // the bit table is beyond L1: fetch its words early
    const auto limit = static_cast<uint64_t>(n);
    uint64_t repeated = 0;
    auto mark = [&](uint64_t value) {
        uint64_t word = seen[value >> 6], bit = uint64_t{1} << (value & 63);
        repeated |= word & bit;
        seen[value >> 6] = word | bit;
    };
    Py_ssize_t p = 0;
    // A table that fits in L2 (up to 8 million rows) needs no fetching ahead.
    const bool fetch_ahead = n > (Py_ssize_t{8} << 20);
    for (; fetch_ahead && p + ahead < n; ++p) {
        // The word of a later value, whatever the value: a prefetch of an address outside the
        // table is harmless, and the address is computed as an integer, so it cannot overflow.
        const auto later = static_cast<uint64_t>(indices[p + ahead]);
        __builtin_prefetch(
            reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(seen) + (later >> 6) * 8), 1);
        const auto value = static_cast<uint64_t>(indices[p]);
        if (value >= limit) return false;
        mark(value);
    }
    for (; p < n; ++p) {
        const auto value = static_cast<uint64_t>(indices[p]);
        if (value >= limit) return false;
        mark(value);
    }
    return repeated == 0;
}

// The same check with the sign bits of `indices` as the table. Every valid index is below
// 2**63, so the sign bit of an entry is free to mean "this value was seen". Whatever the
// outcome, `indices` is left exactly as it was.
constexpr int64_t seen_flag = INT64_MIN;
constexpr int64_t index_bits = INT64_MAX;

// Clears the flags that the first `count` entries set.
void unmark(int64_t *indices, Py_ssize_t count) noexcept {
    for (Py_ssize_t p = 0; p < count; ++p) indices[indices[p] & index_bits] &= index_bits;
}

// Flags are only ever set on entries that are not negative, and a failure clears exactly the
// flags that entries 0 .. p-1 set. An entry that is negative from the start can never be
// flagged, so n distinct flags cannot all be set and the pass fails; until then its value,
// read without the sign bit, only stands for some other wrong value.
bool is_permutation_in_place(int64_t *indices, Py_ssize_t n) noexcept {
    constexpr Py_ssize_t ahead = 32;  // the flag writes land at random: fetch them early
    for (Py_ssize_t p = 0; p < n; ++p) {
        if (p + ahead < n) __builtin_prefetch(indices + (indices[p + ahead] & index_bits), 1);
        auto value = static_cast<uint64_t>(indices[p] & index_bits);
        if (value >= static_cast<uint64_t>(n) || indices[value] < 0) {
            unmark(indices, p);
            return false;
        }
        indices[value] |= seen_flag;
    }
    for (Py_ssize_t p = 0; p < n; ++p) indices[p] &= index_bits;
    return true;
}

// One element copied as a block of a size known at compile time (plain loads and stores), or
// of the size found at run time.
template <size_t Size>
struct FixedBlock {
    static constexpr size_t size = Size;
    void operator()(char *to, const char *from) const noexcept { std::memcpy(to, from, Size); }
};

struct AnyBlock {
    size_t size;
    void operator()(char *to, const char *from) const noexcept { std::memcpy(to, from, size); }
};

// Follows each cycle once from its smallest position i: the element at i goes aside, every
// position j of the cycle receives the element at indices[j], and the element set aside goes to
// the position whose index is i. A filled position gets j written into indices[j], so that
// later positions of a finished cycle, like fixed points, are skipped.
template <class Copy>
void follow_cycles(const ByteImage &rows, int64_t *indices, char *spare, Copy copy) noexcept {
    const Py_ssize_t n = rows.length;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t k = indices[i];
        if (k == i) continue;
        copy(spare, rows.element(i));
        int64_t j = i;
        do {
            indices[j] = j;
            copy(rows.element(j), rows.element(k));
            j = k;
            k = indices[j];
        } while (k != i);
        indices[j] = j;
        copy(rows.element(j), spare);
    }
}

// The same moves, made by several walkers in turn so that their cache misses overlap: one
// cycle alone is a chain of dependent random reads, bound by memory latency.
//
// A walker starts at a position a still to be filled (an anchor): a's element goes to the
// walker's slot and indices[a] is tagged with the slot (a negative value, never an index). The walker then fills positions along the cycle as
// above until the next position is an anchor (its own or another walker's), whose slot fills
// the last position; that anchor's slot passes to the walker for its next start. Positions
// that a walker reaches get their own index at once, so the scan for new anchors skips them;
// it only ever meets untouched positions, anchors and finished ones (and fixed points, which
// are finished from the start). Each step prefetches what the walker's next step reads.
constexpr int64_t anchor_tag = INT64_MIN;  // plus the slot number
constexpr int max_walkers = 64;
constexpr size_t slot_bytes = 4096;  // room for the walkers' slots, on the stack

template <class Copy>
void follow_cycles_interleaved(const ByteImage &rows, int64_t *indices, int walkers,
                               Copy copy) noexcept {
    const Py_ssize_t n = rows.length;
    const size_t size = copy.size;
    alignas(64) char slots[slot_bytes];
    Py_ssize_t at[max_walkers];    // position the walker fills next
    Py_ssize_t next[max_walkers];  // the position whose element it receives
    int slot[max_walkers];         // slot for the walker's next anchor
    bool busy[max_walkers] = {};
    for (int w = 0; w < walkers; ++w) slot[w] = w;

    auto prefetch = [&](Py_ssize_t p) {
        __builtin_prefetch(indices + p, 1);
        const char *element = rows.element(p);
        __builtin_prefetch(element, 1);
        __builtin_prefetch(element + size - 1, 1);
    };

    Py_ssize_t scan = 0;
    int running = 0;
    do {
        for (int w = 0; w < walkers; ++w) {
            if (busy[w]) {
                Py_ssize_t t = next[w];
                int64_t entry = indices[t];
                if (entry < 0) {
                    int s = static_cast<int>(entry - anchor_tag);
                    copy(rows.element(at[w]), slots + s * size);
                    indices[t] = t;
                    slot[w] = s;
                    busy[w] = false;
                    --running;
                } else {
                    copy(rows.element(at[w]), rows.element(t));
                    indices[t] = t;
                    at[w] = t;
                    next[w] = entry;
                    prefetch(next[w]);
                }
                continue;
            }
            for (; scan < n; ++scan) {
                int64_t target = indices[scan];
                if (target == scan || target < 0) continue;  // finished, or an anchor
                copy(slots + slot[w] * size, rows.element(scan));
                indices[scan] = anchor_tag + slot[w];
                at[w] = scan;
                next[w] = target;
                prefetch(target);
                busy[w] = true;
                ++running;
                ++scan;
                break;
            }
        }
    } while (running > 0 || scan < n);
}

// Elements of at most 8 bytes, the size of an index, move through `indices` itself, which is
// consumed anyway: a first pass replaces each index, in order, by a copy of the element it
// names, read from `rows` while nothing there has moved yet (entry p is read before it is
// overwritten, and no other pass writes `indices`); a second pass copies the elements back into
// `rows` in order and leaves the identity in `indices`. Both passes read `indices` in order, and
// the only reads at random are those of the elements, none of which depends on another: the
// moves cost what a gather into a new array costs, instead of the two dependent reads at random
// per element of the cycles (an index, then the element it names), and take no memory beyond
// the two arrays.
template <class Copy>
void gather_through_indices(const ByteImage &rows, int64_t *indices, Copy copy) noexcept {
    static_assert(Copy::size <= sizeof(int64_t));
    const Py_ssize_t n = rows.length;
    for (Py_ssize_t p = 0; p < n; ++p)
        copy(reinterpret_cast<char *>(indices + p), rows.element(indices[p]));
    // Contiguous elements of 4 or 8 bytes beyond the caches go back with stores that bypass
    // them: the lines of `rows` are wholly overwritten, so reading them first (as an ordinary
    // store does) would be wasted.
    constexpr Py_ssize_t streamed_bytes = Py_ssize_t{16} << 20;
    if constexpr (Copy::size == 4 || Copy::size == 8) {
        if (rows.stride == Copy::size && n >= streamed_bytes / Py_ssize_t{Copy::size} &&
            reinterpret_cast<uintptr_t>(rows.first) % Copy::size == 0) {
            for (Py_ssize_t p = 0; p < n; ++p) {
                char *to = rows.element(p);
                if constexpr (Copy::size == 8) {
                    long long value;
                    std::memcpy(&value, indices + p, 8);
                    _mm_stream_si64(reinterpret_cast<long long *>(to), value);
                } else {
                    int value;
                    std::memcpy(&value, indices + p, 4);
                    _mm_stream_si32(reinterpret_cast<int *>(to), value);
                }
                indices[p] = p;
            }
            _mm_sfence();  // the streamed stores are done before the call returns
            return;
        }
    }
    for (Py_ssize_t p = 0; p < n; ++p) {
        copy(rows.element(p), reinterpret_cast<const char *>(indices + p));
        indices[p] = p;
    }
}

// How many walkers move rows of `itemsize` bytes. Each step of a walker has a row (and an
// index) to fetch from memory, so more walkers keep more misses in flight, up to what the core
// can track: measured, rows within one cache line (16 to 64 bytes) moved fastest with 64
// walkers (1.5 to 2.5 times faster than with 16), wider rows with about 32 lines in flight in
// all (16 walkers for two lines a row, 8 for four) and clearly slower beyond. Rows of more
// than 16 lines (1 KB) move by one walker.
int walkers_for(size_t itemsize) noexcept {
    // The slots hold every walker's row: 64 of one line, or 32 / lines of `lines` lines.
    static_assert(max_walkers * 64 <= slot_bytes && 32 * 64 <= slot_bytes);
    const size_t lines = (itemsize + 63) / 64;
    return lines <= 1 ? max_walkers : static_cast<int>(32 / lines);
}

template <class Copy>
void move_elements(const ByteImage &rows, int64_t *indices, char *spare, Copy copy) noexcept {
    const int walkers = walkers_for(rows.itemsize);
    if (walkers >= 2)
        follow_cycles_interleaved(rows, indices, walkers, copy);
    else
        follow_cycles(rows, indices, spare, copy);
}

// False, with nothing changed, when indices[0, length) is not a permutation. `seen` is a
// cleared table of `length` bits, or null to check through the sign bits of `indices`.
bool permute_in_place(const ByteImage &rows, int64_t *indices, char *spare,
                      uint64_t *seen) noexcept {
    if (!(seen ? is_permutation(indices, rows.length, seen)
               : is_permutation_in_place(indices, rows.length)))
        return false;
    switch (rows.itemsize) {
    case 1: gather_through_indices(rows, indices, FixedBlock<1>{}); break;
    case 2: gather_through_indices(rows, indices, FixedBlock<2>{}); break;
    case 3: gather_through_indices(rows, indices, FixedBlock<3>{}); break;
    case 4: gather_through_indices(rows, indices, FixedBlock<4>{}); break;
    case 5: gather_through_indices(rows, indices, FixedBlock<5>{}); break;
    case 6: gather_through_indices(rows, indices, FixedBlock<6>{}); break;
    case 7: gather_through_indices(rows, indices, FixedBlock<7>{}); break;
    case 8: gather_through_indices(rows, indices, FixedBlock<8>{}); break;
    case 16: move_elements(rows, indices, spare, FixedBlock<16>{}); break;
    case 32: move_elements(rows, indices, spare, FixedBlock<32>{}); break;
    default: move_elements(rows, indices, spare, AnyBlock{rows.itemsize}); break;
    }
    return true;
}

// ---- module code ----

void permute_rows(PyObject *array, PyObject *indices) {
    ByteImage rows = byte_image_of(array, FrombufferDtype::keyword);
    auto order = bind<IndexView>(indices);
    if (order.size() < rows.length)
        raise(PyExc_ValueError, "indices is shorter than axis 0 of array");
    if (rows.overlaps(order.data(), static_cast<size_t>(order.size()) * sizeof(int64_t)))
        raise(PyExc_ValueError, "indices shares memory with array");

    auto [tmp_array, tmp] = new_array<ByteView>(tmp_spec, static_cast<Py_ssize_t>(rows.itemsize));

    // The bit table of the check; without it, the check takes the slower way through the
    // sign bits of `indices` rather than fail.
    const size_t words = (static_cast<size_t>(rows.length) + 63) / 64;
    std::unique_ptr<void, decltype(&PyMem_RawFree)> seen(
        words > 0 ? PyMem_RawCalloc(words, sizeof(uint64_t)) : nullptr, &PyMem_RawFree);

    bool permuted = false;
    without_lock([&] {
        permuted = permute_in_place(rows, order.elements(), tmp.data(),
                                    static_cast<uint64_t *>(seen.get()));
    });
    if (!permuted) raise(PyExc_ValueError, "indices is not a permutation of 0..length-1");
}

constexpr Function functions[] = {{
    .name = "permute_rows",
    .params = {"array", "indices"},
    .doc = "Reorder the first or only axis of 'array' into the order given by 'indices', without\n"
           "consuming additional input-sized memory. Both arrays are modified in the process: the\n"
           "indices cannot be reused afterwards!\n"
           "\n"
           ":param array: (ndarray) Array to be reordered, ndim=1 or more. The elements of axis 0\n"
           "                        must be either single values or C-contiguous arrays.\n"
           "\n"
           ":param indices: (ndarray, np.intp, ndim=1) Desired order. Must be C-contiguous.",
    .impl = typed<permute_rows>,
    .locals = {"base", "data", "length", "stride", "itemsize", "indices_view", "tmp", "i", "j",
               "k"},
}};

}  // namespace

QUORBEL_MODULE(permute_rows, {.numpy = NumpyApi::after_import_np, .functions = functions})
