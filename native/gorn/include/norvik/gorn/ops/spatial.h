#pragma once

// What the convolution and pooling operators share: the meaning of their attributes, the
// row kinds of their attribute tables, and the per-axis description from which their
// output types are inferred.
//
// Attribute names, in every table and every kernel:
//  - Axes: `_depth` is the D axis, `_height` the H axis, `_width` the W axis of an input
//    laid out N, C, [D,] [H,] W (or named so by its layout). Tables list per-axis
//    attributes in the order depth, width, height.
//  - Pads are per side, in the order front, back, top, bottom, left, right:
//      pad_front / pad_back   before / after the samples along D,
//      pad_top   / pad_bottom before / after the samples along H,
//      pad_left  / pad_right  before / after the samples along W.
//    A pad counts samples; a negative pad removes samples from that side.
//  - stride_<axis>: step of the window between two outputs (at least 1).
//  - dilation_<axis>: distance between two taps of the kernel or window (at least 1; 1 is
//    dense).
//  - pool_<axis>: the pooling window, in samples (at least 1; a fresh node has 0 until it is
//    set).
//  - output_pad_<axis> (transposed convolutions): samples added after the last output
//    along that axis.
//  - groups: input and output channels are split into this many groups, each convolved
//    with its own slice of the weights (at least 1).
// Lower bounds are checked by checkBound (and validate), never when a value is stored.

#include <array>
#include <cstdint>

#include "norvik/gorn/op_node.h"

namespace norvik::gorn {

// ---------------------------------------------------------------------------------------
// Row kinds of the attribute tables.

// A stride, dilation or group count: 1 unless set, at least 1.
template <typename X>
AttrDef<X, int64_t> OneOrMoreAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).defaultInt(1).lowerBound(1).doc(doc);
}

// A pad or output pad: 0 unless set, unbounded.
template <typename X>
AttrDef<X, int64_t> ZeroByDefaultAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).defaultInt(0).doc(doc);
}

// A pooling window: no default (0 until set), at least 1.
template <typename X>
AttrDef<X, int64_t> WindowAttr(const char* name, int64_t X::*field, const char* doc) {
  return AttrDef(name, field).lowerBound(int64_t{1}).doc(doc);
}

// ---------------------------------------------------------------------------------------
// One spatial axis of an operator node, for its output type: the fields that act along it.
// A null field stands for the neutral value (dilation 1, output pad 0); a null window
// means the kernel size is read from the weights.
template <typename X>
struct SpatialAxis {
  char axis;  // 'D', 'H' or 'W'
  int64_t X::*stride;
  int64_t X::*pad_begin;
  int64_t X::*pad_end;
  int64_t X::*dilation = nullptr;
  int64_t X::*window = nullptr;
  int64_t X::*output_pad = nullptr;
};

// validate of these operators: between min and max inputs, all defined, then the lower
// bounds (checkBound).
NORVIK_API void ValidateSpatial(const OperationNode& node, size_t min, size_t max);

}  // namespace norvik::gorn
