/*
 * Runs every HTTP request on one detached I/O thread that owns a curl multi handle; other threads
 * only post jobs to it. `Client::send` builds a Transfer's easy handle on the caller's thread and
 * posts it to be added. The header callback collects fields until the final head ends, then
 * completes the head promise with a Reply that shares the Transfer. Body bytes that arrive before
 * `Reply::body` pause the transfer; `body` posts a read that sets the limit and resumes it, and
 * the body promise completes when the transfer ends. Dropping a Reply posts a stop that removes
 * the handle.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tarn_signin/account.hpp"
#include "tarn_text/text.hpp"

namespace corvane::http {
namespace {

namespace rt = shell::rt;

using HeadResult = std::expected<Reply, SendError>;
using BodyResult = std::expected<std::string, BodyError>;

// Spaces and tabs go at the front; CR and LF also go at the back, because curl hands over each
// header line with its line ending: "  text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// One request from start to end. Everything below `easy` is touched only on the I/O thread
// once the transfer has been handed over.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  std::string method;
  std::string payload;
  char error[CURL_ERROR_SIZE] = {};

  // Completed at most once, by `complete_head` or `fail_head`, which both empty it first.
  std::optional<rt::Completer<HeadResult>> head_done;
  // The fields of the head being read; cleared at each status line and after each interim head, so
  // only the final head's fields reach the Reply.
  std::vector<Header> collecting;
  bool head_seen = false;
  // Set in `prepare` for HEAD and in `complete_head` for 204 and 304; it keeps a Content-Length
  // out of the Reply and out of the limit check in `read`.
  bool no_body_expected = false;

  std::optional<rt::Completer<BodyResult>> body_done;
  std::string body;
  std::size_t limit = 0;
  bool reading = false;
  bool paused = false;
  bool too_large = false;

  // Set once the easy handle has left the multi handle, or never joined it, so that `stop` removes
  // it at most once.
  bool finished = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // Each pointer is reset after it is freed, so a second call frees nothing.
  void release() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  // curl fills the error buffer with a more specific message when it has one; otherwise the
  // generic text for the code is used.
  std::string failure_text(CURLcode code) const {
    if (error[0] != '\0') return error;
    return curl_easy_strerror(code);
  }

  // Builds the easy handle; the failure text when the request cannot be sent as given.
  std::optional<std::string> prepare(Request& request, const Limits& limits);

  void complete_head();
  void fail_head(std::string text);
  void deliver_body();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
};

namespace {

// The I/O thread and its multi handle. Created on first use and never destroyed: detached
// runtime threads may still hand it work while the process ends.
class Driver {
 public:
  // The function-local static runs its initializer once: the TLS provider is installed and the
  // thread started on the first call, and a failure is kept, so every later call returns the same
  // error.
  static std::expected<Driver*, std::string> instance() {
    static const std::expected<Driver*, std::string> driver = []() -> std::expected<Driver*, std::string> {
      tarn_signin::account::install_tls_provider();
      CURLM* multi = curl_multi_init();
      if (!multi) return std::unexpected(std::string("the HTTP client could not be created"));
      auto* made = new Driver(multi);
      try {
        std::thread([made] { made->loop(); }).detach();
      } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
      }
      return made;
    }();
    return driver;
  }

  // Runs `job` on the I/O thread.
  void post(std::function<void()> job) {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    // Interrupts `curl_multi_poll` in `loop`, so the job runs at once instead of after the poll's
    // 1000 ms wait.
    curl_multi_wakeup(multi_);
  }

  void add(const std::shared_ptr<Transfer>& transfer) {
    const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy);
    // A handle that was never added counts as finished, so a later `stop` does not remove it; the
    // transfer is not kept in `active_` and is freed once the job holding it is cleared.
    if (code != CURLM_OK) {
      transfer->finished = true;
      transfer->fail_head(curl_multi_strerror(code));
      return;
    }
    // The map's reference keeps the Transfer, and so the callbacks' `this`, alive while curl may
    // still call into it.
    active_[transfer->easy] = transfer;
  }

  // Ends a transfer that is still running, whatever its stage.
  void stop(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->finished) {
      curl_multi_remove_handle(multi_, transfer->easy);
      transfer->finished = true;
    }
    active_.erase(transfer->easy);
  }

  // Example: a declared length of 5000 with a limit of 4096 stops the transfer and reports
  // too_large before a byte is read; an undeclared length (-1) goes on to the byte-by-byte check
  // in `on_body`.
  void read(const std::shared_ptr<Transfer>& transfer, std::size_t limit, rt::Completer<BodyResult> done) {
    Transfer& t = *transfer;
    t.body_done.emplace(std::move(done));
    t.limit = limit;
    long long declared = -1;
    if (t.easy && !t.no_body_expected) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) declared = length;
    }
    if (declared >= 0 && static_cast<unsigned long long>(declared) > limit) {
      t.too_large = true;
      stop(transfer);
      t.deliver_body();
      return;
    }
    t.reading = true;
    // The transfer already ended, with no body bytes held back or with an error; `deliver_body`
    // reports what it has.
    if (t.finished) {
      t.deliver_body();
      return;
    }
    if (t.paused) {
      t.paused = false;
      // May hand the held-back bytes to the write callback at once; the end of the transfer
      // is still reported through the multi handle.
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
  }

 private:
  explicit Driver(CURLM* multi) : multi_(multi) {}

  // Posted jobs run first, so adds, stops and reads take effect before curl moves any data. The
  // queue is swapped out under the lock, so jobs run without it and may post more.
  void loop() {
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard guard(lock_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      jobs.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // A handle missing from `active_` was stopped already. When the transfer ends before a head was
  // seen, a failure fails the head and a success completes it from whatever was collected. Without
  // a pending read the body stays in the Transfer for a later `read`, which sees `finished`.
  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    // Copied out before the erase so the Transfer outlives it while its fields are set.
    std::shared_ptr<Transfer> transfer = it->second;
    Transfer& t = *transfer;
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    t.finished = true;
    t.result = code;
    if (!t.head_seen) {
      if (code != CURLE_OK) {
        t.fail_head(t.failure_text(code));
        return;
      }
      t.complete_head();
    }
    if (t.reading) t.deliver_body();
  }

  CURLM* multi_;
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace

// Runs on the caller's thread before anything is posted; on an early return the destructor frees
// what was built.
std::optional<std::string> Transfer::prepare(Request& request, const Limits& limits) {
  easy = curl_easy_init();
  if (!easy) return std::string("the HTTP client could not be created");
  url = std::move(request.url);
  method = std::move(request.method);

  for (const Header& header : request.headers) {
    if (!header_value_ok(header.value)) return "the value of the header " + header.name + " is not allowed";
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // curl would otherwise hold large bodies back for a "100 Continue" the service need not send.
  header_list = curl_slist_append(header_list, "Expect:");

  // The first failing option's code sticks and later options are skipped; it is returned at the
  // end.
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);

  // When both are set, the form is sent and `body` is ignored.
  const bool sends_body = request.body || request.form;
  if (request.form) {
    mime = curl_mime_init(easy);
    curl_mimepart* part = mime ? curl_mime_addpart(mime) : nullptr;
    if (!part) return std::string("the form could not be built");
    const FilePart& file = *request.form;
    curl_mime_name(part, file.field.c_str());
    curl_mime_filename(part, file.file_name.c_str());
    curl_mime_type(part, file.content_type.c_str());
    curl_mime_data(part, file.bytes.data(), file.bytes.size());
    set(CURLOPT_MIMEPOST, mime);
  } else if (request.body) {
    // Kept in the Transfer because curl reads CURLOPT_POSTFIELDS from this buffer while sending,
    // without a copy.
    payload = std::move(*request.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    set(CURLOPT_POSTFIELDS, payload.data());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // A method that carries a body says that it has none: Content-Length 0, no content type.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
    // A header name with nothing after the colon makes curl drop the Content-Type it would add for
    // a POST body.
    header_list = curl_slist_append(header_list, "Content-Type:");
  }
  // Example: "DELETE" without a body becomes a custom request; "POST" needs nothing more because
  // the fields already make it a POST; "GET" with a body is sent as a custom GET carrying it.
  if (method == "GET" && !sends_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !sends_body) {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A HEAD reply's Content-Length describes a body that never comes.
  no_body_expected = method == "HEAD";
  set(CURLOPT_HTTPHEADER, header_list);
  if (code != CURLE_OK) return std::string(curl_easy_strerror(code));
  return std::nullopt;
}

// Called at the end of the final head, from `on_header`, or from `finish` when no head was seen.
// The Reply holds `shared_from_this()`, so the Transfer must be owned by a shared_ptr, as `send`
// makes it. The status is clamped into 16 bits.
void Transfer::complete_head() {
  head_seen = true;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // 204 and 304 replies carry no body, whatever their Content-Length says.
  if (status == 204 || status == 304) no_body_expected = true;
  std::optional<std::uint64_t> declared;
  curl_off_t length = -1;
  if (!no_body_expected && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    declared = static_cast<std::uint64_t>(length);
  }
  if (!head_done) return;
  auto done = std::move(*head_done);
  head_done.reset();  // the reply refers to this transfer: keep no reference back to it
  done.complete(Reply(shared_from_this(), static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)),
                      std::exchange(collecting, {}), declared));
}

void Transfer::fail_head(std::string text) {
  if (!head_done) return;
  auto done = std::move(*head_done);
  head_done.reset();
  done.complete(std::unexpected(SendError{std::move(text)}));
}

// too_large comes before `result`: returning 0 from `on_body` ends the transfer with a write
// error, but the caller is told the body was too large.
void Transfer::deliver_body() {
  if (!body_done) return;
  auto done = std::move(*body_done);
  body_done.reset();
  if (too_large) {
    done.complete(std::unexpected(BodyError{BodyError::Kind::too_large, {}}));
  } else if (result != CURLE_OK) {
    done.complete(std::unexpected(BodyError{BodyError::Kind::read_failed, failure_text(result)}));
  } else {
    done.complete(std::exchange(body, {}));
  }
}

// curl calls this for each line of each head, the status line and the blank line that ends it
// included; returning `length` tells curl the line was taken.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (t.head_seen) return length;  // trailers of a chunked body
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t.collecting.clear();
    return length;
  }
  if (trim_ows(line).empty()) {
    // The end of a header block; an interim (1xx) head is followed by the real one.
    long status = 0;
    // The status of the head that just ended: 100 clears the fields and waits for the next head,
    // while 200 completes `send` before any body byte has arrived.
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.collecting.clear();
      return length;
    }
    t.complete_head();
    return length;
  }
  // Continuation lines are dropped, not joined to the previous field.
  if (line.front() == ' ' || line.front() == '\t') return length;  // obsolete line folding
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  // The name is kept as sent; "Content-Type:  text/plain\r\n" becomes {"Content-Type",
  // "text/plain"}.
  t.collecting.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

// Runs on the I/O thread, from `curl_multi_perform` or from the unpause in `read`.
std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (!t.reading) {
    // Nobody has said yet how much body they take: hold it back until they do.
    t.paused = true;
    // curl keeps the chunk and hands it over again once `read` unpauses the transfer.
    return CURL_WRITEFUNC_PAUSE;
  }
  // The body never grows past `limit`, so the subtraction cannot wrap. Example: limit 10, 8 bytes
  // held and a 3-byte chunk: 3 > 2, so the body is refused.
  if (length > t.limit - t.body.size()) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, length);
  return length;
}

Reply::Reply(std::shared_ptr<Transfer> transfer, std::uint16_t status, std::vector<Header> headers,
             std::optional<std::uint64_t> declared_length)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      declared_length_(declared_length) {}

Reply::Reply(Reply&&) noexcept = default;

// The old contents move into `dropped`, whose destructor stops the old transfer as dropping the
// reply would.
Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    declared_length_ = other.declared_length_;
  }
  return *this;
}

Reply::~Reply() {
  // A moved-from reply owns nothing and stops nothing.
  if (!transfer_) return;
  auto driver = Driver::instance();
  // `stop` runs on the I/O thread, where the Transfer's state may be touched.
  if (driver) (*driver)->post([driver = *driver, transfer = std::move(transfer_)] { driver->stop(transfer); });
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const Header& header : headers_) {
    if (tarn_text::ascii_iequal(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// Returns at once; the result comes when the I/O thread runs `read`. A moved-from reply has no
// transfer and fails at once.
rt::JoinHandle<BodyResult> Reply::body(std::size_t limit) {
  auto [done, handle] = rt::pending<BodyResult>();
  auto driver = Driver::instance();
  if (!transfer_ || !driver) {
    done.complete(std::unexpected(BodyError{BodyError::Kind::read_failed, "the reply was already read"}));
    return handle;
  }
  (*driver)->post([driver = *driver, transfer = transfer_, limit, done = std::move(done)]() mutable {
    driver->read(transfer, limit, std::move(done));
  });
  return handle;
}

rt::JoinHandle<HeadResult> Client::send(Request request) const {
  auto [done, handle] = rt::pending<HeadResult>();
  auto driver = Driver::instance();
  if (!driver) {
    done.complete(std::unexpected(SendError{driver.error()}));
    return handle;
  }
  auto transfer = std::make_shared<Transfer>();
  if (auto failure = transfer->prepare(request, limits_)) {
    done.complete(std::unexpected(SendError{std::move(*failure)}));
    return handle;
  }
  // Stored before posting so the I/O thread has a promise to complete; earlier failures complete
  // it on the caller's thread.
  transfer->head_done.emplace(std::move(done));
  (*driver)->post([driver = *driver, transfer = std::move(transfer)] { driver->add(transfer); });
  return handle;
}

// Starts the I/O thread now, so a failure to start shows here rather than at the first `send`.
std::expected<Client, std::string> client(Limits limits) {
  auto driver = Driver::instance();
  if (!driver) return std::unexpected(driver.error());
  return Client(limits);
}

// Example: "a\r\nX: y" is refused because CR is below 0x20, "a\tb" passes, and bytes from 0x80 up
// pass.
bool header_value_ok(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

}  // namespace corvane::http
