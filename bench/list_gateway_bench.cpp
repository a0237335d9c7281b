// Figures for the List API gateway and the two local stores, side by side in one run:
//  - `list_request` through the router against the local List service, next to a bare libcurl
//    request of the same path on a fresh connection (the floor any gateway sits on), as a ratio;
//  - settings and offline-cache write+read latency for entries of 1 KiB, 1 MiB and 64 MiB.
// Prints what it measures and asserts no time: these machines are shared and noisy.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api.hpp"
#include "cache.hpp"
#include "router.hpp"
#include "shell/app.hpp"
#include "support/local_service.hpp"
#include "support/scratch.hpp"
#include "tarn_signin/settings.hpp"

namespace {

namespace rt = shell::rt;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_ms = 0;
  double mean_ms = 0;
};

Figures measure(int rounds, const std::function<void()>& once) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  double sum = 0;
  for (const double t : times) sum += t;
  return {times[times.size() / 2], sum / static_cast<double>(times.size())};
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One GET on a fresh connection, as the gateway makes it, without anything around it.
void bare_get(const std::string& url, const std::string& token) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(curl) != CURLE_OK) std::fprintf(stderr, "bare request failed\n");
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

bool routed_get(shell::App& app) {
  auto [done, handle] = rt::pending<bool>();
  shell::Invocation call;
  call.name = "list_request";
  call.args = json{{"method", "GET"}, {"path", "todos/"}};
  call.app = &app;
  call.responder = shell::Responder([done](bool ok, std::string) { done.complete(ok); });
  corvane::route_command(call);
  return handle.join();
}

void print(const char* what, const Figures& f) {
  std::printf("  %-34s median %9.3f ms   mean %9.3f ms\n", what, f.median_ms, f.mean_ms);
}

}  // namespace

int main() {
  support::TempDir home;
  support::ScopedEnv config{"XDG_CONFIG_HOME", home.path().string()};
  shell::Context context;
  context.identifier = "org.tarnwick.list";
  shell::App app{context};

  support::LocalService service;
  json todos = json::array();
  for (int i = 0; i < 50; ++i) todos.push_back({{"owner", "ann"}, {"title", "Task " + std::to_string(i)}});
  service.seed({{"users", {{{"key", "ann"}, {"username", "ann"}, {"token", "ann-token"}}}}, {"todos", todos}});
  tarn_signin::settings::set(app, "accountToken", "ann-token");
  tarn_signin::settings::set(app, "listApiBase", service.origin() + "/api");
  const std::string url = service.list_base() + "todos/";

  constexpr int kRounds = 200;
  for (int i = 0; i < 10; ++i) {  // warm both paths up
    bare_get(url, "ann-token");
    routed_get(app);
  }
  int failures = 0;
  // Interleaved in blocks so drift on a busy machine hits both sides alike.
  std::vector<double> bare_times;
  std::vector<double> routed_times;
  for (int block = 0; block < 10; ++block) {
    const Figures bare = measure(kRounds / 10, [&] { bare_get(url, "ann-token"); });
    const Figures routed = measure(kRounds / 10, [&] { failures += routed_get(app) ? 0 : 1; });
    bare_times.push_back(bare.median_ms);
    routed_times.push_back(routed.median_ms);
  }
  std::ranges::sort(bare_times);
  std::ranges::sort(routed_times);
  const double bare_ms = bare_times[bare_times.size() / 2];
  const double routed_ms = routed_times[routed_times.size() / 2];
  std::printf("list_request GET todos/ (50 tasks), %d rounds each, median of block medians\n", kRounds);
  std::printf("  bare libcurl, fresh connection     %9.3f ms\n", bare_ms);
  std::printf("  list_request through the router    %9.3f ms   (%d failed)\n", routed_ms, failures);
  std::printf("  ratio routed / bare                %9.2f\n\n", routed_ms / bare_ms);

  const auto tag = corvane::cache_tag(app).value_or(std::string(64, '0'));
  const auto cache_path = corvane::cache_file(app).value();
  const auto settings_path = tarn_signin::settings::settings_path(app).value();
  struct Size {
    const char* name;
    std::size_t bytes;
    int rounds;
  };
  for (const Size size :
       {Size{"1 KiB", 1024, 100}, Size{"1 MiB", 1024 * 1024, 20}, Size{"64 MiB", 64 * 1024 * 1024, 3}}) {
    const std::string entry(size.bytes, 'x');
    std::printf("entry of %s, %d rounds\n", size.name, size.rounds);
    print("cache write_at", measure(size.rounds, [&] { (void)corvane::cache::write_at(cache_path, tag, entry); }));
    print("cache read_at", measure(size.rounds, [&] { (void)corvane::cache::read_at(cache_path, tag); }));
    print("settings set (one key)",
          measure(size.rounds, [&] { (void)tarn_signin::settings::set_at(settings_path, "ui.bench", entry); }));
    print("settings read", measure(size.rounds, [&] { (void)tarn_signin::settings::read_at(settings_path); }));
    (void)tarn_signin::settings::set_at(settings_path, "ui.bench", nullptr);
  }
  return failures == 0 ? 0 : 1;
}
