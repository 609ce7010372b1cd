// Instance layout of quorbel.accel.span_collate.byte_ranges_context (a stand-in for the
// engine's own context type). span_dedup includes it so that its load-time size check
// compares against the real instance size.
#pragma once

#include "../byte_ranges.hpp"

struct ByteRangesContext {
    PyObject_HEAD
    host::ByteRanges ranges;  // holds the buffers of the four arguments alive
};
