/*
 * Reads and writes the protobuf wire format directly over ONNX model bytes. GsReader walks one
 * message's fields and yields each field's key parts, its varint value or payload slice, and its
 * whole stored bytes; the read helpers build on it to pull strings, tensor dims and node lists out
 * of a graph. The put helpers append keys, varints and length-delimited fields, and the hc*
 * writers assemble attributes, initializers and nodes from them. gsRebuild copies every ModelProto
 * field verbatim except the first graph, which rebuildGraph re-emits through keepsField and
 * optional pruning of unread values, then appends any newly declared value. Every slice points
 * into the caller's buffer, so that buffer must outlive the slices read from it.
 */
#include "renderer/le_onnx_edit.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace le {

namespace {

// A varint of at most 10 bytes that ends inside [cur, end).
uint64_t readVarint(const uint8_t*& cur, const uint8_t* end) {
  // Accumulates seven bits per byte, lowest group first, and stops at the first byte whose high
  // bit is clear. For example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300. The pointer is
  // advanced past the consumed bytes, so the caller continues right after the varint.
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (cur >= end) throw std::runtime_error("onnx: bad varint");
    const uint8_t b = *cur++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  // Ten bytes already carry 70 bits, which is enough for any 64-bit value, so a tenth byte that
  // still has its continuation bit set is malformed.
  throw std::runtime_error("onnx: bad varint");
}

void putKey(std::vector<uint8_t>& out, unsigned field, unsigned wire) {
  // The key packs the field number above the three wire-type bits. For example, field 7 with wire
  // type 2 becomes (7 << 3) | 2 = 58.
  gsPutVarint(out, (static_cast<uint64_t>(field) << 3) | wire);
}

void putVarintField(std::vector<uint8_t>& out, unsigned field, uint64_t v) {
  // Wire type 0 marks a plain varint value.
  putKey(out, field, 0);
  gsPutVarint(out, v);
}

void putStr(std::vector<uint8_t>& out, unsigned field, const std::string& s) {
  // A string goes out as length-delimited bytes, with no terminator.
  gsPutBytes(out, field, s.data(), s.size());
}

void readNode(GsSlice payload, std::string& op, std::vector<std::string>& inputs, std::vector<std::string>& outputs) {
  // Collects the op type and the input and output names of a NodeProto, in file order. Only
  // length-delimited fields carry these, so fields of other wire types are skipped. If the op type
  // appears more than once, the last one read wins.
  GsReader r(payload);
  GsField f;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    if (f.field == onnx_field::kNodeInput) inputs.push_back(f.payload.str());
    else if (f.field == onnx_field::kNodeOutput) outputs.push_back(f.payload.str());
    else if (f.field == onnx_field::kNodeOpType) op = f.payload.str();
  }
}

// The graph members this file touches are all messages or strings, so the wire type must be 2 as
// well as the field number matching.
bool isGraphField(const GsField& f, unsigned field) { return f.field == field && f.wire == 2; }

// The declared value: ValueInfoProto { name, TypeProto { tensor_type {
// elem_type FLOAT, shape { dim... } } } }. A size of 0 or below is unknown
// and gets a symbolic name of its own. With no dimensions at all the shape is
// left out: an empty shape would declare a scalar, and ONNX Runtime would
// then report the prep graph's boundary as rank 0 instead of inferring it.
void putDeclaredValue(std::vector<uint8_t>& graph, const GsGraphEdit& edit) {
  // Each dimension is its own Dimension message: field 1 holds a fixed size, and field 2 holds a
  // symbolic name. An unknown third dimension (i = 2), for example, is named le_hoist_d2.
  std::vector<uint8_t> shape;
  for (size_t i = 0; i < edit.rank; ++i) {
    std::vector<uint8_t> dim;
    if (edit.dims[i] > 0) {
      putVarintField(dim, 1, static_cast<uint64_t>(edit.dims[i]));
    } else {
      char param[32];
      std::snprintf(param, sizeof param, "le_hoist_d%u", static_cast<unsigned>(i));
      putStr(dim, 2, param);
    }
    gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor;
  // Field 1 of the tensor type is the element type, which is always float here.
  putVarintField(tensor, 1, kOnnxFloat);
  if (edit.rank > 0) gsPutBytes(tensor, 2, shape.data(), shape.size());
  std::vector<uint8_t> type;
  // Field 1 of TypeProto is tensor_type, which wraps the element type and shape just built.
  gsPutBytes(type, 1, tensor.data(), tensor.size());
  std::vector<uint8_t> info;
  putStr(info, onnx_field::kValueInfoName, *edit.name);
  gsPutBytes(info, 2, type.data(), type.size());
  // declareAs picks the graph field the ValueInfoProto lands in: 11 makes it an input and 12 an
  // output.
  gsPutBytes(graph, edit.declareAs, info.data(), info.size());
}

// Whether the edit keeps graph field `f`; node fields advance `nodeIndex`.
bool keepsField(const GsField& f, const GsGraphEdit& edit, size_t& nodeIndex) {
  // Every node field advances the index, kept or not, so that drop stays aligned with file order.
  // A node whose index lies past the end of drop is kept.
  if (isGraphField(f, onnx_field::kGraphNode)) {
    const size_t i = nodeIndex++;
    return !(edit.drop && i < edit.drop->size() && (*edit.drop)[i]);
  }
  // With both flags set, every graph input is left out: P_rgb because of dropPrgb, and the rest
  // because of onlyPrgb.
  if (isGraphField(f, onnx_field::kGraphInput) && (edit.onlyPrgb || edit.dropPrgb)) {
    const bool isPrgb = gsFirstStr(f.payload, onnx_field::kValueInfoName) == "P_rgb";
    return isPrgb ? !edit.dropPrgb : !edit.onlyPrgb;
  }
  if (isGraphField(f, onnx_field::kGraphOutput)) return !edit.dropOutputs;
  // Any value_info entry naming edit.name is dropped whenever a name is set, whether or not
  // declareAs adds a new declaration for it.
  if (isGraphField(f, onnx_field::kGraphValueInfo) && edit.name) {
    return gsFirstStr(f.payload, onnx_field::kValueInfoName) != *edit.name;
  }
  return true;
}

// Subgraphs deeper than this are not followed; nothing is then left out.
constexpr int kMaxGraphNesting = 32;

// Adds every value name the node (NodeProto bytes) reads: its inputs and,
// for the graphs in its attributes, whatever their nodes read and their
// outputs name, since a subgraph may use an outer value either way. False
// when the subgraphs nest too deep to follow; `reads` is then incomplete.
bool nodeReads(GsSlice node, std::unordered_set<std::string>& reads, int depth);

// depth counts attribute subgraphs below the top graph. Past 32 levels the walk stops recursing
// and reports itself incomplete.
bool graphReads(GsSlice graph, std::unordered_set<std::string>& reads, int depth) {
  if (depth > kMaxGraphNesting) return false;
  GsReader r(graph);
  GsField f;
  bool complete = true;
  while (r.next(f)) {
    if (isGraphField(f, onnx_field::kGraphNode)) {
      // The node walk sits left of the && so that every node is still visited after one of them
      // has reported incomplete.
      complete = nodeReads(f.payload, reads, depth) && complete;
    } else if (isGraphField(f, onnx_field::kGraphOutput)) {
      // A subgraph's outputs may name outer values directly, so they count as reads.
      reads.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName));
    }
  }
  return complete;
}

bool nodeReads(GsSlice node, std::unordered_set<std::string>& reads, int depth) {
  GsReader r(node);
  GsField f;
  bool complete = true;
  while (r.next(f)) {
    if (f.wire != 2) continue;
    // An empty input name marks an omitted optional input, so it reads nothing.
    if (f.field == onnx_field::kNodeInput && !f.payload.empty()) {
      reads.insert(f.payload.str());
    } else if (f.field == onnx_field::kNodeAttribute) {
      GsReader ar(f.payload);
      GsField af;
      while (ar.next(af)) {
        // Both the single graph attribute g and the repeated graphs field are followed, each one
        // level deeper.
        const bool graph = af.field == onnx_field::kAttrG || af.field == onnx_field::kAttrGraphs;
        if (graph && af.wire == 2) complete = graphReads(af.payload, reads, depth + 1) && complete;
      }
    }
  }
  return complete;
}

// The values the edited graph reads: what its kept nodes read and the
// names of its kept inputs and outputs. False when that cannot be told.
bool keptReads(GsSlice graph, const GsGraphEdit& edit, std::unordered_set<std::string>& reads) {
  // Walks the graph through the same keepsField filter as rebuildGraph, so the node indices match
  // the nodes that will actually be written.
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  while (r.next(f)) {
    if (!keepsField(f, edit, nodeIndex)) continue;
    if (isGraphField(f, onnx_field::kGraphNode)) {
      // A single subgraph that nests too deep makes the whole read set untrustworthy, and the
      // caller then prunes nothing.
      if (!nodeReads(f.payload, reads, 0)) return false;
    } else if (isGraphField(f, onnx_field::kGraphInput) || isGraphField(f, onnx_field::kGraphOutput)) {
      reads.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName));
    }
  }
  // A newly declared input or output counts as read, so an initializer carrying that name is never
  // pruned.
  if (edit.name && edit.declareAs) reads.insert(*edit.name);
  return true;
}

// An initializer, or a Constant node, whose value is not in `reads`.
bool isUnread(const GsField& f, const std::unordered_set<std::string>& reads) {
  if (isGraphField(f, onnx_field::kGraphInitializer)) {
    // An initializer is matched by its tensor name; one whose name nothing reads is unread.
    return !reads.count(gsFirstStr(f.payload, onnx_field::kTensorName));
  }
  if (!isGraphField(f, onnx_field::kGraphNode)) return false;
  // Only Constant nodes in the default domain (empty or ai.onnx) can be unread. An op named
  // Constant in any other domain is always kept.
  const std::string domain = gsFirstStr(f.payload, onnx_field::kNodeDomain);
  if (gsFirstStr(f.payload, onnx_field::kNodeOpType) != "Constant" ||
      !(domain.empty() || domain == "ai.onnx")) {
    return false;
  }
  std::vector<std::string> outputs;
  gsAllStr(f.payload, onnx_field::kNodeOutput, outputs);
  // A Constant node is unread only when none of its outputs appears among the reads.
  for (const auto& out : outputs) {
    if (reads.count(out)) return false;
  }
  return true;
}

void rebuildGraph(GsSlice graph, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  std::unordered_set<std::string> reads;
  // keptReads runs only when pruning is asked for. If it cannot tell the full read set, prune
  // stays false and nothing beyond the edit itself is dropped.
  const bool prune = edit.dropUnread && keptReads(graph, edit, reads);
  GsReader r(graph);
  GsField f;
  size_t nodeIndex = 0;
  while (r.next(f)) {
    // Kept fields are copied with their original key and length bytes, so untouched content comes
    // out byte-identical.
    if (keepsField(f, edit, nodeIndex) && !(prune && isUnread(f, reads))) gsPutRaw(out, f.whole);
  }
  // The declaration is appended after all copied fields, so it becomes the last entry of the
  // graph's repeated input or output list.
  if (edit.name && edit.declareAs) putDeclaredValue(out, edit);
}

}  // namespace

// Decodes one field at cur_ and advances past it. When it throws, cur_ may already have moved past
// the key, so the reader should not be reused.
bool GsReader::next(GsField& f) {
  if (cur_ >= end_) return false;
  const uint8_t* start = cur_;
  const uint64_t key = readVarint(cur_, end_);
  // The field number is the key without its low three bits. For example, key 0x3A = 58 gives field
  // 7, wire type 2.
  f.field = static_cast<uint32_t>(key >> 3);
  f.wire = static_cast<uint32_t>(key & 7);
  // value and payload are reset on every call, so a field of another wire type never carries data
  // left over from the previous field.
  f.value = 0;
  f.payload = {};
  switch (f.wire) {
    case 0:
      f.value = readVarint(cur_, end_);
      break;
    case 1:
      // Wire type 1 is a fixed 64-bit value and type 5 a fixed 32-bit one. Both are skipped
      // without being decoded, leaving value at 0.
      if (end_ - cur_ < 8) throw std::runtime_error("onnx: truncated");
      cur_ += 8;
      break;
    case 2: {
      const uint64_t len = readVarint(cur_, end_);
      // The declared length is checked against the bytes left before it is used, so a huge length
      // throws instead of moving cur_ past end_.
      if (len > static_cast<uint64_t>(end_ - cur_)) throw std::runtime_error("onnx: truncated");
      f.payload = {cur_, static_cast<size_t>(len)};
      cur_ += len;
      break;
    }
    case 5:
      if (end_ - cur_ < 4) throw std::runtime_error("onnx: truncated");
      cur_ += 4;
      break;
    default:
      // Wire types 3 and 4 (groups), 6 and 7 all end here.
      throw std::runtime_error("onnx: bad wire type");
  }
  // whole spans from the first byte of the key to the end of the field, which is exactly what
  // gsPutRaw copies back out.
  f.whole = {start, static_cast<size_t>(cur_ - start)};
  return true;
}

GsSlice gsGraphOf(const std::vector<uint8_t>& model) {
  GsReader r({model.data(), model.size()});
  GsField f;
  while (r.next(f)) {
    // Only the first graph field counts. This matches gsRebuild, which rebuilds only that one.
    if (isGraphField(f, onnx_field::kModelGraph)) return f.payload;
  }
  return {};
}

std::string gsFirstStr(GsSlice msg, unsigned field) {
  GsReader r(msg);
  GsField f;
  while (r.next(f)) {
    // An absent field and an empty string field both give an empty result, so callers cannot tell
    // the two apart.
    if (f.field == field && f.wire == 2) return f.payload.str();
  }
  return {};
}

void gsAllStr(GsSlice msg, unsigned field, std::vector<std::string>& out) {
  GsReader r(msg);
  GsField f;
  while (r.next(f)) {
    if (f.field == field && f.wire == 2) out.push_back(f.payload.str());
  }
}

GsSlice hcPayload(GsSlice whole) {
  GsReader r(whole);
  GsField f;
  // Only the first field is decoded. An empty slice, or one whose first field is not
  // length-delimited, gives an empty slice.
  if (r.next(f) && f.wire == 2) return f.payload;
  return {};
}

bool hcTensorDims(GsSlice tensor, std::vector<int64_t>& dims) {
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    // Dims may be written unpacked, as one varint field each, or packed into one length-delimited
    // run. Both forms append in file order.
    if (f.field != onnx_field::kTensorDims) continue;
    if (f.wire == 0) {
      // Negative dims are stored as ten-byte two's-complement varints, so casting back to int64_t
      // recovers them.
      dims.push_back(static_cast<int64_t>(f.value));
    } else if (f.wire == 2) {
      const uint8_t* cur = f.payload.data;
      const uint8_t* end = cur + f.payload.size;
      // A malformed packed run returns false, with the dims read before the fault already
      // appended. A malformed outer field still throws from next.
      try {
        while (cur < end) dims.push_back(static_cast<int64_t>(readVarint(cur, end)));
      } catch (const std::runtime_error&) {
        return false;
      }
    }
  }
  return true;
}

void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initializers,
                 std::unordered_set<std::string>& inputs) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    // Each node keeps its whole stored field so that a caller can copy it unchanged. Initializer
    // and input names go into sets, so duplicate names collapse.
    if (isGraphField(f, onnx_field::kGraphNode)) {
      GsNodeInfo n;
      n.whole = f.whole;
      readNode(f.payload, n.op, n.inputs, n.outputs);
      nodes.push_back(std::move(n));
    } else if (isGraphField(f, onnx_field::kGraphInitializer)) {
      initializers.insert(gsFirstStr(f.payload, onnx_field::kTensorName));
    } else if (isGraphField(f, onnx_field::kGraphInput)) {
      inputs.insert(gsFirstStr(f.payload, onnx_field::kValueInfoName));
    }
  }
}

void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes) {
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (!isGraphField(f, onnx_field::kGraphNode)) continue;
    WdNode n;
    // Unlike gsReadGraph, this keeps each node's NodeProto payload as well as its whole field, and
    // it ignores initializers and inputs.
    n.payload = f.payload;
    n.whole = f.whole;
    readNode(f.payload, n.op, n.inputs, n.outputs);
    nodes.push_back(std::move(n));
  }
}

void gsPutVarint(std::vector<uint8_t>& out, uint64_t v) {
  // Emits seven bits at a time, lowest first, and sets the high bit on every byte but the last.
  // For example, 300 becomes 0xAC 0x02, and 0 becomes a single zero byte.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void gsPutBytes(std::vector<uint8_t>& out, unsigned field, const void* data, size_t len) {
  putKey(out, field, 2);
  gsPutVarint(out, len);
  const auto* p = static_cast<const uint8_t*>(data);
  // A zero length writes only the key and a zero length byte; the guard keeps insert away from a
  // data pointer that may then be null.
  if (len) out.insert(out.end(), p, p + len);
}

void gsPutRaw(std::vector<uint8_t>& out, GsSlice slice) {
  if (slice.size) out.insert(out.end(), slice.data, slice.data + slice.size);
}

void hcAttrI(std::vector<uint8_t>& attrs, const std::string& name, int64_t v) {
  std::vector<uint8_t> a;
  putStr(a, onnx_field::kAttrName, name);
  // A negative value is cast to uint64_t and so goes out as a ten-byte varint, which int64 readers
  // decode back to the same number.
  putVarintField(a, onnx_field::kAttrI, static_cast<uint64_t>(v));
  // AttributeProto type 2 is INT, so the attribute carries its kind alongside its value.
  putVarintField(a, onnx_field::kAttrType, 2);
  gsPutBytes(attrs, onnx_field::kNodeAttribute, a.data(), a.size());
}

void hcAttrIs(std::vector<uint8_t>& attrs, const std::string& name, const int64_t* values, size_t count) {
  std::vector<uint8_t> a;
  putStr(a, onnx_field::kAttrName, name);
  // Each value is written as its own unpacked field 8 entry, and type 7 below marks the attribute
  // as INTS. A count of 0 gives an INTS attribute with no values.
  for (size_t i = 0; i < count; ++i) putVarintField(a, onnx_field::kAttrInts, static_cast<uint64_t>(values[i]));
  putVarintField(a, onnx_field::kAttrType, 7);
  gsPutBytes(attrs, onnx_field::kNodeAttribute, a.data(), a.size());
}

void hcAttrS(std::vector<uint8_t>& attrs, const std::string& value) {
  std::vector<uint8_t> a;
  // The attribute name is always mode, and type 3 marks it as a STRING.
  putStr(a, onnx_field::kAttrName, "mode");
  putStr(a, onnx_field::kAttrS, value);
  putVarintField(a, onnx_field::kAttrType, 3);
  gsPutBytes(attrs, onnx_field::kNodeAttribute, a.data(), a.size());
}

void hcInit(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType, const std::vector<int64_t>& dims,
            const void* data, size_t len) {
  std::vector<uint8_t> t;
  // The reserve covers the raw data, the name, a few key bytes, and 11 bytes per dimension (a
  // one-byte key plus a varint of up to ten bytes).
  t.reserve(len + name.size() + 16 + 11 * dims.size());
  for (int64_t d : dims) putVarintField(t, onnx_field::kTensorDims, static_cast<uint64_t>(d));
  putVarintField(t, onnx_field::kTensorDataType, static_cast<uint64_t>(dataType));
  putStr(t, onnx_field::kTensorName, name);
  // The caller's bytes go into raw_data unchanged, so len must match dims and dataType; the size
  // is not checked against the shape.
  gsPutBytes(t, onnx_field::kTensorRawData, data, len);
  // The finished TensorProto is appended to the graph as one initializer field.
  gsPutBytes(graph, onnx_field::kGraphInitializer, t.data(), t.size());
}

void hcNode(std::vector<uint8_t>& graph, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs) {
  std::vector<uint8_t> n;
  for (const auto& in : inputs) putStr(n, onnx_field::kNodeInput, in);
  putStr(n, onnx_field::kNodeOutput, output);
  putStr(n, onnx_field::kNodeName, name);
  putStr(n, onnx_field::kNodeOpType, opType);
  // attrs holds attribute fields already encoded by the hcAttr* writers and is spliced in verbatim
  // after the op type.
  n.insert(n.end(), attrs.begin(), attrs.end());
  gsPutBytes(graph, onnx_field::kGraphNode, n.data(), n.size());
}

void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out) {
  // out is cleared first, so the result never mixes with an earlier model, and the reserve leaves
  // room for a declared value.
  out.clear();
  out.reserve(model.size() + 256);
  GsReader r({model.data(), model.size()});
  GsField f;
  bool graphSeen = false;
  while (r.next(f)) {
    // Only the first graph field is rebuilt; any later one is copied as it stands.
    if (!graphSeen && isGraphField(f, onnx_field::kModelGraph)) {
      graphSeen = true;
      std::vector<uint8_t> graph;
      graph.reserve(f.payload.size + 256);
      rebuildGraph(f.payload, edit, graph);
      // An unchanged graph keeps its key and length bytes as they stood, even
      // when the writer that made them did not use the shortest varints.
      if (graph.size() == f.payload.size && (graph.empty() || std::memcmp(graph.data(), f.payload.data, graph.size()) == 0))
        gsPutRaw(out, f.whole);
      else
        gsPutBytes(out, onnx_field::kModelGraph, graph.data(), graph.size());
    } else {
      // Every other ModelProto field, such as the opset imports, is copied byte for byte.
      gsPutRaw(out, f.whole);
    }
  }
}

}  // namespace le
