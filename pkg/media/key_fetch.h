// Fetching the keys of AES-128 segments.
//
// A key is the 16-byte body of an http or https URL. Other schemes are
// refused before any request: a file: URI would read this machine's files,
// and data: or skd: keys belong to key systems this recorder does not speak.
// The body is read into a 16-byte bound, so a server that sends a page in
// place of a key costs no more than that.
//
// Errors name the URL and what was wrong, never the key bytes.
//
// Thread safety: safe for concurrent use with a shared http::Client.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/httpClient/client.h"
#include "pkg/media/decrypt.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::media {

// Ok for an absolute http or https URL; otherwise the reason it is refused.
Status CheckKeyUrl(std::string_view url);

// Fetches the key at `url` (one attempt, with the playlist requests'
// headers); `done` runs on the client's thread. Any status other than 200 is
// an httpClient::HttpError, and a body of other than 16 bytes an error.
void StartKeyFetch(const Context& ctx, http::Client& client, const std::string& url,
                   std::function<void(Result<AesKey>)> done);

}  // namespace segmill::media
