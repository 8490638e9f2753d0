// A proxy in front of the GCS emulator that holds its uploads and deletions to the generation
// they name (ifGenerationMatch), as the service does and the emulator does not: a request whose
// object is not at that generation (0: absent) is answered 412 and never reaches the emulator.
// Tests whose outcome rests on that condition run through it, so that a client that stopped
// sending the condition fails them. Writes pass one at a time. Only tests include it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/objstore/http.h"
#include "platform/objstore/test_http_server.h"

namespace vantrel::engine_testing {

class GcsConditionsProxy {
 public:
  // upstream: the emulator's base URL ("http://host:port").
  explicit GcsConditionsProxy(std::string upstream)
      : upstream_(std::move(upstream)),
        http_(options(), objstore::RetryConfig{}),
        server_([this](const objstore::testing::TestRequest& req) { return serve(req); }) {}

  // host:port, as STORAGE_EMULATOR_HOST takes it.
  std::string host() const { return server_.url().substr(std::string("http://").size()); }
  // How many requests it refused for naming a generation the object was not at.
  int refused() const {
    std::lock_guard lk(mu_);
    return refused_;
  }

 private:
  static objstore::ClientOptions options() {
    objstore::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.allow_http = true;
    return o;
  }

  static std::optional<std::string> query_value(const std::string& target,
                                                const std::string& name) {
    const std::size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::size_t at = q;
    while (at != std::string::npos) {
      const std::size_t from = at + 1;
      if (target.compare(from, name.size() + 1, name + "=") == 0) {
        const std::size_t start = from + name.size() + 1;
        const std::size_t end = target.find('&', start);
        return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
      }
      at = target.find('&', from);
    }
    return std::nullopt;
  }

  // The metadata URL of the object the request names (its name still percent-encoded).
  std::string object_url(const objstore::testing::TestRequest& req) const {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method == "POST") {
      // /upload/storage/v1/b/{bucket}/o?...&name={name}
      const std::string bucket_path = path.substr(std::string("/upload").size());
      return upstream_ + bucket_path + "/" + query_value(req.target, "name").value_or("");
    }
    return upstream_ + path;
  }

  // The object's generation now; "0" when it is absent, none when the emulator did not say.
  std::optional<std::string> generation_of(const std::string& url) const {
    auto r = http_.send_once(objstore::HttpRequest{"GET", url, {}, {}, {}});
    if (!r.ok()) return std::nullopt;
    if (r->status == 404) return "0";
    if (r->status != 200) return std::nullopt;
    const std::string key = "\"generation\": \"";
    std::size_t at = r->body.find(key);
    std::size_t skip = key.size();
    if (at == std::string::npos) {
      at = r->body.find("\"generation\":\"");
      skip = key.size() - 1;
    }
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = at + skip;
    return r->body.substr(start, r->body.find('"', start) - start);
  }

  objstore::testing::TestResponse forward(const objstore::testing::TestRequest& req) const {
    objstore::Headers headers;
    for (const auto& [name, value] : req.headers)
      if (name != "host" && name != "content-length" && name != "connection")
        headers.emplace_back(name, value);
    auto r = http_.send_once(
        objstore::HttpRequest{req.method, upstream_ + req.target, headers, req.body, {}});
    if (!r.ok()) return objstore::testing::TestResponse{502, {}, ""};
    objstore::testing::TestResponse answer{static_cast<int>(r->status), {}, r->body};
    for (const auto& [name, value] : r->headers)
      if (name == "content-type" || name == "etag" || name == "last-modified")
        answer.headers.emplace_back(name, value);
    return answer;
  }

  objstore::testing::TestResponse serve(const objstore::testing::TestRequest& req) {
    if (req.method != "POST" && req.method != "DELETE") return forward(req);
    // Every write is ordered with the judgements: a plain write never lands between a
    // conditional one's check and its forwarding, which the service would then refuse.
    std::lock_guard judged(judge_mu_);
    const std::optional<std::string> wanted = query_value(req.target, "ifGenerationMatch");
    if (!wanted) return forward(req);
    const std::optional<std::string> now = generation_of(object_url(req));
    // Unjudged, the write is not let through: the client retries it.
    if (!now) return objstore::testing::TestResponse{503, {}, ""};
    if (*now != *wanted) {
      {
        std::lock_guard lk(mu_);
        ++refused_;
      }
      return objstore::testing::TestResponse{
          412,
          {{"content-type", "application/json"}},
          R"({"error":{"code":412,"message":"conditionNotMet","errors":[{"reason":"conditionNotMet"}]}})"};
    }
    return forward(req);
  }

  std::string upstream_;
  objstore::HttpClient http_;
  mutable std::mutex mu_;
  int refused_ = 0;  // guarded by mu_
  std::mutex judge_mu_;
  objstore::testing::TestHttpServer server_;
};

}  // namespace vantrel::engine_testing
