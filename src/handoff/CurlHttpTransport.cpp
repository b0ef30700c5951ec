#include "handoff/CurlHttpTransport.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quillmere {
namespace {

constexpr std::string_view kCancelled = "The request was cancelled.";

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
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

bool holdsLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

struct BodySink {
  Bytes body;
  bool cut = false;
};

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

int checkStopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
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

  std::shared_ptr<Executor> completions;
  Options options;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::atomic<bool> stopping{false};
  const std::string noProxy = noProxyHosts();

  void complete(HttpCompletion completion, HttpOutcome outcome) {
    completions->post([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome));
    });
  }

  void work() {
    pthread_setname_np(pthread_self(), "push-relay-http");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping.load() || !jobs.empty(); });
        if (stopping.load()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      HttpOutcome outcome = perform(job.request);
      complete(std::move(job.completion), std::move(outcome));
    }
  }

  HttpOutcome perform(const HttpRequest& request) const {
    if (auto why = refusal(request.url, options.allowLoopbackHttp)) return fail(HttpTransportError{*why});
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value)) {
        return fail(HttpTransportError{"A request header is not valid."});
      }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(HttpTransportError{"The HTTP client could not be started."});
    CURL* e = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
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
    if (!std::isfinite(timeout) || timeout <= 0) timeout = 0.001;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));

    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, checkStopping);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stopping);

    BodySink sink;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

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
    std::unique_ptr<curl_slist, ListDeleter> headers(headerList);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.cut)) {
      return HttpResponse{static_cast<int>(status), std::move(sink.body)};
    }
    if (stopping.load()) return fail(HttpTransportError{std::string(kCancelled)});
    std::string description = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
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
  std::size_t count = std::max<std::size_t>(1, options.workerCount);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([state = state_] { state->work(); });
}

CurlHttpTransport::~CurlHttpTransport() {
  std::deque<State::Job> waiting;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    waiting.swap(state_->jobs);
  }
  state_->wake.notify_all();
  for (auto& worker : workers_) {
    // Only when the last owner lets go on a worker, as a dropped completion can at shutdown.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
  for (auto& job : waiting) state_->complete(std::move(job.completion), fail(HttpTransportError{std::string(kCancelled)}));
}

void CurlHttpTransport::send(HttpRequest request, HttpCompletion completion) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping.load()) {
      state_->jobs.push_back({std::move(request), std::move(completion)});
      state_->wake.notify_one();
      return;
    }
  }
  state_->complete(std::move(completion), fail(HttpTransportError{std::string(kCancelled)}));
}

std::optional<std::string> CurlHttpTransport::refusal(std::string_view url, bool allowLoopbackHttp) {
  initialiseCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || url.find('\0') != std::string_view::npos || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return "The address is not a valid URL.";
  }
  auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  auto host = urlPart(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return "The address is not a valid URL.";
  if (scheme == "https") return std::nullopt;
  if (allowLoopbackHttp && scheme == "http" && host == "127.0.0.1") return std::nullopt;
  return "Only HTTPS addresses are allowed.";
}

}  // namespace quillmere
