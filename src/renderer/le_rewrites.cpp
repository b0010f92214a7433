/*
 * Rewrites a serialized ONNX model in place, working directly on the protobuf wire format during
 * the renderer's load-time graph changes. Each public entry point reparses the model bytes into a
 * Graph index: nodes in file order, initializers, declared names, and which nodes produce and read
 * each value. It matches a pattern against that index and calls patchModel once to splice
 * replacement node fields, append new nodes or initializers, and add the custom-domain opset
 * import when a custom op was introduced. The rewrites turn eligible GridSamples into
 * GridSampleFast, the student blend MatMul into Gemm, and one cubic x2 Resize into Pad, depthwise
 * Conv and DepthToSpace; they also fuse a GridSample and its recombination into one WarpDirector
 * node. The source-cone builders split a graph around one boundary value into a prep graph and a
 * per-frame graph. Each call starts from the bytes it is given, so calls can be chained, and a 0
 * or false return leaves the model untouched.
 */
#include "renderer/le_rewrites.h"

#include <bit>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "renderer/le_onnx_edit.h"

namespace le {

namespace {

// Domain written on every custom node and on the opset import that patchModel appends;
// hasCustomOpset compares against it so the import is added only once.
constexpr const char* kCustomDomain = "com.tavimorn";
// The graph input the source cone starts from; coneGraph refuses a model that does not declare it
// as an input.
constexpr const char* kPrgb = "P_rgb";

// An attribute's name plus its whole AttributeProto bytes; values are decoded only on demand by
// attrS, attrI and attrF.
struct Attr {
  std::string name;
  GsSlice payload;
};

// A node with what the rewrites look at.
struct Node {
  // The complete NodeProto bytes, kept so that nodeWithout can copy the untouched fields verbatim.
  GsSlice payload;
  std::string op;
  std::string name;
  std::string domain;
  // In declaration order; an omitted optional input appears as an empty string, which is how
  // isCubicX2Resize checks for an absent roi.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attr> attrs;

  // Linear scan that returns the first attribute with that name, or nullptr when the node has
  // none.
  const Attr* attr(const std::string& n) const {
    for (const auto& a : attrs)
      if (a.name == n) return &a;
    return nullptr;
  }
  bool readsValue(const std::string& v) const {
    for (const auto& in : inputs)
      if (in == v) return true;
    return false;
  }
};

// Node indices are positions among the GraphProto's length-delimited node fields, which is the
// same count patchModel keeps, so an index found here can key a replacement there.
struct Graph {
  std::vector<Node> nodes;
  // emplace keeps the first tensor when two initializers share a name.
  std::unordered_map<std::string, GsSlice> initializers;  // name -> TensorProto
  std::unordered_set<std::string> inputs;
  std::unordered_set<std::string> outputs;
  std::unordered_set<std::string> valueInfos;
  // value -> first producing node; value -> reading nodes (each node once)
  std::unordered_map<std::string, size_t> producer;
  // A node that reads a value twice (Mul(x, x)) appears once, so readers(v).size() counts nodes,
  // not input slots.
  std::unordered_map<std::string, std::vector<size_t>> consumers;

  const Node* producerOf(const std::string& v) const {
    auto it = producer.find(v);
    return it == producer.end() ? nullptr : &nodes[it->second];
  }
  // Returns a reference to a static empty vector for unknown values, so callers can loop over the
  // result without checking first.
  const std::vector<size_t>& readers(const std::string& v) const {
    static const std::vector<size_t> kNone;
    auto it = consumers.find(v);
    return it == consumers.end() ? kNone : it->second;
  }
};

// Only length-delimited fields are collected; any field with another wire type is skipped. An
// attribute's name is read from inside its payload.
Node readNode(GsSlice payload) {
  Node n;
  n.payload = payload;
  GsReader r(payload);
  GsField f;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    switch (f.field) {
      case onnx_field::kNodeInput: n.inputs.push_back(f.payload.str()); break;
      case onnx_field::kNodeOutput: n.outputs.push_back(f.payload.str()); break;
      case onnx_field::kNodeName: n.name = f.payload.str(); break;
      case onnx_field::kNodeOpType: n.op = f.payload.str(); break;
      case onnx_field::kNodeDomain: n.domain = f.payload.str(); break;
      case onnx_field::kNodeAttribute:
        n.attrs.push_back({gsFirstStr(f.payload, onnx_field::kAttrName), f.payload});
        break;
      default: break;
    }
  }
  return n;
}

Graph readGraph(GsSlice bytes) {
  Graph g;
  GsReader r(bytes);
  GsField f;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    switch (f.field) {
      case onnx_field::kGraphNode: g.nodes.push_back(readNode(f.payload)); break;
      case onnx_field::kGraphInitializer:
        g.initializers.emplace(gsFirstStr(f.payload, onnx_field::kTensorName), f.payload);
        break;
      case onnx_field::kGraphInput: g.inputs.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName)); break;
      case onnx_field::kGraphOutput: g.outputs.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName)); break;
      case onnx_field::kGraphValueInfo:
        g.valueInfos.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName));
        break;
      default: break;
    }
  }
  // The indexes are built after all nodes are read, so a node's index is final. Empty names
  // (omitted optional inputs or outputs) never enter producer or consumers.
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    for (const auto& out : g.nodes[i].outputs)
      if (!out.empty()) g.producer.emplace(out, i);
    // Per-node set that stops a node from being listed twice under the same value.
    std::unordered_set<std::string> seen;
    for (const auto& in : g.nodes[i].inputs)
      if (!in.empty() && seen.insert(in).second) g.consumers[in].push_back(i);
  }
  return g;
}

// String, int and float values of an attribute; absent fields read as empty
// or zero.
std::string attrS(const Attr* a) { return a ? gsFirstStr(a->payload, onnx_field::kAttrS) : std::string(); }

// Returns true whenever the attribute exists, with v reset to 0 and then set by the last varint i
// field. When the attribute is absent it returns false and leaves v alone, which is how callers
// keep defaults such as group = 1 or align_corners = 0.
bool attrI(const Attr* a, int64_t& v) {
  if (!a) return false;
  GsReader r(a->payload);
  GsField f;
  v = 0;
  while (r.next(f))
    if (f.field == onnx_field::kAttrI && f.wire == 0) v = static_cast<int64_t>(f.value);
  return true;
}

// Reads the first fixed32 f field. v is written only on a true return, so hcReadAttrs substitutes
// -0.75 when it returns false.
bool attrF(const Attr* a, float& v) {
  if (!a) return false;
  GsReader r(a->payload);
  GsField f;
  while (r.next(f)) {
    if (f.field == onnx_field::kAttrF && f.wire == 5) {
      // f.whole starts with the field tag, so the four value bytes are its last four.
      std::memcpy(&v, f.whole.data + f.whole.size - 4, 4);
      return true;
    }
  }
  return false;
}

// ONNX writes the standard domain as either an empty string or "ai.onnx"; both count as standard
// here.
bool defaultDomain(const Node& n) { return n.domain.empty() || n.domain == "ai.onnx"; }

// The NodeProto without the fields listed, in their order.
std::vector<uint8_t> nodeWithout(const Node& n, std::initializer_list<unsigned> dropped) {
  std::vector<uint8_t> out;
  out.reserve(n.payload.size + 32);
  GsReader r(n.payload);
  GsField f;
  while (r.next(f)) {
    bool drop = false;
    for (unsigned d : dropped) drop = drop || f.field == d;
    if (!drop) gsPutRaw(out, f.whole);
  }
  return out;
}

void putStrField(std::vector<uint8_t>& out, unsigned field, const std::string& s) {
  gsPutBytes(out, field, s.data(), s.size());
}

// Wraps a NodeProto as a GraphProto node field so patchModel can splice it into the graph as-is.
std::vector<uint8_t> asGraphNode(const std::vector<uint8_t>& nodeProto) {
  std::vector<uint8_t> out;
  gsPutBytes(out, onnx_field::kGraphNode, nodeProto.data(), nodeProto.size());
  return out;
}

bool hasCustomOpset(const std::vector<uint8_t>& model) {
  GsReader r({model.data(), model.size()});
  GsField f;
  while (r.next(f))
    if (f.field == onnx_field::kModelOpsetImport && f.wire == 2 &&
        gsFirstStr(f.payload, onnx_field::kOpsetDomain) == kCustomDomain)
      return true;
  return false;
}

// Writes `model` again with graph node i replaced by `replace[i]` (whole
// GraphProto fields; empty bytes drop the node), `tail` appended to the
// graph and, when asked, the custom-domain opset import appended to the
// model. Everything else is copied as it stood.
void patchModel(std::vector<uint8_t>& model, const std::map<size_t, std::vector<uint8_t>>& replace,
                const std::vector<uint8_t>& tail, bool customOpset) {
  // Only the first graph field is rebuilt; every other model field, including any later graph
  // field, is copied raw in its original position.
  std::vector<uint8_t> out;
  out.reserve(model.size() + tail.size() + 256);
  GsReader r({model.data(), model.size()});
  GsField f;
  bool graphSeen = false;
  while (r.next(f)) {
    if (graphSeen || f.field != onnx_field::kModelGraph || f.wire != 2) {
      gsPutRaw(out, f.whole);
      continue;
    }
    graphSeen = true;
    std::vector<uint8_t> graph;
    graph.reserve(f.payload.size + tail.size() + 256);
    GsReader gr(f.payload);
    GsField gf;
    // Counts only length-delimited node fields, matching readGraph's numbering, so replace keys
    // line up with Graph::nodes indices.
    size_t index = 0;
    while (gr.next(gf)) {
      if (gf.field == onnx_field::kGraphNode && gf.wire == 2) {
        auto it = replace.find(index++);
        if (it != replace.end()) {
          // An empty replacement inserts nothing, which removes the node; a replacement may also
          // hold several node fields, as rewriteHeadCubicResize uses.
          graph.insert(graph.end(), it->second.begin(), it->second.end());
          continue;
        }
      }
      gsPutRaw(graph, gf.whole);
    }
    // The tail goes after the graph's existing fields, so new initializers and nodes end up last
    // in the graph.
    graph.insert(graph.end(), tail.begin(), tail.end());
    gsPutBytes(out, onnx_field::kModelGraph, graph.data(), graph.size());
  }
  // Checks the original model (it is swapped only below), so a model that already imports the
  // custom domain does not get a second import.
  if (customOpset && !hasCustomOpset(model)) {
    std::vector<uint8_t> opset;
    putStrField(opset, onnx_field::kOpsetDomain, kCustomDomain);
    // The tag of field kOpsetVersion with wire type 0 (a varint), followed by version 1.
    gsPutVarint(opset, onnx_field::kOpsetVersion << 3);
    gsPutVarint(opset, 1);
    gsPutBytes(out, onnx_field::kModelOpsetImport, opset.data(), opset.size());
  }
  // The model is replaced only after the whole rebuild, so the input bytes stay readable
  // throughout.
  model.swap(out);
}

// ---------------------------------------------------------------- GridSample

bool gsIsRewritableGridSample(const Node& n) {
  // Both mode and padding_mode must be present and explicit; a node that relies on the attribute
  // defaults is not rewritten. align_corners may be absent, and then it reads as 0.
  if (n.op != "GridSample" || !defaultDomain(n)) return false;
  const Attr* mode = n.attr("mode");
  if (!mode) return false;
  const std::string m = attrS(mode);
  if (m != "bilinear" && m != "linear") return false;
  const Attr* padding = n.attr("padding_mode");
  if (!padding || attrS(padding) != "border") return false;
  int64_t align = 0;
  attrI(n.attr("align_corners"), align);
  return align == 0;
}

std::vector<uint8_t> gsRewriteNode(const Node& n) {
  // The kernel implements exactly bilinear/border/align_corners 0, so the
  // attributes go with the op type.
  std::vector<uint8_t> p =
      nodeWithout(n, {onnx_field::kNodeOpType, onnx_field::kNodeAttribute, onnx_field::kNodeDomain});
  putStrField(p, onnx_field::kNodeOpType, "GridSampleFast");
  putStrField(p, onnx_field::kNodeDomain, kCustomDomain);
  return asGraphNode(p);
}

// ------------------------------------------------------------- student blend

bool gsIsStudentBlendMatMul(const Node& n) {
  // Matched by the exact node name, and only when the node has two inputs and no attributes.
  return n.op == "MatMul" && n.name == "/s2/blend" && n.inputs.size() == 2 && n.attrs.empty() && defaultDomain(n);
}

std::vector<uint8_t> gsRewriteBlendNode(const Node& n) {
  // With the domain field removed the node falls back to the default domain. Gemm with no
  // attributes computes A times B, which matches MatMul when both inputs are 2-D.
  std::vector<uint8_t> p = nodeWithout(n, {onnx_field::kNodeOpType, onnx_field::kNodeDomain});
  putStrField(p, onnx_field::kNodeOpType, "Gemm");
  return asGraphNode(p);
}

// ------------------------------------------------------------ head cubic x2

HcAttrs hcReadAttrs(const Node& n) {
  HcAttrs a;
  a.mode = attrS(n.attr("mode"));
  a.coordinateTransformationMode = attrS(n.attr("coordinate_transformation_mode"));
  a.keepAspectRatioPolicy = attrS(n.attr("keep_aspect_ratio_policy"));
  a.hasCubicCoeffA = attrF(n.attr("cubic_coeff_a"), a.cubicCoeffA);
  // -0.75 is the ONNX default for cubic_coeff_a, used when the attribute is absent.
  if (!a.hasCubicCoeffA) a.cubicCoeffA = -0.75f;
  attrI(n.attr("exclude_outside"), a.excludeOutside);
  attrI(n.attr("antialias"), a.antialias);
  // Only whether axes is present matters: isCubicX2Resize rejects any node that carries it.
  a.hasAxes = n.attr("axes") != nullptr;
  return a;
}

// Keys' cubic convolution weights for the four taps around a sample whose
// offset past its left tap is t, normalised to sum 1.
void hcTaps(double t, double a, double taps[4]) {
  // d holds the distances from the sample to the taps at -1, 0, 1 and 2. For example, t = 0.5 and
  // a = -0.75 give d = {1.5, 0.5, 0.5, 1.5}, so the weights are {-0.09375, 0.59375, 0.59375,
  // -0.09375}, which sum to 1.
  const double d[4] = {1.0 + t, t, 1.0 - t, 2.0 - t};
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = d[i];
    double w;
    if (x <= 1.0) w = ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    else if (x < 2.0) w = a * x * x * x - 5.0 * a * x * x + 8.0 * a * x - 4.0 * a;
    else w = 0.0;
    taps[i] = w;
    sum += w;
  }
  // Dividing by the sum keeps the four weights summing to 1 after floating-point rounding.
  for (int i = 0; i < 4; ++i) taps[i] /= sum;
}

// The four float values of a FLOAT initializer, from raw_data or float_data.
bool floatValues(GsSlice tensor, std::vector<float>& values) {
  GsReader r(tensor);
  GsField f;
  int64_t dataType = -1;
  GsSlice raw;
  bool hasRaw = false;
  std::vector<float> fromFloatData;
  while (r.next(f)) {
    if (f.field == onnx_field::kTensorDataType && f.wire == 0) dataType = static_cast<int64_t>(f.value);
    if (f.field == onnx_field::kTensorRawData && f.wire == 2) {
      raw = f.payload;
      hasRaw = true;
    }
    if (f.field == onnx_field::kTensorFloatData && f.wire == 5) {
      float v;
      std::memcpy(&v, f.whole.data + f.whole.size - 4, 4);
      fromFloatData.push_back(v);
    }
    if (f.field == onnx_field::kTensorFloatData && f.wire == 2) {
      for (size_t i = 0; i + 4 <= f.payload.size; i += 4) {
        float v;
        std::memcpy(&v, f.payload.data + i, 4);
        fromFloatData.push_back(v);
      }
      if (f.payload.size % 4) return false;
    }
  }
  if (dataType != kOnnxFloat) return false;
  if (hasRaw) {
    if (raw.size % 4) return false;
    values.resize(raw.size / 4);
    if (raw.size) std::memcpy(values.data(), raw.data, raw.size);
  } else {
    values = std::move(fromFloatData);
  }
  return true;
}

bool isCubicX2Resize(const Graph& g, const Node& n) {
  // Only an empty domain is accepted here, unlike defaultDomain, which also accepts "ai.onnx".
  if (n.op != "Resize" || !n.domain.empty()) return false;
  const HcAttrs a = hcReadAttrs(n);
  if (a.mode != "cubic" || a.coordinateTransformationMode != "half_pixel") return false;
  if (a.excludeOutside != 0 || a.antialias != 0 || a.hasAxes) return false;
  if (!a.keepAspectRatioPolicy.empty() && a.keepAspectRatioPolicy != "stretch") return false;
  // Exactly three inputs: X, an omitted roi and scales. A sizes input would make four and is
  // refused, so the output shape must come from scales alone.
  if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) return false;
  auto scales = g.initializers.find(n.inputs[2]);
  if (scales == g.initializers.end()) return false;
  std::vector<float> v;
  if (!floatValues(scales->second, v)) return false;
  // Scales {1, 1, 2, 2} keep N and C and double H and W.
  return v.size() == 4 && v[0] == 1.0f && v[1] == 1.0f && v[2] == 2.0f && v[3] == 2.0f;
}

bool initializerDims(const Graph& g, const std::string& name, std::vector<int64_t>& dims) {
  auto it = g.initializers.find(name);
  return it != g.initializers.end() && hcTensorDims(it->second, dims);
}

void putLE(std::vector<uint8_t>& out, const void* p, size_t n) {
  // Element bytes are little-endian in raw_data.
  const auto* b = static_cast<const uint8_t*>(p);
  if constexpr (std::endian::native == std::endian::little) {
    out.insert(out.end(), b, b + n);
  } else {
    for (size_t i = n; i-- > 0;) out.push_back(b[i]);
  }
}

// ------------------------------------------------------------- source cone

size_t countBoundaries(const Graph& g, std::string& name) {
  size_t count = 0;
  name.clear();
  std::string first;
  for (const auto& n : g.nodes) {
    if (n.op != "Concat" || !n.readsValue(kPrgb) || n.outputs.empty() || n.outputs[0].empty()) continue;
    if (count++ == 0) first = n.outputs[0];
  }
  if (count == 1) name = first;
  return count;
}

// Marks the nodes that compute `boundary` from "P_rgb", initializers and
// Constant nodes, and checks that nothing else reads what they make.
bool gsSourceCone(const Graph& g, const std::string& boundary, std::vector<uint8_t>& cone, std::string& reason) {
  // Walks backwards from the boundary. The walk stops at P_rgb, initializers, empty names and
  // values already seen. Constant nodes end a path without being marked, so they stay available to
  // both the prep graph and the per-frame graph.
  cone.assign(g.nodes.size(), 0);
  std::vector<std::string> stack{boundary};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    const std::string v = std::move(stack.back());
    stack.pop_back();
    if (v.empty() || v == kPrgb || g.initializers.count(v) || !visited.insert(v).second) continue;
    auto it = g.producer.find(v);
    if (it == g.producer.end()) {
      // A leaf that is not P_rgb must have a producer; any other graph input means the cone
      // depends on per-frame data and cannot be computed once per source frame.
      reason = g.inputs.count(v) ? "cone reads graph input '" + v + "'" : "cone leaf '" + v + "' has no producer";
      return false;
    }
    const Node& p = g.nodes[it->second];
    if (p.op == "Constant" || cone[it->second]) continue;
    cone[it->second] = 1;
    for (const auto& in : p.inputs) stack.push_back(in);
  }
  std::unordered_set<std::string> made;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (cone[i])
      for (const auto& out : g.nodes[i].outputs)
        if (!out.empty() && out != boundary) made.insert(out);
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (cone[i]) continue;
    const Node& n = g.nodes[i];
    for (const auto& in : n.inputs) {
      if (in == kPrgb) {
        reason = "P_rgb is also read outside the cone by " + n.op;
        return false;
      }
      if (made.count(in)) {
        reason = "cone value '" + in + "' escapes to " + n.op;
        return false;
      }
    }
  }
  // Removing the cone would leave such an output without a producer.
  for (const auto& v : made) {
    if (g.outputs.count(v)) {
      reason = "cone value '" + v + "' escapes to the graph outputs";
      return false;
    }
  }
  return true;
}

// Fills g and cone for the two source-cone builders; it fails with a reason when the model has no
// graph or does not declare P_rgb as an input.
bool coneGraph(const std::vector<uint8_t>& model, const std::string& boundary, Graph& g, std::vector<uint8_t>& cone,
               std::string& reason) {
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) {
    reason = "no graph";
    return false;
  }
  g = readGraph(bytes);
  if (!g.inputs.count(kPrgb)) {
    reason = "no P_rgb input";
    return false;
  }
  return gsSourceCone(g, boundary, cone, reason);
}

// ----------------------------------------------------------------- warp block

struct BlockPlan {
  size_t gridSample = 0;
  std::vector<size_t> recombination;
  WarpBlock block;
};

// Accepts a GridSampleFast as well as a GridSample, so the plan still works after
// rewriteGridSampleToFast has run. A GridSample that was not rewritten must still meet the same
// bilinear/border/align_corners = 0 rules.
bool planWarpBlock(const Graph& g, BlockPlan& plan, std::string& reason) {
  std::string boundary;
  if (countBoundaries(g, boundary) != 1) {
    reason = std::string("not one Concat consuming ") + kPrgb;
    return false;
  }
  size_t found = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    if ((n.op == "GridSample" || n.op == "GridSampleFast") && !n.inputs.empty() && n.inputs[0] == boundary) {
      if (found++ == 0) plan.gridSample = i;
    }
  }
  if (found == 0) {
    reason = "no GridSample consuming '" + boundary + "'";
    return false;
  }
  if (found > 1) {
    reason = "two GridSamples on the cone's tip";
    return false;
  }
  const Node& gs = g.nodes[plan.gridSample];
  if (gs.op == "GridSample" && !gsIsRewritableGridSample(gs)) {
    reason = "the fused GridSample is not bilinear/border/align_corners=0";
    return false;
  }
  if (gs.outputs.empty() || gs.outputs[0].empty()) {
    reason = "the fused GridSample has no output";
    return false;
  }
  // The fused node reads the source, not the boundary: anything else that
  // reads the boundary would lose its producer with the cone.
  for (size_t reader : g.readers(boundary)) {
    if (reader == plan.gridSample) continue;
    reason = "the boundary '" + boundary + "' is also read by " + g.nodes[reader].op;
    return false;
  }
  if (g.outputs.count(boundary)) {
    reason = "the boundary '" + boundary + "' is also a graph output";
    return false;
  }
  const std::string& sampled = gs.outputs[0];
  std::vector<uint8_t> marked(g.nodes.size(), 0);
  std::vector<size_t> work;
  // The recombination starts at the Slice nodes that read the sampled output and grows through
  // every Mul, Sub and Add reachable from them. These may also read other values, such as ones
  // derived from the grid, which stay outside the block.
  for (size_t i : g.readers(sampled)) {
    if (g.nodes[i].op == "Slice" && !marked[i]) {
      marked[i] = 1;
      work.push_back(i);
    }
  }
  while (!work.empty()) {
    const size_t i = work.back();
    work.pop_back();
    for (const auto& out : g.nodes[i].outputs) {
      for (size_t c : g.readers(out)) {
        const std::string& op = g.nodes[c].op;
        if (!marked[c] && (op == "Mul" || op == "Sub" || op == "Add")) {
          marked[c] = 1;
          work.push_back(c);
        }
      }
    }
  }
  // Every reader of the sampled output must be one of those Slices; any other reader would lose
  // its input when the block is fused.
  for (size_t i : g.readers(sampled)) {
    if (!marked[i]) {
      reason = "the GridSample's output is also read by " + g.nodes[i].op;
      return false;
    }
  }
  if (g.outputs.count(sampled)) {
    reason = "the GridSample's output is also a graph output";
    return false;
  }
  // Exits: values the marked nodes make that unmarked nodes read, or that
  // leave the graph (a graph output is read by the caller).
  std::unordered_set<std::string> exits;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (!marked[i]) continue;
    plan.recombination.push_back(i);
    for (const auto& out : g.nodes[i].outputs) {
      if (out.empty()) continue;
      bool escapes = g.outputs.count(out) > 0;
      // An output escapes when it is a graph output or when any of its readers is outside the
      // recombination.
      for (size_t c : g.readers(out)) escapes = escapes || !marked[c];
      if (escapes) exits.insert(out);
    }
  }
  // The fused node has a single output, so the block must hand exactly one value to the rest of
  // the graph.
  if (exits.size() != 1) {
    reason = "the recombination has " + std::to_string(exits.size()) + " exits, not 1";
    return false;
  }
  plan.block.grid = gs.inputs.size() > 1 ? gs.inputs[1] : std::string();
  // The grid must be computed by a node; a grid given as an initializer or a graph input is
  // refused.
  if (plan.block.grid.empty() || !g.producer.count(plan.block.grid)) {
    reason = "the grid has no producer";
    return false;
  }
  plan.block.exit = *exits.begin();
  plan.block.boundary = boundary;
  // The GridSample plus every recombination node.
  plan.block.nodes = 1 + plan.recombination.size();
  return true;
}

// Nodes whose every output fed only removed nodes (the curvature weights the
// recombination took from the grid) would go on running each frame for
// nobody: ONNX Runtime keeps nodes whose outputs nothing reads. They go too.
// Nodes that were already unread, and graph outputs, stay as they were.
void dropOrphanedFeeders(const Graph& g, const BlockPlan& plan, std::vector<uint8_t>& gone) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < g.nodes.size(); ++i) {
      if (gone[i] || i == plan.gridSample) continue;
      bool fedGone = false, fedLive = false;
      for (const auto& out : g.nodes[i].outputs) {
        if (out.empty()) continue;
        if (g.outputs.count(out)) fedLive = true;
        for (size_t r : g.readers(out)) {
          // The fused node takes the GridSample's place and reads the grid.
          const bool live = r == plan.gridSample ? out == plan.block.grid : !gone[r];
          (live ? fedLive : fedGone) = true;
        }
      }
      if (fedGone && !fedLive) {
        gone[i] = 1;
        changed = true;
      }
    }
  }
}

}  // namespace

// Both the op type and the custom domain must match.
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model) {
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) return false;
  const Graph g = readGraph(bytes);
  for (const auto& n : g.nodes)
    if (n.op == "GridSampleFast" && n.domain == kCustomDomain) return true;
  return false;
}

namespace {

// Rewrites every node that `matches` into `rewrite`'s bytes, in one rebuild;
// returns the count (0 leaves the model untouched).
template <class Matches, class Rewrite>
size_t rewriteEachNode(std::vector<uint8_t>& model, Matches matches, Rewrite rewrite,
                       bool customDomain) {
  // The model is parsed and rebuilt once, however many nodes match. The custom opset import is
  // added only when customDomain is set and at least one node was replaced.
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) return 0;
  const Graph g = readGraph(bytes);
  std::map<size_t, std::vector<uint8_t>> replace;
  for (size_t i = 0; i < g.nodes.size(); ++i)
    if (matches(g.nodes[i])) replace.emplace(i, rewrite(g.nodes[i]));
  if (replace.empty()) return 0;
  patchModel(model, replace, {}, customDomain);
  return replace.size();
}

}  // namespace

// Returns the number of GridSample nodes rewritten and adds the custom-domain opset import when
// any were.
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  return rewriteEachNode(
      model, [](const auto& n) { return gsIsRewritableGridSample(n); },
      [](const auto& n) { return gsRewriteNode(n); }, true);
}

// No opset import is added, because Gemm belongs to the standard domain.
size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  return rewriteEachNode(
      model, [](const auto& n) { return gsIsStudentBlendMatMul(n); },
      [](const auto& n) { return gsRewriteBlendNode(n); }, false);
}

// Replaces the single cubic x2 Resize whose only reader is a Conv with a 4-D weight initializer.
// The Resize's output name is kept, so the Conv is unchanged. Returns 1 when the rewrite is done
// and 0 otherwise, with the model left untouched.
size_t rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) return 0;
  const Graph g = readGraph(bytes);
  size_t index = 0, matches = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (isCubicX2Resize(g, g.nodes[i]) && matches++ == 0) index = i;
  }
  // With two, which one is the head is a guess.
  if (matches != 1) return 0;
  const Node& resize = g.nodes[index];
  const std::string& data = resize.inputs[0];
  const std::string& upsampled = resize.outputs[0];
  if (data.empty() || upsampled.empty() || g.readers(upsampled).size() != 1) return 0;
  const Node& conv = g.nodes[g.readers(upsampled)[0]];
  if (conv.op != "Conv" || conv.inputs.size() < 2) return 0;
  std::vector<int64_t> weightDims;
  if (!initializerDims(g, conv.inputs[1], weightDims) || weightDims.size() != 4) return 0;
  int64_t group = 1;
  attrI(conv.attr("group"), group);
  constexpr int64_t kMaxChannels = 1048576;
  if (group < 1 || group > kMaxChannels || weightDims[1] < 1 || weightDims[1] > kMaxChannels) return 0;
  // The Conv weight is [M, C/group, kH, kW], so the product is the Conv's input channel count; for
  // example, group 1 and weight [64, 32, 3, 3] give 32. Each factor is bounded before the
  // multiplication, so the product stays far below the int64 limit.
  const int64_t channels = group * weightDims[1];
  if (channels > kMaxChannels) return 0;

  // A per-channel [X,1,1] parameter a few nodes up tells the channel count
  // the data really has; the Conv's weight alone can be fooled by groups.
  std::string v = data;
  // Follows first inputs up at most four producers. The first [X, 1, 1] initializer found must
  // equal channels, otherwise nothing is rewritten; when none is found within four steps the
  // Conv's count stands.
  for (int step = 0; step < 4; ++step) {
    const Node* p = g.producerOf(v);
    if (!p) break;
    bool matched = false;
    for (const auto& in : p->inputs) {
      std::vector<int64_t> d;
      if (!initializerDims(g, in, d) || d.size() != 3 || d[1] != 1 || d[2] != 1) continue;
      if (d[0] != channels) return 0;
      matched = true;
      break;
    }
    if (matched || p->inputs.empty()) break;
    v = p->inputs[0];
  }

  // Names are derived from the Resize's node index; if any is already used anywhere in the graph,
  // the rewrite is abandoned rather than risk a clash.
  const std::string prefix = "rz" + std::to_string(index);
  const std::string pads = prefix + "_pads", padOut = prefix + "_padout", convOut = prefix + "_convout",
                    weights = prefix + "_dw_w";
  for (const auto& name : {pads, padOut, convOut, weights}) {
    if (g.initializers.count(name) || g.inputs.count(name) || g.outputs.count(name) || g.valueInfos.count(name) ||
        g.producer.count(name) || g.consumers.count(name))
      return 0;
  }
  const std::string base = resize.name.empty() ? "/Resize" : resize.name;
  std::vector<uint8_t> nodes;
  {
    std::vector<uint8_t> attrs;
    hcAttrS(attrs, "edge");
    // The pads initializer below adds 2 pixels on each side of H and W, so the 5x5 window at each
    // input pixel k covers k-2..k+2.
    hcNode(nodes, "Pad", {data, pads}, padOut, base + "/pad", attrs);
  }
  {
    std::vector<uint8_t> attrs;
    const int64_t ones[2] = {1, 1}, kernel[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};
    hcAttrIs(attrs, "dilations", ones, 2);
    hcAttrI(attrs, "group", channels);
    hcAttrIs(attrs, "kernel_shape", kernel, 2);
    hcAttrIs(attrs, "pads", zeros, 4);
    hcAttrIs(attrs, "strides", ones, 2);
    // Depthwise: with group = channels and a [4 * channels, 1, 5, 5] weight, input channel c feeds
    // output channels 4c..4c+3, one for each output phase. With no padding and stride 1, an H x W
    // input padded to (H+4) x (W+4) yields H x W again.
    hcNode(nodes, "Conv", {padOut, weights}, convOut, base + "/dwconv", attrs);
  }
  {
    std::vector<uint8_t> attrs;
    hcAttrI(attrs, "blocksize", 2);
    hcAttrS(attrs, "CRD");
    // In CRD mode with blocksize 2, output channel c at (2h + py, 2w + px) takes input channel 4c
    // + 2py + px, which matches the filter order 2py + px. For example, a 16x16 input becomes
    // 32x32.
    hcNode(nodes, "DepthToSpace", {convOut}, upsampled, base + "/d2s", attrs);
  }

  // Output pixel 2k samples at k - 0.25 (taps k-2..k+1, offset 0.75 past
  // k-1), pixel 2k+1 at k + 0.25 (taps k-1..k+2, offset 0.25): over the
  // 5-wide window k-2..k+2 of the edge-padded input, phase 0 fills window
  // positions 0-3 and phase 1 positions 1-4.
  const HcAttrs a = hcReadAttrs(resize);
  double phase[2][5] = {};
  double taps[4];
  hcTaps(0.75, a.cubicCoeffA, taps);
  for (int i = 0; i < 4; ++i) phase[0][i] = taps[i];
  hcTaps(0.25, a.cubicCoeffA, taps);
  for (int i = 0; i < 4; ++i) phase[1][i + 1] = taps[i];
  float filter[4][25];
  // The 2-D filter is the outer product of the row phase and the column phase. Phase 0 has a zero
  // weight at window position 4, and phase 1 has one at position 0.
  for (int py = 0; py < 2; ++py)
    for (int px = 0; px < 2; ++px)
      for (int r = 0; r < 5; ++r)
        for (int s = 0; s < 5; ++s)
          filter[2 * py + px][5 * r + s] = static_cast<float>(phase[py][r] * phase[px][s]);
  std::vector<uint8_t> weightBytes;
  weightBytes.reserve(static_cast<size_t>(channels) * sizeof filter);
  // Every channel gets the same 100 floats.
  for (int64_t c = 0; c < channels; ++c) putLE(weightBytes, filter, sizeof filter);
  std::vector<uint8_t> padBytes;
  for (int64_t p : {0, 0, 2, 2, 0, 0, 2, 2}) putLE(padBytes, &p, sizeof p);

  std::vector<uint8_t> tail;
  tail.reserve(weightBytes.size() + 128);
  // Pads are eight int64 values laid out as begins for N, C, H, W followed by ends for N, C, H, W.
  hcInit(tail, pads, kOnnxInt64, {8}, padBytes.data(), padBytes.size());
  hcInit(tail, weights, kOnnxFloat, {4 * channels, 1, 5, 5}, weightBytes.data(), weightBytes.size());
  // The three new nodes replace the Resize in its position, and the two new initializers go at the
  // end of the graph.
  patchModel(model, {{index, std::move(nodes)}}, tail, false);
  return 1;
}

// Runs the same plan as rewriteWarpBlockToCustomOp without changing anything. block may be null.
// Returns the node count the fusion would replace, or 0 with a reason.
size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& reason) {
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) {
    reason = "no graph";
    return 0;
  }
  const Graph g = readGraph(bytes);
  BlockPlan plan;
  if (!planWarpBlock(g, plan, reason)) return 0;
  if (block) *block = plan.block;
  return plan.block.nodes;
}

size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason) {
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) {
    reason = "no graph";
    return 0;
  }
  const Graph g = readGraph(bytes);
  BlockPlan plan;
  if (!planWarpBlock(g, plan, reason)) return 0;
  std::vector<uint8_t> cone;
  if (!gsSourceCone(g, plan.block.boundary, cone, reason)) return 0;
  // The fused node takes the GridSample's place, so the GridSample must not itself be part of the
  // source cone the rewrite removes.
  if (cone[plan.gridSample]) {
    reason = "the GridSample moved between passes";
    return 0;
  }
  // Removed: the source cone (the fused node reads P_rgb directly), the recombination, and the
  // feeders left with no live reader.
  std::vector<uint8_t> gone = cone;
  for (size_t i : plan.recombination) gone[i] = 1;
  dropOrphanedFeeders(g, plan, gone);
  std::map<size_t, std::vector<uint8_t>> replace;
  for (size_t i = 0; i < gone.size(); ++i)
    if (gone[i]) replace.emplace(i, std::vector<uint8_t>{});
  std::vector<uint8_t> node;
  // WarpDirector reads P_rgb and the grid and writes the block's exit value under the same name,
  // so every reader of that value is unchanged.
  hcNode(node, "WarpDirector", {kPrgb, plan.block.grid}, plan.block.exit, "le_warp_director", {});
  // hcNode wrote a whole GraphProto field; the domain goes inside it.
  const GsSlice written = hcPayload({node.data(), node.size()});
  std::vector<uint8_t> nodeProto(written.data, written.data + written.size);
  putStrField(nodeProto, onnx_field::kNodeDomain, kCustomDomain);
  replace[plan.gridSample] = asGraphNode(nodeProto);
  patchModel(model, replace, {}, true);
  return plan.block.nodes;
}

// Returns how many candidate boundaries the model has; name is set only when there is exactly one.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& name) {
  name.clear();
  const GsSlice bytes = gsGraphOf(model);
  if (bytes.empty()) return 0;
  return countBoundaries(readGraph(bytes), name);
}

// Builds the graph that computes the boundary from P_rgb once per source frame: the cone nodes and
// Constant nodes are kept and every other node is dropped.
bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<uint8_t>& prep,
                         std::string& reason) {
  Graph g;
  std::vector<uint8_t> cone;
  if (!coneGraph(model, boundary, g, cone, reason)) return false;
  std::vector<uint8_t> drop(g.nodes.size(), 1);
  size_t kept = 0;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (cone[i] || g.nodes[i].op == "Constant") {
      drop[i] = 0;
      ++kept;
    }
  }
  if (kept == 0) {
    reason = "empty cone";
    return false;
  }
  // Constant nodes stay only where a cone node reads them, and initializers
  // likewise: the rest of the graph's weights are the per-frame graph's.
  GsGraphEdit edit;
  edit.drop = &drop;
  edit.onlyPrgb = true;
  edit.dropOutputs = true;
  edit.name = &boundary;
  edit.declareAs = onnx_field::kGraphOutput;
  edit.dropUnread = true;
  gsRebuild(model, edit, prep);
  return true;
}

// The complement of the prep graph: the cone nodes and P_rgb are removed, and the boundary becomes
// a graph input with the caller's dims and rank. Constant nodes are not in the cone, so they are
// passed through to gsRebuild with the remaining graph.
bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason) {
  Graph g;
  std::vector<uint8_t> cone;
  if (!coneGraph(model, boundary, g, cone, reason)) return false;
  // What only the cone read (its weights, the Constant of its Pad) leaves
  // with it.
  GsGraphEdit edit;
  edit.drop = &cone;
  edit.dropPrgb = true;
  edit.name = &boundary;
  edit.dims = dims;
  edit.rank = rank;
  edit.declareAs = onnx_field::kGraphInput;
  edit.dropUnread = true;
  gsRebuild(model, edit, perFrame);
  return true;
}

}  // namespace le
