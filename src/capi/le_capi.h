// The C handle of the render context. The other exported families that take
// an le_ctx* (the real-time session, the offline stream) unwrap it here.
#pragma once

#include "context/le_context.h"

struct le_ctx final : le::RenderContext {
  using le::RenderContext::RenderContext;
};
