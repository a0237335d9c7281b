// The attachment commands against the local List service, with a scripted file dialog in
// place of the desktop's file chooser.
#include "attachments.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api.hpp"
#include "router.hpp"
#include "session.hpp"
#include "shell/command.hpp"
#include "support/local_service.hpp"
#include "support/routed.hpp"
#include "support/scratch.hpp"
#include "support/scripted_dialog.hpp"
#include "tarn_platform/file_dialog.hpp"
#include "tarn_signin/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace api = corvane::api;
namespace rt = shell::rt;
namespace settings = tarn_signin::settings;
using corvane::attachments::kChooseSmallerFile;
using nlohmann::json;

// Size limit in bytes for both upload and download; the tests probe it exactly and one byte past
// it.
constexpr std::size_t kLimit = 26214400;

using support::failure;
using support::json_path;
using support::names_in;
using support::text_of;

// Root reads and writes past permission bits; a person's account does not. This takes that
// override away from the calling thread only (capabilities are per thread on Linux).
void drop_file_override_for_this_thread() {
  // Header version 3 pairs with two data words. data[0] holds capabilities 0 to 31, which include
  // both file overrides. Only the effective set is cleared; the permitted set is left as read.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    const json seeded =
        service.seed({{"users",
                       {{{"key", "ann"}, {"username", "ann"}, {"token", "ann-token"}},
                        {{"key", "bob"}, {"username", "bob"}, {"token", "bob-token"}}}},
                      {"todos",
                       {{{"key", "t1"},
                         {"owner", "ann"},
                         {"title", "Quarterly figures"},
                         {"attachments", {{{"key", "a1"}, {"name", "figures.bin"}, {"base64", "AAECA/9/gA=="}}}}}}}});
    todo = seeded["todos"][0]["id"].get<long>();
    attachment = seeded["attachments"][0]["id"].get<long>();
    set("accountToken", "ann-token");
    set("listApiBase", service.origin() + "/api");
    // Clearing the log after seeding means every logged request in a test came from the command
    // under test.
    service.clear_log();
  }

  void set(const std::string& key, const json& value) { ASSERT_TRUE(settings::set(app, key, value)); }

  // spawn runs the command on the runtime and join blocks until it ends, so each call returns the
  // command's reply text or its error text.
  std::expected<std::string, std::string> upload(json id) {
    return rt::spawn(corvane::attachments::list_attachment_upload(app, std::move(id))).join();
  }
  std::expected<std::string, std::string> download(json id, std::optional<std::string> name = std::nullopt,
                                                   std::optional<std::string> suggested = std::nullopt) {
    return rt::spawn(corvane::attachments::list_attachment_download(app, std::move(id), std::move(name),
                                                                    std::move(suggested)))
        .join();
  }

  json stored_attachments() { return service.state()["attachments"]; }
  std::size_t upload_requests() {
    std::size_t count = 0;
    // Each POST in the log counts as one upload that reached the service.
    for (const json& entry : service.log()) count += entry["method"] == "POST";
    return count;
  }

  // Members are built in declaration order, so home exists before the two environment overrides
  // that name its path. They are destroyed in reverse, restoring the environment before the
  // directory goes.
  support::TempDir home;
  support::ScopedEnv home_env{"HOME", home.path().string()};
  support::ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  support::ScriptedDialogs app;
  support::LocalService service;
  long todo = 0;
  long attachment = 0;
};

// ---- Upload -----------------------------------------------------------------------------------

TEST_F(Attachments, PickedFileGoesAsOneFormPartUnderItsSafeName) {
  fs::create_directory(home / "in");
  // The colon and question mark in the name must be removed from the stored and sent file name.
  const fs::path picked = home / "in/Q3: report?.bin";
  // The bytes hold a NUL, CR LF and a dash pair like a multipart boundary line. The length 13 is
  // given explicitly so the embedded NUL doesn't end the string.
  const std::string bytes("\x00\x01\r\n--binary\xFF", 13);
  support::write_file(picked, bytes);
  app.answer(picked);

  const auto result = upload(todo);
  ASSERT_TRUE(result) << result.error();
  const json reply = json::parse(*result);
  EXPECT_EQ(reply["status"], 201);
  EXPECT_EQ(reply["body"]["name"], "Q3 report.bin");
  // The raw reply text is checked too, so status must be serialised before body.
  EXPECT_TRUE(result->starts_with("{\"status\":201,\"body\":{")) << *result;

  const json stored = stored_attachments();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["name"], "Q3 report.bin");
  EXPECT_EQ(stored[1]["size"], bytes.size());
  EXPECT_EQ(stored[1]["content_type"], "application/octet-stream");

  const json log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/todos/" + std::to_string(todo) + "/attachments/");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer ann-token");
  EXPECT_TRUE(log[0]["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  const std::string excerpt = log[0]["body_excerpt"];
  EXPECT_NE(excerpt.find("Content-Disposition: form-data; name=\"file\"; filename=\"Q3 report.bin\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n"),
            std::string::npos)
      << excerpt;

  const auto shown = app.shown();
  ASSERT_EQ(shown.size(), 1u);
  // With no folder remembered yet, the open dialog starts in HOME with no title, proposed name or
  // filters.
  EXPECT_EQ(shown[0].kind, shell::FileDialogKind::Open);
  EXPECT_EQ(shown[0].directory, home.path());
  EXPECT_EQ(shown[0].title, std::nullopt);
  EXPECT_EQ(shown[0].file_name, std::nullopt);
  EXPECT_TRUE(shown[0].filters.empty());

  // The next dialog starts in the folder of the file just picked.
  app.cancel();
  // A cancelled dialog yields the text "null" and sends nothing.
  EXPECT_EQ(text_of(upload(todo)), "null");
  EXPECT_EQ(app.shown()[1].directory, home / "in");
}

// remember_folder_of stores the parent of the given path. Two cancelled dialogs, one given the id
// as a number and one as a string, leave that folder in place.
TEST_F(Attachments, CancelSendsNothingAndKeepsTheRememberedFolder) {
  fs::create_directory(home / "kept");
  tarn_platform::file_dialog::remember_folder_of(home / "kept/file");
  app.cancel();
  app.cancel();
  EXPECT_EQ(text_of(upload(todo)), "null");
  EXPECT_EQ(text_of(upload(std::to_string(todo))), "null");
  EXPECT_EQ(app.shown()[1].directory, home / "kept");
  EXPECT_TRUE(service.log().empty());
}

// Both files are queued as dialog answers. The first upload sends exactly kLimit bytes; the second
// is refused locally. The service therefore sees one POST and stores one new attachment.
TEST_F(Attachments, FileOfExactlyTheLimitIsSentAndOneByteMoreIsNot) {
  support::write_file(home / "limit.bin", std::string(kLimit, 'L'));
  support::write_file(home / "over.bin", std::string(kLimit + 1, 'O'));
  app.answer(home / "limit.bin");
  app.answer(home / "over.bin");

  const auto sent = upload(todo);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(json::parse(*sent)["status"], 201);
  EXPECT_EQ(text_of(upload(todo)), failure(kChooseSmallerFile));
  const json stored = stored_attachments();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["size"], kLimit);
  EXPECT_EQ(upload_requests(), 1u);
}

// A pipe, an endless device and a folder all count as too big to send. A missing file reports the
// system's error text. A location known only by URI is refused before any read.
TEST_F(Attachments, ChoicesThatAreNoReadableSmallFileSendNothing) {
  const fs::path fifo = home / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes to it: opening must not wait
  fs::create_directory(home / "folder");
  struct Case {
    std::optional<shell::FilePath> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {shell::FilePath::local(fifo), failure(kChooseSmallerFile)},
      {shell::FilePath::local("/dev/zero"), failure(kChooseSmallerFile)},
      {shell::FilePath::local(home / "folder"), failure(kChooseSmallerFile)},
      {shell::FilePath::local(home / "gone.txt"), failure("Could not read the chosen file: No such file or directory")},
      {shell::FilePath::uri("smb://server/share/a.txt"),
       failure("the chosen location is not a file on this computer: smb://server/share/a.txt")},
  };
  // Each case queues one answer and runs one upload; the log must stay empty after all of them.
  for (const auto& c : cases) {
    app.answer(c.answer);
    EXPECT_EQ(text_of(upload(todo)), c.expected);
  }
  EXPECT_TRUE(service.log().empty());
}

// With no permission bits set, the hook given with the answer drops the file override for its
// thread, so the refusal and the system's text appear even when tests run as root.
TEST_F(Attachments, FileWithoutReadPermissionIsRefusedWithTheSystemText) {
  support::write_file(home / "secret.txt", "private");
  fs::permissions(home / "secret.txt", fs::perms::none);
  app.answer(home / "secret.txt", [] { drop_file_override_for_this_thread(); });
  EXPECT_EQ(text_of(upload(todo)), failure("Could not read the chosen file: Permission denied"));
  EXPECT_TRUE(service.log().empty());
}

// The hook runs while the dialog is shown and switches the token to bob's. The upload then stops
// with kSignInChanged before any request, so the seeded attachment stays the only one.
TEST_F(Attachments, SignInChangedWhileTheOpenDialogWasShownSendsNothing) {
  support::write_file(home / "a.txt", "a");
  app.answer(home / "a.txt", [&] { set("accountToken", "bob-token"); });
  EXPECT_EQ(text_of(upload(todo)), failure(corvane::kSignInChanged));
  EXPECT_TRUE(service.log().empty());
  EXPECT_EQ(stored_attachments().size(), 1u);
}

// A delay fault holds the POST. wait_for_request confirms it reached the service before the token
// changes, so the change lands mid-request and the reply is dropped.
TEST_F(Attachments, SignInChangedWhileARequestRanDropsTheAnswer) {
  support::write_file(home / "a.txt", "a");
  service.fault({{"path", "/api/todos/"}, {"method", "POST"}, {"kind", "delay"}, {"delay", 1}});
  app.answer(home / "a.txt");
  auto pending = rt::spawn(corvane::attachments::list_attachment_upload(app, todo));
  ASSERT_TRUE(service.wait_for_request("POST", "/api/todos/"));
  set("accountToken", "bob-token");
  EXPECT_EQ(text_of(pending.join()), failure(corvane::kSignInChanged));

  // A download whose sign-in changes while its request runs opens no dialog.
  set("accountToken", "ann-token");
  service.fault({{"path", "/api/attachments/"}, {"method", "GET"}, {"kind", "delay"}, {"delay", 1}});
  auto fetching = rt::spawn(corvane::attachments::list_attachment_download(app, attachment, "f.bin", std::nullopt));
  ASSERT_TRUE(service.wait_for_request("GET", "/api/attachments/"));
  set("accountToken", "bob-token");
  EXPECT_EQ(text_of(fetching.join()), failure(corvane::kSignInChanged));
  // The only dialog recorded is the upload's, so the download stopped before showing a save
  // dialog.
  EXPECT_EQ(app.shown().size(), 1u);
}

// A 413 with a JSON detail comes back as an ordinary reply holding status, body and a null etag. A
// dropped connection turns into api::kUploadFailure.
TEST_F(Attachments, UploadRefusalsAreRepliesAndNoAnswerIsTheUploadFailure) {
  support::write_file(home / "a.txt", "a");
  service.fault({{"path", "/api/todos/"},
                 {"method", "POST"},
                 {"kind", "status"},
                 {"status", 413},
                 {"json", {{"detail", "Too big."}}}});
  app.answer(home / "a.txt");
  EXPECT_EQ(text_of(upload(todo)), "{\"status\":413,\"body\":{\"detail\":\"Too big.\"},\"etag\":null}");

  service.fault({{"path", "/api/todos/"}, {"method", "POST"}, {"kind", "drop"}});
  app.answer(home / "a.txt");
  EXPECT_EQ(text_of(upload(todo)), failure(api::kUploadFailure));
}

// The ids "0", an empty array and "12a" fail validation, and a null token fails sign-in, all
// before any dialog or request.
TEST_F(Attachments, BadIdOrNoSignInFailsBeforeAnyDialog) {
  EXPECT_EQ(text_of(upload("0")), failure(api::kIdInvalid));
  EXPECT_EQ(text_of(upload(json::array())), failure(api::kIdInvalid));
  EXPECT_EQ(text_of(download("12a")), failure(api::kIdInvalid));
  set("accountToken", nullptr);
  EXPECT_EQ(text_of(upload(todo)), failure(corvane::kSignInFirst));
  EXPECT_EQ(text_of(download(attachment)), failure(corvane::kSignInFirst));
  EXPECT_TRUE(app.shown().empty());
  EXPECT_TRUE(service.log().empty());
}

// ---- Download ---------------------------------------------------------------------------------

TEST_F(Attachments, DownloadIsSavedWhereTheUserChose) {
  fs::create_directory(home / "saved");
  app.answer(home / "saved/copy.bin");
  EXPECT_EQ(text_of(download(attachment, "figures.bin")), json_path(home / "saved/copy.bin"));
  EXPECT_EQ(support::read_file(home / "saved/copy.bin"), std::string("\x00\x01\x02\x03\xFF\x7F\x80", 7));

  const json log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/api/attachments/" + std::to_string(attachment) + "/download/");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer ann-token");

  const auto shown = app.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, shell::FileDialogKind::Save);
  EXPECT_EQ(shown[0].file_name, "figures.bin");
  EXPECT_EQ(shown[0].directory, home.path());
  EXPECT_EQ(shown[0].title, std::nullopt);
  EXPECT_TRUE(shown[0].filters.empty());
}

TEST_F(Attachments, ProposedNameAndCancelWritesNothing) {
  struct Case {
    std::optional<std::string> name, suggested;
    std::string proposed;
  };
  // Folder parts are stripped from the name, and from the suggestion up to its last backslash. An
  // empty name gives "corvane-file" without falling back to the suggestion. With neither given,
  // "attachment" is proposed.
  const std::vector<Case> cases = {
      {"../../notes.txt", std::nullopt, "notes.txt"},
      {"", "ignored.txt", "corvane-file"},
      {std::nullopt, "C:\\from\\suggested.txt", "suggested.txt"},
      {std::nullopt, std::nullopt, "attachment"},
  };
  for (const auto& c : cases) {
    app.cancel();
    EXPECT_EQ(text_of(download(attachment, c.name, c.suggested)), "null");
  }
  const auto shown = app.shown();
  ASSERT_EQ(shown.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shown[i].file_name, cases[i].proposed) << i;
  // Every dialog was cancelled, so HOME holds nothing but the config folder.
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{".config"});
}

// A missing id gets the service's own 404 detail. A string detail is used as is, even when empty,
// and a non-empty text body is used whole. An empty body, a non-string detail or non-object JSON
// gives api::kDownloadRefused.
TEST_F(Attachments, RefusedDownloadFailsWithItsDetailBeforeAnyDialog) {
  struct Case {
    json fault;  // nothing: the service's own answer
    std::string expected;
  };
  const std::string path = "/api/attachments/";
  const std::vector<Case> cases = {
      {json(), "Not found."},
      {{{"status", 404}, {"json", {{"detail", "Gone for good."}}}}, "Gone for good."},
      {{{"status", 404}, {"json", {{"detail", ""}}}}, ""},
      {{{"status", 404}, {"body", ""}}, api::kDownloadRefused},
      {{{"status", 404}, {"body", "plain words from a proxy"}}, "plain words from a proxy"},
      {{{"status", 500}, {"json", {{"detail", 5}}}}, api::kDownloadRefused},
      {{{"status", 403}, {"json", {"not", "an object"}}}, api::kDownloadRefused},
  };
  for (const auto& c : cases) {
    long id = attachment;
    // A case with no fault asks for an id 1000 above the seeded one, which the service does not
    // hold, instead of injecting a status.
    if (c.fault.is_null()) {
      id = attachment + 1000;
    } else {
      json fault = c.fault;
      fault["path"] = path;
      fault["kind"] = "status";
      service.fault(fault);
    }
    EXPECT_EQ(text_of(download(id, "x.txt")), failure(c.expected)) << c.fault.dump();
  }
  EXPECT_TRUE(app.shown().empty());

  // A dropped connection gives api::kDownloadFailure, still with no dialog.
  service.fault({{"path", path}, {"kind", "drop"}});
  EXPECT_EQ(text_of(download(attachment, "x.txt")), failure(api::kDownloadFailure));
  EXPECT_TRUE(app.shown().empty());
}

TEST_F(Attachments, DownloadBodyOverTheLimitFailsBeforeAnyDialog) {
  const std::string path = "/api/attachments/";
  // One byte over the limit is refused whether or not the body is chunked. A chunked body of
  // exactly the limit is then saved whole.
  for (const bool chunked : {false, true}) {
    service.fault({{"path", path}, {"kind", "large"}, {"size", kLimit + 1}, {"chunked", chunked}});
    EXPECT_EQ(text_of(download(attachment, "big.bin")), failure(api::kResponseTooLarge)) << chunked;
  }
  EXPECT_TRUE(app.shown().empty());

  service.fault({{"path", path}, {"kind", "large"}, {"size", kLimit}, {"chunked", true}});
  app.answer(home / "exact.bin");
  EXPECT_EQ(text_of(download(attachment, "exact.bin")), json_path(home / "exact.bin"));
  EXPECT_EQ(fs::file_size(home / "exact.bin"), kLimit);
}

TEST_F(Attachments, SignInChangedWhileTheSaveDialogWasShownWritesNothing) {
  // The token changes while the save dialog is open, so nothing is written to the chosen path.
  app.answer(home / "copy.bin", [&] { set("accountToken", "bob-token"); });
  EXPECT_EQ(text_of(download(attachment, "figures.bin")), failure(corvane::kSignInChanged));
  EXPECT_FALSE(fs::exists(home / "copy.bin"));
}

TEST_F(Attachments, UnwritableTargetFailsAndAFailedWriteLeavesTheOldFileWhole) {
  // A target inside a folder that doesn't exist fails with the system's error text.
  app.answer(home / "missing/copy.bin");
  EXPECT_EQ(text_of(download(attachment, "figures.bin")),
            failure("Could not save the attachment: No such file or directory"));

  // A download that replaces a file and fails halfway: the file-size limit stops the write as
  // a full disk would.
  const std::string old_text = "kept";
  support::write_file(home / "copy.bin", old_text);
  // A 1048576-byte body meets a 65536-byte file-size limit set in the dialog hook, so the write
  // starts and then fails partway.
  service.fault({{"path", "/api/attachments/"}, {"kind", "large"}, {"size", 1024 * 1024}});
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // With SIGXFSZ ignored, a write past the limit fails with "File too large" instead of ending the
  // test process.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  app.answer(home / "copy.bin", [&] {
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
  });
  // The limit and the signal handler are restored right after the download, before any check that
  // could stop the test.
  const auto result = download(attachment, "figures.bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(text_of(result), failure("Could not save the attachment: File too large"));
  // The old contents survive and HOME gains no other file, so the failed write left neither a
  // changed target nor a leftover file.
  EXPECT_TRUE(support::read_file(home / "copy.bin") == old_text) << "the old file changed";
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{".config", "copy.bin"}));
}

// ---- Through the router -----------------------------------------------------------------------

using support::Answer;
using support::route;

TEST_F(Attachments, RouterReadsTheArgumentsInOrder) {
  support::write_file(home / "r.txt", "routed");
  app.answer(home / "r.txt");
  const Answer uploaded = route(app, "list_attachment_upload", {{"todoId", std::to_string(todo)}});
  ASSERT_TRUE(uploaded.ok) << uploaded.text;
  EXPECT_EQ(json::parse(uploaded.text)["status"], 201);

  app.answer(home / "r-copy.txt");
  // The download uses the id from the upload reply, so the saved copy holds the uploaded text.
  const long new_id = json::parse(uploaded.text)["body"]["id"];
  const Answer downloaded =
      route(app, "list_attachment_download", {{"attachmentId", new_id}, {"name", "r.txt"}, {"suggestedName", nullptr}});
  ASSERT_TRUE(downloaded.ok) << downloaded.text;
  EXPECT_EQ(support::read_file(home / "r-copy.txt"), "routed");

  const Answer no_id = route(app, "list_attachment_upload", json::object());
  EXPECT_TRUE(no_id.text.starts_with("invalid args `todoId` for command `list_attachment_upload`")) << no_id.text;
  const Answer bad_name = route(app, "list_attachment_download", {{"attachmentId", attachment}, {"name", 5}});
  EXPECT_TRUE(bad_name.text.starts_with("invalid args `name` for command `list_attachment_download`")) << bad_name.text;
  EXPECT_EQ(app.shown().size(), 2u);
}

}  // namespace
