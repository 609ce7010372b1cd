// The search of window_match done natively: for every limit, the first position in `masses`
// whose value is not less than the limit, exactly what np.searchsorted(masses, limits) returns
// (left side) when `masses` is ascending in NumPy's order.
//
// NumPy orders float64 values by `<`, with every NaN after every other value and all NaNs
// alike; -0.0 and 0.0 are equal. So an ascending array is a non-decreasing run of non-NaN
// values followed by its NaNs, and the position of a key is the number of masses less than it
// in that order: for a NaN key, the number of non-NaN masses.
//
// The index: every eighth mass is a sample; the range of finite masses is cut into equal
// buckets, about two to a sample, and a table holds where each bucket's samples begin. A key's
// bucket comes from one subtraction and one multiplication. The bucket function is monotone
// (each step rounds monotonically and the clamping keeps order), so a sample in a lower bucket
// than the key is less than the key and one in a higher bucket greater, whatever the rounding:
// the key's position lies between the last sample below its bucket and the first above it,
// mostly at most 16 masses, which SSE2 compares with the key a pair at a time. Uneven
// masses only make some ranges longer, and long ranges are bisected, so the worst case is a
// plain binary search.
//
// Building the index checks the order of every mass and buckets every eighth, in one pass.
// Searching reads the masses and the keys only: every position found lies in [0, len(masses)], whatever the
// values, so even masses changed by another thread during the search cannot send it outside.
//
// Masses and limits are read byte-wise: they may be columns of packed record arrays.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include <emmintrin.h>

namespace window_match {

inline double load_double(const char *p) noexcept {
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A one-dimensional run of float64 values at any stride and alignment. `Unit`: the stride is
// 8 bytes, so that the compiler sees plain indexing.
template <bool Unit>
struct Doubles {
    const char *data;
    std::ptrdiff_t stride;
    std::ptrdiff_t size;

    double operator[](std::ptrdiff_t i) const noexcept {
        return load_double(data + i * (Unit ? std::ptrdiff_t{8} : stride));
    }
};

// Masses less than `key` among the `window` masses from `at`, which all lie inside `masses`.
// SSE2 compares two values per instruction; a strided run compares one at a time.
constexpr std::ptrdiff_t window = 16;

template <bool Unit>
inline std::ptrdiff_t count_less(Doubles<Unit> masses, std::ptrdiff_t at, double key) noexcept {
    if constexpr (Unit) {
        const double *p = reinterpret_cast<const double *>(masses.data + at * 8);
        const __m128d k = _mm_set1_pd(key);
        // A true comparison is all ones, -1 as an integer: subtracting counts it.
        __m128i sum0 = _mm_setzero_si128(), sum1 = _mm_setzero_si128();
        for (int t = 0; t < window; t += 4) {
            sum0 = _mm_sub_epi64(sum0, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(p + t), k)));
            sum1 = _mm_sub_epi64(sum1, _mm_castpd_si128(_mm_cmplt_pd(_mm_loadu_pd(p + t + 2), k)));
        }
        const __m128i sum = _mm_add_epi64(sum0, sum1);
        return _mm_cvtsi128_si64(sum) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum));
    } else {
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t t = 0; t < window; ++t) count += masses[at + t] < key;
        return count;
    }
}

// Every `sample_step`-th mass, bucketed: where the samples of each bucket begin.
class MassIndex {
public:
    static constexpr std::ptrdiff_t sample_step = 8;
    // Samples per bucket, on average over an evenly spread range.
    static constexpr std::ptrdiff_t buckets_per_sample = 2;
    // Longest `masses` the index takes: sample numbers are kept in 32 bits.
    static constexpr std::ptrdiff_t max_masses = std::numeric_limits<uint32_t>::max() - 16;

    // Entries of the table of an index over up to `mass_count` masses: one per bucket and one
    // more, and the `spill` entries that building writes past them.
    static constexpr std::ptrdiff_t spill = 8;
    static std::ptrdiff_t table_size(std::ptrdiff_t mass_count) noexcept {
        return buckets_per_sample * (mass_count / sample_step + 1) + 1 + spill;
    }

    // An index over up to `mass_count` masses, in `table` of table_size(mass_count) entries.
    MassIndex(std::ptrdiff_t mass_count, uint32_t *table) noexcept
        : capacity_(table_size(mass_count) - 1 - spill), starts_(table) {}

    // Builds the index over `masses`; false, with the index unusable, when they are not
    // ascending in NumPy's order. The range of the buckets comes from the ends of `masses`;
    // one pass then checks the order and buckets the samples, reading every mass once.
    template <bool Unit>
    bool build(Doubles<Unit> masses) noexcept {
        std::ptrdiff_t n = masses.size;
        while (n > 0 && std::isnan(masses[n - 1])) --n;  // trailing NaNs: after everything
        non_nan_ = n;

        // Buckets cover the finite masses; infinities land in the first and the last bucket.
        // (Out of order, these bounds mean nothing, and the pass below says so.)
        std::ptrdiff_t first = 0, last = n - 1;
        while (first < n && masses[first] == -HUGE_VAL) ++first;
        while (last >= first && masses[last] == HUGE_VAL) --last;
        const std::ptrdiff_t samples = (n + sample_step - 1) / sample_step;
        samples_ = samples;
        buckets_ = 1;
        low_ = 0.0;
        scale_ = 0.0;
        if (last > first) {
            double low = masses[first], span = masses[last] - low;
            std::ptrdiff_t buckets = std::max<std::ptrdiff_t>(1, buckets_per_sample * samples);
            double scale = static_cast<double>(buckets) / span;
            // A span so small that the scale overflows, or so large that it is infinite, keeps
            // one bucket: every value then shares it.
            if (span > 0 && std::isfinite(span) && std::isfinite(scale) && scale > 0) {
                buckets_ = std::min(buckets, capacity_);
                low_ = low;
                scale_ = scale;
            }
        }
        last_bucket_ = static_cast<double>(buckets_ - 1);

        // starts_[b] = the samples in buckets below b, that is the first sample in bucket b or
        // above: sample k, in bucket b, is that for the entries after the previous sample's
        // bucket up to b. It writes eight entries from there whatever its bucket, without a
        // branch on the number, which follows no pattern; the entries past b that it writes
        // are written again by the samples that follow, and those past the last sample's
        // bucket at the end. (Out of order, the entries mean nothing but stay in the table.)
        uint32_t *starts = starts_;
        std::ptrdiff_t next = 0;  // the first entry still to be written for good
        auto place = [&](std::ptrdiff_t k, std::ptrdiff_t b) __attribute__((always_inline)) {
            const __m128i first = _mm_set1_epi32(static_cast<int>(k));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(starts + next), first);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(starts + next + 4), first);
            if (b >= next + spill) [[unlikely]]
                std::fill(starts + next + spill, starts + b + 1, static_cast<uint32_t>(k));
            next = std::max(next, b + 1);
        };
        bool in_order = n == 0 || masses[0] == masses[0];
        std::ptrdiff_t k = 0;
        if constexpr (Unit) {
            // Sample k and the masses up to the next sample: pairs at once, masses[i - 1 .. i]
            // against masses[i .. i + 1], the last pair reaching the next sample.
            const double *p = reinterpret_cast<const double *>(masses.data);
            __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
            for (; (k + 1) * sample_step + 1 <= n; ++k) {
                const double *s = p + k * sample_step;  // read with loadu: any alignment
                place(k, bucket(masses[k * sample_step]));
                for (int t = 0; t < sample_step; t += 2)
                    all = _mm_and_pd(all, _mm_cmple_pd(_mm_loadu_pd(s + t), _mm_loadu_pd(s + t + 1)));
            }
            in_order &= _mm_movemask_pd(all) == 3;
        }
        for (std::ptrdiff_t i = k * sample_step + 1; i < n; ++i) in_order &= masses[i - 1] <= masses[i];
        for (; k < samples; ++k) place(k, bucket(masses[k * sample_step]));
        if (!in_order) return false;
        std::fill(starts + next, starts + buckets_ + 1, static_cast<uint32_t>(samples));
        return true;
    }

    std::ptrdiff_t bucket(double value) const noexcept {
        double t = (value - low_) * scale_;
        if (!(t > 0)) return 0;  // below the range, or a NaN product of the one-bucket index
        if (t >= last_bucket_) return buckets_ - 1;
        return static_cast<std::ptrdiff_t>(t);
    }

    // The masses from `first` on, `length` of them, hold the boundary of `key`: every mass
    // before them is less than the key (in NumPy's order), none after them is.
    struct Range {
        std::ptrdiff_t first, length;
    };

    Range range(double key) const noexcept {
        if (key != key) return {non_nan_, 0};  // a NaN key goes after every other value
        std::ptrdiff_t b = bucket(key);
        // Samples in lower buckets are less than the key, samples in higher ones greater.
        std::ptrdiff_t below = starts_[b], above = starts_[b + 1];
        std::ptrdiff_t first = std::max<std::ptrdiff_t>((below - 1) * sample_step + 1, 0);
        std::ptrdiff_t end = std::min(above * sample_step, non_nan_);
        return {first, end - first};
    }

    // The number of masses less than `key`, given the key's range.
    template <bool Unit>
    static std::ptrdiff_t position(Doubles<Unit> masses, Range r, double key) noexcept {
        std::ptrdiff_t base = r.first, length = r.length;
        while (length > window) {
            std::ptrdiff_t half = length / 2;
            base = masses[base + half - 1] < key ? base + half : base;
            length -= half;
        }
        // Masses read past the range (inside `masses`) are not less than the key, NaN or not,
        // so a fixed-width count gives the answer without a branch per mass.
        if (base + window <= masses.size) return base + count_less(masses, base, key);
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t t = 0; t < length; ++t) count += masses[base + t] < key;
        return base + count;
    }

private:
    std::ptrdiff_t capacity_;  // buckets the table has room for
    uint32_t *starts_;
    std::ptrdiff_t buckets_ = 1;
    std::ptrdiff_t samples_ = 0;
    std::ptrdiff_t non_nan_ = 0;
    double low_ = 0.0, scale_ = 0.0, last_bucket_ = 0.0;
};

// The lower limits of `limits`: (N, M) float64 values at any strides.
struct KeyPlane {
    const char *data;
    std::ptrdiff_t rows, columns, row_stride, column_stride;
};

// The window bounds of the limits (lower[i, j], upper[i, j]): starts[w] and ends[w], w =
// i * columns + j, the positions of the lower and the upper limit. Windows are taken in the
// memory order of the planes, in batches: the ranges of a whole batch of lower limits are
// found first and their masses fetched, then searched, so that the cache misses of limits in
// random order overlap; then the batch's upper limits. The upper limit of a window lies mostly
// a few masses after its lower one, among the masses just read: when it is not below the
// lower limit (neither being NaN), its position is the lower one plus the masses from there
// that are less than it, counted over the next sixteen; only a wider window is searched for
// on its own.
//
// `take(start, end)` receives the bounds of every window, in the order w = 0, 1, ... The search
// is inlined into its caller, `take` with it: what `take` keeps across windows (running sums,
// the next window's number) are then the caller's locals in registers. Called on its own, it
// would reach them through the lambda's references, and its stores of the bounds (which might
// alias them, for all the compiler knows) would send each window's updates through memory.
template <bool Unit, class Take>
__attribute__((always_inline)) inline void search_windows(const MassIndex &index,
                                                          Doubles<Unit> masses, KeyPlane lower,
                                                          std::ptrdiff_t upper_offset,
                                                          Take &&take) noexcept {
    if (lower.row_stride == lower.columns * lower.column_stride) {  // one run of limits
        lower.columns *= lower.rows;
        lower.rows = lower.columns > 0 ? 1 : 0;
    }
    constexpr int batch = 16;
    double lows[batch], highs[batch];
    MassIndex::Range ranges[batch];
    int pending = 0;
    // Inlined at both calls, as the search is into its caller.
    auto flush = [&]() __attribute__((always_inline)) {
        // The lower limits of the whole batch first, then the upper ones: the positions of
        // the lower limits depend on nothing but their ranges, so the processor overlaps them,
        // instead of waiting at each window for its start before it counts on to its end.
        std::ptrdiff_t starts[batch];
        for (int q = 0; q < pending; ++q)
            starts[q] = MassIndex::position(masses, ranges[q], lows[q]);
        for (int q = 0; q < pending; ++q) {
            const double low = lows[q], high = highs[q];
            const std::ptrdiff_t start = starts[q];
            std::ptrdiff_t end;
            std::ptrdiff_t more = window;
            if (low <= high && start + window <= masses.size) more = count_less(masses, start, high);
            if (more < window) [[likely]]
                end = start + more;
            else
                end = MassIndex::position(masses, index.range(high), high);
            take(start, end);
        }
        pending = 0;
    };
    for (std::ptrdiff_t i = 0; i < lower.rows; ++i) {
        const char *row = lower.data + i * lower.row_stride;
        for (std::ptrdiff_t j = 0; j < lower.columns; ++j) {
            const char *at = row + j * lower.column_stride;
            const double low = load_double(at);
            const MassIndex::Range r = index.range(low);
            __builtin_prefetch(masses.data + r.first * (Unit ? 8 : masses.stride));
            lows[pending] = low;
            highs[pending] = load_double(at + upper_offset);
            ranges[pending] = r;
            if (++pending == batch) flush();
        }
    }
    flush();
}

}  // namespace window_match
