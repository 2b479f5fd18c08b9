// A late start: a run begun before its stream is live waits for it.
//
// Jobs are often started ahead of an event, and an origin often answers 404
// (or 403, or an empty or variant-less master) until the encoder comes up. A
// run allowed to wait asks again with growing pauses instead of failing.
//
// Thread safety: DiscoverWhenLive is a plain blocking call.
#pragma once

#include <functional>

#include "pkg/logging/logging.h"
#include "pkg/media/stream.h"
#include "pkg/runtime/context.h"

namespace segmill::media {

// Calls `discover` until it gives the streams, fails with an error not
// marked StreamNotLive, `wait` has passed since the first call, or `ctx`
// ends; returns its last result (the context's error when it ended). The
// pauses between calls start at 1 s and double up to 5 s, never past the
// end of `wait`. A console line says the run waits, and another each minute
// it goes on waiting. With `wait` zero, `discover` is called once.
Result<DiscoveredStreams> DiscoverWhenLive(
    const Context& ctx, Duration wait, const std::function<Result<DiscoveredStreams>()>& discover,
    const logging::Logger& logger);

}  // namespace segmill::media
