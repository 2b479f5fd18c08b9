// What a poller keeps of a decoded media playlist: each segment's URI, byte
// range, duration, discontinuity and #EXT-X-GAP mark, the init section it needs, the key it
// is encrypted with, and the playlist facts the poller acts on.
//
// The list is built while the text is decoded, one segment at a time
// (DecodeSegmentList), so a live window of a million segments never exists
// as a million decoded segments with strings of their own, and the text read
// so far is freed as the list grows. URIs share one
// buffer, so such a listing costs its URIs' bytes and 8 bytes a segment; byte
// ranges, discontinuities and the per-segment init section and key indexes
// take room only from the first segment that has one.
//
// Thread safety: immutable once built; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hls/m3u8.h"
#include "pkg/media/playlist.h"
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

  // Takes the segments of one playlist in order, as the decoder hands them
  // out (hls::DecodeOptions::on_segment).
  class Builder {
   public:
    // `base` is what the playlist's URIs are resolved against. The expected
    // counts, when known, size the storage once instead of by doubling.
    explicit Builder(const Url& base, size_t expected_segments = 0, size_t expected_uri_bytes = 0);
    void Add(const hls::MediaSegment& segment);
    // The list of the first `playlist.segment_count` segments added, with the
    // keys, init sections and facts of `playlist` (whose own `segments` are
    // not read). An error when the URIs pass 4 GiB in all.
    Result<std::shared_ptr<const SegmentList>> Finish(const hls::MediaPlaylist& playlist) &&;

   private:
    friend class SegmentList;
    // The list of the first `count` segments added.
    Result<std::shared_ptr<const SegmentList>> Build(const hls::MediaPlaylist& playlist,
                                                     size_t count);

    std::unique_ptr<SegmentList> list_;
    Url base_;
    size_t expected_segments_;
    bool too_large_ = false;
  };

  // The list of an already decoded playlist; `base` as for Builder.
  static Result<std::shared_ptr<const SegmentList>> Of(const hls::MediaPlaylist& playlist,
                                                       const Url& base);

  // Sections point into the list's own keys.
  SegmentList(const SegmentList&) = delete;
  SegmentList& operator=(const SegmentList&) = delete;

  size_t size() const { return durations_.size(); }
  uint64_t first() const { return first_; }
  bool closed() const { return closed_; }
  double target_duration() const { return target_duration_; }
  // #EXT-X-SERVER-CONTROL CAN-BLOCK-RELOAD=YES: reloads may block for a
  // later segment (blocking_reload.h).
  bool can_block_reload() const { return can_block_reload_; }
  // #EXT-X-DISCONTINUITY-SEQUENCE: the discontinuity number of the playlist's
  // start, which each #EXT-X-DISCONTINUITY adds one to.
  uint64_t discontinuity_sequence() const { return discontinuity_sequence_; }
  std::string_view uri(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::optional<hls::ByteRange> range(size_t i) const {
    return i < ranges_.size() ? ranges_[i] : std::nullopt;
  }
  double duration(size_t i) const { return durations_[i]; }
  bool discontinuity(size_t i) const { return i < discontinuities_.size() && discontinuities_[i]; }
  // Whether the playlist marks segment `i` #EXT-X-GAP: it has no media.
  bool gap(size_t i) const { return i < gaps_.size() && gaps_[i]; }
  // The init section segment `i` needs; null when none.
  const Section* map(size_t i) const {
    return i < section_of_.size() && section_of_[i] != 0 ? &sections_[section_of_[i] - 1] : nullptr;
  }
  // The key segment `i` is encrypted with; null when none.
  const Key* key(size_t i) const {
    return i < key_of_.size() && key_of_[i] != 0 ? &keys_[key_of_[i] - 1] : nullptr;
  }
  // Whether the list holds the section with this id.
  bool ListsSection(std::string_view id) const;
  // Whether the list holds a key fetched from this absolute URL.
  bool ListsKeyUrl(std::string_view url) const;

 private:
  SegmentList() = default;

  uint64_t first_ = 0;
  bool closed_ = false;
  double target_duration_ = 0;
  bool can_block_reload_ = false;
  uint64_t discontinuity_sequence_ = 0;
  std::string text_;              // every URI, one after the other
  std::vector<uint32_t> ends_;    // per segment, where its URI ends in text_
  std::vector<float> durations_;  // per segment, seconds, from #EXTINF
  // Per segment from the first one that has any (the ones before it read as
  // none); empty while none has.
  std::vector<std::optional<hls::ByteRange>> ranges_;
  std::vector<bool> discontinuities_;
  std::vector<bool> gaps_;
  std::vector<uint32_t> key_of_;      // 1 + index into keys_, 0 none
  std::vector<uint32_t> section_of_;  // 1 + index into sections_, 0 none
  std::vector<Key> keys_;             // as the playlist lists them
  std::vector<Section> sections_;     // distinct ones, in order
};

// Decodes the text of the media playlist at `url`, in pieces (PlaylistBody),
// as DecodeMediaPlaylist does, straight into a list whose URIs resolve against
// `base`. The decoder hands the segments over one at a time and each piece is
// freed once read, so what this holds at most is the text and the list built
// so far, together never much more than the larger of the two.
Result<std::shared_ptr<const SegmentList>> DecodeSegmentList(std::vector<std::string> pieces,
                                                             const std::string& url,
                                                             const Url& base,
                                                             PlaylistLoad load = {});

}  // namespace segmill::media
