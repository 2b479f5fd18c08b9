/*
 * Vets a key URL by its scheme, then downloads the key through the given client and hands `done`
 * either the 16 bytes or an error. A refused URL calls `done` before StartKeyFetch returns, with
 * no request started.
 */
#include "pkg/media/key_fetch.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "pkg/httpClient/error.h"
#include "pkg/media/segment.h"
#include "pkg/text/url.h"

namespace segmill::media {

Status CheckKeyUrl(std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(fmt::format("key URI scheme \"{}\" refused: only http and https keys are fetched",
                            parsed->scheme));
  }
  return Ok();
}

void StartKeyFetch(const Context& ctx, http::Client& client, const std::string& url,
                   std::function<void(Result<AesKey>)> done) {
  if (auto st = CheckKeyUrl(url); !st) {
    done(Fail(st.error()));
    return;
  }
  // A longer body ends the transfer as soon as it passes the key's size.
  auto sink = std::make_shared<http::TextSink>(kAesBlock);
  // Start gets the sink by reference, so the callback's shared_ptr copy keeps it alive until the
  // transfer has ended.
  client.Start(ctx, url, {}, *sink, {}, [sink, done = std::move(done)](Result<http::Response> r) {
    if (!r) return done(Fail(r.error()));
    if (r->status != 200) return done(Fail(httpClient::NewHttpError(r->status)));
    const std::string body = sink->Take();
    // The sink bounds long bodies only; short ones are caught here, so the copy below fills the
    // array exactly.
    if (body.size() != kAesBlock) {
      return done(Fail(fmt::format("key body is {} bytes, not {}", body.size(), kAesBlock)));
    }
    AesKey key{};
    std::copy(body.begin(), body.end(), key.begin());
    done(key);
  });
}

}  // namespace segmill::media
