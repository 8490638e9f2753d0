// A TCP proxy on 127.0.0.1 in front of one server, for tests that take the network between a
// client and its server away: cut() closes every connection and turns new ones away (the server
// restarting, as a client sees it), silence() keeps connections open but passes nothing either way
// (a network that drops everything), restore() goes back to passing bytes. Header-only; every
// member may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

class TcpProxy {
 public:
  enum class State : int { Passing, Cut, Silent };

  explicit TcpProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpProxy() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lk(mu_);
    for (auto& p : pumps_)
      p.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void cut() { state_ = State::Cut; }
  void silence() { state_ = State::Silent; }
  void restore() { state_ = State::Passing; }

  // url (postgresql://user@host:port/...) with its host and port replaced by the proxy's.
  std::string url_through(const std::string& url) const {
    const auto at = url.find('@');
    const auto host = at == std::string::npos ? url.find("://") + 3 : at + 1;
    const auto end = url.find_first_of("/?", host);
    return url.substr(0, host) + "127.0.0.1:" + std::to_string(port_) +
           (end == std::string::npos ? "" : url.substr(end));
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (state_ == State::Cut) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  // Passes bytes both ways until either side closes, the proxy cuts or the proxy stops; while
  // silent it reads nothing, so what was sent waits in the sockets until the proxy passes again.
  void pump(int client, int server) {
    char buf[16384];
    while (!stop_ && state_ != State::Cut) {
      if (state_ == State::Silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        const int to = i == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m =
              ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) {
            closed = true;
            break;
          }
          sent += m;
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<State> state_{State::Passing};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The port of a postgresql:// URL (5432 when it names none).
inline int url_port(const std::string& url) {
  const auto at = url.find('@');
  const auto host = at == std::string::npos ? url.find("://") + 3 : at + 1;
  const auto end = url.find_first_of("/?", host);
  const std::string hostport = url.substr(host, end == std::string::npos ? end : end - host);
  const auto colon = hostport.rfind(':');
  return colon == std::string::npos ? 5432 : std::stoi(hostport.substr(colon + 1));
}

}  // namespace vantrel::testing
