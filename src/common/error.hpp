#pragma once
// The agent's one error type: a root cause and the phrases that say what was being
// done when it happened, each added by a caller on the way out.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quelto {

class Error {
 public:
  explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }

  // The text of an operating-system error number, as the system words it.
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // Adds an outer phrase ("escribiendo /ruta") around everything already held.
  Error& context(std::string phrase) & {
    chain_.push_back(std::move(phrase));
    return *this;
  }
  Error&& context(std::string phrase) && {
    chain_.push_back(std::move(phrase));
    return std::move(*this);
  }

  // The outermost phrase alone.
  const std::string& outermost() const { return chain_.back(); }
  // The root cause alone.
  const std::string& root_cause() const { return chain_.front(); }
  // Phrases from the outermost to the root cause.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // "context: inner context: cause", the form used in log fields and messages.
  std::string to_string() const;
  // The report written when the process ends on an error:
  // "Error: outer\n\nCaused by:\n    cause" (numbered when there are several causes).
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // root cause first
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string cause) { return std::unexpected(Error(std::move(cause))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context phrase to the error of a failed result, passing success through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view phrase) {
  if (!r) r.error().context(std::string(phrase));
  return r;
}

}  // namespace quelto
