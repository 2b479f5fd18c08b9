// A real live HLS origin for end-to-end tests: nginx with its RTMP module on
// 127.0.0.1, fed by ffmpeg publishing a test pattern over RTMP, serving the
// HLS it makes over HTTP. Started in a folder of the test's own and stopped
// by process id.
//
// Thread safety: use from one thread.
#pragma once

#include <memory>
#include <string>

#include "tests/support/binary_runner.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {

class NginxRtmp {
 public:
  // Whether nginx and its RTMP module are installed.
  static bool Available();

  // Starts nginx; `continuous` keeps the numbering across publishes (the
  // module's hls_continuous). Throws std::runtime_error when nginx does not
  // come up.
  explicit NginxRtmp(bool continuous = false);
  ~NginxRtmp();
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  // Starts publishing stream `name` (1 s segments of a 320x180 pattern);
  // Stop ends it. One publisher at a time.
  void Publish(const std::string& name);
  void StopPublishing();

  // The media playlist of stream `name`.
  std::string PlaylistUrl(const std::string& name) const;
  // The playlist's text as served now; empty when there is none.
  std::string Playlist(const std::string& name) const;

 private:
  TempDir dir_;
  int rtmp_port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<BinaryRunner> nginx_;
  std::unique_ptr<BinaryRunner> publisher_;
};

}  // namespace segmill::testing
