// Rebuilds the identity members a bundle ships only in compressed form — the
// warp prior and the canvas frames — before the identity is mapped.
#pragma once

#include <string>

#include "bundle/le_bundle.h"

namespace le {

// Expands the warp prior from the P_hevc movie and the canvas frames from
// the canvas movie where the bundle lacks them, once, into the bundle
// directory. Throws std::runtime_error saying what is missing and why no
// session can start without it.
void ensureIdentityMembers(const Manifest& m);

// The directory that holds the canvas frames (frame_%06d.jpg): the
// manifest's "target_frames" subdirectory of the bundle, "target_frames"
// when it names none. Expansion writes there and the paste reads there.
std::string canvasFramesDir(const Manifest& m);

// The FFmpeg build the expansion runs on (see movieDecoderBuild).
std::string identityExpanderBuild();

}  // namespace le
