// Native scratch memory of kernels that outlives no call, with large blocks kept between calls
// so that repeated calls (and calls in several threads at once) do not pay for fresh pages and
// for unmapping them.
//
//     qb::ZeroedArray<uint64_t> table(count);            // zero-filled
//     qb::ZeroedArray<int64_t> scratch(count, qb::Clear::no);  // whatever the memory held
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace qb {

// Mappings of large blocks kept between calls. A fresh mapping costs a page fault per page
// on first touch, and unmapping one interrupts every other core running this process to
// flush its address-translation cache: with two threads building memberof's sets at once,
// those faults and flushes took more time than the sets themselves. A few mappings kept
// process-wide (each module has its own) and cleared on reuse avoid both. What is kept is bounded by `max_blocks` x `max_block_bytes`
// whatever the number of threads; larger blocks are mapped and unmapped every time.
//
// The lock is only ever tried: a thread that finds it taken goes without the cache for that
// block. Nothing waits, and a child forked while another thread held the lock still works
// (it maps fresh pages, as without a cache).
class MappingCache {
public:
    static constexpr size_t max_blocks = 4;
    // 16 MB and a page: a power-of-two table of 16 MB with the few slots mirrored past its end.
    static constexpr size_t max_block_bytes = (size_t{16} << 20) + 4096;

    struct Block {
        void *data = nullptr;
        size_t bytes = 0;
    };

    // The smallest kept mapping of at least `bytes`, taken out of the cache; none if no
    // mapping is large enough. Its contents are whatever the last user left.
    Block take(size_t bytes) noexcept {
        std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
        if (!hold) return {};
        Block *best = nullptr;
        for (Block &b : blocks_)
            if (b.data && b.bytes >= bytes && (!best || b.bytes < best->bytes)) best = &b;
        if (!best) return {};
        return std::exchange(*best, Block{});
    }

    // Keeps `block` for a later `take` if it is small enough and there is room (displacing
    // a smaller kept mapping if need be); unmaps what is not kept.
    void give(Block block) noexcept {
        std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
        if (block.bytes <= max_block_bytes && hold.try_lock()) {
            Block *slot = &blocks_[0];
            for (Block &b : blocks_)
                if (!b.data || (slot->data && b.bytes < slot->bytes)) slot = &b;
            if (!slot->data || slot->bytes < block.bytes) std::swap(*slot, block);
            hold.unlock();
        }
        if (block.data) munmap(block.data, block.bytes);
    }

    // Unmaps every kept mapping: the last resort before a mapping fails for lack of memory.
    void clear() noexcept {
        Block taken[max_blocks];
        if (std::unique_lock<std::mutex> hold(lock_, std::try_to_lock); hold) {
            for (size_t i = 0; i < max_blocks; ++i) taken[i] = std::exchange(blocks_[i], Block{});
        }
        for (Block &b : taken)
            if (b.data) munmap(b.data, b.bytes);
    }

    // Never destroyed: a thread still inside a kernel while the process exits may give its
    // mapping back after static destructors have run.
    static MappingCache &instance() noexcept {
        static MappingCache *cache = new MappingCache;
        return *cache;
    }

private:
    std::mutex lock_;
    Block blocks_[max_blocks];
};

// Whether a ZeroedArray starts zero-filled or holds whatever its memory held.
enum class Clear { yes, no };

// A zero-filled array that owns its memory; it may be made and freed without the interpreter
// lock. Small arrays come from calloc; large ones from a mapping, either kept from an earlier
// array (and cleared) or fresh (zero with no clearing pass), advised to use huge pages so that
// random accesses miss the address-translation cache less often. With Clear::no the contents are left as they come:
// only for arrays whose every element is written before it is read.
template <class U>
class ZeroedArray {
public:
    ZeroedArray() noexcept = default;
    explicit ZeroedArray(size_t count, Clear clear = Clear::yes) : bytes_(count * sizeof(U)) {
        if (bytes_ >= mapped_bytes) {
            MappingCache &cache = MappingCache::instance();
            MappingCache::Block kept = cache.take(bytes_);
            if (kept.data) {
                if (clear == Clear::yes) std::memset(kept.data, 0, bytes_);
                mapping_ = kept;
            } else {
                mapping_ = {map(bytes_), bytes_};
                if (!mapping_.data) {
                    cache.clear();
                    mapping_ = {map(bytes_), bytes_};
                    if (!mapping_.data) throw std::bad_alloc();
                }
                madvise(mapping_.data, bytes_, MADV_HUGEPAGE);  // a hint: refusal is harmless
            }
            data_ = static_cast<U *>(mapping_.data);
        } else {
            data_ = static_cast<U *>(clear == Clear::yes ? std::calloc(count, sizeof(U))
                                                         : std::malloc(bytes_ ? bytes_ : 1));
            if (!data_) throw std::bad_alloc();
        }
    }
    ZeroedArray(ZeroedArray &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)),
          mapping_(std::exchange(other.mapping_, {})) {}
    ZeroedArray &operator=(ZeroedArray &&other) noexcept {
        ZeroedArray old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        mapping_ = std::exchange(other.mapping_, {});
        return *this;
    }
    ~ZeroedArray() {
        if (!data_) return;
        if (mapping_.data)
            MappingCache::instance().give(mapping_);
        else
            std::free(data_);
    }

    U *get() const noexcept { return data_; }
    U &operator[](size_t i) const noexcept { return data_[i]; }

private:
    static constexpr size_t mapped_bytes = size_t{4} << 20;

    static void *map(size_t bytes) noexcept {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }

    U *data_ = nullptr;
    size_t bytes_ = 0;
    MappingCache::Block mapping_;  // the whole mapping behind `data_`, if it is one
};

}  // namespace qb
