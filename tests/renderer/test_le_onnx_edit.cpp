/*
 * Exercises the protobuf wire-format layer behind the ONNX graph editor: GsReader decoding and the
 * exact text of each refusal, the gsPut* and hc* writers byte for byte, graph lookup and node
 * scanning, and gsRebuild under each GsGraphEdit option. Inputs are either hand-built byte vectors
 * or models from the graph_util helpers (fixtureGraph, ModelWriter), and results are read back
 * through summarise or through GsReader itself. readAll turns a decode into its error text so
 * table-driven cases can compare strings, while declaredDims, graphAttr and branch dig into or
 * build nested messages. The tests share no state.
 */
#include "renderer/le_onnx_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer/graph_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using le::test::fixtureGraph;
using le::test::summarise;

// A non-owning view of the vector's bytes: it stays valid only while `b` lives and is not resized.
le::GsSlice sliceOf(const Bytes& b) { return {b.data(), b.size()}; }

// Decodes every field of `bytes`; the error text, or "" when all decode.
std::string readAll(const le::GsSlice& s, std::vector<le::GsField>* fields = nullptr) {
  // GsReader::next fills `f` and returns false once the slice is used up; malformed input surfaces
  // as std::runtime_error, caught below so a case table can compare the message.
  le::GsReader r(s);
  le::GsField f;
  try {
    while (r.next(f))
      if (fields) fields->push_back(f);
  } catch (const std::runtime_error& e) {
    // Fields decoded before the failure stay in *fields, so a caller can see how far the reader
    // got.
    return e.what();
  }
  return "";
}

// Keys follow the protobuf rule field << 3 | wire type, so 0x08 is field 1 varint, 0x0A field 1
// length-delimited, 0x15 field 2 fixed32 and 0x09 field 1 fixed64. A varint may take at most ten
// bytes, since ten 7-bit groups already cover 64 bits; an eleventh is refused even when it ends
// the number. A length far past the slice is reported as truncated, the same as one byte over.
// Group wire types 3 and 4 and the types 6 and 7 are refused, and an empty slice decodes to
// nothing without error.
TEST(GsReader, MalformedBytesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"ten-byte varint value is accepted", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ""},
      {"eleven-byte varint value", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "onnx: bad varint"},
      {"eleven-byte key", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "onnx: bad varint"},
      {"key cut by the end of the slice", {0x80}, "onnx: bad varint"},
      {"value cut by the end of the slice", {0x08, 0x96}, "onnx: bad varint"},
      {"length cut by the end of the slice", {0x0A}, "onnx: bad varint"},
      {"payload one byte past the slice", {0x0A, 0x03, 'a', 'b'}, "onnx: truncated"},
      {"huge length", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}, "onnx: truncated"},
      {"fixed32 with 3 bytes left", {0x15, 1, 2, 3}, "onnx: truncated"},
      {"fixed64 with 7 bytes left", {0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},
      {"start group", {0x0B}, "onnx: bad wire type"},
      {"end group", {0x0C}, "onnx: bad wire type"},
      {"wire type 6", {0x0E}, "onnx: bad wire type"},
      {"wire type 7", {0x0F}, "onnx: bad wire type"},
      {"empty slice", {}, ""},
  };
  // The case name is streamed so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(readAll(sliceOf(c.bytes)), c.error) << c.name;
}

// 300 takes two varint bytes: 0xAC carries the low seven bits, 44, with the continuation flag set,
// and 0x02 adds 2 × 128 = 256. Field 20 no longer fits a one-byte key: 20 << 3 = 160 is written as
// 0xA0 0x01.
TEST(GsReader, DecodesEveryWireTypeAndTheWholeField) {
  const Bytes b = {0x08, 0xAC, 0x02,                  // field 1 varint 300
                   0x12, 0x02, 'h', 'i',              // field 2 bytes "hi"
                   0x19, 1, 2, 3, 4, 5, 6, 7, 8,      // field 3 fixed64
                   0x25, 1, 2, 3, 4,                  // field 4 fixed32
                   0xA0, 0x01, 0x07};                 // field 20 varint 7
  std::vector<le::GsField> f;
  ASSERT_EQ(readAll(sliceOf(b), &f), "");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].field, 1u);
  EXPECT_EQ(f[0].wire, 0u);
  EXPECT_EQ(f[0].value, 300u);
  EXPECT_EQ(f[1].payload.str(), "hi");
  // `whole` spans key, length and payload: the first field took three bytes, so this one starts at
  // offset 3 and covers 0x12, 0x02, 'h', 'i', while `payload` holds only the two letters.
  EXPECT_EQ(f[1].whole.data, b.data() + 3);
  EXPECT_EQ(f[1].whole.size, 4u);
  EXPECT_EQ(f[2].wire, 1u);
  // A fixed field's whole is its one-byte key plus eight or four value bytes, giving 9 and 5.
  EXPECT_EQ(f[2].whole.size, 9u);
  EXPECT_EQ(f[3].wire, 5u);
  EXPECT_EQ(f[3].whole.size, 5u);
  EXPECT_EQ(f[4].field, 20u);
  EXPECT_EQ(f[4].value, 7u);
}

TEST(GsReader, NeverReadsPastItsSlice) {
  // Valid as a whole buffer, truncated as the slice handed to the reader.
  const Bytes b = {0x0A, 0x03, 'a', 'b', 'c'};
  // The four-byte slice cuts the three-byte payload after 'b', so the reader reports truncation
  // even though the vector's fifth byte is there.
  EXPECT_EQ(readAll({b.data(), 4}), "onnx: truncated");
  EXPECT_EQ(readAll({b.data(), 5}), "");
  // A nested read stays inside its payload.
  const Bytes nested = {0x0A, 0x02, 0x12, 0x05, 'x', 'y', 'z', 'w', 'v'};
  le::GsReader outer(sliceOf(nested));
  le::GsField f;
  ASSERT_TRUE(outer.next(f));
  // The outer payload is just 0x12 0x05; the inner field claims five bytes, and although the
  // buffer holds them the nested reader sees only its two-byte payload.
  EXPECT_EQ(readAll(f.payload), "onnx: truncated");
}

TEST(GsWriters, WriteTheExactBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // Runs one writer on a fresh vector and returns what it appended.
  auto build = [](auto fn) {
    Bytes out;
    fn(out);
    return out;
  };
  const int64_t ints[3] = {1, 300, -1};
  // Field 16 needs a two-byte key, (16 << 3) | 2 = 130, written 0x82 0x01. Each attribute is
  // wrapped as field 5 (0x2A) and ends with its type in field 20: 2 for an integer in field 3, 7
  // for a list in field 8 (0x40, one varint each, -1 taking ten bytes as 64-bit two's complement),
  // 3 for a string in field 4, named "mode" by hcAttrS. hcInit writes dims, data type, name (field
  // 8) and raw data (field 9) inside field 5. hcNode keeps an empty input as a zero-length entry
  // and appends the attribute bytes unchanged.
  Case cases[] = {
      {"varint 0", build([](Bytes& o) { le::gsPutVarint(o, 0); }), {0x00}},
      {"varint 300", build([](Bytes& o) { le::gsPutVarint(o, 300); }), {0xAC, 0x02}},
      {"varint max", build([](Bytes& o) { le::gsPutVarint(o, UINT64_MAX); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"bytes", build([](Bytes& o) { le::gsPutBytes(o, 16, "ab", 2); }), {0x82, 0x01, 0x02, 'a', 'b'}},
      {"attribute group=64", build([](Bytes& o) { le::hcAttrI(o, "group", 64); }),
       {0x2A, 0x0C, 0x0A, 0x05, 'g', 'r', 'o', 'u', 'p', 0x18, 0x40, 0xA0, 0x01, 0x02}},
      {"attribute ints", build([&](Bytes& o) { le::hcAttrIs(o, "k", ints, 3); }),
       {0x2A, 0x16, 0x0A, 0x01, 'k', 0x40, 0x01, 0x40, 0xAC, 0x02, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0x01, 0xA0, 0x01, 0x07}},
      {"attribute mode", build([](Bytes& o) { le::hcAttrS(o, "CRD"); }),
       {0x2A, 0x0E, 0x0A, 0x04, 'm', 'o', 'd', 'e', 0x22, 0x03, 'C', 'R', 'D', 0xA0, 0x01, 0x03}},
      {"initializer", build([](Bytes& o) {
         const uint8_t data[2] = {7, 9};
         le::hcInit(o, "w", 1, {2, 300}, data, 2);
       }),
       {0x2A, 0x0E, 0x08, 0x02, 0x08, 0xAC, 0x02, 0x10, 0x01, 0x42, 0x01, 'w', 0x4A, 0x02, 7, 9}},
      {"node", build([](Bytes& o) {
         le::hcNode(o, "Op", {"a", ""}, "y", "n", {0xAA});
       }),
       {0x0A, 0x10, 0x0A, 0x01, 'a', 0x0A, 0x00, 0x12, 0x01, 'y', 0x1A, 0x01, 'n', 0x22, 0x02, 'O', 'p', 0xAA}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // gsPutRaw appends the slice's bytes after what `raw` already holds, with no key or length of
  // its own.
  Bytes raw = {1};
  const Bytes src = {2, 3, 4};
  le::gsPutRaw(raw, {src.data() + 1, 2});
  EXPECT_EQ(raw, (Bytes{1, 3, 4}));
}

TEST(GsReadGraph, ReadsTheDirectorsNodesInitializersAndInputs) {
  // gsReadGraph and wdReadNodes scan the same graph payload, so they must yield one entry per node
  // in the same order, pointing into the same model bytes; hcPayload of a node's whole field lands
  // where the WdNode payload begins.
  const Bytes model = fixtureGraph("director");
  const le::GsSlice graph = le::gsGraphOf(model);
  ASSERT_FALSE(graph.empty());
  std::vector<le::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::gsReadGraph(graph, nodes, inits, inputs);
  // Inputs are gathered as a set, so only their names are checked here, not their order.
  EXPECT_EQ(inputs, (std::unordered_set<std::string>{"pooled64", "P_rgb", "kp_driving", "kp_source"}));
  EXPECT_TRUE(inits.count("identity_grid"));
  EXPECT_TRUE(inits.count("head_bias"));
  std::vector<le::WdNode> wd;
  le::wdReadNodes(graph, wd);
  ASSERT_EQ(wd.size(), nodes.size());
  auto concat = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.op == "Concat"; });
  ASSERT_NE(concat, nodes.end());
  EXPECT_EQ(concat->inputs, (std::vector<std::string>{"P_rgb", "dxx", "dyy", "dxxyy"}));
  EXPECT_EQ(concat->outputs, (std::vector<std::string>{"boundary"}));
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(wd[i].op, nodes[i].op);
    EXPECT_EQ(wd[i].whole.data, nodes[i].whole.data);
    EXPECT_EQ(le::hcPayload(nodes[i].whole).data, wd[i].payload.data);
    EXPECT_EQ(wd[i].inputs, nodes[i].inputs);
  }
}

TEST(GsReadGraph, StringsAndDims) {
  // With an empty name gsFirstStr reads field 3 as ""; gsAllStr appends every string of field 1
  // and keeps what the vector already held. hcPayload of a field that is not length-delimited
  // gives an empty slice.
  Bytes node;
  le::hcNode(node, "Relu", {"x"}, "y", "", {});
  const le::GsSlice payload = le::hcPayload({node.data(), node.size()});
  EXPECT_EQ(le::gsFirstStr(payload, 3), "");  // a node without a name
  EXPECT_EQ(le::gsFirstStr(payload, 4), "Relu");
  std::vector<std::string> all{"keep"};
  le::gsAllStr(payload, 1, all);
  EXPECT_EQ(all, (std::vector<std::string>{"keep", "x"}));
  const Bytes varintField = {0x08, 0x01};
  EXPECT_TRUE(le::hcPayload(sliceOf(varintField)).empty());

  struct Case {
    // hcTensorDims takes dims from field 1, either one varint per field or packed in one
    // length-delimited field, and appends them in order when both forms mix; 0x80 0x04 is 512.
    // Other fields are skipped, so a tensor without dims succeeds with none, and a packed run cut
    // inside a varint returns false rather than throwing.
    const char* name;
    Bytes tensor;
    bool ok;
    std::vector<int64_t> dims;
  } cases[] = {
      {"one field per dim", {0x08, 0x01, 0x08, 0x0C, 0x08, 0x80, 0x04}, true, {1, 12, 512}},
      {"packed", {0x0A, 0x04, 0x01, 0x0C, 0x80, 0x04}, true, {1, 12, 512}},
      {"packed then single", {0x0A, 0x01, 0x04, 0x08, 0x05}, true, {4, 5}},
      {"no dims", {0x10, 0x01}, true, {}},
      {"packed dims cut inside a varint", {0x0A, 0x01, 0x80}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> dims;
    EXPECT_EQ(le::hcTensorDims(sliceOf(c.tensor), dims), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(dims, c.dims) << c.name;
    }
  }
}

TEST(GsGraphOf, FindsTheGraphOrNothing) {
  // gsGraphOf returns the payload of field 7 when it is length-delimited (key 0x3A) and an empty
  // slice otherwise, also when field 7 is a varint; a field whose length runs past the buffer
  // throws.
  EXPECT_TRUE(le::gsGraphOf({}).empty());
  EXPECT_TRUE(le::gsGraphOf({0x08, 0x08}).empty());
  EXPECT_TRUE(le::gsGraphOf({0x38, 0x05}).empty());  // field 7 as a varint is not a graph
  EXPECT_EQ(le::gsGraphOf({0x08, 0x08, 0x3A, 0x02, 0x0A, 0x00}).size, 2u);
  EXPECT_THROW(le::gsGraphOf({0x3A, 0x05, 0x0A}), std::runtime_error);
}

TEST(GsRebuild, AnEmptyEditIsByteIdentical) {
  // An edit with every option at its default must reproduce the model exactly; `out` starts
  // non-empty to show gsRebuild replaces its contents rather than appending.
  for (const char* name : {"director", "featsynth", "two_cubic", "blend_third_input", "warp_block"}) {
    const Bytes model = fixtureGraph(name);
    Bytes out{1, 2, 3};
    le::gsRebuild(model, le::GsGraphEdit{}, out);
    EXPECT_EQ(out, model) << name;
  }
  // Over-long varints for the graph's key and length survive too.
  const Bytes odd = {0x08, 0x08, 0xBA, 0x00, 0x82, 0x00, 0x0A, 0x00, 0x42, 0x00};
  // 0xBA 0x00 is the graph key 0x3A written in two bytes and 0x82 0x00 the length 2 likewise;
  // re-encoding them minimally would change the bytes, so they must be carried over as they were.
  Bytes out;
  le::gsRebuild(odd, le::GsGraphEdit{}, out);
  EXPECT_EQ(out, odd);
}

TEST(GsRebuild, DropsWhatTheEditNamesAndCopiesTheRest) {
  const Bytes model = fixtureGraph("director");
  const auto before = summarise(model);
  // `drop` holds one byte per node, 1 meaning drop, here nodes 0 and 2; dropOutputs removes every
  // graph output while inputs and initializers stay.
  Bytes drop(before.nodes.size(), 0);
  drop[0] = 1;
  drop[2] = 1;
  const std::string boundary = "boundary";
  le::GsGraphEdit edit;
  edit.drop = &drop;
  edit.dropOutputs = true;
  edit.name = &boundary;  // no declaration
  Bytes out;
  le::gsRebuild(model, edit, out);
  const auto after = summarise(out);
  ASSERT_EQ(after.nodes.size(), before.nodes.size() - 2);
  // Surviving nodes keep their order: old node 1 becomes 0 and old node 3 becomes 1.
  EXPECT_EQ(after.nodes[0].op, before.nodes[1].op);
  EXPECT_EQ(after.nodes[1].outputs, before.nodes[3].outputs);
  EXPECT_TRUE(after.outputs.empty());
  EXPECT_EQ(after.inputs, before.inputs);
  EXPECT_EQ(after.initializers, before.initializers);
  // Initializers travel as the very bytes they were.
  le::GsReader r(le::gsGraphOf(model));
  le::GsField f;
  // Each initializer is graph field 5; its whole encoding must appear verbatim in the output, and
  // the count guards against a loop that checked nothing.
  size_t checked = 0;
  while (r.next(f)) {
    if (f.field != 5) continue;
    const auto hit = std::search(out.begin(), out.end(), f.whole.data, f.whole.data + f.whole.size);
    EXPECT_NE(hit, out.end()) << le::gsFirstStr(f.payload, 8);
    ++checked;
  }
  EXPECT_GT(checked, 10u);
}

TEST(GsRebuild, FiltersGraphInputs) {
  // dropPrgb removes the P_rgb input, onlyPrgb keeps only it, and the two together leave no
  // inputs.
  const Bytes model = fixtureGraph("director");
  struct Case {
    bool dropPrgb, onlyPrgb;
    std::vector<std::string> inputs;
  } cases[] = {
      {false, false, {"pooled64", "P_rgb", "kp_driving", "kp_source"}},
      {true, false, {"pooled64", "kp_driving", "kp_source"}},
      {false, true, {"P_rgb"}},
      {true, true, {}},
  };
  for (const auto& c : cases) {
    le::GsGraphEdit edit;
    edit.dropPrgb = c.dropPrgb;
    edit.onlyPrgb = c.onlyPrgb;
    Bytes out;
    le::gsRebuild(model, edit, out);
    EXPECT_EQ(summarise(out).inputs, c.inputs) << c.dropPrgb << c.onlyPrgb;
  }
}

// The dims of a declared value: dim_value, or dim_param as "=name".
std::vector<std::string> declaredDims(const Bytes& model, unsigned field, const std::string& name) {
  // Walks graph fields numbered `field` (11 inputs, 12 outputs, 13 value_info) whose field 1 name
  // matches, then type field 2, its tensor type field 1, and in it element type (field 1) and
  // shape (field 2). Each shape entry is a dimension message with dim_value in field 1 or
  // dim_param in field 2. "shape" is pushed only when a shape field exists, so an absent shape and
  // an empty one read differently.
  std::vector<std::string> dims;
  le::GsReader r(le::gsGraphOf(model));
  le::GsField f;
  while (r.next(f)) {
    if (f.field != field || le::gsFirstStr(f.payload, 1) != name) continue;
    // The type and tensor-type payloads come back as strings and are turned into bytes again so a
    // fresh reader can walk them.
    const Bytes type = le::test::bytesOf(le::gsFirstStr(f.payload, 2));
    const Bytes tensor = le::test::bytesOf(le::gsFirstStr(sliceOf(type), 1));
    le::GsReader tr(sliceOf(tensor));
    le::GsField tf;
    while (tr.next(tf)) {
      if (tf.field == 1) dims.push_back("elem=" + std::to_string(tf.value));
      if (tf.field != 2) continue;
      dims.push_back("shape");
      le::GsReader sr(tf.payload);
      le::GsField sf;
      while (sr.next(sf)) {
        le::GsReader dr(sf.payload);
        le::GsField df;
        while (dr.next(df)) {
          // Any field other than 1 starts as "=", and only field 2 appends its text, so dim_param
          // "n" reads "=n".
          std::string d = df.field == 1 ? std::to_string(df.value) : std::string(1, '=');
          if (df.field == 2) d.append(df.payload.str());
          dims.push_back(d);
        }
      }
    }
  }
  return dims;
}

TEST(GsRebuild, DeclaresTheBoundaryWithFixedOrSymbolicDims) {
  // A dimension of zero or below becomes the symbolic name le_hoist_d<position>: in {1, 0, 64, -7}
  // positions 1 and 3. declareAs picks graph inputs (11) or outputs (12), and the new declaration
  // lands after the existing ones.
  const Bytes model = fixtureGraph("director");
  const std::string name = "boundary";
  struct Case {
    std::vector<int64_t> dims;
    uint32_t declareAs;
    std::vector<std::string> want;
  } cases[] = {
      {{1, 12, 512, 512}, 11, {"elem=1", "shape", "1", "12", "512", "512"}},
      {{-1, 12, 512, 512}, 11, {"elem=1", "shape", "=le_hoist_d0", "12", "512", "512"}},
      {{1, 0, 64, -7}, 12, {"elem=1", "shape", "1", "=le_hoist_d1", "64", "=le_hoist_d3"}},
      // No dimensions: no shape (unknown rank), not an empty one (a scalar).
      {{}, 12, {"elem=1"}},
  };
  for (const auto& c : cases) {
    le::GsGraphEdit edit;
    edit.name = &name;
    edit.dims = c.dims.data();
    edit.rank = c.dims.size();
    edit.declareAs = c.declareAs;
    Bytes out;
    le::gsRebuild(model, edit, out);
    EXPECT_EQ(declaredDims(out, c.declareAs, name), c.want);
    const auto s = summarise(out);
    const auto& list = c.declareAs == 11 ? s.inputs : s.outputs;
    EXPECT_EQ(list.back(), name);
  }
}

TEST(GsRebuild, RemovesTheDeclaredValuesValueInfo) {
  // Two value_info entries (graph field 13) are added; naming "b" in the edit removes its
  // value_info while "c" stays.
  le::test::ModelWriter w;
  w.input("x", {1});
  auto vi = le::test::floatValueInfo("b", {1});
  le::gsPutBytes(w.graph, 13, vi.data(), vi.size());
  vi = le::test::floatValueInfo("c", {1});
  le::gsPutBytes(w.graph, 13, vi.data(), vi.size());
  const std::string name = "b";
  le::GsGraphEdit edit;
  edit.name = &name;
  Bytes out;
  le::gsRebuild(w.model(), edit, out);
  EXPECT_EQ(summarise(out).valueInfos, (std::vector<std::string>{"c"}));
}

// A graph attribute (AttributeProto type GRAPH) holding `graph`.
Bytes graphAttr(const std::string& name, const Bytes& graph) {
  // Builds an AttributeProto with the name in field 1, the graph in field 6 and type 5 in field
  // 20, then wraps it as field 5 so the result can be passed as a node's attribute bytes.
  Bytes a;
  le::test::putStr(a, 1, name);
  le::gsPutBytes(a, 6, graph.data(), graph.size());
  a.insert(a.end(), {0xA0, 0x01, 0x05});
  Bytes attrs;
  le::gsPutBytes(attrs, 5, a.data(), a.size());
  return attrs;
}

// A branch graph: one node `op` reading `inputs`, or none, and the given
// graph outputs.
Bytes branch(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
             const std::vector<std::string>& outputs, const Bytes& attrs = {}) {
  // The node is named "/" + output, each graph output is a one-element float value_info in field
  // 12, and an empty op gives a branch with outputs only.
  Bytes g;
  if (!op.empty()) le::hcNode(g, op, inputs, output, "/" + output, attrs);
  for (const auto& o : outputs) {
    const Bytes vi = le::test::floatValueInfo(o, {1});
    le::gsPutBytes(g, 12, vi.data(), vi.size());
  }
  return g;
}

TEST(GsRebuild, DropUnreadLeavesOutWhatNoKeptNodeReads) {
  // With dropUnread, an initializer or Constant node here survives when a kept node reads it, it
  // is a graph input or output, or a subgraph reads it, through a node inside or as the subgraph's
  // own output. Dropping the Mul leaves in_dropped unread, so it goes; "unread" and the /c_unread
  // node go as well.
  le::test::ModelWriter w;
  w.input("x", {1});
  w.input("cond", {1});
  w.input("also_input", {1});
  w.output("y", {1});
  for (const char* name :
       {"used", "unread", "in_branch", "as_branch_output", "in_dropped", "also_input", "y"}) {
    w.floats(name, {1}, {1.0f});
  }
  w.node("Add", {"x", "used"}, "a", "/add");
  w.node("Mul", {"a", "in_dropped"}, "b", "/mul");  // dropped by the edit
  w.node("Constant", {}, "c_used", "/c_used");
  w.node("Constant", {}, "c_unread", "/c_unread");
  w.node("Add", {"a", "c_used"}, "d", "/add2");
  // The branches read outer values only from inside: one through a node,
  // one as its output.
  Bytes ifAttrs = graphAttr("then_branch", branch("Identity", {"in_branch"}, "t", {"t"}));
  const Bytes elseAttrs = graphAttr("else_branch", branch("", {}, "", {"as_branch_output"}));
  ifAttrs.insert(ifAttrs.end(), elseAttrs.begin(), elseAttrs.end());
  w.node("If", {"cond"}, "e", "/if", ifAttrs);
  const Bytes model = w.model();
  // One byte per node in the order added: /add, /mul, /c_used, /c_unread, /add2, /if.
  Bytes drop{0, 1, 0, 0, 0, 0};
  le::GsGraphEdit edit;
  edit.drop = &drop;
  edit.dropUnread = true;
  Bytes out;
  le::gsRebuild(model, edit, out);
  const auto s = summarise(out);
  // "y" is a graph output as well as an initializer, "also_input" a graph
  // input: both kept.
  EXPECT_EQ(s.initializers,
            (std::vector<std::string>{"used", "in_branch", "as_branch_output", "also_input", "y"}));
  EXPECT_EQ(s.names, (std::vector<std::string>{"/add", "/c_used", "/add2", "/if"}));

  // Without the outputs, an initializer that only names one goes too.
  edit.dropOutputs = true;
  // Reusing `out` works because gsRebuild replaces its contents.
  le::gsRebuild(model, edit, out);
  EXPECT_EQ(summarise(out).initializers,
            (std::vector<std::string>{"used", "in_branch", "as_branch_output", "also_input"}));
}

// "deep" is read only at the bottom of nested If branches. The editor
// follows a few levels; past what it follows it cannot tell what is read and
// leaves every initializer in place.
TEST(GsRebuild, DropUnreadKeepsEverythingWhenSubgraphsNestTooDeep) {
  // Each loop turn wraps the previous branch in another If's then_branch and the outer If adds one
  // more, so `levels` counts every If. At 2 the read of "deep" is found and "unread" dropped; at
  // 40 both stay.
  struct Case {
    int levels;
    std::vector<std::string> initializers;
  } cases[] = {
      {2, {"deep"}},
      {40, {"unread", "deep"}},
  };
  for (const auto& c : cases) {
    le::test::ModelWriter w;
    w.input("cond", {1});
    w.floats("unread", {1}, {1.0f});
    w.floats("deep", {1}, {1.0f});
    Bytes inner = branch("Identity", {"deep"}, "t", {"t"});
    for (int level = 1; level < c.levels; ++level) {
      inner = branch("If", {"cond"}, "t", {"t"}, graphAttr("then_branch", inner));
    }
    w.node("If", {"cond"}, "out", "/if", graphAttr("then_branch", inner));
    le::GsGraphEdit edit;
    edit.dropUnread = true;
    Bytes out;
    le::gsRebuild(w.model(), edit, out);
    EXPECT_EQ(summarise(out).initializers, c.initializers) << c.levels;
  }
}

TEST(GsRebuild, MalformedModelsThrow) {
  Bytes model = fixtureGraph("director");
  // Half the model ends inside the graph; 0x0B appended after it is a group key at the top level;
  // 0x3A 0x01 0x80 is a graph whose one payload byte opens a varint that never ends. gsRebuild
  // lets each error out with the reader's text.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"cut inside the graph", Bytes(model.begin(), model.begin() + model.size() / 2), "onnx: truncated"},
      {"bad wire type after the graph", [&] {
         Bytes b = model;
         b.push_back(0x0B);
         return b;
       }(), "onnx: bad wire type"},
      {"graph holding a bad varint", {0x3A, 0x01, 0x80}, "onnx: bad varint"},
  };
  for (const auto& c : cases) {
    Bytes out;
    try {
      le::gsRebuild(c.bytes, le::GsGraphEdit{}, out);
      // Reached only when gsRebuild returns without throwing.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

}  // namespace
