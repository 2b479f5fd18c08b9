// The status server: a liveness probe (/healthz), the registry's snapshot as
// JSON (/status) and as Prometheus metrics (/metrics), and the self-refreshing
// status page (every other path).
//
// Connections are served asynchronously on a small fixed pool of I/O threads,
// so idle or slow clients cost a socket and a little memory but never a
// thread: /healthz stays responsive however many keep-alive or trickling
// connections are open, and the thread count does not grow with load.
// Snapshots are taken on a thread of their own, never on an I/O thread, so a
// slow transfer provider delays /status and /metrics but not /healthz;
// requests that arrive while a snapshot is being taken share the next one.
//
// The server shares the process's descriptors with the recorder, so it holds
// at most ServerOptions::max_connections of them: at the cap it closes the
// connection that has been idle longest to take a new one, and when none is
// idle new connections wait in the listen backlog. A connection that keeps
// the server waiting (for a request, for the rest of one, or for the client
// to read the answer) longer than the idle timeout is closed.
//
// Thread safety: Start may be called from any thread. A Server's methods are
// safe to call from any thread, but not from inside its own request handling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/health/registry.h"
#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::health {

// The status page, compiled into the program from status.html.
std::string_view StatusPage();

// The longest a run waits for requests in flight when it stops the server.
inline constexpr Duration kShutdownTimeout = std::chrono::seconds(5);

struct ServerOptions {
  // Connections open at once, the listener not counted; at least 1.
  size_t max_connections = 256;
  // How long the server waits on a client before closing its connection.
  Duration idle_timeout = std::chrono::seconds(30);
  // Where an unexpected end of serving is reported; unset: nowhere.
  std::optional<logging::Logger> logger{};
};

class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  // Stops at once (as Shutdown with a zero timeout) unless already stopped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The TCP port the listener is bound to; useful when Addr asked for port 0.
  uint16_t Port() const;

  // Graceful stop: the listener closes at once and so do idle connections;
  // requests already being received or answered may finish until `timeout`
  // has passed, after which their connections are closed too. Returns a
  // kDeadlineExceeded error when it had to cut requests off. Further calls
  // do nothing and succeed. A snapshot being taken is waited for: a provider
  // that never returns holds Shutdown with it.
  Status Shutdown(Duration timeout);

 private:
  std::unique_ptr<Impl> impl_;
};

// The address a person on this machine opens the status page at, for a
// server bound to `addr` ("host:port", "[v6]:port" or ":port") whose listener
// has `port`: "http://<host>:<port>/". An empty host, 0.0.0.0 or :: (every
// interface) gives localhost; any other host is kept as written.
std::string PageUrl(std::string_view addr, uint16_t port);

// Binds a listener on `cfg.Addr` ("host:port"; an empty host listens on every
// interface, port 0 picks a free port) and starts serving `registry`. Binding
// errors are returned at once and nothing is started. `ctx` is accepted for
// symmetry with the other services but not watched: the server stops only
// through Shutdown. The registry must outlive the server.
Result<std::unique_ptr<Server>> Start(const Context& ctx, const config::HealthConfig& cfg,
                                      Registry& registry, ServerOptions options = {});

}  // namespace segmill::health
