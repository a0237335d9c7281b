// The embedded front end as the program carries it, and the compiled-in context around it.
#include "assets.hpp"

#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "app_context.hpp"
#include "shell/serving.hpp"
#include "support/scratch.hpp"

using namespace corvane;

namespace {

// Builds a script source in the form 'sha256-<base64>'. The 32 digest bytes encode to 44 base64
// characters. Adding the 8-character prefix and the closing quote gives 53, the length checked for
// each script hash below.
std::string sha256_source(const std::string& bytes) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* text = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(text) + "'";
  g_free(text);
  return out;
}

// Brotli-encodes at quality 5 into a buffer sized by the encoder's worst-case bound, then shrinks
// the buffer to the length the encoder writes back into size. A failed encode is recorded as a
// test failure, not thrown.
std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Views the string's bytes without copying, so the span is valid only while that string lives and
// is unchanged.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Where each embedded file comes from at build time.
std::filesystem::path source_of(const std::string& key) {
  // The fixed-location keys are checked first because the license key also starts with the font
  // prefix handled below.
  if (key == "/assets/corvane-mark.png")
    return std::filesystem::path(CORVANE_BINARY_DIR) / "generated/corvane-mark.png";
  if (key == "/fonts/roboto/LICENSE.txt") return "/usr/share/common-licenses/Apache-2.0";
  // "/fonts/roboto/" is 14 characters, so substr(14) keeps only the file name, e.g.
  // Roboto-Bold.ttf. Any other key drops its leading slash and resolves under frontend.
  if (key.starts_with("/fonts/roboto/")) return std::filesystem::path(ROBOTO_DIR) / key.substr(14);
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "frontend" / key.substr(1);
}

// Splits a policy on ';' into a directive name and its sources, e.g. "img-src 'self' data:" gives
// img-src → ['self', data:]. Blank parts are skipped, and a repeated name keeps only its last
// sources.
std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream parts(policy);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::stringstream words(part);
    std::string name;
    if (!(words >> name)) continue;
    std::vector<std::string> sources;
    for (std::string w; words >> w;) sources.push_back(w);
    out[name] = sources;
  }
  return out;
}

}  // namespace

// Every key must start with '/', decode to its final byte, equal its build-time source file and
// have a nonzero stored size. A fixed list then names files the front end needs.
TEST(EmbeddedAssets, EveryEntryDecodesToItsSourceFile) {
  const AssetTable table = AssetTable::embedded();
  const auto keys = table.keys();
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) {
    ASSERT_EQ(key.front(), '/') << key;
    auto decoded = table.get(key);
    ASSERT_TRUE(decoded) << key << " does not decode to its last byte";
    // Compared as a flag: a mismatch names the file rather than printing two fonts.
    EXPECT_TRUE(*decoded == support::read_file(source_of(key))) << key << " differs from " << source_of(key);
    EXPECT_GT(table.compressed_size(key), 0u) << key;
  }
  for (const char* needed :
       {"/index.html", "/main.js", "/workspace-markup.js", "/workspace-render.js", "/workspace-actions.js",
        "/workspace-input.js", "/workspace-window.js", "/list.css", "/mark.svg", "/assets/corvane-mark.png",
        "/shell/titlebar.js", "/shell/titlebar.css", "/fonts/roboto/Roboto-Regular.ttf",
        "/fonts/roboto/Roboto-Medium.ttf", "/fonts/roboto/Roboto-Bold.ttf", "/fonts/roboto/Roboto-Black.ttf"}) {
    EXPECT_TRUE(table.get(needed)) << needed;
  }
  // Lookups are exact: a different case, a missing leading slash or an unknown name all give no
  // value.
  EXPECT_FALSE(table.get("/INDEX.HTML"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/no-such-file"));
}

// The expected list is rebuilt from the decoded .js entries in keys() order, so both the content
// and the order of script_hashes are pinned.
TEST(EmbeddedAssets, OneScriptHashPerScriptFileInTableOrder) {
  const AssetTable table = AssetTable::embedded();
  std::vector<std::string> expected;
  for (const auto& key : table.keys()) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(*table.get(key)));
  }
  EXPECT_EQ(table.script_hashes(), expected);
  for (const auto& hash : table.script_hashes()) EXPECT_EQ(hash.size(), 53u) << hash;
  // The start page adds no hash of its own; any page gets the script hashes.
  EXPECT_EQ(table.page_hashes("/index.html"), expected);
  EXPECT_EQ(table.page_hashes("/other.html"), expected);
}

// A table built by hand from one compressed page, two shared script hashes and one hash owned by
// /a.html alone.
TEST(AssetTable, PageHashesFollowTheScriptHashes) {
  const std::string page = compress("<p>hi</p>");
  const generated::AssetData files[] = {{"/a.html", reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
  const AssetTable table(files, {"'sha256-one'", "'sha256-two'"}, {{"/a.html", {"'sha256-own'"}}});
  // A page's own hashes come after the shared script hashes. A page with none of its own gets just
  // the shared list.
  EXPECT_EQ(table.page_hashes("/a.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-own'"}));
  EXPECT_EQ(table.page_hashes("/b.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
  EXPECT_EQ(table.get("/a.html"), "<p>hi</p>");
}

// A long run of one byte makes a short stream that expands far on decoding. Truncation, trailing
// bytes, empty input or non-brotli data each give no value rather than partial text.
TEST(BrotliDecode, WholeStreamsOnly) {
  const std::string text(200000, 'x');
  const std::string stream = compress(text + "end");
  EXPECT_EQ(brotli_decode(bytes_of(stream)), text + "end");
  EXPECT_FALSE(brotli_decode(bytes_of(stream.substr(0, stream.size() - 1))));  // cut short
  EXPECT_FALSE(brotli_decode(bytes_of(stream + "!")));                         // bytes after the end
  EXPECT_FALSE(brotli_decode(bytes_of("")));
  EXPECT_FALSE(brotli_decode(bytes_of("not brotli at all")));
}

// run_inner builds the app context from the embedded table. A second copy of the table supplies
// the expected bodies.
TEST(RealServing, TypesPolicyAndFallbackOfTheEmbeddedFrontEnd) {
  const AppContext context = run_inner(AssetTable::embedded());
  const AssetTable table = AssetTable::embedded();
  const std::string start = *table.get("/index.html");
  struct Case {
    const char* uri;
    const char* key;  // the file whose bytes come back
    const char* type;
    bool policy;
  } cases[] = {
      {"corvane://localhost", "/index.html", "text/html", true},
      {"corvane://localhost/", "/index.html", "text/html", true},
      {"corvane://localhost/no-such-page", "/index.html", "text/html", true},
      {"corvane://localhost/main.js", "/main.js", "text/javascript", false},
      {"corvane://localhost/%6Dain.js?v=1#x", "/main.js", "text/javascript", false},
      {"corvane://localhost/platform.js", "/platform.js", "text/javascript", false},
      {"corvane://localhost/shell%2Ftitlebar.js", "/shell/titlebar.js", "text/javascript", false},
      {"corvane://localhost/list.css", "/list.css", "text/css", false},
      {"corvane://localhost/mark.svg", "/mark.svg", "image/svg+xml", false},
      {"corvane://localhost/assets/corvane-mark.png", "/assets/corvane-mark.png", "image/png", false},
      {"corvane://localhost/fonts/roboto/Roboto-Black.ttf", "/fonts/roboto/Roboto-Black.ttf", "application/font-sfnt",
       false},
      {"corvane://localhost/fonts/roboto/LICENSE.txt", "/fonts/roboto/LICENSE.txt", "text/plain", false},
  };
  // Each URI must answer 200 with the bytes of its listed key. The bare origin, "/" and unknown
  // paths fall back to the start page. Percent-escapes are decoded and query and fragment dropped
  // before lookup. Only the HTML answers carry a policy.
  for (const auto& c : cases) {
    const auto response = shell::serving::serve(context.shell, c.uri);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(response.body, *table.get(c.key)) << c.uri;
    EXPECT_EQ(response.content_type, c.type) << c.uri;
    EXPECT_EQ(response.policy.has_value(), c.policy) << c.uri;
  }

  // The start page's policy must match the configured one in every directive except script-src,
  // which becomes 'self' followed by every script hash in table order.
  const auto policy = directives(*shell::serving::serve(context.shell, "corvane://localhost/").policy);
  auto configured = directives(context.shell.csp);
  std::vector<std::string> scripts = {"'self'"};
  scripts.insert(scripts.end(), table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(policy.at("script-src"), scripts);
  // script-src is removed from both maps so the remaining directives can be compared as whole
  // maps.
  configured.erase("script-src");
  auto rest = policy;
  rest.erase("script-src");
  EXPECT_EQ(rest, configured);
}

// An empty table is enough here, since the checks read only the compiled-in window settings,
// policy, icon, page scripts and rights.
TEST(CompiledInContext, WindowPolicyRightsAndScripts) {
  const AppContext context = run_inner(AssetTable{});
  const shell::Context& s = context.shell;
  EXPECT_EQ(s.product_name, "Corvane");
  EXPECT_EQ(s.version, "0.8.1");
  EXPECT_EQ(s.identifier, "org.tarnwick.list");
  EXPECT_EQ(s.window.label, "main");
  EXPECT_EQ(s.window.title, "List");
  EXPECT_EQ(s.window.start_path, "index.html");
  EXPECT_EQ(std::make_pair(s.window.width, s.window.height), std::make_pair(1440u, 900u));
  EXPECT_EQ(std::make_pair(s.window.min_width, s.window.min_height), std::make_pair(430u, 640u));
  EXPECT_TRUE(s.window.resizable && s.window.decorations && s.window.shadow);
  EXPECT_FALSE(s.window.zoom_keys || s.window.private_browsing);
  EXPECT_TRUE(
      s.csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                        "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: "))
      << s.csp;
  EXPECT_TRUE(s.csp.ends_with(" " + std::string(kServiceOrigin))) << s.csp;
  // 1024 pixels at four bytes each account for the 4096 RGBA bytes.
  EXPECT_EQ(s.icon.width * s.icon.height, 1024u);
  EXPECT_EQ(s.icon.rgba.size(), 4096u);
  EXPECT_EQ(s.page_scripts.size(), 2u);
  EXPECT_NE(s.page_scripts[0].find("__DESKTOP__"), std::string::npos);
  EXPECT_NE(s.page_scripts[1].find("dialog"), std::string::npos);

  // The caption's operations are granted; nothing that changes the window's looks or opens a
  // dialog is.
  for (const char* granted :
       {"window.minimise", "window.toggleMaximise", "window.close", "window.startMove", "window.startResize",
        "window.isMaximised", "window.isFullscreen", "window.isFocused", "event.listen", "event.unlisten"}) {
    // Rights are held per window label, so each grant holds for "main" and for no other label.
    EXPECT_TRUE(s.rights.allows("main", granted)) << granted;
    EXPECT_FALSE(s.rights.allows("other", granted)) << granted;
  }
  for (const char* refused : {"window.setBackgroundColour", "window.setTitle", "window.setDecorations", "window.show",
                              "window.hide", "window.setFullscreen", "window.setAlwaysOnTop", "dialog.open",
                              "dialog.save", "dialog.message", "dialog.ask", "dialog.confirm"}) {
    EXPECT_FALSE(s.rights.allows("main", refused)) << refused;
  }
}
