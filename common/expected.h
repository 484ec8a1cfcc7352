// A value or an error text: the result type of every reader that can refuse its input.
// A small stand-in for std::expected, which the C++20 toolchains used here (g++ 12, clang 14) lack.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace orvanti {

// The error side of an Expected, spelled at the return site: `return Unexpected{"bad input"};`.
struct Unexpected {
  std::string error;
};

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Unexpected failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // REQUIRES: has_value().
  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !has_value().
  const std::string& error() const {
    assert(!has_value());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, std::string> state_;
};

}  // namespace orvanti
