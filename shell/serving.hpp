// How the custom scheme turns a request address into an embedded file and a response:
// pure functions, so the lookup order, content types and policy text are tested by tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"

namespace shell::serving {

// Whether an address belongs to the application's own origin: exactly the origin, or the origin
// followed by its path, query or fragment. Anything else after it ("corvane://localhost.example",
// a port, user information) names another origin; letter case is not folded.
bool is_own_origin(std::string_view uri);

// The request address reduced to the lookup path: query and fragment cut, the origin
// removed, one trailing "/" removed, percent-decoded as UTF-8, "" → "index.html", one
// leading "/" removed.
std::string request_path(std::string_view uri);

// The keys to try for a path, in order.
std::vector<std::string> candidate_keys(std::string_view path);

// The content type of a response: sniffed from the bytes for binary formats recognisable by
// their first bytes (never for ".svg"), otherwise from the path's last suffix.
std::string content_type(std::string_view request_path, std::string_view bytes);

// The page policy with 'self' ensured in script-src and the hashes appended there.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes);

struct Response {
  int status = 200;
  std::string content_type;
  std::optional<std::string> policy;
  std::string body;
};

// The whole serving step for one request against the embedded files.
Response serve(const Context& context, std::string_view uri);

}  // namespace shell::serving
