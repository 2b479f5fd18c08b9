/*
 * Fetches the master playlist again and gives each waiting caller the fresh URL of the variant
 * that best matches its own. Refresh answers from a recent result or queues the request, and only
 * the request that finds no fetch under way starts one. The transfer's completion posts the
 * decoding to the executor, where the result is stored, the queue emptied and the callbacks run.
 * The queue, the fetching flag and the last result are shared under mu_. Failures are kept like
 * successes, so they too answer requests for a second. The pending work holds a plain `this`, so
 * the object must outlive it.
 */
#include "pkg/media/master_refresh.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/media/playlist.h"

namespace segmill::media {

namespace {

// A result this young answers a request without a fetch: the pollers of one
// token change fail within a reload of each other.
constexpr Duration kFresh = std::chrono::seconds(1);

// A missing attribute reads as empty, so two variants that both lack CODECS count as having the
// same codecs.
std::string Attribute(const hls::VariantStream& stream, std::string_view name) {
  for (const auto& [key, value] : stream.attributes) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

// Tries three rules from strict to loose: same bandwidth, resolution and codecs; then same
// resolution and codecs, if unique; then same position in a list of equal length. I-frame variants
// match only I-frame variants in each of them.
std::optional<size_t> MatchVariant(const VariantKey& running, std::span<const VariantKey> fresh) {
  auto pick = [&](auto&& same) -> std::optional<size_t> {
    std::optional<size_t> first;
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh[i].iframe != running.iframe || !same(fresh[i])) continue;
      // Among equals the same position wins over the first: if entries 0 and 2 match, a variant
      // running at 2 gets 2, and one running at 5 gets 0.
      if (fresh[i].position == running.position) return i;
      if (!first) first = i;
    }
    return first;
  };
  if (auto i = pick([&](const VariantKey& k) {
        return k.bandwidth == running.bandwidth && k.resolution == running.resolution &&
               k.codecs == running.codecs;
      })) {
    return i;
  }
  // A re-encoded ladder may change its bit rates: the picture and codecs
  // still tell a variant, when one variant alone has them.
  std::optional<size_t> alike;
  for (size_t i = 0; i < fresh.size(); ++i) {
    // Without a resolution there is no picture to compare, so such a variant goes on to the
    // position rule.
    if (fresh[i].iframe != running.iframe || fresh[i].resolution != running.resolution ||
        fresh[i].codecs != running.codecs || running.resolution.empty()) {
      continue;
    }
    if (alike) {
      // Two candidates make the choice a guess, so neither is taken. With 720p once at 3 Mbit/s
      // and now at 2 and 4 Mbit/s, the position decides instead.
      alike.reset();
      break;
    }
    alike = i;
  }
  if (alike) return alike;
  // A ladder described anew, as long as it has as many rungs.
  for (size_t i = 0; i < fresh.size(); ++i) {
    // Position 1 of 4 matches entry 1 only if the new master also lists 4 streams; in a longer or
    // shorter list a position may mean another rung.
    if (fresh[i].position == running.position && fresh[i].variants == running.variants &&
        fresh[i].iframe == running.iframe) {
      return i;
    }
  }
  return std::nullopt;
}

struct MasterRefresh::Fetched {
  // Starts as an error until the fetch fills it in. Once shared it is const, so answers read it
  // without the lock.
  Result<std::vector<std::pair<VariantKey, FreshVariant>>> variants = Fail("not fetched");
};

MasterRefresh::MasterRefresh(std::string master_url, http::Client& client, Executor& work)
    : url_(std::move(master_url)), client_(client), work_(work) {}

MasterRefresh::~MasterRefresh() = default;

void MasterRefresh::Refresh(const Context& ctx, const VariantKey& key, Done done) {
  std::shared_ptr<const Fetched> recent;
  {
    std::lock_guard lock(mu_);
    if (last_ && Clock::now() - last_at_ < kFresh) {
      recent = last_;
    } else {
      waiting_.emplace_back(key, std::move(done));
      // The fetch under way will answer this request from the queue. Testing and setting the flag
      // under one lock keeps it to one fetch at a time, which runs under the context of the
      // request that started it.
      if (fetching_) return;
      fetching_ = true;
    }
  }
  if (recent) {
    // Goes through the executor like a fetched answer, so `done` is reached the same way on both
    // paths.
    work_.Post([this, recent, key, done = std::move(done)] { Answer(recent, key, done); });
    return;
  }
  Fetch(ctx);
}

void MasterRefresh::Fetch(const Context& ctx) {
  auto sink = std::make_shared<PlaylistBody>(size_t{16} << 20);
  auto [fetch_ctx, release] = WithTimeout(ctx, kMaxPlaylistDeadline);
  http::RequestOptions options;
  options.stall_timeout = kPlaylistStallTimeout;
  client_.Start(fetch_ctx, url_, {}, *sink, options,
                [this, sink, release = release, ctx](Result<http::Response> r) {
                  release();
                  work_.Post([this, sink, r = std::move(r), ctx] {
                    auto fetched = std::make_shared<Fetched>();
                    if (!r) {
                      fetched->variants =
                          Fail(PlaylistLoadError(ctx, r.error(), kMaxPlaylistDeadline));
                    } else {
                      fetched->variants = Decode(sink->Take());
                    }
                    std::vector<std::pair<VariantKey, Done>> waiting;
                    {
                      std::lock_guard lock(mu_);
                      // Flag, result and queue change in one locked step: a request comes either
                      // before it and is in the swapped queue, or after it and finds the fresh
                      // result. Otherwise one could wait in a queue nobody empties.
                      fetching_ = false;
                      last_ = fetched;
                      last_at_ = Clock::now();
                      waiting.swap(waiting_);
                    }
                    // Runs without the lock, so a callback may call Refresh again without
                    // deadlock.
                    for (const auto& [key, done] : waiting) Answer(fetched, key, done);
                  });
                });
}

Result<std::vector<std::pair<VariantKey, FreshVariant>>> MasterRefresh::Decode(
    std::vector<std::string> pieces) const {
  auto base = ParseUrl(url_);
  if (!base) return Fail(base.error());
  auto playlist = DecodePlaylist(std::move(pieces), url_, {});
  if (!playlist) return Fail(playlist.error());
  if (!playlist->IsMaster()) return Fail("the master URL now gives a media playlist");
  std::vector<std::pair<VariantKey, FreshVariant>> out;
  const auto& streams = playlist->AsMaster()->variants;
  for (size_t i = 0; i < streams.size(); ++i) {
    const hls::VariantStream& stream = streams[i];
    auto ref = ParseUrl(stream.uri);
    if (!ref) continue;  // that variant alone is lost
    Url url = ResolveReference(*base, *ref);
    // Position and count come from the master's full list, not from `out`, so a skipped variant
    // does not shift the ones after it.
    out.push_back({VariantKey{stream.bandwidth, stream.resolution, Attribute(stream, "CODECS"),
                              stream.iframe, static_cast<int>(i), static_cast<int>(streams.size())},
                   FreshVariant{url.String(), url}});
  }
  if (out.empty()) return Fail("no variants found in master playlist");
  return out;
}

void MasterRefresh::Answer(const std::shared_ptr<const Fetched>& fetched, const VariantKey& key,
                           const Done& done) const {
  if (!fetched->variants) return done(Fail(fetched->variants.error()));
  std::vector<VariantKey> keys;
  // Copied in order, so the index MatchVariant returns is also valid in the fetched list.
  for (const auto& [k, v] : *fetched->variants) keys.push_back(k);
  auto i = MatchVariant(key, keys);
  if (!i) {
    return done(
        Fail(fmt::format("the master lists no variant like this one (BANDWIDTH={}, "
                         "RESOLUTION={}, CODECS={})",
                         key.bandwidth, key.resolution, key.codecs)));
  }
  done((*fetched->variants)[*i].second);
}

}  // namespace segmill::media
