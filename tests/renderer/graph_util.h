// Helpers for the graph tests: the graphs tools/graphs generated into the
// build tree, a tiny model writer for graphs smaller than any reference one,
// and a field walk that counts what a model holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/le_fs.h"
#include "renderer/le_onnx_edit.h"

namespace le::test {

inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A graph written by the le_graph_fixtures test: <dir>/<name>.onnx.
inline std::vector<uint8_t> fixtureGraph(const std::string& name, const std::string& subdir = "") {
  std::string dir = LE_GRAPH_DIR;
  if (!subdir.empty()) dir += "/" + subdir;
  return bytesOf(le::fs::readWholeFile(dir + "/" + name + ".onnx"));
}

inline void putStr(std::vector<uint8_t>& out, unsigned field, const std::string& s) {
  le::gsPutBytes(out, field, s.data(), s.size());
}

// ValueInfoProto of a FLOAT tensor with fixed dimensions.
inline std::vector<uint8_t> floatValueInfo(const std::string& name, const std::vector<int64_t>& dims) {
  std::vector<uint8_t> shape;
  for (int64_t d : dims) {
    std::vector<uint8_t> dim{0x08};
    le::gsPutVarint(dim, static_cast<uint64_t>(d));
    le::gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor{0x08, 0x01};
  le::gsPutBytes(tensor, 2, shape.data(), shape.size());
  std::vector<uint8_t> type;
  le::gsPutBytes(type, 1, tensor.data(), tensor.size());
  std::vector<uint8_t> info;
  putStr(info, 1, name);
  le::gsPutBytes(info, 2, type.data(), type.size());
  return info;
}

// GraphProto fields appended in call order; model() wraps them with IR 8 and
// opset 17.
struct ModelWriter {
  std::vector<uint8_t> graph;

  void input(const std::string& name, const std::vector<int64_t>& dims) {
    auto v = floatValueInfo(name, dims);
    le::gsPutBytes(graph, 11, v.data(), v.size());
  }
  void output(const std::string& name, const std::vector<int64_t>& dims) {
    auto v = floatValueInfo(name, dims);
    le::gsPutBytes(graph, 12, v.data(), v.size());
  }
  void floats(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
    le::hcInit(graph, name, le::kOnnxFloat, dims, values.data(), values.size() * sizeof(float));
  }
  void node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
            const std::string& name, const std::vector<uint8_t>& attrs = {}) {
    le::hcNode(graph, op, inputs, output, name, attrs);
  }
  std::vector<uint8_t> model() const {
    std::vector<uint8_t> m{0x08, 0x08};  // ir_version 8
    le::gsPutBytes(m, 7, graph.data(), graph.size());
    std::vector<uint8_t> opset{0x0A, 0x00, 0x10, 0x11};  // domain "", version 17
    le::gsPutBytes(m, 8, opset.data(), opset.size());
    return m;
  }
};

// Attribute bytes of a string attribute with any name (hcAttrS only writes
// "mode").
inline void attrS(std::vector<uint8_t>& attrs, const std::string& name, const std::string& value) {
  std::vector<uint8_t> a;
  putStr(a, 1, name);
  putStr(a, 4, value);
  a.insert(a.end(), {0xA0, 0x01, 0x03});
  le::gsPutBytes(attrs, 5, a.data(), a.size());
}

inline void attrF(std::vector<uint8_t>& attrs, const std::string& name, float value) {
  std::vector<uint8_t> a;
  putStr(a, 1, name);
  a.push_back(0x15);  // field 2, fixed32
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  a.insert(a.end(), b, b + 4);
  a.insert(a.end(), {0xA0, 0x01, 0x01});
  le::gsPutBytes(attrs, 5, a.data(), a.size());
}

// What a graph holds, read with the editor's own reader.
struct GraphSummary {
  std::vector<le::GsNodeInfo> nodes;
  std::vector<std::string> domains;  // per node
  std::vector<std::string> names;    // per node
  std::vector<std::string> inputs, outputs, valueInfos, initializers;
  size_t tavimornImports = 0;

  size_t countOp(const std::string& op) const {
    size_t n = 0;
    for (const auto& node : nodes) n += node.op == op;
    return n;
  }
};

inline GraphSummary summarise(const std::vector<uint8_t>& model) {
  GraphSummary s;
  le::GsReader mr({model.data(), model.size()});
  le::GsField f;
  while (mr.next(f))
    if (f.field == 8 && f.wire == 2 && le::gsFirstStr(f.payload, 1) == "com.tavimorn") ++s.tavimornImports;
  const le::GsSlice graph = le::gsGraphOf(model);
  std::unordered_set<std::string> inits, ins;
  le::gsReadGraph(graph, s.nodes, inits, ins);
  for (const auto& n : s.nodes) {
    s.domains.push_back(le::gsFirstStr(le::hcPayload(n.whole), 7));
    s.names.push_back(le::gsFirstStr(le::hcPayload(n.whole), 3));
  }
  le::GsReader gr(graph);
  while (gr.next(f)) {
    if (f.wire != 2) continue;
    if (f.field == 11) s.inputs.push_back(le::gsFirstStr(f.payload, 1));
    if (f.field == 12) s.outputs.push_back(le::gsFirstStr(f.payload, 1));
    if (f.field == 13) s.valueInfos.push_back(le::gsFirstStr(f.payload, 1));
    if (f.field == 5) s.initializers.push_back(le::gsFirstStr(f.payload, 8));
  }
  return s;
}

}  // namespace le::test
