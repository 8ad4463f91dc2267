/*
 * Keeps handlers in a tree with one level per path segment, and answers lookups and listings by
 * walking it. Adding a route and matching a request cut their paths with the same splitter, so a
 * pattern and a path agree on what a segment is. The walk picks a node by path alone; only then is
 * the method looked up there. A match hands out a pointer to the handler stored in the tree, so it
 * must not outlive the router or a replacement of that route.
 */
#include "server/router.hpp"

#include <algorithm>
#include <tuple>

namespace server {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  // Set by the first pattern that puts a parameter here; later patterns share it. After "/a/{id}",
  // adding "/a/{key}/b" still yields the value under "id".
  std::string param_name;
  struct Route {
    Handler handler;
    Access access;
  };
  std::map<std::string, Route, std::less<>> handlers;  // by method
};

namespace {

// Drops one leading slash only: "/" and "" give no segments, "/a/" gives "a" and "", so a trailing
// slash makes a different path. The views point into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Access access) {
  Node* node = root_.get();
  for (auto segment : split_path(pattern)) {
    if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(segment.substr(1, segment.size() - 2));
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Adding the same method and pattern again replaces the handler and its access.
  node->handlers.insert_or_assign(std::string(method), Node::Route{std::move(handler), access});
}

namespace {

using Params = std::map<std::string, std::string>;

template <class NodeT>
const NodeT* find_route(const NodeT* node, const std::vector<std::string_view>& segments, std::size_t at,
                        Params& params) {
  // A node that is only a step on the way to longer routes counts as no route.
  if (at == segments.size()) return node->handlers.empty() ? nullptr : node;
  const auto segment = segments[at];
  if (auto it = node->literals.find(segment); it != node->literals.end()) {
    if (const NodeT* found = find_route(it->second.get(), segments, at + 1, params)) return found;
  }
  // A parameter never takes an empty segment, so "/sessions/" doesn't match "/sessions/{id}".
  if (node->param && !segment.empty()) {
    auto slot = params.insert_or_assign(node->param_name, std::string(segment)).first;
    if (const NodeT* found = find_route(node->param.get(), segments, at + 1, params)) return found;
    // The branch failed, so its value must not show up in a match found elsewhere.
    params.erase(slot);
  }
  return nullptr;
}

}  // namespace

namespace {

void collect(const Router::Node& node, const std::string& prefix, std::vector<Router::Route>& out);

}  // namespace

std::vector<Router::Route> Router::routes() const {
  std::vector<Route> out;
  collect(*root_, "", out);
  std::sort(out.begin(), out.end(), [](const Route& a, const Route& b) {
    return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
  });
  return out;
}

namespace {

void collect(const Router::Node& node, const std::string& prefix, std::vector<Router::Route>& out) {
  for (const auto& [method, route] : node.handlers) {
    // Only handlers on the root have an empty prefix.
    out.push_back(Router::Route{method, prefix.empty() ? "/" : prefix, route.access});
  }
  for (const auto& [segment, child] : node.literals) collect(*child, prefix + "/" + segment, out);
  if (node.param) collect(*node.param, prefix + "/{" + node.param_name + "}", out);
}

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match out;
  Params params;
  const Node* node = find_route(root_.get(), split_path(path), 0, params);
  if (!node) return out;
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  if (auto it = node->handlers.find(wanted); it != node->handlers.end()) {
    out.kind = Kind::Found;
    out.handler = &it->second.handler;
    out.access = it->second.access;
    out.params = std::move(params);
    return out;
  }
  // The node has at least one handler, so the list is never empty. With GET and POST it reads
  // "GET,HEAD,POST", in the map's order.
  out.kind = Kind::MethodNotAllowed;
  for (const auto& [name, route] : node->handlers) {
    if (!out.allow.empty()) out.allow += ',';
    out.allow += name;
    if (name == "GET") out.allow += ",HEAD";
  }
  return out;
}

}  // namespace server
