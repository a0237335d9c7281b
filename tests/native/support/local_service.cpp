/*
 * Runs the service's server.py as a child process with its database, logs and port file in a new
 * temporary folder, then talks to it over HTTP with libcurl. The constructor forks the server and
 * polls until the port file appears, the server exits or time runs out, so port_ is known once
 * construction returns. request uses a fresh curl handle per call; control, log and
 * wait_for_request build on it for the /__control/ API. stop ends the process and deletes the
 * folder unless keep is set; the destructor calls it too.
 */
#include "local_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#ifndef CORVANE_SOURCE_DIR
#error "CORVANE_SOURCE_DIR must name the repository root"
#endif

namespace support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Absolute path, since execv does no PATH lookup.
constexpr const char* kPython = "/usr/bin/python3";

// A missing or unreadable file gives an empty string rather than an error; read_port and
// error_output both rely on that.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trailing whitespace is trimmed and only up to five digits are accepted, so "8080\n" gives 8080,
// while an empty, partly written or non-numeric file gives nothing and the caller polls again.
std::optional<std::uint16_t> read_port(const fs::path& path) {
  std::string text = slurp(path);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

// waitpid with a time limit; the status, or nothing when the child is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  // Polls with WNOHANG every 10 ms; with a zero limit the child is checked exactly once.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // Any waitpid error other than EINTR, such as a pid already reaped, reports status -1 at once
    // instead of waiting out the limit.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Lines without a colon, the status line and the blank line ending the headers, are skipped. Names
// are lower-cased, values trimmed, and a repeated header is joined: "Set-Cookie: a=1" then
// "set-cookie: b=2" gives "set-cookie" → "a=1, b=2".
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(sink);
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    auto [it, fresh] = headers->emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  return size * count;
}

}  // namespace

LocalService::LocalService(Options options) : options_(options) {
  // Any non-empty value turns keep on, whatever the options said.
  if (const char* keep = ::getenv("CORVANE_KEEP_SERVICE"); keep && *keep) options_.keep = true;
  // A failure here throws out of the constructor, so the destructor never runs; start therefore
  // calls stop itself before throwing.
  start();
}

LocalService::~LocalService() { stop(); }

void LocalService::start() {
  static std::once_flag curl_ready;
  // curl_global_init must run before any handle exists, once for all instances.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string pattern = (fs::temp_directory_path() / "corvane-service-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw LocalServiceError("could not make the service folder");
  folder_ = pattern;
  const fs::path port_file = folder_ / "port";

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = {kPython,       std::string(CORVANE_SOURCE_DIR) + "/tools/local-service/server.py",
                                   "--db",        (folder_ / "list.sqlite3").string(),
                                   "--port-file", port_file.string()};
  if (options_.seed_demo) {
    args.push_back("--seed");
    args.push_back("demo");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Everything the child uses is built before fork, since after it only async-signal-safe calls
  // are allowed.
  const std::string out_path = (folder_ / "stdout.log").string();
  const std::string err_path = (folder_ / "stderr.log").string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw LocalServiceError("could not start the local service");
  // setsid gives the server its own session and process group, so signals sent to the test's
  // terminal group do not reach it; the parent-death signal still ends it if the test dies.
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already died before prctl, no death signal would come, so the child exits.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Stdin comes from /dev/null and output goes into the folder's logs, which error_output reads
    // back when start fails.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto end = std::chrono::steady_clock::now() + options_.start_timeout;
  for (;;) {
    if (auto port = read_port(port_file)) {
      port_ = *port;
      return;
    }
    if (auto status = wait_exit(pid_, std::chrono::milliseconds(0))) {
      // The child is already reaped, so pid_ is cleared first to keep stop from signalling or
      // waiting on that pid.
      pid_ = -1;
      // Read before stop, which deletes the folder and its stderr.log unless keep is set.
      const std::string output = error_output();
      stop();
      throw LocalServiceError("the local service exited with status " + std::to_string(*status) + ":\n" + output);
    }
    if (std::chrono::steady_clock::now() >= end) {
      const std::string output = error_output();
      stop();
      throw LocalServiceError("the local service wrote no port file in time:\n" + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> LocalService::stop() {
  std::optional<int> status;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Status stays empty only if the process outlived both the SIGTERM and the SIGKILL wait.
    status = wait_exit(pid_, std::chrono::seconds(10));
    if (!status) {
      ::kill(pid_, SIGKILL);
      status = wait_exit(pid_, std::chrono::seconds(10));
    }
    // Clearing pid_ and folder_ makes a second stop, such as the destructor's after an explicit
    // one, do nothing.
    pid_ = -1;
  }
  if (!folder_.empty() && !options_.keep) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
  }
  return status;
}

std::string LocalService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalService::error_output() const { return slurp(folder_ / "stderr.log"); }

LocalService::Response LocalService::request(const std::string& method, const std::string& target,
                                             const std::optional<json>& body, const std::optional<std::string>& token,
                                             const std::map<std::string, std::string>& headers) const {
  // The unique_ptr frees the handle even when this function throws.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw LocalServiceError("curl_easy_init failed");
  const std::string url = origin() + target;
  Response response;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (token) list = curl_slist_append(list, ("Authorization: Bearer " + *token).c_str());
  std::string payload;
  if (body) {
    payload = body->dump();
    // The map lookup is case-sensitive, so only a caller header spelled exactly "Content-Type"
    // suppresses the JSON one.
    if (!headers.contains("Content-Type")) list = curl_slist_append(list, "Content-Type: application/json");
  }
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // NOSIGNAL keeps curl from using signals for timeouts, which matters when tests call it from
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  // "*" exempts every host from proxies, so a proxy set in the environment cannot intercept
  // loopback traffic.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  if (body) {
    // The size is given explicitly so curl does not measure the body with strlen; payload stays
    // alive until curl_easy_perform returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
  } else if (method == "HEAD") {
    // Without NOBODY, curl would wait for a body a HEAD response never sends.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  }
  const CURLcode code = curl_easy_perform(handle);
  // The header list must stay valid through curl_easy_perform, so it is freed only after it.
  curl_slist_free_all(list);
  // Only transport failures throw; every HTTP status, 4xx and 5xx included, comes back in the
  // Response.
  if (code != CURLE_OK) {
    throw LocalServiceError(method + " " + target + " failed: " + curl_easy_strerror(code));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

json LocalService::control(const std::string& method, const std::string& name, const std::optional<json>& body) const {
  const Response response = request(method, "/__control/" + name, body);
  // An empty body gives null and invalid JSON a discarded value instead of an exception, so the
  // status check below still runs and reports the raw body.
  json value = response.body.empty() ? json() : json::parse(response.body, nullptr, false);
  if (response.status >= 400) {
    throw LocalServiceError("control " + method + " " + name + " failed with " + std::to_string(response.status) +
                            ": " + response.body);
  }
  return value;
}

json LocalService::log(std::optional<long> since) const {
  // since=12, for example, asks for "/__control/log?since=12"; a reply without "requests" gives an
  // empty array.
  const json reply = control("GET", since ? "log?since=" + std::to_string(*since) : std::string("log"));
  return reply.value("requests", json::array());
}

std::optional<json> LocalService::wait_for_request(const std::string& method, const std::string& path,
                                                   std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each pass fetches the whole log and takes the first match; the path matches by prefix, so
    // "/api/token/" also matches "/api/token/refresh/".
    for (const auto& entry : log()) {
      if (entry.value("method", "") == method && entry.value("path", "").starts_with(path)) return entry;
    }
    // The log is fetched before the deadline is checked, so a zero limit still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace support
