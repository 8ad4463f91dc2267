#pragma once

namespace support {

/// A visitor built from lambdas, one per alternative: `std::visit(overloaded{
/// [](const A&) {...}, [](const B&) {...}}, v)`. With no catch-all arm a new
/// alternative fails to compile where it is not handled.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace support
