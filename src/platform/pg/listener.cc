#include "platform/pg/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantrel::pg {

namespace {
bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}
}  // namespace

Result<std::unique_ptr<Listener>> Listener::start(Connection conn, OnNotify on_notify,
                                                  OnEnd on_end) {
  if (conn.is_closed()) return Error::client("connection closed", true);
  int fds[2];
  if (!make_pipe(fds))
    return Error::client(std::string("cannot create a pipe: ") + std::strerror(errno));
  std::unique_ptr<Listener> l(
      new Listener(std::move(conn), std::move(on_notify), std::move(on_end), fds[0], fds[1]));
  l->thread_ = std::thread([p = l.get()] { p->run(); });
  return l;
}

Listener::Listener(Connection conn, OnNotify on_notify, OnEnd on_end, int wake_read, int wake_write)
    : conn_(std::move(conn)),
      on_notify_(std::move(on_notify)),
      on_end_(std::move(on_end)),
      wake_read_(wake_read),
      wake_write_(wake_write) {}

Listener::~Listener() {
  stop();
  if (thread_.joinable()) thread_.detach();  // only when destroyed on its own thread
  ::close(wake_read_);
  ::close(wake_write_);
}

Status Listener::listen(std::string_view channel) {
  return with_connection([&](Connection& c) { return c.listen(channel); });
}

void Listener::wake() {
  char b = 1;
  // A full pipe already holds a wake-up; nothing is lost by dropping this one.
  while (::write(wake_write_, &b, 1) < 0 && errno == EINTR) {
  }
}

void Listener::stop() {
  std::lock_guard lock(stop_mu_);
  stopping_.store(true, std::memory_order_release);
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Listener::run() {
  for (;;) {
    Result<std::vector<Notification>> got = std::vector<Notification>();
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_.load(std::memory_order_acquire)) break;
      got = conn_.take_notifications();
      fd = conn_.socket();
    }
    if (!got.ok()) {
      running_.store(false, std::memory_order_release);
      if (on_end_ && !stopping_.load(std::memory_order_acquire)) on_end_(got.error());
      return;
    }
    for (Notification& n : *got) {
      if (stopping_.load(std::memory_order_acquire)) break;
      if (on_notify_) on_notify_(std::move(n));
    }
    if (fd < 0) continue;  // the connection just ended: the next read reports it
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) {
      running_.store(false, std::memory_order_release);
      if (on_end_ && !stopping_.load(std::memory_order_acquire)) {
        on_end_(Error::client(std::string("poll failed: ") + std::strerror(errno), false));
      }
      return;
    }
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(wake_read_, buf, sizeof buf) > 0) {
      }
    }
  }
  running_.store(false, std::memory_order_release);
}

}  // namespace vantrel::pg
