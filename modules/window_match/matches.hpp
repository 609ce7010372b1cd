// The two passes of window_match over the window bounds, native integers and views only, run
// without the interpreter lock: counting sizes every output exactly, emitting fills the outputs
// that a call asked for. Also the bounds that the native search (mass_search.hpp) fills in
// scratch memory of the call's own.
#pragma once

#include "scratch.hpp"
#include "view.hpp"

#include "mass_search.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace window_match {

using qb::Access;
using qb::ArrayView;
using qb::Clear;
using qb::Layout;
using qb::ZeroedArray;
namespace elem = qb::elem;

// The kernels never read `masses` and `limits` (NumPy's searchsorted does), and read `ids`
// byte-wise, so all three bind at any alignment: a column of a packed record array will do.
using Masses = ArrayView<elem::byte_wise<elem::float_t>, 1, Layout::strided, Access::readonly>;
using Limits = ArrayView<elem::byte_wise<elem::float_t>, 3>;
using WindowBounds = ArrayView<elem::intp, 2, Layout::contiguous>;  // start or end positions
using RecordField = ArrayView<elem::intp, 1>;                        // a field of `results`
using IndexArray = ArrayView<elem::intp, 1, Layout::contiguous>;
using Ids = ArrayView<elem::byte_wise<elem::intp>, 1, Layout::strided, Access::readonly>;

// What the counting pass finds.
struct Tally {
    int64_t total_matches = 0;
    int64_t num_matching_masses = 0;
    int64_t lowest_position = 0;   // smallest and largest window bound seen (0 if none),
    int64_t highest_position = 0;  // so that the caller can check them against `masses`
    bool overflow = false;         // total_matches does not fit in 64 bits
};

// The window bounds: window (i, j) covers the reference positions starts[w] <= index < ends[w],
// w = i * jmax + j (both C-contiguous, of one shape).
struct Bounds {
    const int64_t *starts = nullptr;
    const int64_t *ends = nullptr;
    Py_ssize_t imax = 0, jmax = 0;
};

// Counts the matches of every window and the search masses with at least one match.
inline Tally count_matches(const Bounds &bounds) noexcept {
    const Py_ssize_t imax = bounds.imax, jmax = bounds.jmax;
    const int64_t *starts = bounds.starts;
    const int64_t *ends = bounds.ends;
    int64_t lowest = 0, highest = 0, total = 0, num_matching_masses = 0;
    bool overflow = false;
    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < imax; ++i) {
        int64_t mass_total = 0;
        for (Py_ssize_t j = 0; j < jmax; ++j, ++w) {
            const int64_t start = starts[w], end = ends[w];
            lowest = std::min(lowest, std::min(start, end));
            highest = std::max(highest, std::max(start, end));
            // Unsigned: the bounds are checked only after the pass and must not overflow here.
            const uint64_t count = end > start ? uint64_t(end) - uint64_t(start) : 0;
            overflow |= __builtin_add_overflow(mass_total, count, &mass_total);
        }
        overflow |= __builtin_add_overflow(total, mass_total, &total);
        num_matching_masses += mass_total > 0;
    }
    return Tally{.total_matches = total,
                 .num_matching_masses = num_matching_masses,
                 .lowest_position = lowest,
                 .highest_position = highest,
                 .overflow = overflow};
}

// The outputs that a call asked for, bound as views; an output not asked for is unbound.
struct Outputs {
    RecordField result_mass_indices;
    RecordField result_ids;
    IndexArray unique_indices_view;
    IndexArray unique_counts_view;
};

// Writes one record per (window, reference position) in the order i, j, position, and one
// unique entry (index and count) per search mass with at least one match. The bounds have been
// checked against `masses`, and `ids_view` is at least as long as `masses`.
template <bool ReturnMatches, bool HaveIds>
void emit_matches(const Bounds &bounds, const Ids &ids_view, const Outputs &out) noexcept {
    const Py_ssize_t imax = bounds.imax, jmax = bounds.jmax;
    const int64_t *starts = bounds.starts;
    const int64_t *ends = bounds.ends;
    const Py_ssize_t windows = imax * jmax;
    char *mass_index_at = out.result_mass_indices.data();
    char *id_at = out.result_ids.data();
    const Py_ssize_t mass_index_stride = out.result_mass_indices.stride(0);
    const Py_ssize_t id_stride = out.result_ids.stride(0);
    const char *ids = ids_view.data();
    const Py_ssize_t ids_stride = ids_view.stride(0);
    int64_t *unique_indices = reinterpret_cast<int64_t *>(out.unique_indices_view.data());
    int64_t *unique_counts = reinterpret_cast<int64_t *>(out.unique_counts_view.data());
    const bool per_mass = unique_indices || unique_counts;
    int64_t unique_entry = 0;

    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < imax; ++i) {
        int64_t mass_total = 0;
        for (Py_ssize_t j = 0; j < jmax; ++j, ++w) {
            const int64_t start = starts[w], end = ends[w];
            if constexpr (ReturnMatches && HaveIds) {
                // The ids of a window lie anywhere in `ids`: fetch them a few windows early
                // (a prefetch never faults, so an empty window's bound is harmless).
                constexpr Py_ssize_t lookahead = 8;
                if (w + lookahead < windows)
                    __builtin_prefetch(ids + starts[w + lookahead] * ids_stride);
            }
            if (end <= start) continue;
            mass_total += end - start;
            if constexpr (ReturnMatches) {
                for (int64_t index = start; index < end; ++index) {
                    *reinterpret_cast<int64_t *>(mass_index_at) = i;
                    if constexpr (HaveIds)
                        std::memcpy(id_at, ids + index * ids_stride, sizeof(int64_t));
                    else
                        *reinterpret_cast<int64_t *>(id_at) = index;
                    mass_index_at += mass_index_stride;
                    id_at += id_stride;
                }
            }
        }
        if (per_mass && mass_total > 0) {
            if (unique_indices) unique_indices[unique_entry] = i;
            if (unique_counts) unique_counts[unique_entry] = mass_total;
            ++unique_entry;
        }
    }
}

// How the packed writer reads ids: none (the id is the position), contiguous, or strided.
enum class IdSource { positions, contiguous, strided };

// The same records as emit_matches, for the layout of `result_dtype` itself (mass_index at
// byte 0, id at byte 8, 16 bytes per record): one 16-byte store per record. A window with at
// most 4 x `Groups` matches is written as that many groups of four records, whatever its
// count: without a branch on the count, which follows no pattern, and writing records too
// many, which the next windows overwrite (they write from where this window ends, in order).
// A window with more matches writes its groups in a loop; near the end of the records, or of
// `ids`, every record is written singly.
template <IdSource Source, int Groups>
void emit_packed_records(const Bounds &bounds, const Ids &ids_view, char *records,
                         int64_t total, int64_t *unique_indices, int64_t *unique_counts) noexcept {
    const Py_ssize_t imax = bounds.imax, jmax = bounds.jmax;
    const int64_t *starts = bounds.starts;
    const int64_t *ends = bounds.ends;
    const Py_ssize_t windows = imax * jmax;
    const char *ids = ids_view.data();
    const Py_ssize_t ids_stride = ids_view.stride(0);
    const int64_t ids_length = ids_view.size();
    const bool per_mass = unique_indices || unique_counts;
    constexpr int64_t fixed = 4 * Groups;  // records written by a window of at most that many
    int64_t unique_entry = 0, row = 0;

    auto id_of = [&](int64_t index) {
        if constexpr (Source == IdSource::positions) return index;
        int64_t id;
        std::memcpy(&id, ids + index * (Source == IdSource::contiguous ? 8 : ids_stride), 8);
        return id;
    };
    auto store = [&](int64_t at, __m128i record) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(records + at * 16), record);
    };
    // Records row + k .. row + k + 3, for the reference positions start + k ..
    auto four = [&](__m128i mass_index, int64_t row, int64_t start, int64_t k) {
        const int64_t index = start + k;
        if constexpr (Source == IdSource::contiguous) {
            const __m128i *from = reinterpret_cast<const __m128i *>(ids + index * 8);
            const __m128i id01 = _mm_loadu_si128(from), id23 = _mm_loadu_si128(from + 1);
            store(row + k, _mm_unpacklo_epi64(mass_index, id01));
            store(row + k + 1, _mm_unpackhi_epi64(mass_index, id01));
            store(row + k + 2, _mm_unpacklo_epi64(mass_index, id23));
            store(row + k + 3, _mm_unpackhi_epi64(mass_index, id23));
        } else {
            for (int64_t t = 0; t < 4; ++t)
                store(row + k + t,
                      _mm_unpacklo_epi64(mass_index, _mm_cvtsi64_si128(id_of(index + t))));
        }
    };

    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < imax; ++i) {
        int64_t mass_total = 0;
        const __m128i mass_index = _mm_set1_epi64x(i);
        for (Py_ssize_t j = 0; j < jmax; ++j, ++w) {
            const int64_t start = starts[w], end = ends[w];
            if constexpr (Source != IdSource::positions) {
                // The ids of a window lie anywhere in `ids`: fetch them a few windows early
                // (a prefetch never faults, so an empty window's bound is harmless).
                constexpr Py_ssize_t lookahead = 8;
                if (w + lookahead < windows)
                    __builtin_prefetch(ids + starts[w + lookahead] * ids_stride);
            }
            const int64_t count = std::max<int64_t>(end - start, 0);
            mass_total += count;
            bool in_bounds = row + fixed <= total;
            if constexpr (Source != IdSource::positions) in_bounds &= start + fixed <= ids_length;
            if (count <= fixed && in_bounds) [[likely]] {
                for (int64_t k = 0; k < fixed; k += 4) four(mass_index, row, start, k);
            } else if (count > 0) {
                const int64_t rounded = (count + 3) & ~int64_t{3};
                bool whole_fours = row + rounded <= total;
                if constexpr (Source != IdSource::positions)
                    whole_fours &= start + rounded <= ids_length;
                if (whole_fours) {
                    for (int64_t k = 0; k < count; k += 4) four(mass_index, row, start, k);
                } else {
                    for (int64_t k = 0; k < count; ++k)
                        store(row + k,
                              _mm_unpacklo_epi64(mass_index, _mm_cvtsi64_si128(id_of(start + k))));
                }
            }
            row += count;
        }
        if (per_mass && mass_total > 0) {
            if (unique_indices) unique_indices[unique_entry] = i;
            if (unique_counts) unique_counts[unique_entry] = mass_total;
            ++unique_entry;
        }
    }
}

// emit_packed_records with as many groups per window as cover most windows, given the mean
// count: a window with more takes a mispredicted branch, a group too many costs four stores
// to lines in the cache.
template <IdSource Source>
void emit_packed_records(const Bounds &bounds, const Ids &ids_view, char *records,
                         int64_t total, int64_t *unique_indices, int64_t *unique_counts) noexcept {
    const double windows = static_cast<double>(bounds.imax) * static_cast<double>(bounds.jmax);
    const double mean = windows > 0 ? static_cast<double>(total) / windows : 0.0;
    // Counts spread about like Poisson's: most lie below the mean plus 1.5 square roots.
    const double most = mean + 1.5 * std::sqrt(mean);
    auto run = [&]<int Groups>() {
        emit_packed_records<Source, Groups>(bounds, ids_view, records, total, unique_indices,
                                            unique_counts);
    };
    if (most <= 4)
        run.template operator()<1>();
    else if (most <= 8)
        run.template operator()<2>();
    else if (most <= 12)
        run.template operator()<3>();
    else
        run.template operator()<4>();
}

inline void emit(bool return_matches, bool have_ids, const Bounds &bounds, const Ids &ids_view,
          const Outputs &out, int64_t total_matches) noexcept {
    char *records = out.result_mass_indices.data();
    // result_dtype as the module makes it (a caller may set another): packed records.
    const bool packed = return_matches && out.result_mass_indices.stride(0) == 16 &&
                        out.result_ids.stride(0) == 16 && out.result_ids.data() == records + 8;
    auto *unique_indices = reinterpret_cast<int64_t *>(out.unique_indices_view.data());
    auto *unique_counts = reinterpret_cast<int64_t *>(out.unique_counts_view.data());
    if (packed && !have_ids)
        emit_packed_records<IdSource::positions>(bounds, ids_view, records, total_matches,
                                                 unique_indices, unique_counts);
    else if (packed && ids_view.stride(0) == 8)
        emit_packed_records<IdSource::contiguous>(bounds, ids_view, records, total_matches,
                                                  unique_indices, unique_counts);
    else if (packed)
        emit_packed_records<IdSource::strided>(bounds, ids_view, records, total_matches,
                                               unique_indices, unique_counts);
    else if (!return_matches)
        emit_matches<false, false>(bounds, ids_view, out);
    else if (have_ids)
        emit_matches<true, true>(bounds, ids_view, out);
    else
        emit_matches<true, false>(bounds, ids_view, out);
}

// The window bounds of the native search: planes 0 and 1 of what np.searchsorted(masses,
// limits) returns, in scratch memory of the call's own, followed by the search's index.
struct NativeBounds {
    ZeroedArray<int64_t> scratch;
    int64_t *positions = nullptr;
    uint32_t *index_table = nullptr;
    Py_ssize_t imax = 0, jmax = 0;

    // Throws std::bad_alloc.
    NativeBounds(Py_ssize_t imax_, Py_ssize_t jmax_, Py_ssize_t mass_count)
        : imax(imax_), jmax(jmax_) {
        const size_t bounds = 2 * static_cast<size_t>(imax * jmax);
        const size_t table = static_cast<size_t>(MassIndex::table_size(mass_count));
        scratch = ZeroedArray<int64_t>(bounds + (table + 1) / 2, Clear::no);
        positions = scratch.get();
        index_table = reinterpret_cast<uint32_t *>(positions + bounds);
    }

    Bounds bounds() const noexcept { return {positions, positions + imax * jmax, imax, jmax}; }
};

// Builds the index over `masses` and, when they are ascending in NumPy's order, fills `out`
// with the bounds of every window, applies the max_count filter and counts the matches as
// count_matches does, all as each window is found. The bounds all lie in [0, len(masses)], so
// that the lowest and highest bound need not be tracked. False, with nothing searched, for
// masses out of order.
template <bool Unit>
bool search_windows(MassIndex &index, Doubles<Unit> masses, const KeyPlane &lower,
                    Py_ssize_t upper_offset, Py_ssize_t max_count, NativeBounds &out,
                    Tally &tally) noexcept {
    if (!index.build(masses)) return false;
    const Py_ssize_t windows = out.imax * out.jmax, jmax = out.jmax;
    int64_t *starts = out.positions, *ends = starts + windows;
    int64_t total = 0, num_matching_masses = 0, mass_total = 0;
    bool overflow = false;
    Py_ssize_t w = 0, j = 0;
    search_windows(index, masses, lower, upper_offset, [&](int64_t start, int64_t end) {
        // Empties a window with more than max_count matches, as the NumPy steps of the search
        // through `np` do.
        if (max_count > 0 && end - start > max_count) end = start;
        starts[w] = start;
        ends[w] = end;
        ++w;
        overflow |= __builtin_add_overflow(mass_total, std::max<int64_t>(end - start, 0),
                                           &mass_total);
        if (++j == jmax) {  // the last window of a search mass
            num_matching_masses += mass_total > 0;
            overflow |= __builtin_add_overflow(total, mass_total, &total);
            mass_total = 0;
            j = 0;
        }
    });
    tally = Tally{.total_matches = total, .num_matching_masses = num_matching_masses,
                  .overflow = overflow};
    return true;
}

}  // namespace window_match
