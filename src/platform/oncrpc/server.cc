#include "platform/oncrpc/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/oncrpc/record.h"
#include "platform/oncrpc/service.h"

namespace vantrel::oncrpc {

Status Status::from_errno(int err) {
  return Status(err, std::strerror(err), false);
}

namespace {

// Fixed pool of threads running calls. stop() drops tasks not yet started and joins.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      tasks_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // such systems get SO_NOSIGPIPE on the socket instead
#endif

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string address_text(const sockaddr_storage& ss, bool with_port) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    port = ntohs(a->sin6_port);
    v6 = true;
  }
  std::string text;
  if (v6 && with_port) text.push_back('[');
  text.append(host);
  if (!with_port) return text;
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

uint64_t random_u64() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

// Parses "host:port" and binds a listening socket to it.
Status bind_listener(std::string_view addr, int* fd_out) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Status::other("IP Address must be of form ip:port");
  std::string host(addr.substr(0, colon));
  const std::string_view port_text = addr.substr(colon + 1);
  uint32_t port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!port_ok || port > 65535) return Status::other("Port not in range 0..=65535");
  if (host == "auto") host = "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Status::from_errno(errno);
    return Status::other(std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc));
  }
  Status last = Status::from_errno(EADDRNOTAVAIL);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      last = Status::from_errno(errno);
      continue;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Lets a restarted server take its port back while old connections sit in TIME_WAIT; two
    // live listeners on one address still conflict.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      ::freeaddrinfo(found);
      *fd_out = fd;
      return Status::ok();
    }
    last = Status::from_errno(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace

// One client connection. The reader thread reads records and hands each to the pool; workers
// queue their replies; the writer thread sends them. `calls` counts records read and not yet
// answered (or dropped), which bounds the memory one client can hold.
struct Connection {
  Connection(int socket, std::string peer_address) : fd(socket), peer(std::move(peer_address)) {}
  ~Connection() { ::close(fd); }

  // Ends the connection: no more reads or writes; wakes both threads.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      closed = true;
    }
    cv.notify_all();
    ::shutdown(fd, SHUT_RDWR);
  }

  // Called by a worker once its call is done; reply may be empty (nothing to send). The record
  // goes back to the spare buffers.
  void complete(std::vector<uint8_t> record, std::vector<uint8_t> reply) {
    {
      std::lock_guard<std::mutex> lock(mu);
      recycle_locked(std::move(record));
      if (reply.empty() || closed) {
        --calls;
        recycle_locked(std::move(reply));
      } else {
        out.push_back(std::move(reply));
      }
    }
    cv.notify_all();
  }

  // Large buffers are reused: a fresh one of a megabyte costs a page fault per 4 KiB each time.
  std::vector<uint8_t> take_buffer() {
    std::lock_guard<std::mutex> lock(mu);
    if (spare.empty()) return {};
    std::vector<uint8_t> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void recycle_locked(std::vector<uint8_t> b) {
    if (b.capacity() == 0 || spare.size() >= kMaxSpare) return;
    b.clear();
    spare.push_back(std::move(b));
  }

  static constexpr size_t kMaxSpare = 8;

  const int fd;
  const std::string peer;
  std::thread reader;
  std::thread writer;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> spare;
  size_t calls = 0;
  bool closed = false;
  int running = 2;  // reader and writer threads still going
};

struct Server::Impl {
  ServerOptions options;
  ServiceState state;
  int listen_fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  sockaddr_storage local{};
  std::unique_ptr<WorkerPool> pool;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable accept_done_cv;
  bool stopping = false;
  bool accept_done = false;
  Status accept_status;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> connections;
  std::vector<uint64_t> finished;  // connections whose threads have both ended

  std::mutex shutdown_mu;
  bool shut = false;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void wake() {
    const uint8_t b = 1;
    // A full pipe already holds a wake-up; nothing is lost by failing here.
    [[maybe_unused]] ssize_t n = ::write(wake_write, &b, 1);
  }

  void accept_loop();
  void start_connection(int fd, const sockaddr_storage& peer);
  void read_loop(uint64_t id, std::shared_ptr<Connection> c);
  void write_loop(uint64_t id, std::shared_ptr<Connection> c);
  void thread_done(uint64_t id, Connection& c);
  void reap();
};

void Server::Impl::accept_loop() {
  Status result;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = Status::from_errno(errno);
      break;
    }
    if (fds[1].revents != 0) {
      uint8_t buf[64];
      [[maybe_unused]] ssize_t n = ::read(wake_read, buf, sizeof(buf));
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
      }
      reap();
    }
    if (fds[0].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      start_connection(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO || err == EPERM) {
      continue;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for now: serving the open connections frees some.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    result = Status::from_errno(err);
    break;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    accept_status = result;
    accept_done = true;
  }
  accept_done_cv.notify_all();
}

void Server::Impl::start_connection(int fd, const sockaddr_storage& peer) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  auto c = std::make_shared<Connection>(fd, address_text(peer, false));
  std::lock_guard<std::mutex> lock(mu);
  if (stopping) return;  // c closes the socket
  const uint64_t id = next_id++;
  connections.emplace(id, c);
  c->reader = std::thread([this, id, c] { read_loop(id, c); });
  c->writer = std::thread([this, id, c] { write_loop(id, c); });
}

void Server::Impl::read_loop(uint64_t id, std::shared_ptr<Connection> c) {
  RecordReader reader(c->fd, options.max_record_size);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->cv.wait(lock, [&] { return c->closed || c->calls < options.max_calls_per_connection; });
      if (c->closed) break;
    }
    auto record = std::make_shared<std::vector<uint8_t>>(c->take_buffer());
    if (reader.next(record.get()) != RecordReader::Result::Record) break;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) break;
      ++c->calls;
    }
    pool->submit([this, c, record] {
      std::vector<uint8_t> reply = c->take_buffer();
      begin_record(reply);
      if (handle_record(state, CallInfo{c->peer}, *record, &reply)) {
        finish_record(reply);
      } else {
        reply.clear();
      }
      c->complete(std::move(*record), std::move(reply));
    });
  }
  c->close();
  thread_done(id, *c);
}

void Server::Impl::write_loop(uint64_t id, std::shared_ptr<Connection> c) {
  std::deque<std::vector<uint8_t>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(c->mu);
      c->calls -= batch.size();
      for (std::vector<uint8_t>& sent : batch)
        c->recycle_locked(std::move(sent));
      batch.clear();
      c->cv.notify_all();
      c->cv.wait(lock, [&] { return c->closed || !c->out.empty(); });
      if (c->closed) break;
      batch.swap(c->out);
    }
    for (const std::vector<uint8_t>& reply : batch) {
      if (!send_all(c->fd, reply.data(), reply.size())) {
        c->close();
        break;
      }
    }
  }
  thread_done(id, *c);
}

void Server::Impl::thread_done(uint64_t id, Connection& c) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (--c.running > 0) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(id);
  }
  wake();
}

void Server::Impl::reap() {
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t id : finished) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      done.push_back(std::move(it->second));
      connections.erase(it);
    }
    finished.clear();
  }
  for (auto& c : done) {
    c->reader.join();
    c->writer.join();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  shutdown();
}

Status Server::start(std::string_view addr, std::shared_ptr<NfsFilesystem> fs,
                     const ServerOptions& options, std::unique_ptr<Server>* out) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (impl->options.worker_threads == 0) {
    impl->options.worker_threads = std::max(4u, std::thread::hardware_concurrency());
  }
  if (impl->options.max_calls_per_connection == 0) impl->options.max_calls_per_connection = 1;
  if (impl->options.max_record_size == 0) impl->options.max_record_size = kDefaultMaxRecord;

  Status st = bind_listener(addr, &impl->listen_fd);
  if (!st.is_ok()) return st;
  socklen_t len = sizeof(impl->local);
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&impl->local), &len) != 0) {
    return Status::from_errno(errno);
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Status::from_errno(errno);
  impl->wake_read = pipe_fds[0];
  impl->wake_write = pipe_fds[1];
  for (int fd : pipe_fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }

  ServiceState& s = impl->state;
  s.fs = std::move(fs);
  s.handle_generation = random_u64();
  const uint64_t verifier = random_u64();
  std::memcpy(s.write_verifier.data(), &verifier, sizeof(verifier));
  s.port = ntohs(impl->local.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&impl->local)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&impl->local)->sin_port);

  impl->pool = std::make_unique<WorkerPool>(impl->options.worker_threads);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  out->reset(new Server(std::move(impl)));
  return Status::ok();
}

uint16_t Server::port() const {
  return impl_->state.port;
}

std::string Server::local_address() const {
  return address_text(impl_->local, true);
}

Status Server::wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->accept_done_cv.wait(lock, [&] { return impl_->accept_done; });
  return impl_->accept_status;
}

void Server::shutdown() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> once(s.shutdown_mu);
  if (s.shut) return;
  s.shut = true;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.wake();
  s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;

  std::map<uint64_t, std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    open.swap(s.connections);
    s.finished.clear();
  }
  for (auto& [id, c] : open)
    c->close();
  for (auto& [id, c] : open) {
    c->reader.join();
    c->writer.join();
  }
  // Running calls finish (their replies are dropped); queued ones are discarded.
  s.pool->stop();
  open.clear();
  {
    // A failed accept loop keeps its status for wait(); otherwise the server stopped cleanly.
    std::lock_guard<std::mutex> lock(s.mu);
    s.accept_done = true;
  }
  s.accept_done_cv.notify_all();
}

}  // namespace vantrel::oncrpc
