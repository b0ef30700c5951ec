/*
 * Runs HTTP requests through one libcurl multi handle driven by a single worker thread. send()
 * queues a job under the mutex and wakes the worker, which turns it into a Transfer and keeps that
 * in a map while libcurl works on it. Answers leave through complete(), which posts them to the
 * completion executor instead of calling back directly. The transport object and the worker share
 * the state, and the destructor sets the flag that makes the worker cancel what is left.
 */
#include "handoff/CurlHttpTransport.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace quillmere {

// Outside the unnamed namespace: the transport's state, declared in the header, holds them.
namespace curl_transfer {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
  Bytes body;
  bool cut = false;
};

}  // namespace curl_transfer

namespace {

using curl_transfer::BodySink;

constexpr std::string_view kCancelled = "The request was cancelled.";

// libcurl's global setup must come before its other calls. call_once lets several transports, and
// the static refusal(), ask for it without running it twice.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The explicit length 3 is needed: built from a plain literal, the view would end at the NUL and
  // not look for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// libcurl calls this for each piece of a body; returning less than was offered ends the transfer
// with CURLE_WRITE_ERROR. With 60000 bytes held and 10000 arriving, room is 65536 - 60000 = 5536,
// so 5536 bytes are kept and the body is marked cut. A body of exactly 65536 bytes fits and is not
// cut.
std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t length = size * count;
  std::size_t room = HttpTransport::kMaximumBodyBytes - sink->body.size();
  if (length > room) {
    sink->body.insert(sink->body.end(), data, data + room);
    sink->cut = true;
    // Stops the transfer; what was read so far is the answer.
    return 0;
  }
  sink->body.insert(sink->body.end(), data, data + length);
  return length;
}

// The hosts that never go through a proxy: the user's list (setting this option replaces it)
// and the loopback names.
std::string noProxyHosts() {
  std::string hosts = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    // libcurl reads "*" (no proxy at all) only as the whole list.
    if (value && std::string_view(value) == "*") return "*";
    if (value && *value) return std::string(value) + "," + hosts;
  }
  return hosts;
}

}  // namespace

struct CurlHttpTransport::State {
  struct Job {
    HttpRequest request;
    HttpCompletion completion;
  };

  // One request under way; its buffers stay where libcurl was told they are.
  struct Transfer {
    HttpCompletion completion;
    std::unique_ptr<CURL, curl_transfer::EasyDeleter> easy;
    std::unique_ptr<curl_slist, curl_transfer::ListDeleter> headers;
    // CURLOPT_POSTFIELDS does not copy, so the request's bytes have to live here until the
    // transfer ends. Moving the owning unique_ptr into the map leaves their address unchanged.
    Bytes body;
    curl_transfer::BodySink sink;
    char errorText[CURL_ERROR_SIZE] = {};
  };

  std::shared_ptr<Executor> completions;
  Options options;
  // Made before the worker starts and cleaned up after it ends; between, only the worker uses it
  // (curl_multi_wakeup aside, which any thread may call).
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<Job> jobs;   // guarded
  bool stopping = false;  // guarded
  const std::string noProxy = noProxyHosts();

  ~State() {
    if (multi) curl_multi_cleanup(multi);
  }

  // libcurl remembers a wake-up sent while the worker is not polling and ends its next poll at
  // once, so a job queued between the worker's swap and its poll does not wait out the 1000 ms.
  void wakeUp() const {
    if (multi) curl_multi_wakeup(multi);
  }

  void complete(HttpCompletion completion, HttpOutcome outcome) {
    completions->post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome));
    });
  }

  // Every request runs at once, side by side, on this one thread: one handoff's requests to its
  // phones go out together however many phones there are.
  void work() {
    pthread_setname_np(pthread_self(), "push-relay-http");
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
      std::deque<Job> arrived;
      bool stop = false;
      {
        // send() checks the stop flag under this same lock before it queues, so once stop is seen
        // here no further job can arrive and the ones just swapped out are the last to answer. The
        // lock is released before the libcurl calls, so send() does not wait for the network.
        std::lock_guard lock(mutex);
        arrived.swap(jobs);
        stop = stopping;
      }
      if (stop) {
        // Each easy handle must leave the multi handle before the map destroys it on return.
        for (auto& [easy, transfer] : running) {
          curl_multi_remove_handle(multi, easy);
          complete(std::move(transfer->completion), fail(HttpTransportError{std::string(kCancelled)}));
        }
        for (auto& job : arrived)
          complete(std::move(job.completion), fail(HttpTransportError{std::string(kCancelled)}));
        return;
      }
      for (auto& job : arrived) {
        auto transfer = prepare(job.request);
        if (!transfer) {
          complete(std::move(job.completion), fail(std::move(transfer.error())));
          continue;
        }
        (*transfer)->completion = std::move(job.completion);
        CURL* easy = (*transfer)->easy.get();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
          complete(std::move((*transfer)->completion), fail(HttpTransportError{"The request could not be started."}));
          continue;
        }
        running.emplace(easy, std::move(*transfer));
      }

      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = running.find(message->easy_handle);
        if (found == running.end()) continue;
        curl_multi_remove_handle(multi, found->first);
        HttpOutcome outcome = finish(*found->second, message->data.result);
        complete(std::move(found->second->completion), std::move(outcome));
        running.erase(found);
      }
      // Wakes for the sockets, libcurl's own timers, or a new request or the stop.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Checks the request and sets up its easy handle without starting it. On failure the job's
  // completion is untouched, so work() can still answer with it.
  Result<std::unique_ptr<Transfer>, HttpTransportError> prepare(HttpRequest& request) const {
    if (auto why = refusal(request.url, options.allowLoopbackHttp)) return fail(HttpTransportError{*why});
    for (const auto& [name, value] : request.headers) {
      // A line break would let a value start a header of its own, and a NUL would cut the line
      // short where it is passed as a C string.
      if (name.empty() || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value)) {
        return fail(HttpTransportError{"A request header is not valid."});
      }
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) return fail(HttpTransportError{"The HTTP client could not be started."});
    CURL* e = transfer->easy.get();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.allowLoopbackHttp ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A proxy from the environment must never carry loopback traffic elsewhere.
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());

    double timeout = request.timeoutSeconds;
    if (options.timeoutCapSeconds) timeout = std::min(timeout, *options.timeoutCapSeconds);
    // libcurl takes 0 as no timeout at all, so a value that is still zero, negative, NaN or
    // infinite after the cap becomes 1 ms. Rounding up serves the same end: 0.0004 s is 0.4 ms and
    // becomes 1, not 0.
    if (!std::isfinite(timeout) || timeout <= 0) timeout = 0.001;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer->sink);

    curl_slist* headerList = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
      headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    }
    if (request.method != "GET") {
      // libcurl would otherwise add a form content type to a body, and wait for "100 Continue".
      if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
      headerList = curl_slist_append(headerList, "Expect:");
    }
    transfer->headers.reset(headerList);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer->headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      transfer->body = std::move(request.body);
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The size is given explicitly because the body may hold NUL bytes. An empty body still
      // needs a non-null pointer: with a null one libcurl would ask a read callback for the data.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                       transfer->body.empty() ? "" : reinterpret_cast<const char*>(transfer->body.data()));
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return transfer;
  }

  // Any HTTP status counts as an answer here, 404 or 500 included; judging it is left to the
  // caller. A body that writeBody cut short is an answer too, although libcurl reports an error
  // for it.
  static HttpOutcome finish(Transfer& transfer, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.sink.cut)) {
      return HttpResponse{static_cast<int>(status), std::move(transfer.sink.body)};
    }
    std::string description = transfer.errorText[0] ? std::string(transfer.errorText)
                                                    : std::string(curl_easy_strerror(code));
    return fail(HttpTransportError{std::move(description)});
  }
};

CurlHttpTransport::CurlHttpTransport(std::shared_ptr<Executor> completions)
    : CurlHttpTransport(std::move(completions), Options{}) {}

CurlHttpTransport::CurlHttpTransport(std::shared_ptr<Executor> completions, Options options)
    : state_(std::make_shared<State>()) {
  initialiseCurlOnce();
  state_->completions = std::move(completions);
  state_->options = options;
  state_->multi = curl_multi_init();
  // The worker reads the completions and options without a lock, so it starts only after they are
  // set. Without a multi handle there is no worker, and send() answers with the cancelled error.
  if (state_->multi) worker_ = std::thread([state = state_] { state->work(); });
}

CurlHttpTransport::~CurlHttpTransport() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wakeUp();
  if (!worker_.joinable()) return;
  // Only when the last owner lets go on the worker, as a dropped completion can at shutdown.
  if (worker_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. The worker's own shared pointer keeps the state alive until
    // work() returns.
    worker_.detach();
  } else {
    worker_.join();
  }
}

void CurlHttpTransport::send(HttpRequest request, HttpCompletion completion) {
  {
    std::lock_guard lock(state_->mutex);
    // Without libcurl's engine (it could not be made) nothing can be sent.
    if (!state_->stopping && state_->multi) {
      state_->jobs.push_back({std::move(request), std::move(completion)});
      state_->wakeUp();
      return;
    }
  }
  state_->complete(std::move(completion), fail(HttpTransportError{std::string(kCancelled)}));
}

std::optional<std::string> CurlHttpTransport::refusal(std::string_view url, bool allowLoopbackHttp) {
  initialiseCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // The C string passed to libcurl ends at the first NUL, so a URL holding one would be checked
  // only up to there.
  if (!parsed || url.find('\0') != std::string_view::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return "The address is not a valid URL.";
  }
  auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  auto host = urlPart(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "The address is not a valid URL.";
  if (scheme == "https") return std::nullopt;
  // The host must be exactly this text: "localhost" is refused even with the option on.
  if (allowLoopbackHttp && scheme == "http" && host == "127.0.0.1") return std::nullopt;
  return "Only HTTPS addresses are allowed.";
}

}  // namespace quillmere
