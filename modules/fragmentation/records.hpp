// The fragment records returned to the host: full (45 bytes) and minimal (13 bytes), packed,
// little-endian, in the layouts that quorbel.dtypes.fragments and .basic_fragments describe.
#pragma once

#include "view.hpp"

#include <cstdint>

namespace fragmentation {

#pragma pack(push, 1)
struct CFragment {
    double mz;
    uint8_t charge;
    uint8_t LN;
    char loss[25];
    uint8_t nlosses;
    char stub;
    char ion_type;
    char term;
    uint8_t idx;
    uint8_t pep_id;
    uint8_t ranges[2][2];
};

struct CFragmentMinimal {
    double mz;
    char ion_type;
    char term;
    uint8_t idx;
    uint8_t start;
    uint8_t end;
};
#pragma pack(pop)

static_assert(sizeof(CFragment) == 45);
static_assert(sizeof(CFragmentMinimal) == 13);

inline constexpr qb::TypeInfo closs_t{"closs_t", 1, qb::Group::character};

inline constexpr qb::Field cfragment_fields[] = {
    {"mz", &qb::elem::double_::info, 0},
    {"charge", &qb::elem::uint8::info, 8},
    {"LN", &qb::elem::uint8::info, 9},
    {"loss", &closs_t, 10, 1, {25}},
    {"nlosses", &qb::elem::uint8::info, 35},
    {"stub", &qb::elem::char_::info, 36},
    {"ion_type", &qb::elem::char_::info, 37},
    {"term", &qb::elem::char_::info, 38},
    {"idx", &qb::elem::uint8::info, 39},
    {"pep_id", &qb::elem::uint8::info, 40},
    {"ranges", &qb::elem::uint8::info, 41, 2, {2, 2}},
};

inline constexpr qb::Field cfragment_minimal_fields[] = {
    {"mz", &qb::elem::double_::info, 0},
    {"ion_type", &qb::elem::char_::info, 8},
    {"term", &qb::elem::char_::info, 9},
    {"idx", &qb::elem::uint8::info, 10},
    {"start", &qb::elem::uint8::info, 11},
    {"end", &qb::elem::uint8::info, 12},
};

// Element tags for ArrayView.
struct cfragment {
    using type = CFragment;
    static constexpr qb::TypeInfo info{"cfragment_dtype", sizeof(CFragment), qb::Group::record,
                                       cfragment_fields, true};
};

struct cfragment_minimal {
    using type = CFragmentMinimal;
    static constexpr qb::TypeInfo info{"cfragment_minimal_dtype", sizeof(CFragmentMinimal),
                                       qb::Group::record, cfragment_minimal_fields, true};
};

}  // namespace fragmentation
