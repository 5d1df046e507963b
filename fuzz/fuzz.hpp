#pragma once
// What every fuzz target shares: a property check that stops the run with a report the
// fuzzer keeps as a crash, and views of the fuzzer's input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

// A broken property is a finding like a crash: libFuzzer saves the input that broke it.
#define FUZZ_CHECK(cond)                                                                         \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      std::fprintf(stderr, "propiedad rota: %s (%s:%d)\n", #cond, __FILE__, __LINE__);           \
      std::abort();                                                                              \
    }                                                                                            \
  } while (false)

namespace quelto::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes bytes off the front of the input: selectors and small numbers first, the rest
// as the message.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
  std::span<const std::uint8_t> rest() const { return {data_, size_}; }
  std::string_view rest_text() const { return text_of(data_, size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A fresh folder under /tmp for the files a target reads, removed when the process ends.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    std::string pattern = "/tmp/quelto-fuzz-" + std::string(name) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quelto::fuzz
