#include "platform/oncrpc/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/oncrpc/fair_queue.h"
#include "platform/oncrpc/record.h"
#include "platform/oncrpc/service.h"
#include "platform/runtime/deferral.h"

namespace vantrel::oncrpc {

Status Status::from_errno(int err) {
  return Status(err, std::strerror(err), false);
}

namespace {

// Fixed pool of threads running calls, taken from the connections in turns (FairQueue): a client
// that keeps many calls in flight waits for its turn like everyone else, rather than filling the
// queue ahead of them. stop() drops tasks not yet started and joins.
class WorkerPool {
 public:
  // Starts n threads; when one cannot be started, those already running are stopped and the
  // failure is returned.
  static Status start(size_t n, std::unique_ptr<WorkerPool>* out) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool());
    try {
      for (size_t i = 0; i < n; ++i)
        pool->threads_.emplace_back([p = pool.get()] { p->run(); });
    } catch (const std::system_error& e) {
      pool->stop();
      return Status::other(std::string("cannot start a worker thread: ") + e.what());
    }
    *out = std::move(pool);
    return Status::ok();
  }
  ~WorkerPool() { stop(); }

  // Queues task behind the tasks of its connection (key).
  void submit(uint64_t key, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      tasks_.push(key, std::move(task));
    }
    cv_.notify_one();
  }

  size_t waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return tasks_.size();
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
  WorkerPool() = default;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        task = std::move(*tasks_.pop());
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  FairQueue<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // such systems get SO_NOSIGPIPE on the socket instead
#endif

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
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK, ai->ai_protocol);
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

using Clock = std::chrono::steady_clock;

int64_t now_ticks() {
  return Clock::now().time_since_epoch().count();
}

// One client connection. The event loop reads its records (and only the loop reads); workers run
// the calls and send the replies, without blocking, whole and one after another in the order
// they complete; what the socket does not take at once is sent by the loop when it can.
// `calls` counts records read and not yet answered (or dropped): at max_calls_per_connection the
// loop stops reading the connection until a reply goes out, which bounds the memory one client
// can hold; the server's reply budget (ServerOptions::max_reply_bytes) bounds all of them. Records
// the loop has read into its buffer are served even when the socket has nothing new to say: the
// loop takes them up again itself after a batch and when reading resumes. The socket stays open
// until the last reference goes, so a worker finishing a call never writes to a recycled
// descriptor.
struct Connection {
  Connection(uint64_t connection_id, int socket, std::string peer_address, size_t max_record,
             std::atomic<size_t>* reply_budget, std::atomic<size_t>* spare_total)
      : id(connection_id),
        fd(socket),
        peer(std::move(peer_address)),
        in(max_record),
        reply_bytes(reply_budget),
        spare_bytes(spare_total) {}
  ~Connection() {
    // Replies never sent leave the server's budget with the connection, its spares the total.
    reply_bytes->fetch_sub(out_bytes);
    for (const std::vector<uint8_t>& b : spare)
      spare_bytes->fetch_sub(b.capacity());
    ::close(fd);
  }

  // Large buffers are reused: a fresh one of a megabyte costs a page fault per 4 KiB each time.
  std::vector<uint8_t> take_buffer() {
    std::lock_guard<std::mutex> lock(mu);
    if (spare.empty()) return {};
    std::vector<uint8_t> b = std::move(spare.back());
    spare.pop_back();
    spare_bytes->fetch_sub(b.capacity());
    return b;
  }
  // Spares are kept within a server-wide total: connections that once had many calls in flight
  // and then went quiet would otherwise each keep several megabytes.
  void recycle_locked(std::vector<uint8_t> b) {
    if (b.capacity() == 0 || spare.size() >= kMaxSpare) return;
    if (spare_bytes->fetch_add(b.capacity()) + b.capacity() > kMaxSpareBytes) {
      spare_bytes->fetch_sub(b.capacity());
      return;
    }
    b.clear();
    spare.push_back(std::move(b));
  }

  static constexpr size_t kMaxSpare = 8;
  static constexpr size_t kMaxSpareBytes = size_t{32} << 20;  // all connections' spares

  const uint64_t id;
  const int fd;
  const std::string peer;
  RecordAssembler in;   // the loop's
  bool queued = false;  // the loop's: in its list of connections to read again this round
  std::atomic<int64_t> last_active{now_ticks()};
  std::atomic<size_t>* const reply_bytes;  // the server's count, of what follows among others
  std::atomic<size_t>* const spare_bytes;  // the server's count of `spare` capacity

  std::mutex mu;                         // guards what follows
  std::deque<std::vector<uint8_t>> out;  // replies not yet sent whole
  size_t out_bytes = 0;                  // their sizes, counted in the server's reply bytes
  size_t out_sent = 0;                   // bytes of out.front() already sent
  // One thread at a time sends (a worker that completed a call, or the loop once the socket has
  // room), outside the lock: it alone pops `out`, so out.front() stays put while it sends.
  bool sending = false;
  std::vector<std::vector<uint8_t>> spare;
  size_t calls = 0;
  bool closed = false;
  bool reading = true;       // false while `calls` is at the limit
  bool waiting_out = false;  // the socket was full: the loop sends the rest when it drains
  uint32_t interest = 0;     // the events registered with epoll
};

// One call read from a connection: its record, what it holds of the reply budget, and what lets
// it be put aside while it waits (and run again later) rather than hold a worker.
struct Call {
  Call(std::shared_ptr<Connection> conn, std::shared_ptr<std::vector<uint8_t>> rec, size_t b)
      : c(std::move(conn)), record(std::move(rec)), bound(b) {}
  std::shared_ptr<Connection> c;
  std::shared_ptr<std::vector<uint8_t>> record;
  size_t bound;
  rt::Deferral deferral;
  bool parked = false;  // put aside once: it changed nothing, and may be dropped with its client
  std::optional<uint64_t> order;  // ordered_key() of its record
};

// Calls put aside, each queued again when what it waits for resumes it. Resumptions may come
// after the server is gone (they hold this only weakly); the server's stop drops what is parked,
// which gives up what each call waited for.
struct ParkedCalls {
  std::mutex mu;
  std::function<void(std::shared_ptr<Call>)> requeue;  // empty once the server stops
  std::unordered_map<uint64_t, std::shared_ptr<Call>> calls;
  uint64_t next = 0;

  void resume(uint64_t id) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = calls.find(id);
      if (it == calls.end()) return;
      call = std::move(it->second);
      calls.erase(it);
      if (requeue) {
        requeue(std::move(call));
        return;
      }
    }
    // Dropped unlocked: what it waited for is given up as it goes.
  }

  // Takes out the calls of a connection (to be dropped unlocked).
  std::vector<std::shared_ptr<Call>> take_of(uint64_t connection) {
    std::vector<std::shared_ptr<Call>> out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = calls.begin(); it != calls.end();) {
      if (it->second->c->id == connection) {
        out.push_back(std::move(it->second));
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

// The loop's own entries in epoll, next to connection ids (which count up from 0).
constexpr uint64_t kListenerKey = ~uint64_t{0};
constexpr uint64_t kWakeKey = ~uint64_t{0} - 1;

struct Server::Impl {
  ServerOptions options;
  ServiceState state;
  // Once serving: the loop accepts on it, and stop_listening() may close it from another thread.
  std::mutex listen_mu;
  int listen_fd = -1;  // guarded by listen_mu; -1 once closed
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd
  sockaddr_storage local{};
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<ParkedCalls> parked = std::make_shared<ParkedCalls>();
  // Calls of one connection that change one object take effect in the order they were read: while
  // one is in flight (queued, running or put aside waiting), the next ones wait here, by
  // connection and ordered_key(). An entry lives while a call of its key is in flight; the
  // calls waiting in it are dropped with their connection.
  std::mutex order_mu;
  std::map<std::pair<uint64_t, uint64_t>, std::deque<std::shared_ptr<Call>>> ordered;
  std::thread loop_thread;
  // Bytes held for every connection: queued replies, and for each call in flight its record and
  // the bound of its reply.
  std::atomic<size_t> reply_bytes{0};
  std::atomic<size_t> spare_bytes{0};  // the capacity of every connection's spare buffers

  // The loop's: every open connection, and when accepting may resume after running out of
  // descriptors or memory.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> connections;
  // Connections whose buffer may hold records no readiness event will announce (a batch ended
  // with records left, or reading resumed): read again at the end of the round.
  std::vector<uint64_t> read_again;
  uint64_t next_id = 0;
  bool listening = true;
  std::optional<Clock::time_point> accept_paused_until;

  std::mutex mu;  // guards what follows
  std::condition_variable accept_done_cv;
  bool stopping = false;
  bool accept_done = false;
  Status accept_status;
  std::vector<uint64_t> to_close;   // connections a worker found broken
  std::vector<uint64_t> to_resume;  // connections whose reading a worker resumed

  std::mutex shutdown_mu;
  bool shut = false;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Takes the listener out of the loop and closes it: its address is free once this returns.
  void close_listener() {
    std::lock_guard<std::mutex> lock(listen_mu);
    if (listen_fd < 0) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    ::close(listen_fd);
    listen_fd = -1;
  }

  void wake() {
    const uint64_t one = 1;
    // A saturated counter already holds a wake-up; nothing is lost by failing here.
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  }

  // The event loop and what it does.
  void run_loop();
  void accept_ready();
  void admit(int fd, const sockaddr_storage& peer);
  void evict_longest_idle();
  void read_ready(const std::shared_ptr<Connection>& c);
  void queue_read(Connection& c);
  void read_queued();
  void close_connection(const std::shared_ptr<Connection>& c);
  void end_accepting(Status status);

  // Any thread, under c.mu.
  void set_interest_locked(Connection& c);
  // The thread that set c.sending: sends what the socket takes now, without the lock.
  void send_out(Connection& c);
  void resume_reading_locked(Connection& c);
  void fail_locked(Connection& c);
  // Whether c may read another call: under its limit of calls, and with none in flight while
  // the server's reply budget is used up (a connection without one may always read one).
  bool may_read_locked(const Connection& c) const {
    return c.calls < options.max_calls_per_connection &&
           (c.calls == 0 || reply_bytes.load() < options.max_reply_bytes);
  }

  // Queues the call for a worker, or behind the call in flight of its connection and key.
  void dispatch(const std::shared_ptr<Call>& call);
  // The call ended (answered or dropped): the next of its connection and key goes to a worker,
  // or, once the connection is closed, every one waiting is dropped.
  void release(const Call& call);
  // A worker: runs the call; one deferred is parked until it is resumed.
  void run_call(const std::shared_ptr<Call>& call);
  void park(const std::shared_ptr<Call>& call);

  // A worker: the call's reply (empty: nothing to send) goes out; bound is what the call held of
  // the reply budget while in flight (0 once given back).
  void complete(Connection& c, std::vector<uint8_t> record, std::vector<uint8_t> reply,
                size_t& bound);
};

void Server::Impl::set_interest_locked(Connection& c) {
  if (c.closed) return;
  const uint32_t want = (c.reading ? EPOLLIN : 0u) | (c.waiting_out ? EPOLLOUT : 0u);
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.interest = want;
}

// Sends what the socket takes now; the rest waits for the loop to see the socket writable.
void Server::Impl::send_out(Connection& c) {
  for (;;) {
    const std::vector<uint8_t>* reply;
    size_t sent;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      if (c.closed || c.out.empty()) {
        c.sending = false;
        if (c.closed) return;
        c.last_active.store(now_ticks());
        resume_reading_locked(c);
        set_interest_locked(c);
        return;
      }
      reply = &c.out.front();
      sent = c.out_sent;
    }
    const ssize_t w =
        ::send(c.fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int err = errno;
    std::lock_guard<std::mutex> lock(c.mu);
    if (w < 0) {
      if (err == EINTR) continue;
      c.sending = false;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        c.waiting_out = true;
        set_interest_locked(c);
      } else {
        fail_locked(c);
      }
      return;
    }
    c.out_sent += static_cast<size_t>(w);
    if (c.out_sent < reply->size()) continue;
    c.out_bytes -= reply->size();
    reply_bytes.fetch_sub(reply->size());
    c.recycle_locked(std::move(c.out.front()));
    c.out.pop_front();
    c.out_sent = 0;
    --c.calls;
  }
}

void Server::Impl::resume_reading_locked(Connection& c) {
  if (c.reading || !may_read_locked(c)) return;
  c.reading = true;
  // Records read before the pause may wait in the loop's buffer with nothing more to come on the
  // socket: the loop looks at them itself.
  {
    std::lock_guard<std::mutex> lock(mu);
    to_resume.push_back(c.id);
  }
  wake();
}

// The peer is gone or the socket broke: no more reads or writes; the loop drops the connection.
void Server::Impl::fail_locked(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  ::shutdown(c.fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mu);
    to_close.push_back(c.id);
  }
  wake();
}

void Server::Impl::complete(Connection& c, std::vector<uint8_t> record, std::vector<uint8_t> reply,
                            size_t& bound) {
  std::unique_lock<std::mutex> lock(c.mu);
  reply_bytes.fetch_sub(std::exchange(bound, 0));
  c.recycle_locked(std::move(record));
  if (reply.empty() || c.closed) {
    --c.calls;
    c.recycle_locked(std::move(reply));
    resume_reading_locked(c);
    set_interest_locked(c);
    return;
  }
  c.out_bytes += reply.size();
  reply_bytes.fetch_add(reply.size());
  c.out.push_back(std::move(reply));
  // Another thread sending, or the loop waiting for room in the socket, sends this reply after
  // the ones before it.
  if (c.sending || c.waiting_out) return;
  c.sending = true;
  lock.unlock();
  send_out(c);
}

void Server::Impl::run_loop() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  for (;;) {
    int timeout_ms = -1;
    if (!read_again.empty()) {
      timeout_ms = 0;  // records wait in buffers: look at the sockets, then serve them
    } else if (accept_paused_until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int n = ::epoll_wait(epoll_fd, events, kEvents, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      end_accepting(Status::from_errno(errno));
      return;
    }
    if (accept_paused_until && Clock::now() >= *accept_paused_until) {
      accept_paused_until.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerKey;
      std::lock_guard<std::mutex> lock(listen_mu);
      if (listen_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        accept_ready();
        continue;
      }
      if (key == kWakeKey) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof(count));
        std::vector<uint64_t> broken;
        std::vector<uint64_t> resumed;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (stopping) return;
          broken.swap(to_close);
          resumed.swap(to_resume);
        }
        for (uint64_t id : broken) {
          auto it = connections.find(id);
          if (it != connections.end()) close_connection(it->second);
        }
        for (uint64_t id : resumed) {
          auto it = connections.find(id);
          if (it != connections.end()) queue_read(*it->second);
        }
        continue;
      }
      auto it = connections.find(key);
      if (it == connections.end()) continue;  // closed earlier in this round
      const std::shared_ptr<Connection> c = it->second;
      const uint32_t ev = events[i].events;
      try {
        if (ev & EPOLLOUT) {
          bool send = false;
          {
            std::lock_guard<std::mutex> lock(c->mu);
            if (c->waiting_out && !c->sending && !c->closed) {
              c->waiting_out = false;
              c->sending = send = true;
            }
          }
          if (send) send_out(*c);
        }
        if (ev & EPOLLIN) {
          read_ready(c);
        } else if (ev & (EPOLLERR | EPOLLHUP)) {
          close_connection(c);
        }
      } catch (const std::bad_alloc&) {
        close_connection(c);  // no memory for its records: this connection fails, not the server
      }
    }
    read_queued();
  }
}

void Server::Impl::queue_read(Connection& c) {
  if (c.queued) return;
  c.queued = true;
  read_again.push_back(c.id);
}

void Server::Impl::read_queued() {
  std::vector<uint64_t> ids;
  ids.swap(read_again);
  for (uint64_t id : ids) {
    auto it = connections.find(id);
    if (it == connections.end()) continue;  // closed since it was queued
    const std::shared_ptr<Connection> c = it->second;
    c->queued = false;
    try {
      read_ready(c);
    } catch (const std::bad_alloc&) {
      close_connection(c);
    }
  }
}

void Server::Impl::end_accepting(Status status) {
  if (listening) {
    std::lock_guard<std::mutex> lock(listen_mu);
    if (listen_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    listening = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    accept_status = std::move(status);
    accept_done = true;
  }
  accept_done_cv.notify_all();
}

void Server::Impl::accept_ready() {
  // A bounded batch per round, so a flood of connections does not starve the open ones.
  for (int k = 0; k < 64 && listening; ++k) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    int fd = -1;
    int err = 0;
    {
      std::lock_guard<std::mutex> lock(listen_mu);
      if (listen_fd < 0) return;  // closed by stop_listening()
      fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
      err = errno;
    }
    if (fd >= 0) {
      admit(fd, peer);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for now: serving the open connections frees some. The
      // listener rests a moment rather than waking the loop again at once.
      {
        std::lock_guard<std::mutex> lock(listen_mu);
        if (listen_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
      }
      accept_paused_until = Clock::now() + std::chrono::milliseconds(50);
      return;
    }
    end_accepting(Status::from_errno(err));
    return;
  }
}

void Server::Impl::admit(int fd, const sockaddr_storage& peer) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connections.size() >= options.max_connections) evict_longest_idle();
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(next_id, fd, address_text(peer, false),
                                     options.max_record_size, &reply_bytes, &spare_bytes);
    connections.emplace(c->id, c);
  } catch (const std::bad_alloc&) {
    if (!c) ::close(fd);  // this connection fails, the server goes on
    return;
  }
  ++next_id;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = c->id;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    connections.erase(c->id);  // c closes the socket
    return;
  }
  c->interest = EPOLLIN;
}

// The connection that has gone longest without a byte in or out; one with no call in flight
// goes first.
void Server::Impl::evict_longest_idle() {
  std::shared_ptr<Connection> victim;
  bool victim_busy = true;
  int64_t victim_active = 0;
  for (const auto& [id, c] : connections) {
    bool busy;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      busy = c->calls > 0;
    }
    const int64_t active = c->last_active.load();
    if (!victim || (victim_busy && !busy) || (busy == victim_busy && active < victim_active)) {
      victim = c;
      victim_busy = busy;
      victim_active = active;
    }
  }
  if (victim) close_connection(victim);
}

void Server::Impl::read_ready(const std::shared_ptr<Connection>& c) {
  c->last_active.store(now_ticks());
  // A bounded number of records, bytes and fragment headers per round keeps one busy (or
  // hostile) client from starving the others: the largest WRITE fits one round. The
  // level-triggered event comes back for bytes still in the socket; records already in the
  // buffer are read again at the end of the round.
  constexpr int kBatch = 16;
  RecordAssembler::Budget budget{kWriteMax + 64 * 1024, 256};
  for (int k = 0;; ++k) {
    if (k == kBatch) {
      if (c->in.buffered()) queue_read(*c);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) return;
      if (!may_read_locked(*c)) {
        c->reading = false;
        set_interest_locked(*c);
        return;
      }
    }
    auto record = std::make_shared<std::vector<uint8_t>>(c->take_buffer());
    const RecordAssembler::Result r = c->in.next(c->fd, record.get(), budget);
    if (r == RecordAssembler::Result::Again || r == RecordAssembler::Result::Spent) {
      if (r == RecordAssembler::Result::Spent && c->in.buffered()) queue_read(*c);
      std::lock_guard<std::mutex> lock(c->mu);
      c->recycle_locked(std::move(*record));
      return;
    }
    if (r != RecordAssembler::Result::Record) {
      close_connection(c);
      return;
    }
    // A call holds its record until it is answered (a WRITE's is a megabyte): a slow store must
    // not let the records of calls waiting for a worker grow past the budget either.
    const size_t bound = reply_bound(*record) + record->size();
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->closed) return;
      ++c->calls;
      reply_bytes.fetch_add(bound);
    }
    auto call = std::make_shared<Call>(c, std::move(record), bound);
    call->order = ordered_key(*call->record);
    dispatch(call);
  }
}

void Server::Impl::dispatch(const std::shared_ptr<Call>& call) {
  if (call->order) {
    std::lock_guard<std::mutex> lock(order_mu);
    auto [it, first] = ordered.try_emplace({call->c->id, *call->order});
    if (!first) {
      it->second.push_back(call);
      return;
    }
  }
  pool->submit(call->c->id, [this, call] { run_call(call); });
}

void Server::Impl::release(const Call& call) {
  if (!call.order) return;
  Connection& c = *call.c;
  bool gone;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    gone = c.closed;
  }
  std::shared_ptr<Call> next;
  std::deque<std::shared_ptr<Call>> dropped;
  {
    std::lock_guard<std::mutex> lock(order_mu);
    auto it = ordered.find({c.id, *call.order});
    if (it == ordered.end()) return;
    if (it->second.empty()) {
      ordered.erase(it);
    } else if (gone) {
      // Run now, they would land without what the client sent before them.
      dropped.swap(it->second);
      ordered.erase(it);
    } else {
      next = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  for (const std::shared_ptr<Call>& d : dropped) {
    complete(c, std::move(*d->record), {}, d->bound);
  }
  if (next) pool->submit(c.id, [this, next] { run_call(next); });
}

void Server::Impl::run_call(const std::shared_ptr<Call>& call) {
  Connection& c = *call->c;
  if (call->parked) {
    // A call put aside changed nothing; once its client has hung up nobody waits for its answer,
    // and run now it would land after whatever the client did since (a write it retried and then
    // wrote over): it is dropped.
    bool gone;
    {
      std::lock_guard<std::mutex> lock(c.mu);
      gone = c.closed;
    }
    if (gone) {
      complete(c, std::move(*call->record), {}, call->bound);
      release(*call);
      return;
    }
  }
  try {
    std::vector<uint8_t> reply = c.take_buffer();
    begin_record(reply);
    bool answered;
    {
      rt::Deferral::Scope scope(&call->deferral);
      answered = handle_record(state, CallInfo{c.peer}, *call->record, &reply);
    }
    if (call->deferral.take_deferred()) {
      // Its answer is dropped: the call runs again, from its start, once resumed.
      {
        std::lock_guard<std::mutex> lock(c.mu);
        c.recycle_locked(std::move(reply));
      }
      park(call);
      return;
    }
    if (answered) {
      finish_record(reply);
    } else {
      reply.clear();
    }
    complete(c, std::move(*call->record), std::move(reply), call->bound);
  } catch (const std::exception&) {
    // No memory for the reply: this connection fails, the server goes on.
    std::lock_guard<std::mutex> lock(c.mu);
    --c.calls;
    reply_bytes.fetch_sub(std::exchange(call->bound, 0));
    fail_locked(c);
  }
  release(*call);
}

void Server::Impl::park(const std::shared_ptr<Call>& call) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(parked->mu);
    if (!parked->requeue) return;  // stopping: the call is dropped with its wait
    call->parked = true;
    id = parked->next++;
    parked->calls.emplace(id, call);
  }
  std::weak_ptr<ParkedCalls> weak = parked;
  // May resume at once (what it waits for came meanwhile).
  call->deferral.arm([weak, id] {
    if (auto p = weak.lock()) p->resume(id);
  });
}

void Server::Impl::close_connection(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->closed) {
      c->closed = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Its calls put aside are dropped now, giving up their places in what they wait for (one
  // resumed meanwhile is dropped when it comes to run).
  for (const std::shared_ptr<Call>& call : parked->take_of(c->id)) {
    complete(*c, std::move(*call->record), {}, call->bound);
    release(*call);
  }
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  connections.erase(c->id);  // may be what c refers to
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
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;

  Status st = bind_listener(addr, &impl->listen_fd);
  if (!st.is_ok()) return st;
  socklen_t len = sizeof(impl->local);
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&impl->local), &len) != 0) {
    return Status::from_errno(errno);
  }
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) return Status::from_errno(errno);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Status::from_errno(errno);
  for (auto [fd, key] :
       {std::pair{impl->listen_fd, kListenerKey}, std::pair{impl->wake_fd, kWakeKey}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) return Status::from_errno(errno);
  }

  ServiceState& s = impl->state;
  s.fs = std::move(fs);
  s.handle_generation = random_u64();
  const uint64_t verifier = random_u64();
  std::memcpy(s.write_verifier.data(), &verifier, sizeof(verifier));
  s.port = ntohs(impl->local.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&impl->local)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&impl->local)->sin_port);

  st = WorkerPool::start(impl->options.worker_threads, &impl->pool);
  if (!st.is_ok()) return st;
  Impl* raw = impl.get();
  // A call resumed keeps its place among its connection's calls on its object: those behind it
  // still wait for it.
  impl->parked->requeue = [raw](std::shared_ptr<Call> call) {
    const uint64_t key = call->c->id;
    raw->pool->submit(key, [raw, call = std::move(call)] { raw->run_call(call); });
  };
  try {
    impl->loop_thread = std::thread([raw] { raw->run_loop(); });
  } catch (const std::system_error& e) {
    impl->pool->stop();
    return Status::other(std::string("cannot start the server's thread: ") + e.what());
  }
  out->reset(new Server(std::move(impl)));
  return Status::ok();
}

uint16_t Server::port() const {
  return impl_->state.port;
}

std::string Server::local_address() const {
  return address_text(impl_->local, true);
}

size_t Server::calls_waiting() const {
  return impl_->pool->waiting();
}

Status Server::wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->accept_done_cv.wait(lock, [&] { return impl_->accept_done; });
  return impl_->accept_status;
}

void Server::stop_listening() {
  impl_->close_listener();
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
  s.loop_thread.join();
  s.close_listener();

  // The loop is gone: its connections are this thread's now.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> open;
  open.swap(s.connections);
  for (auto& [id, c] : open) {
    std::lock_guard<std::mutex> lock(c->mu);
    c->closed = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }
  // Parked calls are dropped, and none is queued again from here on.
  std::unordered_map<uint64_t, std::shared_ptr<Call>> parked;
  {
    std::lock_guard<std::mutex> lock(s.parked->mu);
    s.parked->requeue = nullptr;
    parked.swap(s.parked->calls);
  }
  parked.clear();
  // Running calls finish (their replies are dropped); queued ones are discarded, and so are those
  // waiting behind them.
  s.pool->stop();
  {
    std::lock_guard<std::mutex> lock(s.order_mu);
    s.ordered.clear();
  }
  open.clear();
  {
    // A failed accept loop keeps its status for wait(); otherwise the server stopped cleanly.
    std::lock_guard<std::mutex> lock(s.mu);
    s.accept_done = true;
  }
  s.accept_done_cv.notify_all();
}

}  // namespace vantrel::oncrpc
