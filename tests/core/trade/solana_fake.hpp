// One loopback server playing both the aggregator (/swap/v1/quote and
// /swap/v1/swap) and a Solana JSON-RPC node (POST /rpc), with a scripted
// sequence of replies per JSON-RPC method. Each method's last reply repeats
// once its sequence is used up; a method without a script answers an error.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/rt/error.hpp"
#include "tests/fakes/http_server.hpp"

namespace tolvane_core::testing {

// The value of a result that should have succeeded; the test fails with the
// error's text otherwise.
template <class T>
T ok(platform::rt::Result<T> result) {
  EXPECT_TRUE(result) << result.error().full();
  return result ? std::move(*result) : T{};
}

class SolanaFake {
 public:
  SolanaFake() {
    server.route_handler("POST", "/rpc", [this](const fakes::RecordedRequest& request) { return answer(request); });
  }

  // The result member of each reply in turn.
  void results(const std::string& method, std::vector<nlohmann::json> results) {
    std::vector<fakes::Reply> replies;
    for (const auto& result : results) {
      replies.push_back(fakes::Reply::json(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump()));
    }
    replies_of(method, std::move(replies));
  }
  void replies_of(const std::string& method, std::vector<fakes::Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[method] = std::deque<fakes::Reply>(replies.begin(), replies.end());
  }

  // Each call's result computed from the call, ahead of any script.
  void handler(const std::string& method, std::function<nlohmann::json(const nlohmann::json& call)> result_of) {
    reply_handler(method, [result_of = std::move(result_of)](const nlohmann::json& call) {
      return fakes::Reply::json(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result_of(call)}}.dump());
    });
  }
  // Each call's whole reply computed from the call, ahead of any script. It
  // runs on the server's thread with the fake locked: it must not call the
  // fake.
  void reply_handler(const std::string& method, std::function<fakes::Reply(const nlohmann::json& call)> reply_of) {
    std::lock_guard lock(mutex_);
    handlers_[method] = std::move(reply_of);
  }

  // The JSON-RPC calls made so far, in order.
  std::vector<nlohmann::json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.value("method", ""));
    return out;
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : methods()) n += m == method;
    return n;
  }
  std::vector<nlohmann::json> calls_of(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& call : calls()) {
      if (call.value("method", "") == method) out.push_back(call);
    }
    return out;
  }

  std::string rpc_url() const { return server.url("/rpc"); }

  fakes::HttpServer server;

 private:
  fakes::Reply answer(const fakes::RecordedRequest& request) {
    nlohmann::json call = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    const std::string method = call.is_object() ? call.value("method", "") : "";
    if (auto h = handlers_.find(method); h != handlers_.end()) return h->second(call);
    auto it = scripts_.find(method);
    if (it == scripts_.end() || it->second.empty()) {
      return fakes::Reply::json(fmt::format(R"({{"jsonrpc":"2.0","id":1,"error":{{"code":-32601,"message":"no script for {}"}}}})", method));
    }
    fakes::Reply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<fakes::Reply>> scripts_;
  std::map<std::string, std::function<fakes::Reply(const nlohmann::json&)>> handlers_;
  std::vector<nlohmann::json> calls_;
};

}  // namespace tolvane_core::testing
