// What a poller keeps of a decoded media playlist: each segment's URI, byte
// range, duration and discontinuity, the init section it needs, the key it
// is encrypted with, and the playlist facts the poller acts on.
//
// URIs share one buffer, so a listing of a million segments costs its text and
// 24 bytes a segment; the per-segment init section and key indexes are kept
// only when the playlist has maps or keys at all.
//
// Thread safety: immutable once built; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hls/m3u8.h"
#include "pkg/runtime/error.h"
#include "pkg/text/url.h"

namespace segmill::media {

// `uri` resolved against `base`; an error when it is not a URL.
Result<std::string> ResolveUri(const Url& base, std::string_view uri);

class SegmentList {
 public:
  // An #EXT-X-KEY of the playlist, with its URI resolved.
  struct Key {
    std::string method;                        // AES-128, SAMPLE-AES, ...
    std::string keyformat;                     // empty for the default, "identity"
    std::string iv;                            // as written; empty when absent
    Result<std::string> url = Fail("no URI");  // absolute
    // Whether this recorder decrypts what it covers: AES-128 with an
    // identity key. Anything else is stored as received.
    bool Decrypted() const {
      return method == "AES-128" && (keyformat.empty() || keyformat == "identity");
    }
  };

  // An #EXT-X-MAP of the playlist, with its URI resolved.
  struct Section {
    Result<std::string> url;  // absolute; an error when the URI is no URL
    std::optional<hls::ByteRange> range;
    // Tells sections apart: the absolute URL (or the URI as written, when it
    // did not resolve) and the byte range.
    std::string id;
    const Key* key = nullptr;  // what encrypts the section; null when nothing
  };

  // `base` is what the playlist's URIs are resolved against.
  SegmentList(const hls::MediaPlaylist& playlist, const Url& base);
  // Sections point into the list's own keys.
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;

  size_t size() const { return spans_.size(); }
  uint64_t first() const { return first_; }
  bool closed() const { return closed_; }
  std::string_view uri(size_t i) const {
    return std::string_view(text_).substr(spans_[i].offset, spans_[i].length);
  }
  std::optional<hls::ByteRange> range(size_t i) const {
    return ranges_.empty() ? std::nullopt : ranges_[i];
  }
  double duration(size_t i) const { return spans_[i].duration; }
  bool discontinuity(size_t i) const { return spans_[i].discontinuity; }
  // The init section segment `i` needs; null when none.
  const Section* map(size_t i) const {
    return section_of_.empty() || section_of_[i] == 0 ? nullptr : &sections_[section_of_[i] - 1];
  }
  // The key segment `i` is encrypted with; null when none.
  const Key* key(size_t i) const {
    return key_of_.empty() || key_of_[i] == 0 ? nullptr : &keys_[key_of_[i] - 1];
  }
  // Whether the list holds the section with this id.
  bool ListsSection(std::string_view id) const;
  // Whether the list holds a key fetched from this absolute URL.
  bool ListsKeyUrl(std::string_view url) const;

 private:
  struct Span {
    size_t offset;
    uint32_t length;
    float duration;  // seconds, from #EXTINF
    bool discontinuity;
  };
  uint64_t first_;
  bool closed_;
  std::string text_;
  std::vector<Span> spans_;
  std::vector<std::optional<hls::ByteRange>> ranges_;  // empty when none has one
  std::vector<Key> keys_;                              // as the playlist lists them
  std::vector<uint32_t> key_of_;                       // per segment, 1 + index into keys_, 0 none;
                                                       // empty when the playlist has no keys
  std::vector<Section> sections_;                      // distinct ones, in order
  std::vector<uint32_t> section_of_;  // per segment, 1 + index into sections_, 0 none;
                                      // empty when the playlist has no maps
};

}  // namespace segmill::media
