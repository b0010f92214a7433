// Model bytes -> wire reader, graph rebuild and every load-time rewrite.
// Besides memory errors and undefined behaviour, aborts when
//   - an empty edit does not give back the very bytes it was handed,
//   - a rewrite that changed something leaves a model the reader refuses,
//   - a rewrite finds its own pattern again in its output.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "renderer/le_onnx_edit.h"
#include "renderer/le_rewrites.h"

namespace {

using Bytes = std::vector<uint8_t>;

void readsBack(const Bytes& model) {
  std::vector<le::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::gsReadGraph(le::gsGraphOf(model), nodes, inits, inputs);
}

void walk(const Bytes& model) {
  le::GsReader r({model.data(), model.size()});
  le::GsField f;
  while (r.next(f)) {
    if (f.wire == 2) {
      // Any payload may be a nested message.
      le::GsReader inner(f.payload);
      le::GsField g;
      try {
        while (inner.next(g)) {
        }
      } catch (const std::runtime_error&) {
      }
    }
  }
  const le::GsSlice graph = le::gsGraphOf(model);
  std::vector<le::WdNode> nodes;
  le::wdReadNodes(graph, nodes);
  for (const auto& n : nodes) {
    le::gsFirstStr(le::hcPayload(n.whole), 3);
    std::vector<std::string> attrs;
    le::gsAllStr(n.payload, 1, attrs);
  }
  le::GsReader gr(graph);
  le::GsField f2;
  while (gr.next(f2)) {
    if (f2.field != 5 || f2.wire != 2) continue;
    std::vector<int64_t> dims;
    le::hcTensorDims(f2.payload, dims);
  }
}

// Runs one rewrite on a copy; a rewrite that changed the model must leave
// something the reader takes, and must not match again.
template <class Rewrite>
void rewriteOnce(const Bytes& model, Rewrite rewrite) {
  Bytes m = model;
  size_t n = 0;
  try {
    n = rewrite(m);
  } catch (const std::runtime_error&) {
    return;
  }
  if (n == 0) {
    if (m != model) std::abort();
    return;
  }
  try {
    readsBack(m);
  } catch (const std::runtime_error&) {
    std::abort();
  }
  if (rewrite(m) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes model(data, data + size);
  try {
    walk(model);
  } catch (const std::runtime_error&) {
  }

  try {
    Bytes out;
    le::gsRebuild(model, le::GsGraphEdit{}, out);
    if (out != model) std::abort();
  } catch (const std::runtime_error&) {
  }

  // An edit that touches everything it can.
  try {
    Bytes drop(size % 7, 1);
    const std::string name = size % 2 ? "boundary" : "P_rgb";
    const int64_t dims[4] = {-1, 12, static_cast<int64_t>(size), 0};
    le::GsGraphEdit edit;
    edit.drop = &drop;
    edit.dropPrgb = size & 1;
    edit.onlyPrgb = size & 2;
    edit.dropOutputs = size & 4;
    edit.name = &name;
    edit.dims = dims;
    edit.rank = size % 5;
    edit.declareAs = size & 8 ? 11 : 12;
    Bytes out;
    le::gsRebuild(model, edit, out);
    readsBack(out);
  } catch (const std::runtime_error&) {
  }

  try {
    le::graphHasBakedGridSampleFast(model);
  } catch (const std::runtime_error&) {
  }
  rewriteOnce(model, [](Bytes& m) { return le::rewriteGridSampleToFast(m); });
  rewriteOnce(model, [](Bytes& m) { return le::normaliseStudentBlend(m); });
  rewriteOnce(model, [](Bytes& m) { return le::rewriteHeadCubicResize(m); });
  rewriteOnce(model, [](Bytes& m) {
    std::string reason;
    return le::rewriteWarpBlockToCustomOp(m, reason);
  });

  try {
    le::WarpBlock block;
    std::string reason;
    le::findWarpBlock(model, &block, reason);
    std::string boundary;
    if (le::findSourceConeBoundary(model, boundary) != 1) boundary = "boundary";
    Bytes prep, perFrame;
    if (le::buildSourceConePrep(model, boundary, prep, reason)) readsBack(prep);
    const int64_t dims[4] = {1, 12, 16, 16};
    if (le::buildSourceConePerFrame(model, boundary, dims, 4, perFrame, reason)) readsBack(perFrame);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
