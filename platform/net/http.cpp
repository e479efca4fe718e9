#include "platform/net/http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/url.hpp"

namespace platform::net {

namespace asio = boost::asio;

namespace {

// The texts that carry an error's kind (see http_error_kind).
constexpr std::string_view sending_prefix = "error sending request for url (";
constexpr std::string_view decoding_message = "error decoding response body";
constexpr std::string_view invalid_prefix = "invalid request for url (";
constexpr std::string_view client_status_prefix = "HTTP status client error (";
constexpr std::string_view server_status_prefix = "HTTP status server error (";
// The texts without "prefix" in their name are compared whole by http_error_kind(); the prefixes
// match by their start, because a URL, a status or a byte count follows them.
constexpr std::string_view timed_out_text = "operation timed out";
constexpr std::string_view refused_text = "connection refused";
constexpr std::string_view connect_text = "could not connect";
constexpr std::string_view dns_text = "could not resolve host";
constexpr std::string_view tls_text = "TLS error";
constexpr std::string_view too_large_prefix = "response body is larger than the limit of ";
constexpr std::string_view cancelled_text = "request cancelled";

// Folds ASCII letters only and ignores the locale; other bytes must be equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return iequals(h.name, name); });
}

// The characters HTTP allows in a header name. "X-Id" passes, while a blank, a colon or a line
// break fails, so a name cannot spill into the value or into another header.
bool is_token_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Field values may hold visible characters, blanks, tabs and obs-text; a
// line break would end the header and let the value write headers of its own.
bool is_valid_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would be refused as control
    // characters without this cast.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

Error invalid_request(const std::string& url, std::string why) {
  return Error(fmt::format("{}{})", invalid_prefix, url), {std::move(why)});
}

// ---------------------------------------------------------------------------
// A transfer: one request on its way through the HTTP thread.

struct Completion {
  virtual ~Completion() = default;
  // Called on the HTTP thread, with the transfer's mutex held, exactly once.
  virtual void deliver(HttpExchange exchange) = 0;
};

struct Registry;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string request_body;
  std::size_t max_body = 0;
  bool body_too_large = false;
  std::string body;
  std::vector<HttpHeader> response_headers;
  char error_text[CURL_ERROR_SIZE] = {};
  bool request_written = false;  // set once curl is done with the transfer

  // Shared between the HTTP thread, the context's shutdown and nobody else.
  std::mutex mutex;
  // Guarded by mutex once the transfer is submitted. It is empty after delivery, or after the
  // context's shutdown took it away.
  std::unique_ptr<Completion> completion;

  // The execution context's list of transfers awaited on it, if any.
  std::shared_ptr<Registry> registry;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

// The transfers awaited by coroutines of one execution context, so that the
// context's destruction can drop their handlers before its scheduler goes.
struct Registry {
  std::mutex mutex;
  bool shut_down = false;
  // Weak, so that the list does not prolong a transfer's life; the transfer's destructor removes
  // its own entry.
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live;
};

// Takes the registry's mutex, so the last reference to a tracked transfer must not be dropped by
// code that already holds that mutex.
Transfer::~Transfer() {
  if (registry) {
    std::lock_guard lock(registry->mutex);
    registry->live.erase(this);
  }
  // The handle goes before the header list because curl keeps a pointer to the list instead of
  // copying it.
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // The stored body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and
  // 8 bytes held, a chunk of 3 is more than the 2 left and is refused whole.
  if (length > t->max_body - t->body.size()) {
    t->body_too_large = true;
    return 0;  // any short count makes curl abort the transfer
  }
  t->body.append(data, length);
  return length;
}

// curl calls this once for each header line, the status line and the closing blank line included.
// The full length is returned even for skipped lines, as any other value would abort the transfer.
// "Content-Type: text/html" is stored as the name "Content-Type" and the value "text/html".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new response (a redirect, a 100 Continue):
  // only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response_headers.clear();
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return length;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// libcurl reads no_proxy only when CURLOPT_NOPROXY is unset; setting it to the
// environment's list plus the loopback names keeps the user's exceptions and
// keeps loopback traffic (the test fakes, local services) off any proxy.
std::string no_proxy_list() {
  std::string list = env_or_empty("no_proxy");
  if (list.empty()) list = env_or_empty("NO_PROXY");
  // curl honours the wildcard only when it is the whole list, so nothing may be appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

// Flags of 0 make curl refuse a URL that lacks a scheme instead of guessing one. A scheme curl can
// parse but that is neither http nor https is turned away by the second test, before a handle is
// created.
Result<void> check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return rt::fail(invalid_request(url, "out of memory"));
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return rt::fail(invalid_request(url, curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https") {
    return rt::fail(invalid_request(url, fmt::format("unsupported scheme \"{}\"", scheme)));
  }
  return {};
}

// Runs before any header reaches curl, which would send a line break inside a value as it stands.
// The user agent is checked as well, because it becomes a header too.
Result<void> check_headers(const HttpClientOptions& options, const HttpRequest& request) {
  if (!is_valid_field_value(options.user_agent)) {
    return rt::fail(invalid_request(request.url, "the user agent holds a control character"));
  }
  for (const auto& h : request.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(),
                                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return rt::fail(invalid_request(request.url, fmt::format("invalid header name \"{}\"", h.name)));
    }
    if (!is_valid_field_value(h.value)) {
      return rt::fail(
          invalid_request(request.url, fmt::format("the value of header \"{}\" holds a control character", h.name)));
    }
  }
  return {};
}

// curl copies the line. On failure it returns null and leaves the old list intact, so the list is
// replaced only on success and the Transfer can still free it.
bool append_header(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (!next) return false;
  t.header_list = next;
  return true;
}

Result<void> build_header_list(Transfer& t, const HttpRequest& request) {
  for (const auto& h : request.headers) {
    // "Name;" is curl's spelling of a header with an empty value ("Name:" would
    // remove the header instead).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append_header(t, line)) return rt::fail(invalid_request(request.url, "out of memory"));
  }
  if (request.body) {
    // Without these curl would label the body as a form and, for bodies over
    // 1 KiB, wait up to a second for a 100 Continue first.
    if (!has_header(request.headers, "Content-Type") && !append_header(t, "Content-Type:")) {
      return rt::fail(invalid_request(request.url, "out of memory"));
    }
    if (!has_header(request.headers, "Expect") && !append_header(t, "Expect:")) {
      return rt::fail(invalid_request(request.url, "out of memory"));
    }
  }
  return {};
}

void apply_tls_settings(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; the version below is a minimum,
  // so TLS 1.3 stays possible.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The same overrides OpenSSL's own tools honour, so a test or a user can
  // point every TLS client of the process at another CA store.
  std::string ca_file = env_or_empty("SSL_CERT_FILE");
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  std::string ca_dir = env_or_empty("SSL_CERT_DIR");
  if (!ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
}

// Declared ahead because prepare() needs it and the Engine is defined further down.
void ensure_curl_initialised();

// Turns a request into a Transfer that is ready to submit, or into an error that http_error_kind()
// reads as InvalidRequest. Nothing is sent here. The completion is left empty, and the caller must
// set it before submit(). On an early return the shared_ptr frees whatever curl objects exist by
// then.
Result<std::shared_ptr<Transfer>> prepare(const HttpClientOptions& options, HttpRequest request) {
  if (auto ok = check_url(request.url); !ok) return rt::fail(std::move(ok.error()));
  if (auto ok = check_headers(options, request); !ok) return rt::fail(std::move(ok.error()));
  ensure_curl_initialised();

  auto t = std::make_shared<Transfer>();
  t->url = request.url;
  t->max_body = options.max_body_bytes;
  t->easy = curl_easy_init();
  if (!t->easy) return rt::fail(invalid_request(request.url, "could not create a transfer"));
  if (auto ok = build_header_list(*t, request); !ok) return rt::fail(std::move(ok.error()));

  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  // Keeps curl from using signals for its time limits, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never downgrades a verified request to plain http.
  bool secure = t->url.size() >= 6 && iequals(std::string_view(t->url).substr(0, 6), "https:");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // With 0 redirects allowed, curl keeps its default of not following, and the caller gets the 3xx
  // response itself.
  if (options.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  // The request's own limit replaces the client's, even when it is the longer one. With neither
  // set, curl gets no overall limit.
  auto limit = request.timeout ? request.timeout : options.timeout;
  if (limit) {
    // curl reads 0 as "no limit"; a limit of 0 ms means "already late".
    long ms = std::max<long>(1, static_cast<long>(limit->count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  apply_tls_settings(easy);
  // A local string is enough here, since curl copies its string options; POSTFIELDS below is the
  // exception.
  std::string no_proxy = no_proxy_list();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // Refuses an announced oversized body before it is read; the write
  // callback catches bodies of unknown length and decoded sizes.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  // The list must not grow after this point, and it stays owned by the Transfer.
  if (t->header_list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  // A POST without a body is sent with an empty one. The explicit size lets a body contain zero
  // bytes. POSTFIELDS also turns the request into a POST, so a GET that carries a body has its
  // method name put back.
  if (request.body || request.method == HttpMethod::Post) {
    // POSTFIELDS is not copied by curl: it points into the transfer, which
    // outlives the easy handle's use.
    t->request_body = request.body.value_or(std::string());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    if (request.method == HttpMethod::Get) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  }
  return t;
}

// ---------------------------------------------------------------------------
// Results.

// The last cause that names the kind of a failure; other failures end with
// curl's own text.
std::optional<std::string_view> kind_text(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out_text;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return dns_text;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? refused_text : connect_text;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CLIENTCERT:
      return tls_text;
    default:
      return std::nullopt;
  }
}

// Builds the response, or an error whose message tells how far the request got and whose causes
// run from curl's text to the kind. A refused connection gives "error sending request for url
// (...)" with "connection refused" as last cause. The body and headers are moved out, so it must
// run once per transfer, while the easy handle still exists.
Result<HttpResponse> outcome(Transfer& t, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.body = std::move(t.body);
    response.headers = std::move(t.response_headers);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? std::string(effective) : t.url;
    return response;
  }
  // Once a status has arrived the request went out; what failed is reading
  // the rest of the reply.
  std::string message = status > 0 ? std::string(decoding_message) : fmt::format("{}{})", sending_prefix, t.url);
  // Checked ahead of the general case so that the error names the limit; curl's own code for an
  // aborted write would not tell why. An announced length over the limit and a body that grew past
  // it give the same error.
  if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return rt::fail(Error(std::string(decoding_message), {fmt::format("{}{} bytes", too_large_prefix, t.max_body)}));
  }
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  std::vector<std::string> causes;
  causes.emplace_back(t.error_text[0] != '\0' ? std::string(t.error_text) : std::string(curl_easy_strerror(code)));
  if (auto text = kind_text(code, os_errno)) causes.emplace_back(*text);
  return rt::fail(Error(std::move(message), std::move(causes)));
}

Error cancelled_error(const Transfer& t) {
  return Error(fmt::format("{}{})", sending_prefix, t.url), {std::string(cancelled_text)});
}

Error shut_down_error(const Transfer& t) {
  return Error(fmt::format("{}{})", sending_prefix, t.url), {"the HTTP client is shut down"});
}

// Whether curl wrote any of the request. It counts over every attempt of the
// transfer: a request written on a reused connection that died counts even
// when curl's fresh retry then could not connect. The request line and
// headers are counted where they are handed on, the body as it goes out, so
// a request whose first write had to wait is not taken for one never sent.
bool wrote_request(CURL* easy) {
  long request_bytes = 0;
  curl_off_t body_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
  return request_bytes > 0 || body_bytes > 0;
}

void finish(Transfer& t, Result<HttpResponse> result) {
  std::lock_guard lock(t.mutex);
  if (t.completion) {
    t.completion->deliver(HttpExchange{std::move(result), t.request_written});
    t.completion.reset();
  }
}

// ---------------------------------------------------------------------------
// The HTTP thread: one multi handle for the process, driven by curl_multi_poll
// and woken by curl_multi_wakeup when work arrives from other threads.

class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: transfers in flight at exit may belong to contexts
    // that are already gone, so nothing of them is touched after the thread
    // has stopped.
    static Engine* engine = new Engine();
    return *engine;
  }

  // A null t after the locked block means the queue took it. A refused transfer is finished
  // outside the lock, since its callback may submit again and would block on mutex_.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        adds_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      finish(*t, rt::fail(shut_down_error(*t)));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Only queues the wish. The HTTP thread decides later, and a transfer that has finished by then
  // keeps its normal result.
  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      cancels_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  bool on_http_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    // Registered after curl (and so OpenSSL) registered theirs: it runs
    // first, so the thread is gone before the TLS library is torn down.
    std::atexit([] { instance().stop(); });
  }

  // Does not join when exit was called from a callback on the HTTP thread, because a thread cannot
  // wait for itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable() && !on_http_thread()) thread_.join();
  }

  // Each round takes the queued work, lets curl move its transfers on, delivers what has finished
  // and sleeps. The queues are swapped out under the lock and handled without it, because a
  // completion may call submit() or cancel() from this thread.
  void run() {
    pthread_setname_np(pthread_self(), "http");
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<Transfer>> cancels;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        adds.swap(adds_);
        cancels.swap(cancels_);
      }
      // Additions come before cancellations, so a transfer queued and cancelled between two rounds
      // is already active when abort() looks for it.
      for (auto& t : adds) start(std::move(t));
      for (auto& t : cancels) abort(t);
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_finished();
      // Waits up to a second, less when a socket or a wake-up is ready. A wake-up sent before this
      // call makes it return at once, so work queued since the swap is not left waiting.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(std::shared_ptr<Transfer> t) {
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      finish(*t, rt::fail(Error(fmt::format("{}{})", sending_prefix, t->url), {curl_multi_strerror(rc)})));
      return;
    }
    active_.emplace(t->easy, std::move(t));
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    auto it = active_.find(t->easy);
    if (it == active_.end() || it->second != t) return;  // finished already
    auto owned = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, owned->easy);
    owned->request_written = wrote_request(owned->easy);
    finish(*owned, rt::fail(cancelled_error(*owned)));
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      // Removed before the awaiting side can resume, so that the easy handle
      // is never used by two threads.
      curl_multi_remove_handle(multi_, easy);
      t->request_written = wrote_request(easy);
      auto result = outcome(*t, code);
      finish(*t, std::move(result));
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> adds_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // HTTP thread only
  std::thread thread_;
};

void ensure_curl_initialised() { (void)Engine::instance(); }

// ---------------------------------------------------------------------------
// Awaiting from a coroutine.

// One per execution context: when the context is destroyed with requests
// still awaited on it, their handlers (and the coroutine frames they own) are
// destroyed here, before the context's scheduler shuts down, and the HTTP
// thread never posts to a context that is gone.
class ContextService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextService(asio::execution_context& context)
      : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

  // False once the context is shutting down.
  bool track(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(registry_->mutex);
    if (registry_->shut_down) return false;
    t->registry = registry_;
    registry_->live.emplace(t.get(), t);
    return true;
  }

 private:
  // Works in two steps. It collects strong references under the registry lock, then handles them
  // without it, because releasing the last one runs ~Transfer, which takes that lock again. An
  // entry whose weak pointer has expired belongs to a transfer already being destroyed and is
  // skipped.
  void shutdown() override {
    std::vector<std::shared_ptr<Transfer>> live;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->shut_down = true;
      for (auto& [raw, weak] : registry_->live) {
        if (auto t = weak.lock()) live.push_back(std::move(t));
      }
    }
    for (auto& t : live) {
      std::unique_ptr<Completion> dropped;
      {
        // Waits for a delivery in progress: after this the HTTP thread can
        // no longer post to this context.
        std::lock_guard lock(t->mutex);
        dropped = std::move(t->completion);
      }
      // Destroyed after the transfer's mutex is released, since this can destroy a whole coroutine
      // frame with the objects in it. The cancellation that follows stops the network side and
      // finds no completion to call.
      dropped.reset();
      Engine::instance().cancel(t);
    }
  }

  std::shared_ptr<Registry> registry_;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  HandlerCompletion(Handler handler, asio::any_io_executor work)
      : handler_(std::move(handler)), work_(std::move(work)) {}

  void deliver(HttpExchange exchange) override {
    asio::post(work_, [handler = std::move(handler_), exchange = std::move(exchange)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(exchange));
    });
  }

 private:
  Handler handler_;
  // Counts as outstanding work, so the context keeps running while the
  // request is in flight.
  asio::any_io_executor work_;
};

class CallbackCompletion final : public Completion {
 public:
  explicit CallbackCompletion(std::function<void(Result<HttpResponse>)> done) : done_(std::move(done)) {}
  void deliver(HttpExchange exchange) override { done_(std::move(exchange.result)); }

 private:
  std::function<void(Result<HttpResponse>)> done_;
};

// Holds the transfer weakly, because the slot can outlive the request. The coroutine is not
// resumed here: it gets the cancelled error once the HTTP thread has dropped the transfer.
struct CancelOnSignal {
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto t = transfer.lock()) Engine::instance().cancel(std::move(t));
  }
};

template <class Handler>
void start_awaited(std::shared_ptr<Transfer> t, Handler handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  asio::any_io_executor work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  auto& service = asio::use_service<ContextService>(asio::query(executor, asio::execution::context));

  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{t});

  if (!service.track(t)) {
    // The context is being destroyed; nothing will run this coroutine again.
    asio::post(work, [handler = std::move(handler), error = shut_down_error(*t)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(HttpExchange{std::unexpected(std::move(error)), false});
    });
    return;
  }
  t->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler), std::move(work));
  Engine::instance().submit(std::move(t));
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests and responses.

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.method = HttpMethod::Get;
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  return r;
}

// Adds without replacing, so the same name given twice is sent twice.
HttpRequest& HttpRequest::with_header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}
// A named parameter is an lvalue, but the call here is made on *this, which is an lvalue too, so
// it picks the & overload and does not recurse. The result refers to the same temporary and is
// valid only as long as that object.
HttpRequest&& HttpRequest::with_header(std::string name, std::string value) && {
  return std::move(with_header(std::move(name), std::move(value)));
}

HttpRequest& HttpRequest::with_query(std::string_view name, std::string_view value) & {
  append_query(url, name, value);
  return *this;
}
HttpRequest&& HttpRequest::with_query(std::string_view name, std::string_view value) && {
  return std::move(with_query(name, value));
}

// Replaces a Content-Type set earlier, whatever its letter case, but leaves the method alone: a
// GET given a JSON body stays a GET.
HttpRequest& HttpRequest::with_json(std::string json) & {
  std::erase_if(headers, [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); });
  headers.push_back({"Content-Type", "application/json"});
  body = std::move(json);
  return *this;
}
HttpRequest&& HttpRequest::with_json(std::string json) && { return std::move(with_json(std::move(json))); }

HttpRequest& HttpRequest::with_timeout(std::chrono::milliseconds limit) & {
  timeout = limit;
  return *this;
}
HttpRequest&& HttpRequest::with_timeout(std::chrono::milliseconds limit) && {
  return std::move(with_timeout(limit));
}

// Returns the first match as a view into this response, so the view must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// For causes ending in "operation timed out" the last one decides and the result is Timeout. When
// no cause is known, the message does: "error sending request for url (...)" alone gives
// Transport. An error from elsewhere that matches none of the texts gives nothing.
std::optional<HttpErrorKind> http_error_kind(const Error& error) {
  auto classify = [](std::string_view text) -> std::optional<HttpErrorKind> {
    if (text == timed_out_text) return HttpErrorKind::Timeout;
    if (text == refused_text) return HttpErrorKind::Refused;
    if (text == connect_text) return HttpErrorKind::Connect;
    if (text == dns_text) return HttpErrorKind::Dns;
    if (text == tls_text) return HttpErrorKind::Tls;
    if (text == cancelled_text) return HttpErrorKind::Cancelled;
    if (text.starts_with(too_large_prefix)) return HttpErrorKind::BodyTooLarge;
    if (text.starts_with(invalid_prefix)) return HttpErrorKind::InvalidRequest;
    if (text.starts_with(client_status_prefix) || text.starts_with(server_status_prefix)) {
      return HttpErrorKind::Status;
    }
    if (text.starts_with(sending_prefix) || text == decoding_message) return HttpErrorKind::Transport;
    return std::nullopt;
  };
  // Innermost first: the kind text is the last cause, and an outer context
  // added by a caller must not hide it.
  for (auto it = error.causes.rbegin(); it != error.causes.rend(); ++it) {
    if (auto kind = classify(*it)) return kind;
  }
  return classify(error.message);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Gives for example "HTTP status client error (404 Not Found) for url (...)". A code without a
// known phrase, such as 599, stands alone in the brackets.
Error status_error(const HttpResponse& response) {
  std::string_view prefix = response.status >= 500 ? server_status_prefix : client_status_prefix;
  std::string_view reason = reason_phrase(response.status);
  std::string code = reason.empty() ? fmt::format("{}", response.status) : fmt::format("{} {}", response.status, reason);
  return Error(fmt::format("{}{}) for url ({})", prefix, code, response.url));
}

// Codes outside 400 to 599 pass through, so a redirect that was not followed counts as a response
// and not as a failure.
Result<HttpResponse> error_for_status(HttpResponse response) {
  if (response.status >= 400 && response.status <= 599) return rt::fail(status_error(response));
  return response;
}

// ---------------------------------------------------------------------------
// The client.

HttpClientOptions HttpClientOptions::with_timeout(std::chrono::milliseconds limit) const {
  auto copy = *this;
  copy.timeout = limit;
  return copy;
}
HttpClientOptions HttpClientOptions::with_user_agent(std::string agent) const {
  auto copy = *this;
  copy.user_agent = std::move(agent);
  return copy;
}
HttpClientOptions HttpClientOptions::with_max_body_bytes(std::size_t limit) const {
  auto copy = *this;
  copy.max_body_bytes = limit;
  return copy;
}
HttpClientOptions HttpClientOptions::with_max_redirects(int count) const {
  auto copy = *this;
  copy.max_redirects = count;
  return copy;
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

// The options are shared and constant, so copies of a client are cheap and cannot change each
// other's settings.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::make_shared<const HttpClientOptions>(std::move(options))) {}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto exchanged = co_await exchange(std::move(request));
  co_return std::move(exchanged.result);
}

asio::awaitable<HttpExchange> HttpClient::exchange(HttpRequest request) const {
  auto prepared = prepare(*options_, std::move(request));
  if (!prepared) co_return HttpExchange{rt::fail(std::move(prepared.error())), false};
  auto initiation = [t = std::move(*prepared)](auto handler) mutable { start_awaited(std::move(t), std::move(handler)); };
  auto exchanged = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpExchange)>(
      std::move(initiation), asio::use_awaitable);
  co_return exchanged;
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) const {
  auto request = HttpRequest::get(std::move(url));
  auto result = co_await send(std::move(request));
  co_return result;
}

// For an invalid request the function runs on the caller's thread before this returns; for an
// accepted one it runs on the HTTP thread. There it must not throw, as the exception would leave
// the thread's function and end the process.
void HttpClient::send_async(HttpRequest request, std::function<void(Result<HttpResponse>)> done) const {
  auto prepared = prepare(*options_, std::move(request));
  if (!prepared) {
    done(rt::fail(std::move(prepared.error())));
    return;
  }
  auto t = std::move(*prepared);
  t->completion = std::make_unique<CallbackCompletion>(std::move(done));
  Engine::instance().submit(std::move(t));
}

Result<HttpResponse> HttpClient::send_blocking(HttpRequest request) const {
  // Waiting here would stop the very loop that has to complete the request, so it would never
  // return.
  if (Engine::instance().on_http_thread()) {
    return rt::fail(invalid_request(request.url, "a blocking request cannot wait on the HTTP thread itself"));
  }
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  // The promise can be captured by reference because this frame waits for the result below. An
  // invalid request sets it before get() is reached, which works just as well.
  send_async(std::move(request), [&promise](Result<HttpResponse> result) { promise.set_value(std::move(result)); });
  return future.get();
}

}  // namespace platform::net
