// The transfer service of one event: watches the event's local folder and
// moves finished segment files to the share while the download run records.
//
// Thread safety: Start runs on its own task; Shutdown is called once after
// Start has returned.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace segmill::transfer {

class TransferService {
 public:
  virtual ~TransferService() = default;
  // Runs until `ctx` is cancelled.
  virtual Status Start(const Context& ctx) = 0;
  // Saves the queue, finishes clean-up and drops the share, within `ctx`.
  virtual Status Shutdown(const Context& ctx) = 0;
};

// Creates the service for `event`, with the share rooted at `nas_output_path`.
Result<std::unique_ptr<TransferService>> NewTrasferService(const std::string& nas_output_path,
                                                           const std::string& event);

}  // namespace segmill::transfer
