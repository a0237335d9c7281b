/*
 * Maps a request address on the application's scheme to an embedded file and a whole response.
 * serve reduces the address with request_path and tries each of candidate_keys in order against
 * the context's assets, stopping at the first hit. A hit on an .html key gets a policy built from
 * the context's policy and that page's hashes. Its content type is sniffed from the bytes before
 * the path's suffix decides, and anything missing answers 500 with plain text.
 */
#include "serving.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "owned.hpp"
#include "tarn_text/text.hpp"

namespace shell::serving {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Turns each %XX with two hex digits into one byte and copies every other character unchanged, a
// lone or malformed % included; GLib then repairs any invalid UTF-8 in the result.
std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = tarn_text::hex_digit(text[i + 1]);
      const int lo = tarn_text::hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F": 2 * 16 + 15 = 47, the byte '/'.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return GText(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()))).get();
}

// Only the first 512 bytes are checked; any control byte other than tab, line feed, carriage
// return, form feed or escape makes the bytes binary.
bool looks_like_plain_text(std::string_view bytes) {
  for (unsigned char c : bytes.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
  }
  return true;
}

std::optional<std::string> sniff(std::string_view bytes) {
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  // The first match wins; prefixes holding NUL or high bytes carry explicit lengths so they are
  // not cut short at a NUL.
  static const Magic kMagic[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string_view("\x00\x01\x00\x00", 4), "application/font-sfnt"},
      {"OTTO", "application/font-sfnt"},
      {"true", "application/font-sfnt"},
      {"wOFF", "application/font-woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"%PDF-", "application/pdf"},
  };
  for (const auto& m : kMagic) {
    if (bytes.substr(0, m.prefix.size()) == m.prefix) {
      // A text file that happens to begin like a font tag ("true...") stays text.
      if (std::strcmp(m.type, "application/font-sfnt") == 0 && m.prefix == "true" && looks_like_plain_text(bytes)) {
        continue;
      }
      return std::string(m.type);
    }
  }
  // WebP gets its own test because its tag sits at offset 8, after a four-byte size field.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  if (uri.size() == kOrigin.size()) return true;
  const char next = uri[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

// An address outside the origin leaves the path empty and so yields "index.html". The trailing
// slash is cut before decoding: origin + "/docs/?x=1" becomes "docs", while an encoded slash at
// the end survives.
std::string request_path(std::string_view uri) {
  std::size_t cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  std::string_view path;
  if (is_own_origin(uri)) path = uri.substr(kOrigin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode_utf8(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// For "docs": "/docs", "/docs.html", "/docs/index.html", then "/index.html" as the fallback for
// any path.
std::vector<std::string> candidate_keys(std::string_view path) {
  std::string p(path);
  return {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
}

// The suffix comes from the last dot of the last segment only, so "v1.2/readme" has none and
// "b.tar.gz" an unknown one; both give text/html unless sniffed.
std::string content_type(std::string_view request_path, std::string_view bytes) {
  if (!ends_with(request_path, ".svg")) {
    if (auto sniffed = sniff(bytes)) return *sniffed;
  }
  static const std::map<std::string, std::string, std::less<>> kBySuffix = {
      {"html", "text/html"},     {"htm", "text/html"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},       {"svg", "image/svg+xml"},
      {"txt", "text/plain"},     {"json", "application/json"},
      {"png", "image/png"},      {"ttf", "application/font-sfnt"},
      {"woff2", "font/woff2"},   {"ico", "image/vnd.microsoft.icon"},
  };
  std::size_t slash = request_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  auto it = kBySuffix.find(name.substr(dot + 1));
  return it == kBySuffix.end() ? "text/html" : it->second;
}

// Directives are split on ';' and words on spaces only; empty directives vanish and the text is
// rebuilt with "; ". Every script-src gets 'self' when missing plus all hashes; with none, one is
// added last: "img-src data:" and hash h give "img-src data:; script-src 'self' h".
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // The <= also runs the part after the last ';'; an empty policy gives one empty part and so just
  // a script-src directive.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  bool found = false;
  for (auto& [name, sources] : directives) {
    if (name != "script-src") continue;
    found = true;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.push_back("'self'");
    sources.insert(sources.end(), hashes.begin(), hashes.end());
  }
  if (!found) {
    std::vector<std::string> sources{"'self'"};
    sources.insert(sources.end(), hashes.begin(), hashes.end());
    directives.emplace_back("script-src", std::move(sources));
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// The type is judged from the requested path, not the matched key: "docs" served from "/docs.html"
// has no suffix and gets text/html unless its bytes are sniffed.
Response serve(const Context& context, std::string_view uri) {
  Response response;
  const std::string path = request_path(uri);
  if (!context.assets) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "no embedded files";
    return response;
  }
  for (const auto& key : candidate_keys(path)) {
    auto bytes = context.assets->get(key);
    if (!bytes) continue;
    // The index fallback counts too, so an unknown path served as "/index.html" carries that
    // page's hashes.
    if (ends_with(key, ".html")) response.policy = policy_with_hashes(context.csp, context.assets->page_hashes(key));
    response.content_type = content_type(path, *bytes);
    response.body = std::move(*bytes);
    return response;
  }
  // Reached only when even "/index.html" is missing; the body names the decoded path.
  response.status = 500;
  response.content_type = "text/plain";
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace shell::serving
