// The only file that compiles Beast's WebSocket and Asio's TLS stream: both
// are expensive to instantiate, so everything here is written with callbacks
// over type-erased handlers, and plain and TLS connections share one stream
// type (Transport), which makes each Beast operation exist once.
#include "platform/net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <cstring>
#include <limits>
#include <string_view>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// Asio's TLS stream writes only the first buffer of a sequence per call, so a
// frame's header would travel in a TLS record of its own; writes are copied
// into one buffer of up to this size instead.
constexpr std::size_t tls_write_chunk = 16 * 1024;

// Beast's stream writes a frame header and its payload as separate buffers;
// a few are gathered into one system call on plain TCP.
using Gather = std::array<asio::const_buffer, 4>;

template <class Buffers>
asio::mutable_buffer first_buffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() != 0) return b;
  }
  return {};
}

template <class Buffers>
Gather gather(const Buffers& buffers) {
  Gather out{};
  std::size_t n = 0;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < out.size();
       ++it) {
    asio::const_buffer b(*it);
    if (b.size() != 0) out[n++] = b;
  }
  return out;
}

// How much the transport reads from the socket at once.
constexpr std::size_t transport_buffer_size = 64 * 1024;

// The size of a WebSocket frame from its first bytes, once they are all
// there; whether it is a control frame, a final one, and one the fast path
// below may read (unmasked, no reserved bits, a known opcode).
struct FrameHead {
  std::size_t header = 0;   // 0: not all of the header is there yet
  std::uint64_t total = 0;  // header and payload
  bool control = false;
  bool fin = false;
  bool plain = false;
};

inline FrameHead frame_head(const char* at, std::size_t available) {
  FrameHead head;
  if (available < 2) return head;
  const auto b0 = static_cast<unsigned char>(at[0]);
  const auto b1 = static_cast<unsigned char>(at[1]);
  const unsigned opcode = b0 & 0x0fu;
  const bool masked = (b1 & 0x80u) != 0;
  const unsigned length7 = b1 & 0x7fu;
  const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
  const std::size_t header = 2 + extended + (masked ? 4 : 0);
  if (available < header) return head;
  std::uint64_t payload = length7;
  if (extended != 0) {
    payload = 0;
    for (std::size_t i = 0; i < extended; ++i) payload = (payload << 8) | static_cast<unsigned char>(at[2 + i]);
  }
  head.header = header;
  // A length past any buffer stands as is: only its first bytes are ever
  // passed on before the peer or the size limit ends the connection.
  head.total = payload > std::numeric_limits<std::uint64_t>::max() - header ? std::numeric_limits<std::uint64_t>::max()
                                                                             : header + payload;
  head.control = (opcode & 0x08u) != 0;
  head.fin = (b0 & 0x80u) != 0;
  head.plain = !masked && (b0 & 0x70u) == 0 && (opcode <= 2 || (opcode >= 8 && opcode <= 10));
  return head;
}

// What the WebSocket layer reads and writes: a TCP socket, with TLS on top
// for wss://. Beast sees one stream type whichever it is.
//
// The transport reads the socket in large pieces into a buffer of its own
// and passes bytes on to Beast at most one WebSocket frame per read (during
// the upgrade, never past the end of the response's headers). So whenever
// Beast has finished reading a message it holds no byte of the next one,
// and the transport can tell whether the next message is already here in
// full: then it is read synchronously, without a round through the executor
// (message_ready() and Beast's synchronous read).
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  Transport(const executor_type& executor, ssl::context* tls) : in_(transport_buffer_size) {
    if (tls) {
      tls_.emplace(executor, *tls);
    } else {
      plain_.emplace(executor);
    }
  }

  // After a successful upgrade: what follows is frames.
  void start_framing() { framing_ = true; }

  // Whether a whole data message (all its frames, no control frame among
  // them) is buffered and Beast holds none of it, so that a synchronous read
  // of it completes without touching the socket.
  [[nodiscard]] bool message_ready() const {
    if (!framing_ || rest_of_frame_ != 0) return false;
    std::size_t at = begin_;
    while (at < end_) {
      const FrameHead head = frame_head(in_.data() + at, end_ - at);
      if (head.header == 0 || !head.plain || head.control || head.total > end_ - at) return false;
      at += static_cast<std::size_t>(head.total);
      if (head.fin) return true;
    }
    return false;
  }

  // Beast's synchronous reads, used only when message_ready() holds.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    const asio::mutable_buffer buffer = first_buffer(buffers);
    const std::size_t n = serve(buffer);
    ec = n == 0 && buffer.size() != 0 ? error_code(asio::error::would_block) : error_code();
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A synchronous read writes only to fail the connection (a Close frame
  // for a message that breaks the protocol; it reads no control frame).
  // That write must not run alongside an asynchronous one, so it is made
  // only while none is in progress, and fails otherwise.
  void allow_sync_writes(bool allowed) { sync_writes_ = allowed; }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (!sync_writes_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    if (tls_) return tls_->write_some(buffers, ec);
    return plain_->write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  executor_type get_executor() noexcept { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, asio::mutable_buffer buffer) { start_read(buffer, std::move(handler)); }, token,
        first_buffer(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](IoHandler handler, const ConstBuffers& source) { write_some(source, std::move(handler)); }, token,
        buffers);
  }

  void tls_handshake(DoneHandler handler) { tls_->async_handshake(ssl::stream_base::client, std::move(handler)); }

  // Ends every operation on the socket; they complete with operation_aborted.
  void close() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Beast's hooks for closing the stream (looked up by argument-dependent
  // lookup). After the closing handshake nothing more is owed to the peer, so
  // the socket is closed at once rather than waiting on a TLS close_notify
  // that many servers never send.
  friend void beast_close_socket(Transport& transport) { transport.close(); }
  friend void teardown(beast::role_type, Transport& transport, error_code& ec) {
    transport.close();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
    transport.close();
    asio::post(transport.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
  }

 private:
  // Bytes already buffered complete the read on the next turn of the
  // strand (never inside the call); otherwise the socket is read first.
  void start_read(asio::mutable_buffer buffer, IoHandler handler) {
    if (buffer.size() == 0) {
      asio::post(get_executor(), [handler = std::move(handler)]() mutable { std::move(handler)(error_code(), 0); });
      return;
    }
    if (const std::size_t n = serve(buffer)) {
      asio::post(get_executor(), [handler = std::move(handler), n]() mutable { std::move(handler)(error_code(), n); });
      return;
    }
    fill(buffer, std::move(handler));
  }

  void fill(asio::mutable_buffer buffer, IoHandler handler) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == in_.size()) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto space = asio::buffer(in_.data() + end_, in_.size() - end_);
    auto filled = [this, buffer, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
      end_ += n;
      if (const std::size_t served = serve(buffer)) {
        std::move(handler)(error_code(), served);
      } else if (ec) {
        std::move(handler)(ec, 0);
      } else {
        fill(buffer, std::move(handler));
      }
    };
    if (tls_) {
      tls_->async_read_some(space, std::move(filled));
    } else {
      plain_->async_read_some(space, std::move(filled));
    }
  }

  // Moves buffered bytes into `buffer`: during the upgrade up to the end of
  // the response's headers, then at most the rest of one frame. 0 when
  // nothing may be passed on yet.
  std::size_t serve(asio::mutable_buffer buffer) {
    const std::size_t available = end_ - begin_;
    if (available == 0 || buffer.size() == 0) return 0;
    std::size_t n = 0;
    const char* at = in_.data() + begin_;
    if (!framing_) {
      if (headers_ended_) {
        n = std::min(available, buffer.size());
      } else {
        static constexpr std::string_view end_of_headers = "\r\n\r\n";
        while (n < available && n < buffer.size() && !headers_ended_) {
          const char c = at[n++];
          matched_ = c == end_of_headers[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
          headers_ended_ = matched_ == end_of_headers.size();
        }
      }
    } else {
      if (rest_of_frame_ == 0) {
        const FrameHead head = frame_head(at, available);
        if (head.header == 0) return 0;
        rest_of_frame_ = head.total;
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(rest_of_frame_, std::min(available, buffer.size())));
      rest_of_frame_ -= n;
    }
    std::memcpy(buffer.data(), at, n);
    begin_ += n;
    return n;
  }

  template <class ConstBuffers>
  void write_some(const ConstBuffers& source, IoHandler handler) {
    if (tls_) {
      write_copy_.resize(tls_write_chunk);
      auto n = asio::buffer_copy(asio::buffer(write_copy_), source, tls_write_chunk);
      tls_write(n, std::move(handler));
    } else {
      plain_write(gather(source), std::move(handler));
    }
  }

  void tls_write(std::size_t n, IoHandler handler) {
    tls_->async_write_some(asio::buffer(write_copy_.data(), n), std::move(handler));
  }
  void plain_write(const Gather& buffers, IoHandler handler) { plain_->async_write_some(buffers, std::move(handler)); }

  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  // Read from the socket, not yet passed on: [begin_, end_).
  std::vector<char> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool framing_ = false;
  bool sync_writes_ = false;
  bool headers_ended_ = false;
  std::size_t matched_ = 0;  // of the end of the headers
  // Of the frame being passed on, the bytes not yet passed.
  std::uint64_t rest_of_frame_ = 0;
  // Beast keeps one write in progress at a time, so one copy buffer serves.
  std::string write_copy_;
};

std::string show_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Error closed_error() { return Error("the WebSocket connection is closed"); }

Error read_error(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Error("WebSocket read failed", {"the peer dropped the connection without a Close frame"});
  }
  return Error("WebSocket read failed", {ec.message()});
}

Error write_error(const error_code& ec) { return Error("WebSocket write failed", {ec.message()}); }

// Completes a stored handler on its own executor (the awaiting coroutine's).
// The first hop, a post to the connection's strand, makes sure the handler
// never runs inside the call that completes it; from there it is dispatched,
// since the handler's executor may be one that only allows dispatch.
template <class Handler, class... Args>
void complete(const asio::any_io_executor& strand, Handler handler, Args... args) {
  asio::post(strand, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    });
  });
}

// Moves a handler out of its slot, leaving the slot empty. Not by move
// assignment: Boost 1.81's any_completion_handler implements that by
// copying from an lvalue, which recurses without end.
template <class Handler>
Handler take(Handler& slot) {
  Handler out;
  out.swap(slot);
  return out;
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::optional<std::string>& ca_file) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_peer);
    error_code ec;
    if (ca_file) {
      context->load_verify_file(*ca_file, ec);
      if (ec) return rt::fail(Error("could not set up TLS", {fmt::format("reading {}", *ca_file), ec.message()}));
    } else {
      context->set_default_verify_paths(ec);
      if (ec)
        return rt::fail(Error("could not set up TLS", {"loading the system's certificate authorities", ec.message()}));
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return rt::fail(Error("could not set up TLS", {e.what()}));
  }
}

// Loading the system's trust store costs a few milliseconds and a little
// memory per copy, so every connection shares one.
Result<std::shared_ptr<ssl::context>> system_tls_context() {
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(mutex);
  if (!shared) {
    auto made = make_tls_context(std::nullopt);
    if (!made) return made;
    shared = std::move(*made);
  }
  return shared;
}

// The peer's Ping and Pong frames, waiting for a reader that is not reading,
// are kept up to this many; beyond it they are answered but not reported (a
// reader only needs to know there was traffic).
constexpr std::size_t max_queued_control_frames = 1024;

// How far the client reads ahead of a reader busy with earlier frames.
constexpr std::size_t max_read_ahead_frames = 256;
constexpr std::size_t max_read_ahead_bytes = 1024 * 1024;

enum class WriteKind { Text, Ping, Close };

}  // namespace

struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  using Frames = std::vector<WsFrame>;
  using ReadDone = asio::any_completion_handler<void(std::exception_ptr, Result<WsBatch>)>;
  using SendDone = asio::any_completion_handler<void(Result<void>)>;
  using CloseDone = asio::any_completion_handler<void()>;

  struct WriteJob {
    WriteKind kind;
    std::string payload;
    SendDone done;  // empty for the Close frame of close()
  };

  Impl(const asio::any_io_executor& strand_, std::shared_ptr<ssl::context> tls_context_, WsOptions options_)
      : strand(strand_),
        tls_context(std::move(tls_context_)),
        options(std::move(options_)),
        ws(strand_, tls_context.get()),
        close_timer(strand_) {
    ws.read_message_max(options.max_message_size);
    // Whole messages as single frames: some servers mishandle fragments.
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
  }

  // Reading. One Beast read at a time is kept going while a reader waits
  // and, a little way ahead, while it is busy with what it got; what it
  // delivers (and the control frames seen on the way) queue in `ready`, so a
  // reader that gives up loses nothing, and a reader that comes back finds
  // the frames that arrived meanwhile without a round trip per frame.

  void start_read(std::uint64_t id, std::size_t wants, WsBatch storage, ReadDone done) {
    if (reader) {
      complete(strand, std::move(done), std::exception_ptr(), Result<WsBatch>(rt::fail("another read is in progress")));
      return;
    }
    if (storage.bytes_.capacity() > spare.bytes_.capacity()) spare = std::move(storage);
    reader.swap(done);
    reader_id = id;
    reader_wants = wants;
    deliver();
  }

  void cancel_read(std::uint64_t id) {
    if (!reader || reader_id != id) return;
    auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    complete(strand, take(reader), aborted, Result<WsBatch>());
  }

  void deliver() {
    if (!reader) return;
    if (pending() != 0) {
      if (!handing_over) hand_over_after(frames_seen);
      return;
    }
    if (ended) {
      complete(strand, take(reader), std::exception_ptr(), Result<WsBatch>(rt::fail(*ended)));
      return;
    }
    pump();
  }

  // The hand-over runs on the strand after what is already queued there,
  // which includes the completion of a Beast read that found its message
  // already buffered. While such reads keep adding frames the hand-over
  // waits for them, so that a burst reaches a batch reader in one piece
  // rather than costing a hop to the reader per frame; once a turn passes
  // without a new frame (Beast waits on the socket), the reader gets them.
  void hand_over_after(std::uint64_t seen) {
    handing_over = true;
    asio::post(strand, [self = shared_from_this(), seen] { self->hand_over(seen); });
  }

  void hand_over(std::uint64_t seen) {
    handing_over = false;
    if (!reader) return;  // cancelled meanwhile: the frames wait for the next read
    if (pending() == 0) {
      deliver();
      return;
    }
    const bool more_coming = reader_wants > 1 && frames_seen != seen && reading && !ended && !read_ahead_full();
    if (more_coming) {
      hand_over_after(frames_seen);
      return;
    }
    WsBatch frames = take_ready(reader_wants);
    // Already a hop away from any call that started this, so the handler
    // only needs to reach its own executor.
    auto handler = take(reader);
    auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [handler = std::move(handler), frames = std::move(frames)]() mutable {
      std::move(handler)(std::exception_ptr(), Result<WsBatch>(std::move(frames)));
    });
    read_ahead();
  }

  // Frames received and not yet handed over.
  [[nodiscard]] std::size_t pending() const { return ready.entries_.size() - ready_head; }
  [[nodiscard]] bool read_ahead_full() const {
    return pending() >= max_read_ahead_frames || ready_bytes >= max_read_ahead_bytes;
  }

  // Up to `wants` of the pending frames. All of them (what a batch reader
  // gets) leave with the buffer itself, and the spare buffer takes its place.
  WsBatch take_ready(std::size_t wants) {
    WsBatch out = std::move(spare);
    spare = WsBatch();
    out.clear();
    if (ready_head == 0 && wants >= pending()) {
      std::swap(out, ready);
    } else {
      for (std::size_t i = 0; i < wants && pending() != 0; ++i) {
        const WsBatch::Frame frame = ready[ready_head++];
        out.push_back(frame.kind, frame.data, frame.close_code);
      }
    }
    for (const WsBatch::Entry& entry : out.entries_) {
      ready_bytes -= entry.size;
      if (entry.kind == WsFrameKind::Ping || entry.kind == WsFrameKind::Pong) --queued_control;
    }
    if (pending() == 0) {
      ready.clear();
      ready_head = 0;
    }
    return out;
  }

  // Bounded, so that a reader that stops reading still stops the socket
  // being read, and the peer's sending slows down.
  void read_ahead() {
    if (ended || read_ahead_full()) return;
    pump();
  }

  void queue_ready(WsFrameKind kind, std::string_view data, std::optional<std::uint16_t> close_code = std::nullopt) {
    ++frames_seen;
    ready_bytes += data.size();
    ready.push_back(kind, data, close_code);
  }

  void pump() {
    if (reading) return;
    reading = true;
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(const error_code& ec) {
    reading = false;
    if (!ec) {
      queue_message();
      read_buffered();
    } else if (!ended) {
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        std::optional<std::uint16_t> code;
        if (reason.code != websocket::close_code::none) code = reason.code;
        queue_ready(WsFrameKind::Close, std::string_view(reason.reason.data(), reason.reason.size()), code);
        ended = closed_error();
      } else {
        ended = read_error(ec);
      }
    }
    // The next read starts first, so that a message it finds buffered is
    // queued on the strand ahead of the hand-over.
    read_ahead();
    deliver();
  }

  // The message an asynchronous read left in `buffer`.
  void queue_message() {
    const auto data = buffer.data();
    queue_ready(ws.got_text() ? WsFrameKind::Text : WsFrameKind::Binary,
                std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }

  // The messages that are already whole in the transport's buffer, read at
  // once rather than one turn of the strand each, up to the read-ahead
  // bound, each straight into the batch the reader will get.
  void read_buffered() {
    ws.next_layer().allow_sync_writes(!writing);
    while (!ended && !closing && !dropped && !read_ahead_full() && ws.next_layer().message_ready()) {
      std::string& bytes = ready.bytes_;
      const std::size_t start = bytes.size();
      auto into = asio::dynamic_buffer(bytes);
      error_code ec;
      ws.read(into, ec);
      bytes.resize(into.size());
      if (ec) {
        bytes.resize(start);
        ended = read_error(ec);
        break;
      }
      const std::size_t size = bytes.size() - start;
      ready.entries_.push_back(
          WsBatch::Entry{start, size, ws.got_text() ? WsFrameKind::Text : WsFrameKind::Binary, std::nullopt});
      ++frames_seen;
      ready_bytes += size;
    }
    ws.next_layer().allow_sync_writes(false);
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // on_read reports it with its code
    if (queued_control >= max_queued_control_frames) return;
    queue_ready(kind == websocket::frame_type::ping ? WsFrameKind::Ping : WsFrameKind::Pong,
                std::string_view(payload.data(), payload.size()));
    ++queued_control;
    deliver();
  }

  // Writing: Beast allows one write at a time, so sends queue here and go
  // out in order.

  void enqueue(WriteJob job) {
    std::optional<Error> refused;
    if (closing || dropped) {
      refused = closed_error();
    } else if (write_failed) {
      refused = write_failed;
    }
    if (refused) {
      complete(strand, std::move(job.done), Result<void>(rt::fail(std::move(*refused))));
      return;
    }
    writes.push_back(std::move(job));
    write_next();
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    auto& job = writes.front();
    auto self = shared_from_this();
    switch (job.kind) {
      case WriteKind::Text:
        ws.text(true);
        ws.async_write(asio::buffer(job.payload), [self](error_code ec, std::size_t) { self->on_written(ec); });
        break;
      case WriteKind::Ping:
        ws.async_ping(websocket::ping_data(job.payload.data(), job.payload.size()),
                      [self](error_code ec) { self->on_written(ec); });
        break;
      case WriteKind::Close:
        ws.async_close(websocket::close_code::normal, [self](error_code ec) { self->on_written(ec); });
        break;
    }
  }

  void on_written(const error_code& ec) {
    writing = false;
    WriteJob job = std::move(writes.front());
    writes.pop_front();
    if (job.kind == WriteKind::Close) {
      drop();
      return;
    }
    if (ec && !write_failed) write_failed = dropped ? closed_error() : write_error(ec);
    if (job.done) {
      Result<void> result;
      if (ec) result = rt::fail(*write_failed);
      complete(strand, std::move(job.done), std::move(result));
    }
    if (write_failed) {
      fail_queued_writes(*write_failed);
    } else {
      write_next();
    }
  }

  // Every queued write but the one in progress, which completes by itself.
  void fail_queued_writes(const Error& error) {
    auto first = writes.begin() + (writing ? 1 : 0);
    for (auto it = first; it != writes.end(); ++it) {
      if (it->done) complete(strand, std::move(it->done), Result<void>(rt::fail(error)));
    }
    writes.erase(first, writes.end());
  }

  // Closing.

  void start_close(CloseDone done) {
    if (dropped) {
      complete(strand, std::move(done));
      return;
    }
    close_waiters.push_back(std::move(done));
    if (closing) return;
    closing = true;
    bool already_ended = ended.has_value();
    if (!already_ended) ended = closed_error();
    deliver();
    if (write_failed || already_ended) {
      // The connection has already failed or the peer closed it: there is
      // nobody left to send a Close frame to.
      drop();
      return;
    }
    close_timer.expires_after(options.close_timeout);
    close_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->drop();
    });
    writes.push_back(WriteJob{WriteKind::Close, {}, {}});
    write_next();
  }

  // Drops the TCP connection; whatever is still in progress completes with
  // an error.
  void drop() {
    if (dropped) return;
    dropped = true;
    if (!ended) ended = closed_error();
    close_timer.cancel();
    ws.next_layer().close();
    fail_queued_writes(closed_error());
    deliver();
    for (auto& waiter : close_waiters) complete(strand, std::move(waiter));
    close_waiters.clear();
  }

  asio::any_io_executor strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives the TLS stream made from it
  WsOptions options;
  websocket::stream<Transport, false> ws;
  beast::flat_buffer buffer;

  std::atomic<std::uint64_t> next_read_id{0};
  // Received and not yet handed over: ready's frames from ready_head on.
  WsBatch ready;
  std::size_t ready_head = 0;
  // The memory a batch reader gave back, for the next batch.
  WsBatch spare;
  std::size_t ready_bytes = 0;  // of the frames' data
  std::uint64_t frames_seen = 0;
  bool handing_over = false;  // a hand_over() is queued on the strand
  std::size_t queued_control = 0;
  std::optional<Error> ended;  // what a reader gets once `ready` is empty
  bool reading = false;
  ReadDone reader;
  std::uint64_t reader_id = 0;
  std::size_t reader_wants = 1;

  std::deque<WriteJob> writes;
  bool writing = false;
  std::optional<Error> write_failed;

  bool closing = false;
  bool dropped = false;
  asio::steady_timer close_timer;
  std::vector<CloseDone> close_waiters;
};

namespace {

using Impl = WsConnection::Impl;
using ConnectDone = asio::any_completion_handler<void(Result<std::unique_ptr<WsConnection>>)>;

// One connection attempt: resolve, TCP, TLS, upgrade, all under one timer.
// Every step runs on the connection's strand, so the timer and the steps
// never interleave.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(std::shared_ptr<Impl> impl, WsUrl url, ConnectDone done)
      : impl_(std::move(impl)),
        url_(std::move(url)),
        done_(std::move(done)),
        resolver_(impl_->strand),
        timer_(impl_->strand) {}

  void start() {
    if (url_.tls) {
      if (auto set = name_the_peer(); !set) {
        finish(rt::fail(std::move(set.error())));
        return;
      }
    }
    timer_.expires_after(impl_->options.connect_timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
    stage_ = fmt::format("resolving {}", url_.host);
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
                              self->on_resolved(ec, std::move(endpoints));
                            });
  }

 private:
  // SNI lets a server that hosts several names pick the right certificate;
  // the host check is what makes a valid certificate for another name fail.
  // An IP address is checked against the certificate's IP entries and is
  // never sent as SNI.
  Result<void> name_the_peer() {
    SSL* ssl = impl_->ws.next_layer().tls()->native_handle();
    error_code not_ip;
    asio::ip::make_address(url_.host, not_ip);
    bool ok = true;
    if (not_ip) {
      ok = SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1 && SSL_set1_host(ssl, url_.host.c_str()) == 1;
    } else {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str()) == 1;
    }
    if (!ok) return rt::fail(connect_error("TLS handshake", "could not set the expected peer name"));
    return {};
  }

  void on_timer(const error_code& ec) {
    if (ec || finished_) return;
    // A lookup cannot be interrupted (it runs on Asio's resolver thread), so
    // the attempt is answered now and the late completions are ignored.
    resolver_.cancel();
    impl_->ws.next_layer().close();
    finish(rt::fail(
        connect_error(stage_, fmt::format("timed out after {}", show_duration(impl_->options.connect_timeout)))));
  }

  void on_resolved(const error_code& ec, tcp::resolver::results_type endpoints) {
    if (finished_) return;
    if (ec) return fail(ec.message());
    stage_ = fmt::format("connecting to {}:{}", url_.host, url_.port);
    asio::async_connect(impl_->ws.next_layer().socket(), endpoints,
                        [self = shared_from_this()](error_code e, const tcp::endpoint&) { self->on_connected(e); });
  }

  void on_connected(const error_code& ec) {
    if (finished_) return;
    if (ec) return fail(ec.message());
    // Quotes are small and latency matters more than packet count.
    error_code ignored;
    impl_->ws.next_layer().socket().set_option(tcp::no_delay(true), ignored);
    if (url_.tls) {
      stage_ = "TLS handshake";
      impl_->ws.next_layer().tls_handshake([self = shared_from_this()](error_code e) { self->on_tls(e); });
    } else {
      upgrade();
    }
  }

  void on_tls(const error_code& ec) {
    if (finished_) return;
    if (ec) {
      std::vector<std::string> why{ec.message()};
      long verify = SSL_get_verify_result(impl_->ws.next_layer().tls()->native_handle());
      if (verify != X509_V_OK) why.emplace_back(X509_verify_cert_error_string(verify));
      return fail_with(std::move(why));
    }
    upgrade();
  }

  void upgrade() {
    stage_ = "WebSocket upgrade";
    impl_->ws.async_handshake(response_, url_.host_header(), url_.target,
                              [self = shared_from_this()](error_code e) { self->on_upgraded(e); });
  }

  void on_upgraded(const error_code& ec) {
    if (finished_) return;
    if (ec == websocket::error::upgrade_declined) {
      auto reason = response_.reason();
      return fail(fmt::format("the server answered with HTTP status {} {}", response_.result_int(),
                              std::string(reason.data(), reason.size())));
    }
    if (ec) return fail(ec.message());
    impl_->ws.next_layer().start_framing();
    finish(std::make_unique<WsConnection>(impl_));
  }

  Error connect_error(std::string stage, std::string why) const {
    return Error(fmt::format("could not connect to {}", url_.display()), {std::move(stage), std::move(why)});
  }

  void fail(std::string why) { fail_with({std::move(why)}); }

  void fail_with(std::vector<std::string> why) {
    std::vector<std::string> causes{stage_};
    for (auto& w : why) causes.push_back(std::move(w));
    impl_->ws.next_layer().close();
    finish(rt::fail(Error(fmt::format("could not connect to {}", url_.display()), std::move(causes))));
  }

  void finish(Result<std::unique_ptr<WsConnection>> result) {
    finished_ = true;
    timer_.cancel();
    complete(impl_->strand, std::move(done_), std::move(result));
  }

  std::shared_ptr<Impl> impl_;
  WsUrl url_;
  ConnectDone done_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::response_type response_;
  std::string stage_;  // named in the error of a failure or time-out
  bool finished_ = false;
};

// A strand over the io_context's own executor fits inside an
// any_io_executor; one over a type-erased executor lives on the heap, and
// every hand-off of every frame copies and releases it.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

void start_connect(const asio::any_io_executor& executor, const std::string& url, WsOptions options, ConnectDone done) {
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    complete(executor, std::move(done), Result<std::unique_ptr<WsConnection>>(rt::fail(std::move(parsed.error()))));
    return;
  }
  std::shared_ptr<ssl::context> tls;
  if (parsed->tls) {
    auto context = options.ca_file ? make_tls_context(options.ca_file) : system_tls_context();
    if (!context) {
      auto error = std::move(context.error()).context(fmt::format("could not connect to {}", parsed->display()));
      complete(executor, std::move(done), Result<std::unique_ptr<WsConnection>>(rt::fail(std::move(error))));
      return;
    }
    tls = std::move(*context);
  }
  asio::any_io_executor strand = connection_strand(executor);
  auto impl = std::make_shared<Impl>(strand, std::move(tls), std::move(options));
  auto connector = std::make_shared<Connector>(std::move(impl), std::move(*parsed), std::move(done));
  asio::post(strand, [connector] { connector->start(); });
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (impl_) asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

asio::awaitable<Result<void>> WsConnection::send_text(std::string text) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
      [](auto handler, std::shared_ptr<Impl> impl, std::string payload) {
        Impl::SendDone done(std::move(handler));
        asio::post(impl->strand, [impl, payload = std::move(payload), done = std::move(done)]() mutable {
          impl->enqueue(Impl::WriteJob{WriteKind::Text, std::move(payload), std::move(done)});
        });
      },
      asio::use_awaitable, impl_, std::move(text));
}

asio::awaitable<Result<void>> WsConnection::send_ping(std::string payload) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(
      [](auto handler, std::shared_ptr<Impl> impl, std::string data) {
        Impl::SendDone done(std::move(handler));
        if (data.size() > websocket::ping_data::static_capacity) {
          complete(impl->strand, std::move(done),
                   Result<void>(rt::fail(Error("WebSocket write failed", {"a Ping payload holds at most 125 bytes"}))));
          return;
        }
        asio::post(impl->strand, [impl, data = std::move(data), done = std::move(done)]() mutable {
          impl->enqueue(Impl::WriteJob{WriteKind::Ping, std::move(data), std::move(done)});
        });
      },
      asio::use_awaitable, impl_, std::move(payload));
}

namespace {

WsFrame owned(const WsBatch::Frame& frame) { return WsFrame{frame.kind, std::string(frame.data), frame.close_code}; }

// Starts a read of up to `wants` frames for `done`.
void start_reading(const std::shared_ptr<Impl>& impl, std::size_t wants, WsBatch storage, Impl::ReadDone done) {
  auto id = impl->next_read_id.fetch_add(1) + 1;
  // Installed here, in the initiating thread, as Asio requires; the
  // strand then checks that the read is still the one cancelled.
  auto slot = done.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
      if (auto self = weak.lock()) asio::post(self->strand, [self, id] { self->cancel_read(id); });
    });
  }
  asio::post(impl->strand, [impl, id, wants, storage = std::move(storage), done = std::move(done)]() mutable {
    impl->start_read(id, wants, std::move(storage), std::move(done));
  });
}

}  // namespace

asio::awaitable<Result<WsFrame>> WsConnection::read() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result<WsFrame>)>(
      [](auto handler, std::shared_ptr<Impl> impl) {
        // The handler keeps its executor and cancellation slot through the
        // adapter, which only unwraps the one frame.
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto one = [handler = std::move(handler)](std::exception_ptr e, Result<WsBatch> frames) mutable {
          if (e) {
            std::move(handler)(e, Result<WsFrame>());
          } else if (!frames) {
            std::move(handler)(e, Result<WsFrame>(rt::fail(std::move(frames.error()))));
          } else {
            std::move(handler)(e, Result<WsFrame>(owned((*frames)[0])));
          }
        };
        start_reading(impl, 1, WsBatch(),
                      Impl::ReadDone(asio::bind_cancellation_slot(slot, asio::bind_executor(executor, std::move(one)))));
      },
      asio::use_awaitable, impl_);
}

asio::awaitable<Result<std::vector<WsFrame>>> WsConnection::read_batch() {
  auto batch = co_await read_batch(WsBatch());
  if (!batch) co_return rt::fail(std::move(batch.error()));
  std::vector<WsFrame> frames;
  frames.reserve(batch->size());
  for (std::size_t i = 0; i < batch->size(); ++i) frames.push_back(owned((*batch)[i]));
  co_return frames;
}

asio::awaitable<Result<WsBatch>> WsConnection::read_batch(WsBatch storage) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result<WsBatch>)>(
      [](auto handler, std::shared_ptr<Impl> impl, WsBatch spare) {
        start_reading(impl, std::numeric_limits<std::size_t>::max(), std::move(spare),
                      Impl::ReadDone(std::move(handler)));
      },
      asio::use_awaitable, impl_, std::move(storage));
}

asio::awaitable<void> WsConnection::close() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [](auto handler, std::shared_ptr<Impl> impl) {
        Impl::CloseDone done(std::move(handler));
        asio::post(impl->strand, [impl, done = std::move(done)]() mutable { impl->start_close(std::move(done)); });
      },
      asio::use_awaitable, impl_);
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(asio::any_io_executor executor, std::string url,
                                                                  WsOptions options) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<std::unique_ptr<WsConnection>>)>(
      [](auto handler, asio::any_io_executor on, std::string where, WsOptions with) {
        start_connect(on, where, std::move(with), ConnectDone(std::move(handler)));
      },
      asio::use_awaitable, std::move(executor), std::move(url), std::move(options));
}

}  // namespace platform::net
