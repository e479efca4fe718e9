#include "platform/rt/wait.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::rt::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class WaitRegistry;

// One parked coroutine. Owned by its WaitList while linked; the coroutine's
// cancellation slot and the registry only hold weak references, so a parked
// coroutine never keeps itself alive through them.
struct WaitNode {
  explicit WaitNode(WaitHandler h) : handler(std::move(h)) {}

  std::weak_ptr<WaitState> owner;
  WaitList* list = nullptr;
  std::list<std::shared_ptr<WaitNode>>::iterator in_list;
  bool linked = false;  // guarded by owner->mutex
  // Only ever move-constructed: Boost 1.81's any_completion_handler move
  // assignment recurses without end.
  WaitHandler handler;
  boost::asio::any_io_executor executor;

  WaitRegistry* registry = nullptr;
  std::list<std::weak_ptr<WaitNode>>::iterator in_registry;
  bool registered = false;  // guarded by the registry's mutex
};

// Every parked coroutine of one execution context. A parked coroutine usually
// holds, in its frame, an endpoint of the state it waits on, and that state
// holds the coroutine's handler: a cycle that only a wake breaks. When the
// context is destroyed first, this service drops those handlers, which is
// what the context does with its own pending operations.
class WaitRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    node->registry = this;
    node->in_registry = entries_.insert(entries_.end(), node);
    node->registered = true;
  }

  void remove(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (!node.registered) return;
    entries_.erase(node.in_registry);
    node.registered = false;
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::list<std::weak_ptr<WaitNode>> entries_;
};

struct WaitAccess {
  // Called with the owner's mutex held; `node` is linked.
  static void complete(const std::shared_ptr<WaitNode>& node, boost::system::error_code ec) {
    node->linked = false;
    node->list->nodes_.erase(node->in_list);
    if (node->registry) node->registry->remove(*node);
    boost::asio::post(node->executor,
                      [handler = std::move(node->handler), ec]() mutable { std::move(handler)(ec); });
  }

  // Called with the owner's mutex held; `node` is linked. The handler is
  // returned for the caller to drop outside every lock.
  static WaitHandler unlink(const std::shared_ptr<WaitNode>& node) {
    node->linked = false;
    node->list->nodes_.erase(node->in_list);
    return std::move(node->handler);
  }

  static void link(WaitList& list, const std::shared_ptr<WaitNode>& node) {
    node->list = &list;
    node->in_list = list.nodes_.insert(list.nodes_.end(), node);
    node->linked = true;
  }
};

void WaitRegistry::shutdown() {
  std::vector<std::shared_ptr<WaitNode>> nodes;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (auto node = entry.lock()) {
        node->registered = false;
        nodes.push_back(std::move(node));
      }
    }
    entries_.clear();
  }
  for (auto& node : nodes) {
    std::optional<WaitHandler> handler;
    if (auto owner = node->owner.lock()) {
      std::lock_guard lock(owner->mutex);
      if (node->linked) handler.emplace(WaitAccess::unlink(node));
    }
    // `handler` goes here, outside the owner's lock: the frames it destroys
    // may release endpoints of that very state.
  }
}

WaitList::~WaitList() = default;

void WaitList::wake_one() {
  if (nodes_.empty()) return;
  std::shared_ptr<WaitNode> node = nodes_.front();
  WaitAccess::complete(node, {});
}

void WaitList::wake_all() {
  while (!nodes_.empty()) {
    std::shared_ptr<WaitNode> node = nodes_.front();
    WaitAccess::complete(node, {});
  }
}

namespace {

void cancel(const std::shared_ptr<WaitNode>& node) {
  auto owner = node->owner.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mutex);
  // Already woken: the coroutine sees the cancellation when it resumes.
  if (!node->linked) return;
  WaitAccess::complete(node, boost::asio::error::operation_aborted);
}

void enqueue(const std::shared_ptr<WaitState>& owner, WaitList& list, const std::function<bool()>& ready,
             boost::asio::any_io_executor executor, WaitHandler handler) {
  std::unique_lock lock(owner->mutex);
  if (ready()) {
    lock.unlock();
    // Even a wait that need not wait resumes through the executor: the
    // caller then always runs its check-and-take after a suspension, which is
    // what lets it see a cancellation that arrived in the meantime.
    boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
    return;
  }
  auto& registry = boost::asio::use_service<WaitRegistry>(boost::asio::query(executor, boost::asio::execution::context));
  auto slot = handler.get_cancellation_slot();
  auto node = std::make_shared<WaitNode>(std::move(handler));
  node->owner = owner;
  node->executor = std::move(executor);
  WaitAccess::link(list, node);
  registry.add(node);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<WaitNode>(node)](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto n = weak.lock()) cancel(n);
    });
  }
}

}  // namespace

boost::asio::awaitable<void> wait(std::shared_ptr<WaitState> owner, WaitList& list, std::function<bool()> ready) {
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        enqueue(owner, list, ready, std::move(executor), WaitHandler(std::move(handler)));
      },
      boost::asio::use_awaitable);
  co_await std::move(op);

  // Woken, but cancelled before this coroutine ran again: the caller takes
  // nothing, and the wake goes to the next waiter, which may use it.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    {
      std::lock_guard lock(owner->mutex);
      list.wake_one();
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace platform::rt::detail
