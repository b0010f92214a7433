// Load-time rewrites of the renderer graph, on the model bytes. Each one
// matches an exact pattern and otherwise leaves the bytes untouched and
// reports 0 (or a reason): a rewrite is an optimisation, never a reason for a
// graph to stop loading. Malformed bytes throw the editor's decoding errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace le {

// The director warp block as findWarpBlock sees it.
struct WarpBlock {
  std::string exit;      // the value leaving the recombination
  std::string grid;      // second input of the fused GridSample
  std::string boundary;  // output of the Concat consuming "P_rgb"
  size_t nodes = 0;      // the GridSample and the recombination nodes
};

// True when some node is a com.tavimorn GridSampleFast.
bool graphHasBakedGridSampleFast(const std::vector<uint8_t>& model);

// Bilinear/border/align_corners-0 GridSample -> com.tavimorn::GridSampleFast.
// Returns the number of nodes rewritten.
size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);

// The MatMul named "/s2/blend" -> Gemm. Returns the number of nodes rewritten.
size_t normaliseStudentBlend(std::vector<uint8_t>& model);

// The one cubic x2 Resize feeding a Conv -> Pad(edge, 2) + depthwise 5x5
// Conv + DepthToSpace(2, CRD). Returns 0 or 1.
size_t rewriteHeadCubicResize(std::vector<uint8_t>& model);

// Nodes of the warp block (the GridSample and the recombination), 0 with a
// reason when the graph holds no block that can be fused.
size_t findWarpBlock(const std::vector<uint8_t>& model, WarpBlock* block, std::string& reason);

// The source cone, the GridSample and the recombination -> one
// com.tavimorn::WarpDirector node. Returns the GridSample and recombination
// nodes removed, 0 with a reason when refused.
size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason);

// The number of Concat nodes reading "P_rgb"; when it is 1, `name` is the
// first output of that Concat (the source-cone boundary), otherwise cleared.
size_t findSourceConeBoundary(const std::vector<uint8_t>& model, std::string& name);

// The graph that computes the boundary from "P_rgb" once per source frame.
// It carries only the initializers and Constant nodes its nodes read.
bool buildSourceConePrep(const std::vector<uint8_t>& model, const std::string& boundary, std::vector<uint8_t>& prep,
                         std::string& reason);

// The graph without the cone, taking the boundary as an input of the given
// dimensions; initializers and Constant nodes that no remaining node reads
// are left out with it.
bool buildSourceConePerFrame(const std::vector<uint8_t>& model, const std::string& boundary, const int64_t* dims,
                             size_t rank, std::vector<uint8_t>& perFrame, std::string& reason);

}  // namespace le
