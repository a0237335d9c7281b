/*
 * Tests the notification path end to end: the text rule in n::validate, the one-at-a-time hand-off
 * in n::bounded, and n::list_notify against a mock notification daemon on a private D-Bus session.
 * NotifyTest starts a fresh DbusSession for each test, launches the daemon from a mock template,
 * and reads back the daemon's recorded Notify calls through GetMethodCalls into Sent records. The
 * process-wide n::BUSY flag and n::RECENT list outlive each test, so tests wait for BUSY to clear
 * before starting and before checking what reached the daemon. Freezing the daemon with SIGSTOP
 * plays a daemon that does not answer.
 */
#include "notifications.hpp"

#include "support/dbus_session.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <thread>

namespace n = corvane::notifications;
namespace rt = shell::rt;
using corvane::testing::DbusSession;
using corvane::testing::wait_until;
using namespace std::chrono_literals;

namespace {

// The exact error strings the code under test returns; comparisons are whole-string, so any change
// of wording must be mirrored here.
const std::string kInvalid = "The notification text is invalid or too long";
const std::string kBusy = "A previous notification is still waiting for the operating system";
const std::string kTimedOut = "The operating system did not acknowledge the notification: timed out waiting on channel";

// Bus name and object path of the notification service, which the mock daemon claims and to which
// GetMethodCalls is addressed.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Concatenates piece the given number of times; zero or a negative count gives an empty string.
// Used to build texts right at, and one past, the length limits.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs list_notify's task through rt::spawn and blocks on join, so the caller gets the Outcome of
// one delivery; the delivery thread may still hold BUSY after this returns.
n::Outcome notify(const std::string& title, const std::string& body) {
  return rt::spawn(n::list_notify(title, body)).join();
}

// The delivery thread clears the flag just after handing over its answer.
bool wait_idle() {
  // Returns false after 40 s instead of hanging, and callers turn that into a failed assertion.
  return wait_until([] { return !n::BUSY.load(); }, 40s);
}

// One Notify call as the mock daemon received it.
struct Sent {
  std::string app_name;
  // The tests expect 0 here, which asks for a new notification rather than replacing an earlier
  // one.
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  // Only the element counts of the actions array and hints dictionary are kept, since the tests
  // check only that none are sent.
  std::size_t actions = 0;
  std::size_t hints = 0;
  // The tests expect -1, which leaves the expiry to the daemon.
  gint32 expire_timeout = 0;
};

// Unwraps one variant layer, because every recorded argument arrives boxed in av, and copies out
// its string; g_variant_get_string requires the inner value to be a string, so this suits only
// string-typed arguments.
std::string text_of(GVariant* boxed) {
  GVariant* inner = g_variant_get_variant(boxed);
  std::string out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  return out;
}

// Fixture giving each test its own session bus; daemon_ holds the mock daemon's process id so
// tests can freeze, resume or terminate it.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A delivery left over from an earlier test would read the bus address as it changes.
    ASSERT_TRUE(wait_idle()) << "a delivery of an earlier test is still running";
    auto started = bus_.start();
    ASSERT_TRUE(started) << started.error();
  }

  // The template's daemon reads markup ("body-markup" is among its default capabilities);
  // other `capabilities` (a space-separated list) play a daemon that may not.
  void start_daemon(const std::string& capabilities = "") {
    // Builds the mock's JSON parameters: "body actions" gives {"capabilities": "body actions"}. An
    // empty list passes no parameters, so the template's defaults apply. The list is inserted
    // unescaped and must not contain quotes.
    const std::string parameters = capabilities.empty() ? "" : R"({"capabilities": ")" + capabilities + R"("})";
    // The returned id is the daemon's own process, which the tests signal directly.
    auto pid = bus_.start_mock("notification_daemon", kName, parameters);
    ASSERT_TRUE(pid) << pid.error();
    daemon_ = *pid;
  }

  // Asks the mock for every Notify call it recorded, in arrival order, and turns each into a Sent.
  // Each call is a (t, av) pair: a timestamp and the eight arguments, each boxed in a variant. A
  // failed query records a test failure and returns an empty list, so callers comparing sizes fail
  // as well.
  std::vector<Sent> sent() {
    auto reply = bus_.call(kName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"),
                           G_VARIANT_TYPE("(a(tav))"));
    EXPECT_TRUE(reply) << reply.error();
    std::vector<Sent> out;
    if (!reply) return out;
    // Child 0 of the (a(tav)) reply is the array of calls; every child fetched here takes a
    // reference that is released further down.
    GVariant* calls = g_variant_get_child_value(*reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      // Notify has eight parameters; another count means its signature changed.
      EXPECT_EQ(g_variant_n_children(args), 8u);
      auto arg = [&](gsize k) { return g_variant_get_child_value(args, k); };
      // Returns the value inside argument k's variant and drops the reference on the box, leaving
      // the caller one reference on the inner value.
      auto unboxed = [&](gsize k) {
        GVariant* boxed = arg(k);
        GVariant* inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return inner;
      };
      Sent s;
      GVariant* v;
      // Each step fetches, converts and releases in one comma expression, so no reference is left
      // behind. String arguments go through text_of and the others through unboxed.
      v = arg(0), s.app_name = text_of(v), g_variant_unref(v);
      v = unboxed(1), s.replaces_id = g_variant_get_uint32(v), g_variant_unref(v);
      v = arg(2), s.icon = text_of(v), g_variant_unref(v);
      v = arg(3), s.summary = text_of(v), g_variant_unref(v);
      v = arg(4), s.body = text_of(v), g_variant_unref(v);
      v = unboxed(5), s.actions = g_variant_n_children(v), g_variant_unref(v);
      v = unboxed(6), s.hints = g_variant_n_children(v), g_variant_unref(v);
      v = unboxed(7), s.expire_timeout = g_variant_get_int32(v), g_variant_unref(v);
      out.push_back(s);
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(*reply);
    return out;
  }

  // SIGSTOP freezes the daemon: Notify calls still reach the bus and the name stays owned, but no
  // reply comes until SIGCONT.
  void stop_daemon() { ASSERT_EQ(::kill(daemon_, SIGSTOP), 0); }
  void resume_daemon() { ASSERT_EQ(::kill(daemon_, SIGCONT), 0); }

  DbusSession bus_;
  pid_t daemon_ = 0;
};

}  // namespace

// ---- the text rule --------------------------------------------------------------------------

struct TextCase {
  // Label printed with a failing expectation.
  const char* what;
  std::string title;
  std::string body;
  bool accepted;
};

// Each case runs through n::validate, and every refusal must carry exactly kInvalid. The cases pin
// the rule: at most 200 title and 2,000 body characters, counted in characters so multi-byte text
// gets the same count; a title made only of spaces, including non-ASCII ones, is refused; length
// is counted before trimming; titles refuse every control character tested, while bodies allow TAB
// and LF only; malformed UTF-8 is refused.
TEST(NotificationText, AcceptsAndRefusesByCharactersNotBytes) {
  const std::string emoji = "\xF0\x9F\x94\x94";  // U+1F514, four bytes, one character
  const std::vector<TextCase> cases = {
      {"200 astral characters", repeat(emoji, 200), "", true},
      {"201 astral characters", repeat(emoji, 201), "", false},
      {"200 ASCII characters", repeat("a", 200), "", true},
      {"201 ASCII characters", repeat("a", 201), "", false},
      {"spaces only", "   ", "body", false},
      {"empty title", "", "body", false},
      {"no-break and ideographic spaces only", "\xC2\xA0\xE3\x80\x80", "body", false},
      {"leading space", " Due", "", true},
      {"200 characters counted before trimming", " " + repeat("a", 199) + " ", "", false},
      {"title with TAB", "a\tb", "", false},
      {"title with LF", "a\nb", "", false},
      {"title with DEL", "a\x7F", "", false},
      {"title with U+0085", "a\xC2\x85", "", false},
      {"body with TAB and LF", "Title", "one\n\ttwo", true},
      {"body with CR", "Title", "one\r\ntwo", false},
      {"body with U+0085", "Title", "one\xC2\x85two", false},
      {"body with U+009F", "Title", "one\xC2\x9Ftwo", false},
      {"body with NUL", "Title", std::string("one\0two", 7), false},
      {"2,000 body characters", "Title", repeat("\xC3\xA9", 2000), true},
      {"2,001 body characters", "Title", repeat("\xC3\xA9", 2001), false},
      {"malformed UTF-8 in the title", "a\xFF", "", false},
      {"a lone surrogate in the body", "Title", "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    auto result = n::validate(c.title, c.body);
    EXPECT_EQ(result.has_value(), c.accepted) << c.what;
    if (!result) {
      EXPECT_EQ(result.error(), kInvalid) << c.what;
    }
  }
}

// ---- bounded: the hand-off and the busy flag ------------------------------------------------

TEST(NotificationBounded, RunsTheJobOnItsOwnNamedThreadAndPassesItsAnswerOn) {
  // static, so capture-less lambdas passed to wait_until can read it; each test has its own flag,
  // separate from n::BUSY.
  static std::atomic<bool> busy{false};
  std::thread::id job_thread;
  // 16 bytes: a thread name holds 15 characters plus the terminator.
  char name[16] = {};
  // The job records its thread id and name and returns an error, which bounded must hand back
  // unchanged.
  auto failed = n::bounded(busy, 5s, [&]() -> n::Outcome {
    job_thread = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::unexpected(std::string("sender said no"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sender said no");
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_STREQ(name, "list-notificati");  // the kernel keeps 15 bytes of the name
  // bounded can return before its thread clears the flag, so the flag is polled rather than read
  // once.
  ASSERT_TRUE(wait_until([] { return !busy.load(); }, 10s));

  // A second call on the same flag succeeds once the flag is clear, showing it is reset after each
  // job.
  EXPECT_TRUE(n::bounded(busy, 5s, [] { return n::Outcome{}; }));
  EXPECT_TRUE(wait_until([] { return !busy.load(); }, 10s));
}

// With the flag already set, bounded must answer kBusy at once, without running the job and
// without clearing a flag it does not own.
TEST(NotificationBounded, RefusesWhileBusyWithoutRunningTheJobOrTouchingTheFlag) {
  static std::atomic<bool> busy{true};
  bool ran = false;
  auto result = n::bounded(busy, 5s, [&] {
    ran = true;
    return n::Outcome{};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kBusy);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(busy.load());
}

TEST(NotificationBounded, GivesUpAtTheLimitAndStaysBusyUntilTheLateJobEnds) {
  static std::atomic<bool> busy{false};
  // The latch holds the job well past the 50 ms limit until the test releases it.
  static std::latch release(1);
  auto result = n::bounded(busy, 50ms, [] {
    release.wait();
    return n::Outcome{};
  });
  // bounded gives up with kTimedOut, but the flag stays set while the abandoned job still runs, so
  // the next call is refused as busy.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kTimedOut);
  EXPECT_TRUE(busy.load());
  auto meanwhile = n::bounded(busy, 50ms, [] { return n::Outcome{}; });
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), kBusy);

  release.count_down();  // the late answer goes nowhere; the flag clears
  EXPECT_TRUE(wait_until([] { return !busy.load(); }, 10s));
}

TEST(NotificationBounded, AJobThatDiesWithoutAnsweringIsReportedAndClearsTheFlag) {
  static std::atomic<bool> busy{false};
  // A throwing job never sends its answer; the caller sees the closed-and-empty channel error, and
  // the flag still clears.
  auto result = n::bounded(busy, 5s, []() -> n::Outcome { throw std::runtime_error("boom"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The operating system did not acknowledge the notification: channel is empty and sending half is closed");
  EXPECT_TRUE(wait_until([] { return !busy.load(); }, 10s));
}

TEST(NotificationBoundedDeathTest, AThreadThatCannotStartClearsTheFlag) {
  // The threadsafe style re-executes the test binary for the child instead of forking this process
  // with its existing threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address-space limit is the process's current size from statm (pages times page size) plus
  // 512 KiB, so a new thread's stack cannot be mapped. bounded must then report the start failure
  // with the system's error text and leave the flag clear.
  EXPECT_EXIT(
      {
        // Leave too little address space for a thread stack, so pthread_create fails.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 10);
        setrlimit(RLIMIT_AS, &limit);
        static std::atomic<bool> busy{false};
        auto result = n::bounded(busy, 5s, [] { return n::Outcome{}; });
        const std::string expected = "Could not start notification delivery: Resource temporarily unavailable";
        if (result || result.error() != expected || busy.load()) {
          // gtest expectations cannot report from inside the child, so a mismatch is printed to
          // stderr and turned into exit code 1.
          std::fprintf(stderr, "got: %s busy=%d\n", result ? "success" : result.error().c_str(), int(busy.load()));
          // _Exit ends the child at once, without running static destructors or atexit handlers.
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- list_notify against a notification daemon on a private bus ----------------------------

TEST_F(NotifyTest, SendsSummaryBodyAndApplicationNameExactlyAndNothingElse) {
  start_daemon();
  const std::string astral = repeat("\xF0\x9F\x93\x85", 200);  // 200 characters, 800 bytes
  const std::string long_body = repeat("\xC3\xA9", 2000);
  // The sends cover a leading space, a body with LF and TAB, the 200-character title and
  // 2,000-character body limits, and an empty body; each must arrive byte for byte.
  const std::vector<std::pair<std::string, std::string>> sends = {
      {" Task due", "Water the plants\n\tthen the garden"},
      {astral, long_body},
      {"Task completed", ""},
  };
  for (const auto& [title, body] : sends) {
    auto result = notify(title, body);
    ASSERT_TRUE(result) << result.error();
    // Waiting for BUSY to clear keeps the next send from being refused as busy.
    ASSERT_TRUE(wait_idle());
  }
  auto calls = sent();
  ASSERT_EQ(calls.size(), sends.size());
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(calls[i].summary, sends[i].first) << i;
    EXPECT_EQ(calls[i].body, sends[i].second) << i;
    // The application name is fixed. No icon, actions, hints or replacement id is sent, and the
    // expiry is left to the daemon.
    EXPECT_EQ(calls[i].app_name, "Corvane");
    EXPECT_EQ(calls[i].replaces_id, 0u);
    EXPECT_EQ(calls[i].icon, "");
    EXPECT_EQ(calls[i].actions, 0u);
    EXPECT_EQ(calls[i].hints, 0u);
    EXPECT_EQ(calls[i].expire_timeout, -1);
  }
  // Each shown notification keeps its own connection open on the bus.
  auto kept = n::RECENT.entries();
  // RECENT is process-wide and may hold entries from earlier tests, so only its last three entries
  // are checked.
  ASSERT_GE(kept.size(), sends.size());
  for (std::size_t i = kept.size() - sends.size(); i < kept.size(); ++i) {
    EXPECT_TRUE(bus_.has_owner(kept[i].bus_name)) << kept[i].bus_name;
  }
  // Distinct names for the last two entries show that a connection is not reused from one send to
  // the next.
  EXPECT_NE(kept[kept.size() - 1].bus_name, kept[kept.size() - 2].bus_name);
}

// Each case starts a fresh daemon, sends one notification and compares the recorded body. Only a
// daemon listing body-markup as a whole item gets &, < and > escaped; body-hyperlinks does not
// count. With no parameters, the template default includes body-markup, so escaping applies.
TEST_F(NotifyTest, TheBodyIsWrittenAsMarkupOnlyForADaemonThatReadsMarkup) {
  const std::string body = "Email Tom & Jerry <re: Q3 budget> & <b>not bold</b>";
  const std::string escaped = "Email Tom &amp; Jerry &lt;re: Q3 budget&gt; &amp; &lt;b&gt;not bold&lt;/b&gt;";
  const struct {
    const char* capabilities;
    std::string sent;
  } cases[] = {
      {"", escaped},
      // Wherever the daemon lists it: last, and alone.
      {"body actions body-markup", escaped},
      {"body-markup", escaped},
      {"body actions", body},
      {"body body-hyperlinks", body},
  };
  for (const auto& c : cases) {
    start_daemon(c.capabilities);
    auto result = notify("Tom & Jerry <due>", body);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(wait_idle());
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u) << c.capabilities;
    EXPECT_EQ(calls[0].body, c.sent) << c.capabilities;
    // The summary is plain text for every daemon.
    EXPECT_EQ(calls[0].summary, "Tom & Jerry <due>") << c.capabilities;
    // Terminating the daemon and waiting until its name is released lets the next case's daemon
    // claim the same name on this bus, and sent() then reads only that daemon's calls.
    ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !bus_.has_owner(kName); }, 20s));
  }
}

// Refused text returns kInvalid before the busy flag is set and before anything is sent, so the
// daemon records no call.
TEST_F(NotifyTest, RefusedTextNeverReachesTheDaemon) {
  start_daemon();
  for (auto [title, body] : {std::pair<std::string, std::string>{"  ", "body"}, {"Title", "one\rtwo"}}) {
    auto result = notify(title, body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kInvalid);
    EXPECT_FALSE(n::BUSY.load());
  }
  EXPECT_TRUE(sent().empty());
}

// The frozen daemon keeps the first delivery in flight with BUSY set. The second call is refused
// without reaching the daemon. After the resume, the first succeeds and a third goes through, so
// the daemon records exactly First and Third.
TEST_F(NotifyTest, ASecondCallWhileTheFirstIsOnItsWayIsRefused) {
  start_daemon();
  stop_daemon();
  // Spawned without joining, so the test can act while the delivery waits.
  auto first = rt::spawn(n::list_notify("First", "one"));
  // Waiting for BUSY makes sure the first delivery holds the flag before the second call is made.
  ASSERT_TRUE(wait_until([] { return n::BUSY.load(); }, 10s));

  auto second = notify("Second", "two");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);

  resume_daemon();
  auto answered = first.join();
  EXPECT_TRUE(answered) << answered.error();
  ASSERT_TRUE(wait_idle());
  auto third = notify("Third", "three");
  EXPECT_TRUE(third) << third.error();

  auto calls = sent();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "First");
  EXPECT_EQ(calls[1].summary, "Third");
}

// With the daemon frozen, notify returns kTimedOut after no less than eight seconds. BUSY stays
// set because the delivery thread still waits on the bus. Once resumed, the daemon answers that
// first call, BUSY clears and a later send succeeds; the first body is still recorded.
TEST_F(NotifyTest, ADaemonThatDoesNotAnswerTimesOutAfterEightSecondsAndKeepsLaterCallsOut) {
  start_daemon();
  stop_daemon();
  const auto started = std::chrono::steady_clock::now();
  auto result = notify("Reminder", "Call back");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kTimedOut);
  EXPECT_GE(waited, 8s);  // a lower bound only: it can never give up earlier

  auto meanwhile = notify("Reminder", "again");
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), kBusy);
  EXPECT_TRUE(n::BUSY.load());

  resume_daemon();  // the daemon finally answers the first notification
  ASSERT_TRUE(wait_idle());
  auto later = notify("Reminder", "at last");
  EXPECT_TRUE(later) << later.error();
  auto calls = sent();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "Call back");
  EXPECT_EQ(calls[1].body, "at last");
}

// No daemon is started, so the name has no owner. The error is the fixed prefix followed by the
// bus error naming ServiceUnknown, and RECENT gains no entry.
TEST_F(NotifyTest, NoDaemonOnTheBusPassesTheSendersErrorOnAndKeepsNothing) {
  const auto before = n::RECENT.entries().size();
  auto result = notify("Reminder", "body");
  ASSERT_FALSE(result);
  const std::string lead = "Could not send the notification: ";
  EXPECT_EQ(result.error().substr(0, lead.size()), lead) << result.error();
  EXPECT_NE(result.error().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << result.error();
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(n::RECENT.entries().size(), before);
}

// RECENT's clock is replaced so ages can be set exactly. Entries older than 600 s are dropped and
// at most 32 are kept, and each dropped entry releases its bus name.
TEST_F(NotifyTest, RecentKeepsThirtyTwoHandlesAndNoneOlderThanTenMinutes) {
  start_daemon();
  // A clock well ahead of real time, so whatever earlier tests left behind is long expired
  // at the first notification here.
  static std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::hours(1)};
  // base is fixed once and the clock returns base + offset, so the test moves time only by
  // changing offset.
  static const auto base = std::chrono::steady_clock::now();
  n::RECENT.set_clock([] { return base + offset.load(); });
  // Puts the real clock back when the test ends, including on an early return from a failed
  // ASSERT, so later tests do not run on this fixed clock.
  struct RestoreClock {
    ~RestoreClock() {
      n::RECENT.set_clock([] { return std::chrono::steady_clock::now(); });
    }
  } restore;

  // Sends one notification, waits for its delivery to finish and returns the bus name of the
  // newest RECENT entry.
  auto show = [&](const std::string& title) {
    auto result = notify(title, "");
    EXPECT_TRUE(result) << title << ": " << (result ? "" : result.error());
    EXPECT_TRUE(wait_idle());
    return n::RECENT.entries().back().bus_name;
  };
  // A name is released on the bus asynchronously, so the loss of its owner is polled for up to 10
  // s.
  auto released = [&](const std::string& name) { return wait_until([&] { return !bus_.has_owner(name); }, 10s); };

  const std::string a = show("a");
  ASSERT_EQ(n::RECENT.entries().size(), 1u);

  offset.store(offset.load() + 600s);  // a is exactly 600 s old: kept
  const std::string b = show("b");
  ASSERT_EQ(n::RECENT.entries().size(), 2u);
  EXPECT_TRUE(bus_.has_owner(a));

  offset.store(offset.load() + 1ns);  // now just over: a goes, b stays
  const std::string c = show("c");
  auto kept = n::RECENT.entries();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].bus_name, b);
  EXPECT_EQ(kept[1].bus_name, c);
  EXPECT_TRUE(released(a));
  EXPECT_TRUE(bus_.has_owner(b));

  // 31 more at the same moment make 33: the oldest (b) is released, 32 stay.
  for (int i = 0; i < 31; ++i) show("d" + std::to_string(i));
  kept = n::RECENT.entries();
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept[0].bus_name, c);
  EXPECT_TRUE(released(b));
  for (const auto& entry : kept) EXPECT_TRUE(bus_.has_owner(entry.bus_name)) << entry.bus_name;
  // 34 Notify calls reached the daemon: a, b, c and the 31 d's, although only 32 handles remain.
  EXPECT_EQ(sent().size(), 34u);
}
