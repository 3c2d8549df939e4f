#pragma once
// Errors as values. An Error carries a kind that callers test through any
// amount of wrapping, and a message that already holds its context chain
// ("open database /x/korvel.db: unable to open database file").
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace korvel {

enum class ErrorKind : uint8_t { Other, NotFound, Invalid, Conflict, Cancelled, OutsideRoot, Busy };

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  bool Is(ErrorKind k) const { return kind == k; }
  const std::string& What() const { return message; }
};

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(Error e) : tl::expected<T, Error>(tl::unexpect, std::move(e)) {}
};

template <>
class [[nodiscard]] Result<void> : public tl::expected<void, Error> {
 public:
  using tl::expected<void, Error>::expected;
  Result() : tl::expected<void, Error>() {}
  Result(Error e) : tl::expected<void, Error>(tl::unexpect, std::move(e)) {}
};

inline Result<void> Ok() { return {}; }

// Makes a new error: MakeError(ErrorKind::NotFound, "manga {} not found", id).
template <class... A>
Error MakeError(ErrorKind kind, fmt::format_string<A...> f, A&&... a) {
  return Error{kind, fmt::format(f, std::forward<A>(a)...)};
}
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error{ErrorKind::Other, fmt::format(f, std::forward<A>(a)...)};
}

// Wraps a cause with context, keeping its kind: Wrap(err, "open database {}", path)
// gives "open database /x: <cause>".
template <class... A>
Error Wrap(const Error& cause, fmt::format_string<A...> f, A&&... a) {
  return Error{cause.kind, fmt::format(f, std::forward<A>(a)...) + ": " + cause.message};
}

namespace detail {
template <class T>
decltype(auto) TakeValue(Result<T>& r) {
  return std::move(*r);
}
inline void TakeValue(Result<void>&) {}
template <class T>
decltype(auto) TakeValue(tl::expected<T, Error>& r) {
  return std::move(*r);
}
inline void TakeValue(tl::expected<void, Error>&) {}
}  // namespace detail

}  // namespace korvel

// Each use names its own variable, so nested uses do not shadow one another.
#define KORVEL_TRY_CAT_(a, b) a##b
#define KORVEL_TRY_CAT(a, b) KORVEL_TRY_CAT_(a, b)

#define KORVEL_TRY_(expr, r)                              \
  __extension__({                                         \
    auto&& r = (expr);                                    \
    if (!r) [[unlikely]]                                  \
      return ::tl::make_unexpected(std::move(r.error())); \
    ::korvel::detail::TakeValue(r);                       \
  })
#define KORVEL_TRY_WRAP_(expr, r, ...)                                      \
  __extension__({                                                           \
    auto&& r = (expr);                                                      \
    if (!r) [[unlikely]]                                                    \
      return ::tl::make_unexpected(::korvel::Wrap(r.error(), __VA_ARGS__)); \
    ::korvel::detail::TakeValue(r);                                         \
  })
#define KORVEL_CO_TRY_(expr, r)                              \
  __extension__({                                            \
    auto&& r = (expr);                                       \
    if (!r) [[unlikely]]                                     \
      co_return ::tl::make_unexpected(std::move(r.error())); \
    ::korvel::detail::TakeValue(r);                          \
  })

// Early return on failure; the expression's value otherwise.
#define TRY(expr) KORVEL_TRY_(expr, KORVEL_TRY_CAT(try_r_, __COUNTER__))
// Same, wrapping the error with context on the way out.
#define TRY_WRAP(expr, ...) KORVEL_TRY_WRAP_(expr, KORVEL_TRY_CAT(try_r_, __COUNTER__), __VA_ARGS__)
#define CO_TRY(expr) KORVEL_CO_TRY_(expr, KORVEL_TRY_CAT(try_r_, __COUNTER__))
