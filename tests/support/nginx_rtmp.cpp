/*
 * Runs a private nginx with its RTMP module, which takes a live stream from ffmpeg, cuts it into
 * HLS files in a temporary folder and serves them over HTTP. The constructor writes the
 * configuration, starts nginx and returns only once both ports accept connections, so Publish can
 * connect straight away. One publisher runs at a time. The playlist can then be fetched through
 * PlaylistUrl or read directly from disk with Playlist.
 */
#include "tests/support/nginx_rtmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace segmill::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kNginx = "/usr/sbin/nginx";

// A port nothing listens on now, as the kernel hands one out.
int FreePort() {
  // The port stays zero in the address, which makes the kernel choose one; getsockname reads it
  // back. A result of 0 means that one of the two calls failed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Probes by making a real connection and closing it at once, without sending anything.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NginxRtmp::Available() {
  return std::filesystem::exists(kNginx) && std::filesystem::exists(kModule);
}

NginxRtmp::NginxRtmp(bool continuous) : rtmp_port_(FreePort()), http_port_(FreePort()) {
  const std::string root = dir_.path();
  std::filesystem::create_directories(root + "/hls");
  // nginx creates the temp folders named in the configuration, but not their common parent.
  std::filesystem::create_directories(root + "/tmp");
  // Without daemon and master process, nginx stays the very process BinaryRunner started, so
  // signals and Running() apply to the server itself. Doubled braces are literal ones for fmt;
  // single braces are filled from the arguments. With hls_continuous on, a stream published again
  // under the same name carries on its sequence numbers.
  const std::string conf = fmt::format(
      R"(load_module {module};
daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{rtmp};
    application live {{
      live on;
      hls on;
      hls_path {root}/hls;
      hls_fragment 1s;
      hls_playlist_length 8s;
      hls_continuous {continuous};
    }}
  }}
}}
http {{
  access_log off;
  client_body_temp_path {root}/tmp/body;
  proxy_temp_path {root}/tmp/proxy;
  fastcgi_temp_path {root}/tmp/fastcgi;
  uwsgi_temp_path {root}/tmp/uwsgi;
  scgi_temp_path {root}/tmp/scgi;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  server {{
    listen 127.0.0.1:{http};
    location /hls/ {{ alias {root}/hls/; add_header Cache-Control no-cache; }}
  }}
}}
)",
      fmt::arg("module", kModule), fmt::arg("root", root), fmt::arg("rtmp", rtmp_port_),
      fmt::arg("http", http_port_), fmt::arg("continuous", continuous ? "on" : "off"));
  // The file stream is a temporary, so the configuration is flushed and closed before nginx
  // starts.
  const std::string conf_path = root + "/nginx.conf";
  { std::ofstream(conf_path) << conf; }
  nginx_ = std::make_unique<BinaryRunner>(RunOptions{
      .binary = kNginx, .args = {"-p", root, "-c", conf_path, "-e", root + "/error.log"}});
  // Waits about 5 s at most (200 times 25 ms), and gives up early if nginx has exited, say over a
  // bad configuration.
  for (int i = 0; i < 200 && !(Listening(rtmp_port_) && Listening(http_port_)); ++i) {
    if (!nginx_->Running()) break;
    std::this_thread::sleep_for(25ms);
  }
  if (!Listening(rtmp_port_) || !Listening(http_port_)) {
    throw std::runtime_error("nginx did not start: " + nginx_->Stderr());
  }
}

// The publisher stops first, while nginx is still there to see its stream end.
NginxRtmp::~NginxRtmp() {
  StopPublishing();
  if (nginx_) {
    nginx_->SendSignal(SIGTERM);
    (void)nginx_->Wait(10s);
  }
}

// Returns as soon as ffmpeg is launched; the playlist appears only later, so callers have to wait
// for it.
void NginxRtmp::Publish(const std::string& name) {
  StopPublishing();
  // Input is read at its natural pace, like a live source. A key frame every 25 frames at 25 a
  // second gives one per second, matching the 1 s fragments, which nginx can cut only at key
  // frames.
  publisher_ = std::make_unique<BinaryRunner>(
      RunOptions{.binary = "/usr/bin/ffmpeg",
                 .args = {"-hide_banner",
                          "-loglevel",
                          "error",
                          "-nostdin",
                          "-re",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=320x180:rate=25",
                          "-c:v",
                          "libx264",
                          "-preset",
                          "ultrafast",
                          "-g",
                          "25",
                          "-keyint_min",
                          "25",
                          "-f",
                          "flv",
                          fmt::format("rtmp://127.0.0.1:{}/live/{}", rtmp_port_, name)}});
}

// Does nothing without a publisher, so Publish and the destructor can call it unconditionally.
void NginxRtmp::StopPublishing() {
  if (!publisher_) return;
  publisher_->SendSignal(SIGTERM);
  (void)publisher_->Wait(10s);
  publisher_.reset();
}

std::string NginxRtmp::PlaylistUrl(const std::string& name) const {
  return fmt::format("http://127.0.0.1:{}/hls/{}.m3u8", http_port_, name);
}

// Gives an empty string while the file does not exist yet.
std::string NginxRtmp::Playlist(const std::string& name) const {
  std::ifstream in(dir_.path() + "/hls/" + name + ".m3u8");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace segmill::testing
