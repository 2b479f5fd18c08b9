// Fetching the master playlist again while a run records, for origins whose
// media playlist URLs expire (a signing CDN's tokens, a session in the path).
//
// The run keeps its variants, folders and epochs: only where each variant's
// media playlist is fetched from changes. A variant of the fresh master is
// matched to a running one by what the master says about it: the same
// BANDWIDTH, RESOLUTION and CODECS (and the same kind: I-frame or not), the
// one at the same position when several agree; failing that, the same
// RESOLUTION and CODECS alone when one variant has them; failing that, the
// same position in a master of as many variants. A variant without a match
// keeps its URL.
//
// Pollers ask for a refresh when their playlist fails; the failures of many
// variants at one token change cost one fetch of the master: a request while
// a fetch is under way waits for it, and one shortly after takes its result.
//
// Thread safety: a MasterRefresh is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/httpClient/client.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/sync.h"
#include "pkg/text/url.h"

namespace segmill::media {

// What a master says about one variant stream.
struct VariantKey {
  uint32_t bandwidth = 0;
  std::string resolution;  // RESOLUTION as written
  std::string codecs;      // CODECS as written
  bool iframe = false;
  int position = 0;  // among the master's variants
  int variants = 0;  // how many variants the master lists
};

// The index in `fresh` of the variant that `running` is, or nullopt.
std::optional<size_t> MatchVariant(const VariantKey& running, std::span<const VariantKey> fresh);

// A variant of a freshly fetched master: where its media playlist is now.
struct FreshVariant {
  std::string url;
  Url base;
};

class MasterRefresh {
 public:
  using Done = std::function<void(Result<FreshVariant>)>;

  // `client` carries the request; `work` decodes and runs the callbacks.
  MasterRefresh(std::string master_url, http::Client& client, Executor& work);
  ~MasterRefresh();
  MasterRefresh(const MasterRefresh&) = delete;
  MasterRefresh& operator=(const MasterRefresh&) = delete;

  const std::string& url() const { return url_; }

  // Fetches the master (or joins the fetch under way, or takes the result of
  // one that ended less than a second ago) and calls `done` on `work` with
  // the variant matching `key`. Errors: the master cannot be loaded or
  // decoded, or lists no variant matching `key`.
  void Refresh(const Context& ctx, const VariantKey& key, Done done);

 private:
  struct Fetched;
  void Fetch(const Context& ctx);
  Result<std::vector<std::pair<VariantKey, FreshVariant>>> Decode(
      std::vector<std::string> pieces) const;
  void Answer(const std::shared_ptr<const Fetched>& fetched, const VariantKey& key,
              const Done& done) const;

  const std::string url_;
  http::Client& client_;
  Executor& work_;

  std::mutex mu_;
  bool fetching_ = false;                             // guarded by mu_
  std::vector<std::pair<VariantKey, Done>> waiting_;  // guarded by mu_
  std::shared_ptr<const Fetched> last_;               // guarded by mu_
  Clock::time_point last_at_{};                       // guarded by mu_
};

}  // namespace segmill::media
