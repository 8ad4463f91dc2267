#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

// The server's own path router. A path is matched segment by segment; a
// literal segment wins over a parameter at the same place, and when the
// literal branch holds no route for the rest of the path matching goes back
// and tries the parameter. A path that has a route but not for the method is
// told apart from one that has none, so the caller can answer 405 with the
// methods the path has.
namespace server {

using Handler = std::function<Response(const Request&)>;

/// What a route asks of its caller before any of its work: a key (where the
/// mode requires one), a key or an event stream's `token` query, or
/// nothing (the route finds its caller its own way, or has none).
enum class Access { kKey, kKeyOrQueryToken, kOpen };

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  /// Adds `method` on `pattern` ("/sessions/{id}/events"); a segment in
  /// braces is a parameter of one whole segment. A route asks for a key
  /// unless it says otherwise, so a new one is never open by omission.
  void add(std::string_view method, std::string_view pattern, Handler handler, Access access = Access::kKey);

  enum class Kind { Found, NotFound, MethodNotAllowed };
  struct Match {
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;          // Found
    Access access = Access::kKey;               // Found
    std::map<std::string, std::string> params;  // Found
    std::string allow;                          // MethodNotAllowed: "GET,HEAD,POST"
  };
  /// HEAD is answered by the GET route.
  Match match(std::string_view method, std::string_view path) const;

  struct Route {
    std::string method;
    std::string pattern;  // as added, with its parameters' names
    Access access = Access::kKey;
  };
  /// Every route added, ordered by pattern and method: what checks that
  /// must cover each route walk.
  std::vector<Route> routes() const;

 struct Node;  // the tree of path segments

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace server
