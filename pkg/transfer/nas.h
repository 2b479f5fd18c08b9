// One copy of a queued file to the share, under the share's copy deadline.
//
// Thread safety: safe for concurrent use; it touches only the NAS service's
// lock-free operations and the item it is given.
#pragma once

#include "pkg/logging/logging.h"
#include "pkg/nas/nas.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"
#include "pkg/transfer/types.h"

namespace segmill::transfer {

// Creates the destination folder, copies SourcePath to the share's Path joined
// with DestinationPath within the share's Timeout (the context's cancellation
// still reaches the copy), and, when size verification is on, compares sizes.
// A copy whose size differs from the source is removed from the share; a copy
// is never removed because the source or the copy could not be examined.
Status TransferFile(const nas::NASService& nas, const Context& ctx, const TransferItem& item,
                    const logging::Logger& logger);

}  // namespace segmill::transfer
