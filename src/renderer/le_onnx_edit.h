// A small editor of ONNX model bytes: a reader of the protobuf wire format
// and writers that append wire-format fields. Edits copy every untouched
// field byte for byte (key, length and payload as they stood) and write only
// what changes, so initializers are never decoded or re-encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace le {

// A view of bytes inside the buffer being read; owns nothing.
struct GsSlice {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }
  std::string str() const { return size ? std::string(reinterpret_cast<const char*>(data), size) : std::string(); }
};

// One decoded field.
struct GsField {
  uint32_t field = 0;  // key >> 3
  uint32_t wire = 0;   // key & 7
  uint64_t value = 0;  // varint fields (wire type 0)
  GsSlice payload;     // length-delimited fields (wire type 2), without key and length
  GsSlice whole;       // key, length (if any) and payload as stored
};

// Walks the fields of one message. Never reads outside its slice; malformed
// bytes throw "onnx: bad varint", "onnx: truncated" or "onnx: bad wire type".
class GsReader {
 public:
  explicit GsReader(GsSlice s) : cur_(s.data), end_(s.data + s.size) {}
  // False at the end of the slice.
  bool next(GsField& f);

 private:
  const uint8_t* cur_;
  const uint8_t* end_;
};

// A graph node as gsReadGraph sees it.
struct GsNodeInfo {
  GsSlice whole;  // the GraphProto field, key and length included
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// A graph node as wdReadNodes sees it.
struct WdNode {
  GsSlice payload;  // the NodeProto bytes
  GsSlice whole;
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Attributes of a Resize node (hcReadAttrs).
struct HcAttrs {
  std::string mode;
  std::string coordinateTransformationMode;
  std::string keepAspectRatioPolicy;
  bool hasCubicCoeffA = false;
  float cubicCoeffA = -0.75f;
  int64_t excludeOutside = 0;
  int64_t antialias = 0;
  bool hasAxes = false;
};

// How gsRebuild changes a graph.
struct GsGraphEdit {
  const std::vector<uint8_t>* drop = nullptr;  // per node in file order; non-zero = leave out
  bool dropPrgb = false;                       // leave out the graph input "P_rgb"
  bool onlyPrgb = false;                       // leave out every graph input but "P_rgb"
  bool dropOutputs = false;                    // leave out every graph output
  const std::string* name = nullptr;           // a value to declare anew
  const int64_t* dims = nullptr;
  size_t rank = 0;
  uint32_t declareAs = 0;  // 11 graph input, 12 graph output, 0 none
  // Leave out the initializers and Constant nodes whose values no kept node
  // reads (nodes inside graph attributes included), unless they are also
  // kept graph inputs or outputs. ONNX Runtime warns about each unread
  // initializer it finds.
  bool dropUnread = false;
};

// ONNX protobuf field numbers the editor uses.
namespace onnx_field {
inline constexpr unsigned kModelGraph = 7;
inline constexpr unsigned kModelOpsetImport = 8;
inline constexpr unsigned kGraphNode = 1;
inline constexpr unsigned kGraphInitializer = 5;
inline constexpr unsigned kGraphInput = 11;
inline constexpr unsigned kGraphOutput = 12;
inline constexpr unsigned kGraphValueInfo = 13;
inline constexpr unsigned kNodeInput = 1;
inline constexpr unsigned kNodeOutput = 2;
inline constexpr unsigned kNodeName = 3;
inline constexpr unsigned kNodeOpType = 4;
inline constexpr unsigned kNodeAttribute = 5;
inline constexpr unsigned kNodeDomain = 7;
inline constexpr unsigned kAttrName = 1;
inline constexpr unsigned kAttrF = 2;
inline constexpr unsigned kAttrI = 3;
inline constexpr unsigned kAttrS = 4;
inline constexpr unsigned kAttrG = 6;
inline constexpr unsigned kAttrInts = 8;
inline constexpr unsigned kAttrGraphs = 11;
inline constexpr unsigned kAttrType = 20;
inline constexpr unsigned kTensorDims = 1;
inline constexpr unsigned kTensorDataType = 2;
inline constexpr unsigned kTensorFloatData = 4;
inline constexpr unsigned kTensorName = 8;
inline constexpr unsigned kTensorRawData = 9;
inline constexpr unsigned kValueInfoName = 1;
inline constexpr unsigned kOpsetDomain = 1;
inline constexpr unsigned kOpsetVersion = 2;
}  // namespace onnx_field

inline constexpr int32_t kOnnxFloat = 1;
inline constexpr int32_t kOnnxInt64 = 7;

// Reading.
GsSlice gsGraphOf(const std::vector<uint8_t>& model);  // first ModelProto field 7; empty when none
std::string gsFirstStr(GsSlice msg, unsigned field);   // first length-delimited field; "" when absent
void gsAllStr(GsSlice msg, unsigned field, std::vector<std::string>& out);
GsSlice hcPayload(GsSlice whole);  // payload of whole's first field when length-delimited
// Appends the TensorProto dims (one varint per field, or packed). False when
// a packed dims payload is malformed.
bool hcTensorDims(GsSlice tensor, std::vector<int64_t>& dims);
void gsReadGraph(GsSlice graph, std::vector<GsNodeInfo>& nodes, std::unordered_set<std::string>& initializers,
                 std::unordered_set<std::string>& inputs);
void wdReadNodes(GsSlice graph, std::vector<WdNode>& nodes);

// Writing; everything appends to `out`.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t v);
void gsPutBytes(std::vector<uint8_t>& out, unsigned field, const void* data, size_t len);
void gsPutRaw(std::vector<uint8_t>& out, GsSlice slice);
void hcAttrI(std::vector<uint8_t>& attrs, const std::string& name, int64_t v);
void hcAttrIs(std::vector<uint8_t>& attrs, const std::string& name, const int64_t* values, size_t count);
void hcAttrS(std::vector<uint8_t>& attrs, const std::string& value);  // the "mode" attribute
void hcInit(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType, const std::vector<int64_t>& dims,
            const void* data, size_t len);
void hcNode(std::vector<uint8_t>& graph, const std::string& opType, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attrs);

// Writes the edited model into `out`; decoding errors throw.
void gsRebuild(const std::vector<uint8_t>& model, const GsGraphEdit& edit, std::vector<uint8_t>& out);

}  // namespace le
