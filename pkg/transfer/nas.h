// One copy of a queued file to the share, under the share's copy deadline,
// and the guard that keeps a file whose share copy is the file itself.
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

// Puts SourcePath on the share at DestinationPath (NASService::PutFile: the
// root checked, a hidden temporary synced, its size checked, renamed into
// place) within the share's Timeout; the context's cancellation still reaches
// the copy.
Status TransferFile(const nas::NASService& nas, const Context& ctx, const TransferItem& item,
                    const logging::Logger& logger);

// Whether `source` must stay because its copy on the share (`destination`,
// relative to the share) is the file itself, as when the share path leads back
// to the local recordings: deleting it would lose the only copy. Says so on the
// console when it must.
bool IsItsOwnShareCopy(const nas::NASService& nas, const std::string& source,
                       const std::string& destination);

}  // namespace segmill::transfer
