/*
 * Tests how a request address becomes a response. request_path reduces a URI to an asset path,
 * candidate_keys turns that path into an ordered list of keys to try, content_type picks a media
 * type, and policy_with_hashes adds a page's script hashes to the content security policy. serve
 * runs all of these against the AssetSource held in a Context. Here a map-backed source supplies
 * the files and a recognisable hash per page, so each result can be traced to the key that
 * answered it. is_own_origin decides which addresses count as this origin.
 */
#include "shell/serving.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace shell;
using namespace shell::serving;

namespace {

// Sixteen bytes with embedded NULs, so the length argument is what keeps them. The cases below
// expect content_type to call these bytes image/png, even under a .txt name or a name with no
// extension.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Ten bytes that begin with a NUL; without the explicit length the string would stop there and be
// empty. The font case expects application/font-sfnt for them.
const std::string kTtf("\0\1\0\0\0\x10\x01\0\0\x04", 10);

// Answers lookups from an in-memory map keyed exactly as candidate_keys spells keys, with a
// leading "/". page_hashes builds its single entry from the path, so a policy shows which page's
// hashes it carries.
class MapSource final : public AssetSource {
 public:
  // std::less<> makes the map's lookup transparent, so find below takes the string_view without
  // building a std::string.
  explicit MapSource(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // For "/help.html" this gives "'sha256-for/help.html'", the text the Serve test expects inside
  // script-src.
  std::vector<std::string> page_hashes(std::string_view path) const override {
    return {"'sha256-for" + std::string(path) + "'"};
  }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The fixed policy already lists 'self' in script-src, so the expected policies show the hashes
// appended after it and the other two directives unchanged.
Context context_with(std::map<std::string, std::string, std::less<>> files) {
  Context context;
  context.csp = "default-src 'self'; script-src 'self'; img-src 'self' data:";
  context.assets = std::make_shared<MapSource>(std::move(files));
  return context;
}

}  // namespace

// From these cases: the query and fragment are dropped, and an empty path becomes index.html. One
// leading and one trailing "/" are cut before percent-decoding. Invalid UTF-8 after decoding
// becomes U+FFFD, and malformed escapes stay verbatim. Any address that is not this exact origin
// yields index.html.
TEST(RequestPath, CutDecodedAndDefaulted) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"corvane://localhost", "index.html"},
      {"corvane://localhost/", "index.html"},
      {"corvane://localhost/?q=1", "index.html"},
      {"corvane://localhost#top", "index.html"},
      {"corvane://localhost/main.js", "main.js"},
      {"corvane://localhost/shell/titlebar.js?v=2#part", "shell/titlebar.js"},
      {"corvane://localhost/list/", "list"},
      {"corvane://localhost/%6Dain.js", "main.js"},
      {"corvane://localhost/shell%2Ftitlebar.js", "shell/titlebar.js"},
      {"corvane://localhost/caf%C3%A9", "caf\u00e9"},
      {"corvane://localhost/bad%FFbyte", "bad\ufffdbyte"},
      {"corvane://localhost/a%ZZ%4", "a%ZZ%4"},
      // The trailing "/" goes before decoding, so an encoded one stays.
      {"corvane://localhost/a%2F", "a/"},
      // Only one leading "/" goes.
      {"corvane://localhost//x", "/x"},
      // Another origin leaves no path at all.
      {"https://example.com/main.js", "index.html"},
      {"corvane://localhost.example/main.js", "index.html"},
      {"corvane://localhost:8080/main.js", "index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
}

// The order is the exact key, then with ".html" added, then the folder's index, then the start
// page. For "index.html" the first and last keys are equal and both are kept, so duplicates are
// not removed.
TEST(CandidateKeys, ExactThenPageThenFolderThenStartPage) {
  EXPECT_EQ(candidate_keys("docs"),
            (std::vector<std::string>{"/docs", "/docs.html", "/docs/index.html", "/index.html"}));
  EXPECT_EQ(candidate_keys("index.html"),
            (std::vector<std::string>{"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}));
}

// The cases show these rules. A .svg name keeps image/svg+xml even over PNG bytes. PNG bytes win
// over a .txt name, and .txt gives text/plain only when the bytes are not recognised. Unknown or
// absent extensions with unrecognised bytes fall back to text/html. "v1.2/readme" shows that a dot
// in a folder name is not taken as an extension.
TEST(ContentType, BytesFirstExceptSvgAndPlainText) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"index.html", "<!doctype html>", "text/html"},
      {"main.js", "export {};", "text/javascript"},
      {"list.css", "body {}", "text/css"},
      {"mark.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"mark.svg", kPng, "image/svg+xml"},
      {"assets/corvane-mark.png", kPng, "image/png"},
      {"fonts/roboto/Roboto-Bold.ttf", kTtf, "application/font-sfnt"},
      {"fonts/roboto/LICENSE.txt", "Apache License", "text/plain"},
      {"notes.txt", kPng, "image/png"},
      {"picture", kPng, "image/png"},
      {"script.js", "true && start();\n", "text/javascript"},
      {"page", "hello", "text/html"},
      {"archive.xyz", "hello", "text/html"},
      {"v1.2/readme", "hello", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.bytes), c.type) << c.path;
}

// script-src gets 'self' if it lacks it and then the hashes in order. If there is no script-src,
// one is appended. Runs of spaces and empty directives between semicolons are collapsed, and a
// trailing separator is dropped.
TEST(PolicyWithHashes, SelfEnsuredAndHashesAppendedToScriptSources) {
  const std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
  struct Case {
    const char* csp;
    const char* policy;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'"},
      {"default-src 'self'; script-src https://cdn.example",
       "default-src 'self'; script-src https://cdn.example 'self' 'sha256-A' 'sha256-B'"},
      {"img-src data:", "img-src data:; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"  default-src   'self' ;;script-src 'self';  ", "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_hashes(c.csp, hashes), c.policy) << c.csp;
  // With no hashes the text comes back unchanged, and 'self' is already present.
  EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

// Keys are tried in candidate_keys order, so "/list" is found before "/list.html". In these cases
// a policy is attached only when the key found is an .html page. "/list" is typed text/html by the
// fallback yet gets none, and an unknown page falls through to the start page.
TEST(Serve, LookupOrderTypesAndPolicy) {
  const Context context = context_with({{"/index.html", "start"},
                                        {"/list", "bare list"},
                                        {"/list.html", "list page"},
                                        {"/help.html", "help page"},
                                        {"/docs/index.html", "docs page"},
                                        {"/main.js", "export {};"}});
  struct Case {
    const char* uri;
    const char* body;
    const char* type;
    bool policy;
  } cases[] = {
      {"corvane://localhost/", "start", "text/html", true},
      {"corvane://localhost/list", "bare list", "text/html", false},  // the exact key wins over ".html"
      {"corvane://localhost/help", "help page", "text/html", true},
      {"corvane://localhost/docs/", "docs page", "text/html", true},
      {"corvane://localhost/no-such-page", "start", "text/html", true},
      {"corvane://localhost/main.js?cache=no", "export {};", "text/javascript", false},
      {"corvane://localhost/%6Dain.js", "export {};", "text/javascript", false},
  };
  for (const auto& c : cases) {
    const Response r = serve(context, c.uri);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(r.policy.has_value(), c.policy) << c.uri;
  }
  // The policy carries the hashes of the page that was found, not of the address asked for.
  EXPECT_EQ(serve(context, "corvane://localhost/help").policy,
            "default-src 'self'; script-src 'self' 'sha256-for/help.html'; img-src 'self' data:");
}

// No candidate exists, not even /index.html, so the result is 500 with a non-empty body and no
// policy. A default Context has no asset source at all and also yields 500.
TEST(Serve, NothingToServeIsAnError) {
  const Response none = serve(context_with({{"/main.js", "x"}}), "corvane://localhost/other");
  EXPECT_EQ(none.status, 500);
  EXPECT_FALSE(none.policy);
  EXPECT_FALSE(none.body.empty());
  EXPECT_EQ(serve(Context{}, "corvane://localhost/").status, 500);
}

// Accepted: the lowercase scheme and host exactly, followed by the end, "/", "?" or "#". Rejected:
// a port, user info, a longer host, a backslash, a different case, a leading space and any other
// scheme.
TEST(OwnOrigin, OnlyTheOriginItselfFollowedByPathQueryOrFragment) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"corvane://localhost", true},
      {"corvane://localhost/", true},
      {"corvane://localhost/index.html", true},
      {"corvane://localhost?x=1", true},
      {"corvane://localhost#top", true},
      {"corvane://localhost.example", false},
      {"corvane://localhost.example/", false},
      {"corvane://localhost:1", false},
      {"corvane://localhost:1/", false},
      {"corvane://localhostx/", false},
      {"corvane://user@localhost/", false},
      {"corvane://localhost@evil.example/", false},
      {"corvane://localhost\\evil", false},
      {"CORVANE://localhost/", false},
      {"corvane://LOCALHOST/", false},
      {"corvane://localhos", false},
      {"corvane:/localhost/", false},
      {"https://localhost/", false},
      {" corvane://localhost/", false},
      {"", false},
      {"about:blank", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(is_own_origin(uri), own) << uri;
}
