#include "core/feeds/feed.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log/log.hpp"
#include "platform/net/websocket.hpp"
#include "platform/rt/interval.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/text/text.hpp"

namespace tolvane_core::feeds {

namespace asio = boost::asio;
namespace net = platform::net;
namespace rt = platform::rt;
using Clock = std::chrono::steady_clock;
using rt::Error;
using rt::Result;
using SymbolList = std::vector<Symbol>;

std::string no_data_text(std::chrono::milliseconds allowance) {
  return fmt::format("no data for {}", platform::text::duration_text(allowance));
}

std::int64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::chrono::milliseconds Backoff::after_connection(Clock::duration lasted) {
  if (lasted > timing_.backoff_reset_after) next_ = timing_.first_backoff;
  const auto wait = next_;
  next_ = std::min(next_ * 2, timing_.max_backoff);
  return wait;
}

namespace detail {

std::vector<std::string> subscribe_new(const VenueOps& venue, Subscriptions& subscribed,
                                       std::span<const Symbol> symbols) {
  std::vector<std::string> fresh;
  for (const Symbol& symbol : symbols) {
    if (!symbol) continue;
    std::string instrument = venue.instrument(*symbol);
    if (subscribed.try_emplace(instrument, symbol).second) fresh.push_back(std::move(instrument));
  }
  if (fresh.empty()) return {};
  return venue.subscribe(fresh);
}

namespace {

// What the session's helper tasks hand to the task that owns the connection's
// state. Everything goes through one queue, in the order it happened, so a
// busy stream starves neither the keep-alive nor a list change.
struct PingDue {};
struct ListChanged {};
struct ListClosed {};
struct SilenceDue {};
struct ReadFailed {
  Error error;
};
// What one read of the client returned, in order; a Close frame can only be
// the last.
struct FrameBatch {
  net::WsBatch frames;
};
using Inbound = std::variant<FrameBatch, ReadFailed, PingDue, ListChanged, ListClosed, SilenceDue>;

// Frame batches wait here while a quote waits for room on the feed-event
// channel. Once it is full the reader stops, the WebSocket client stops
// reading the socket, and the exchange's own sending slows down:
// back-pressure all the way, without dropping a quote. The client hands
// over at most a few hundred frames at once, so this holds a bounded number.
constexpr std::size_t INBOX_CAPACITY = 64;
constexpr std::size_t MAX_SPARE_BATCHES = 4;

// The helpers of a session run until the session's own task ends; only a
// helper that fails for real (not one that finished its job, such as a reader
// that has passed on the Close frame) ends the session early.
struct UntilSessionEnds {
  asio::cancellation_type_t operator()(const std::exception_ptr& /*error*/, const Result<void>& /*ended*/) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& error) const {
    return error ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

VenueQuote venue_quote(const ParsedQuote& parsed, Venue venue) {
  VenueQuote quote;
  quote.received = Clock::now();
  if (parsed.exchange_ms) quote.network_ms = network_delay_ms(unix_now_ms(), *parsed.exchange_ms);
  quote.bid = parsed.bid;
  quote.ask = parsed.ask;
  quote.venue = venue;
  return quote;
}

// One open connection. The task that owns the connection's state (run) and
// its helpers (the one reader of the socket, the keep-alive ticker, the
// watcher of the followed list, the silence watchdog) all run on one strand,
// so the state is shared without locks. Of that state the helpers read only
// the silence deadline; everything they see they report through the inbox.
class Session {
 public:
  Session(VenueOps& venue, rt::WatchReceiver<SymbolList>& symbols, rt::Sender<FeedEvent>& events,
          const FeedTiming& timing, net::WsConnection& ws)
      : venue_(venue), symbols_(symbols), events_(events), timing_(timing), ws_(ws) {
    const auto& constants = venue_.constants();
    if (constants.ping_every) keep_alive_every_ = std::min(*constants.ping_every, timing_.keep_alive);
    auto [sender, receiver] = rt::channel<Inbound>(INBOX_CAPACITY);
    inbox_in_ = std::move(sender);
    inbox_out_ = std::move(receiver);
  }

  // Subscribes the followed list and reports Connected.
  asio::awaitable<Result<void>> open() {
    const SymbolList list = symbols_.get_and_update();
    auto messages = subscribe_new(venue_, subscribed_, list);
    auto subscribing = subscribe(std::move(messages));
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed) co_return subscribed;
    auto report = events_.send(StatusEvent{FeedStatus::Connected, venue_.constants().venue});
    auto reported = co_await std::move(report);
    if (!reported) co_return rt::fail(rt::kChannelClosed);
    co_return Result<void>{};
  }

  // Runs the connection until it ends: normally (a Close frame, the followed
  // list's sender gone) or with an error.
  asio::awaitable<Result<void>> serve() {
    auto strand = co_await asio::this_coro::executor;
    const auto connected = Clock::now();
    deadline_ = connected + timing_.read_allowance;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, run(), asio::deferred), asio::co_spawn(strand, read_frames(), asio::deferred),
        asio::co_spawn(strand, tick_keep_alive(connected), asio::deferred),
        asio::co_spawn(strand, watch_list(), asio::deferred), asio::co_spawn(strand, watch_silence(), asio::deferred));
    auto all_ended = group.async_wait(UntilSessionEnds{}, asio::use_awaitable);
    auto [order, run_error, ended, reader_error, ticker_error, list_error, watchdog_error] =
        co_await std::move(all_ended);
    (void)order;
    if (!run_error) co_return std::move(ended);
    // Something threw: the connection ends with the first real failure (the
    // others were only cancelled because of it).
    for (const auto& error : {reader_error, ticker_error, list_error, watchdog_error, run_error}) {
      if (error && !rt::is_operation_aborted(error)) co_return rt::fail(rt::exception_text(error));
    }
    co_return rt::fail(rt::exception_text(run_error));
  }

 private:
  asio::awaitable<Result<void>> run() {
    for (;;) {
      // What is already queued is taken without a round through the
      // executor; only an empty inbox is waited on.
      std::optional<Inbound> next = inbox_out_.try_recv();
      if (!next) {
        auto recv = inbox_out_.recv();
        next = co_await std::move(recv);
      }
      // The session holds a sender of its own inbox: it never runs dry.
      if (!next) co_return Result<void>{};
      Inbound& item = *next;
      if (auto* batch = std::get_if<FrameBatch>(&item)) {
        const bool closed = !batch->frames.empty() && batch->frames.back().kind == net::WsFrameKind::Close;
        collect_quotes(batch->frames);
        // A later read reuses this batch's memory.
        if (spare_batches_.size() < MAX_SPARE_BATCHES) spare_batches_.push_back(std::move(batch->frames));
        auto pass_on = pass_on_quotes();
        auto passed = co_await std::move(pass_on);
        if (!passed) co_return passed;
        if (closed) co_return Result<void>{};
        deadline_ = Clock::now() + timing_.read_allowance;
      } else if (auto* failed = std::get_if<ReadFailed>(&item)) {
        co_return rt::fail(std::move(failed->error));
      } else if (std::holds_alternative<PingDue>(item)) {
        auto sent = co_await send_keep_alive();
        if (!sent) co_return sent;
      } else if (std::holds_alternative<ListChanged>(item)) {
        auto followed = co_await follow_list();
        if (!followed) co_return followed;
      } else if (std::holds_alternative<ListClosed>(item)) {
        co_return Result<void>{};
      } else if (std::holds_alternative<SilenceDue>(item)) {
        // The watchdog may have looked before the frames queued ahead of
        // this notice moved the deadline.
        if (Clock::now() >= deadline_) co_return rt::fail(no_data_text(timing_.read_allowance));
      }
    }
  }

  // The quotes of a batch's frames, in order, into `quotes_`; the frames
  // after a Close frame (there are none) would not count.
  void collect_quotes(const net::WsBatch& frames) {
    quotes_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const net::WsBatch::Frame frame = frames[i];
      if (frame.kind == net::WsFrameKind::Close) break;
      auto parsed = parse(frame);
      if (!parsed) continue;
      auto found = subscribed_.find(parsed->instrument);
      if (found == subscribed_.end()) continue;
      quotes_.emplace_back(QuoteEvent{venue_quote(*parsed, venue_.constants().venue), found->second});
    }
  }

  // Hands `quotes_` to the feed-event channel in order: what fits goes in at
  // once, in one hand-off; the rest waits for room.
  asio::awaitable<Result<void>> pass_on_quotes() {
    std::span<FeedEvent> left(quotes_);
    while (!left.empty()) {
      auto offered = events_.try_send_some(left);
      if (!offered) co_return rt::fail(rt::kChannelClosed);
      left = left.subspan(*offered);
      if (left.empty()) break;
      // The allowance covers only the wait for the exchange, never a wait
      // for the market actor to make room.
      deadline_ = Clock::time_point::max();
      auto send = events_.send(std::move(left.front()));
      auto sent = co_await std::move(send);
      if (!sent) co_return rt::fail(rt::kChannelClosed);
      left = left.subspan(1);
    }
    co_return Result<void>{};
  }

  std::optional<ParsedQuote> parse(const net::WsBatch::Frame& frame) {
    switch (frame.kind) {
      case net::WsFrameKind::Text:
        return venue_.parse_text(frame.data);
      case net::WsFrameKind::Binary:
        return venue_.parse_binary(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data.data()), frame.data.size()));
      default:
        // Pings and pongs only count as traffic; the client answers pings.
        return std::nullopt;
    }
  }

  // The followed list changed: instruments no longer followed stop counting
  // at once (the exchange is not told, so their quotes keep coming and are
  // dropped), and the newly followed are subscribed.
  asio::awaitable<Result<void>> follow_list() {
    const SymbolList list = symbols_.get();
    std::unordered_set<std::string> wanted;
    for (const Symbol& symbol : list) {
      if (symbol) wanted.insert(venue_.instrument(*symbol));
    }
    std::erase_if(subscribed_, [&](const auto& entry) { return !wanted.contains(entry.first); });
    auto messages = subscribe_new(venue_, subscribed_, list);
    auto subscribing = subscribe(std::move(messages));
    co_return co_await std::move(subscribing);
  }

  // Each message is written out before the next is sent.
  asio::awaitable<Result<void>> subscribe(std::vector<std::string> messages) {
    if (messages.empty()) co_return Result<void>{};
    for (std::string& message : messages) {
      auto send = ws_.send_text(std::move(message));
      auto sent = co_await std::move(send);
      if (!sent) co_return sent;
    }
    note_subscription_count();
    co_return Result<void>{};
  }

  // An exchange that serves only so many subscriptions per connection
  // refuses the rest in replies the feeds do not read; the quotes that never
  // come must at least be explained once.
  void note_subscription_count() {
    const auto& limit = venue_.constants().max_subscriptions;
    if (!limit || limit_reported_) return;
    // The exchange keeps every subscription made on the connection, also
    // those of symbols no longer followed.
    for (const auto& entry : subscribed_) ever_subscribed_.insert(entry.first);
    if (ever_subscribed_.size() <= *limit) return;
    limit_reported_ = true;
    platform::log::warn(LOG_TARGET,
                        "{} serves at most {} subscriptions per connection; {} instruments are subscribed on this one, "
                        "so some of them yield no quotes",
                        display_name(venue_.constants().venue), *limit, ever_subscribed_.size());
  }

  asio::awaitable<Result<void>> send_keep_alive() {
    if (venue_.constants().websocket_ping) {
      auto send = ws_.send_ping();
      co_return co_await std::move(send);
    }
    auto send = ws_.send_text(venue_.ping());
    co_return co_await std::move(send);
  }

  // The one reader of the socket. A pending WebSocket read is never raced
  // against anything: the session waits on the inbox instead.
  asio::awaitable<void> read_frames() {
    for (;;) {
      // What arrived while the last frames were being passed on comes in one
      // hand-off from the client, not one per frame.
      net::WsBatch storage;
      if (!spare_batches_.empty()) {
        storage = std::move(spare_batches_.back());
        spare_batches_.pop_back();
      }
      auto frames = co_await ws_.read_batch(std::move(storage));
      if (!frames) {
        auto report = inbox_in_.send(ReadFailed{std::move(frames.error())});
        co_await std::move(report);
        co_return;
      }
      const bool last = !frames->empty() && frames->back().kind == net::WsFrameKind::Close;
      Inbound item{FrameBatch{std::move(*frames)}};
      // Every task that fills or drains the inbox runs on this strand, so
      // room seen here is still there on the next line.
      if (inbox_out_.size() < INBOX_CAPACITY) {
        (void)inbox_in_.try_send(std::move(item));
      } else {
        auto queue = inbox_in_.send(std::move(item));
        auto queued = co_await std::move(queue);
        if (!queued) co_return;
      }
      if (last) co_return;
    }
  }

  // Ticks that fall due while the session is busy come back to back
  // afterwards, on the grid set when the connection opened.
  asio::awaitable<void> tick_keep_alive(Clock::time_point connected) {
    if (!keep_alive_every_) co_return;
    auto strand = co_await asio::this_coro::executor;
    rt::Interval interval(strand, *keep_alive_every_, rt::MissedTick::Burst, connected + *keep_alive_every_);
    for (;;) {
      co_await interval.tick();
      auto due = inbox_in_.send(PingDue{});
      auto passed = co_await std::move(due);
      if (!passed) co_return;
    }
  }

  asio::awaitable<void> watch_list() {
    for (;;) {
      auto changed = co_await symbols_.changed();
      Inbound note = changed ? Inbound{ListChanged{}} : Inbound{ListClosed{}};
      auto pass_on = inbox_in_.send(std::move(note));
      auto passed = co_await std::move(pass_on);
      if (!passed || !changed) co_return;
    }
  }

  // Wakes when the deadline falls due and tells the session, which decides.
  // Keep-alive answers are frames like any other, so the deadline only
  // passes when the exchange has stopped answering altogether.
  asio::awaitable<void> watch_silence() {
    auto strand = co_await asio::this_coro::executor;
    asio::steady_timer timer(strand);
    Clock::time_point wake = deadline_;
    for (;;) {
      timer.expires_at(wake);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      if (deadline_ == Clock::time_point::max()) {
        // Waiting for room on the feed-event channel: once it has room the
        // deadline is at least a whole allowance away.
        wake = now + timing_.read_allowance;
      } else if (now < deadline_) {
        wake = deadline_;
      } else {
        // A full inbox holds frames, which is not silence.
        (void)inbox_in_.try_send(SilenceDue{});
        wake = now + timing_.read_allowance;
      }
    }
  }

  VenueOps& venue_;
  rt::WatchReceiver<SymbolList>& symbols_;
  rt::Sender<FeedEvent>& events_;
  const FeedTiming& timing_;
  net::WsConnection& ws_;
  std::optional<std::chrono::milliseconds> keep_alive_every_;

  rt::Sender<Inbound> inbox_in_;
  rt::Receiver<Inbound> inbox_out_;

  Subscriptions subscribed_;
  // The quotes of the batch being passed on; kept for its storage.
  std::vector<FeedEvent> quotes_;
  // Batches passed on, whose memory the next reads reuse: the reader reads
  // the next batch while the last is being passed on.
  std::vector<net::WsBatch> spare_batches_;
  std::unordered_set<std::string> ever_subscribed_;
  bool limit_reported_ = false;
  // When the silence of the exchange becomes an error; max while a quote
  // waits for room.
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Runs on the session's strand; the WebSocket client gets the runtime's own
// executor, on which it makes a strand of its own.
asio::awaitable<Result<void>> run_session(asio::any_io_executor runtime, VenueOps& venue,
                                          rt::WatchReceiver<SymbolList>& symbols, rt::Sender<FeedEvent>& events,
                                          const FeedTiming& timing) {
  auto connect = net::ws_connect(std::move(runtime), venue.url());
  auto connected = co_await std::move(connect);
  if (!connected) co_return rt::fail(std::move(connected.error()));
  // Dropped when the session ends, after every helper has: no Close frame is
  // owed to an exchange whose connection failed or that closed it itself.
  const std::unique_ptr<net::WsConnection> ws = std::move(*connected);
  Session session(venue, symbols, events, timing, *ws);
  auto opened = co_await session.open();
  if (!opened) co_return opened;
  co_return co_await session.serve();
}

// Waits until the followed list is not empty; false once it is empty and its
// sender is gone.
asio::awaitable<bool> wait_for_symbols(rt::WatchReceiver<SymbolList>& symbols) {
  for (;;) {
    if (!symbols.get_and_update().empty()) co_return true;
    auto changed = co_await symbols.changed();
    if (!changed) co_return false;
  }
}

// A strand over the io_context's own executor fits inside an
// any_io_executor; one over a type-erased executor is allocated on the heap,
// and Asio copies and rebinds the session's executor several times per frame.
asio::any_io_executor make_session_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

asio::awaitable<void> report(rt::Sender<FeedEvent>& events, FeedStatus status, Venue venue) {
  auto send = events.send(StatusEvent{status, venue});
  (void)co_await std::move(send);
}

}  // namespace

asio::awaitable<void> run_feed_loop(std::unique_ptr<VenueOps> venue, rt::WatchReceiver<SymbolList> symbols,
                                    rt::Sender<FeedEvent> events, FeedTiming timing) {
  const Venue id = venue->constants().venue;
  const std::string_view name = display_name(id);
  Backoff backoff(timing);
  auto executor = co_await asio::this_coro::executor;
  const asio::any_io_executor strand = make_session_strand(executor);
  for (;;) {
    if (!co_await wait_for_symbols(symbols)) co_return;
    co_await report(events, FeedStatus::Connecting, id);
    const auto started = Clock::now();
    Result<void> ended;
    try {
      auto session =
          asio::co_spawn(strand, run_session(executor, *venue, symbols, events, timing), asio::use_awaitable);
      ended = co_await std::move(session);
    } catch (const std::exception& e) {
      // Nothing but the two ends below stops the feed, not even a bug.
      ended = rt::fail(e.what());
    }
    if (ended) {
      platform::log::warn(LOG_TARGET, "{} closed the connection", name);
    } else {
      platform::log::warn(LOG_TARGET, "{} feed error: {:#}", name, ended.error());
    }
    if (events.is_closed()) co_return;
    co_await report(events, FeedStatus::Disconnected, id);
    venue->reset();
    const auto wait = backoff.after_connection(Clock::now() - started);
    co_await rt::sleep(wait);
  }
}

}  // namespace detail

}  // namespace tolvane_core::feeds
