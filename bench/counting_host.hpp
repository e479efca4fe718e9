// A host for the component benchmarks: no page, it counts what the runtime
// sends (edits, created nodes and, when asked, the encoded bytes). Signal
// writes post nothing; the benchmark flushes by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/ui/edits.hpp"
#include "platform/ui/host.hpp"

namespace bench {

class CountingHost final : public platform::ui::HostPort {
 public:
  void post(std::function<void()>) override {}
  std::function<void(std::function<void()>)> poster() override { return [](std::function<void()>) {}; }
  void apply(const platform::ui::Batch& batch) override {
    edits += batch.size();
    for (const auto& e : batch) nodes += e.op == platform::ui::Op::Create || e.op == platform::ui::Op::CreateText;
    if (encode) bytes += platform::ui::encode_batch(batch).size();
  }
  void evaluate(std::uint64_t, const std::string&) override {}
  platform::rt::Result<void> write_clipboard(const std::string&) override { return {}; }
  void open_external(const std::string&) override {}
  boost::asio::any_io_executor executor() override { return io.get_executor(); }

  boost::asio::io_context io;
  std::size_t edits = 0;
  std::size_t bytes = 0;
  std::size_t nodes = 0;
  bool encode = false;
};

}  // namespace bench
