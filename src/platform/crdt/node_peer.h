// Test helper: runs tests/peers/yjs_peer.mjs under node and talks to it one JSON line at a time.
// available() is false (and tests skip) when node or the installed peer packages are missing.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

// Declared for posix_spawn, so node inherits this process's environment, PATH included.
extern char** environ;

namespace vantrel::crdt::testing {

class NodePeer {
 public:
  NodePeer() {
    std::string dir = peers_dir();
    std::string node = find_node();
    struct stat st;
    // The peer counts as missing unless both node and the yjs package under the peers directory
    // are found, and why_ then says which of the two is missing.
    if (node.empty() || dir.empty() || stat((dir + "/node_modules/yjs").c_str(), &st) != 0) {
      why_ = node.empty() ? "node is not on PATH" : "tests/peers/node_modules is not installed";
      return;
    }
    int in[2], out[2];
    // If a pipe cannot be made, pid_ stays -1 and available() is false, with why_ left empty.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, stdin reads from in[0] and stdout writes to out[1]. The parent's ends are
    // closed there, so closing to_ gives node end of input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = dir + "/yjs_peer.mjs";
    char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so from_ reaches end of file once node exits.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // Closing to_ before waitpid gives the peer end of input on stdin, and waitpid then reaps it.
  ~NodePeer() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  bool available() const { return pid_ > 0 && to_ && from_; }
  const std::string& why_unavailable() const { return why_; }

  // Sends one command; returns the answer (with "ok" false and "error" on failure).
  nlohmann::ordered_json call(const nlohmann::ordered_json& cmd) {
    std::string line = cmd.dump() + "\n";
    fwrite(line.data(), 1, line.size(), to_);
    fflush(to_);
    std::string answer;
    char buf[65536];
    // fgets stops at 64 KiB, so a long answer arrives in several pieces, which are joined until
    // one ends in a newline.
    while (fgets(buf, sizeof buf, from_)) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    if (std::getenv("VANTREL_PEER_TRACE"))
      std::fprintf(stderr, "> %s< %s", line.c_str(), answer.c_str());
    // End of file before any answer means the peer has gone.
    if (answer.empty()) return {{"ok", false}, {"error", "peer closed"}};
    return nlohmann::ordered_json::parse(answer);
  }

 private:
  static std::string peers_dir() {
    const char* src = std::getenv("VANTREL_SOURCE_DIR");
    std::string root;
    if (src && *src) {
      root = src;
    } else {
      // VANTREL_SOURCE_ROOT is a macro the build must define. VANTREL_SOURCE_DIR takes precedence
      // when it is set and non-empty.
      root = VANTREL_SOURCE_ROOT;
    }
    return root + "/tests/peers";
  }
  static std::string find_node() {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string p = path;
    size_t start = 0;
    // Using <= lets a trailing empty PATH entry be tried too, and the first executable node found
    // wins.
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string cand = p.substr(start, end - start) + "/node";
      if (access(cand.c_str(), X_OK) == 0) return cand;
      start = end + 1;
    }
    return {};
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string why_;
};

}  // namespace vantrel::crdt::testing
