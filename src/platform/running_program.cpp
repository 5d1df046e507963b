#include "platform/running_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/command_runner.hpp"
#include "platform/unique_fd.hpp"

namespace quelto::platform {

namespace {

class HeldImage final : public RunningProgram {
 public:
  HeldImage(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const std::filesystem::path& path() const override { return path_; }

  Status copy_to(const std::filesystem::path& to) override {
    // The descriptor's own entry leads to the held file, never to what has its name now.
    const std::filesystem::path held = "/proc/self/fd/" + std::to_string(fd_.get());
    std::error_code ec;
    std::filesystem::copy_file(held, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(Error::from_error_code(ec));
    return {};
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<RunningProgram>> hold_running_program() {
  UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL));
  auto path = current_executable();
  if (!path) return fail(std::move(path.error()));
  return std::make_unique<HeldImage>(std::move(fd), std::move(*path));
}

}  // namespace quelto::platform
