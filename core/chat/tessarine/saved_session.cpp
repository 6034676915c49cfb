#include "core/chat/tessarine/saved_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::tessarine {

namespace fs = std::filesystem;

namespace {

bool names_directory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory with every missing ancestor (0777 before the umask); 0 or
// the errno of the mkdir that failed. A directory that exists already, or
// appears meanwhile, is success.
int make_directories(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err != ENOENT) return names_directory(dir) ? 0 : err;
  const fs::path parent = dir.parent_path();
  if (parent == dir || parent.empty()) return err;
  if (int e = make_directories(parent)) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  return names_directory(dir) ? 0 : err;
}

// Creates or truncates `file` with mode 0600 and writes `text`; 0 or the
// errno.
int write_private(const fs::path& file, std::string_view text, int extra_flags) {
  rt::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0600));
  if (!fd) return errno;
  // A file that existed keeps its old mode through O_CREAT.
  if (::fchmod(fd.get(), 0600) != 0) return errno;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

// A path as the failure texts show it: in double quotes with escapes; bytes
// that are not UTF-8 as \xNN.
std::string quoted_path(const fs::path& p) {
  const std::string& bytes = p.native();
  if (text::is_utf8(bytes)) return json::debug_quoted(bytes);
  std::string out = "\"";
  std::string run;  // valid text waiting to be escaped
  auto flush = [&] {
    const std::string q = json::debug_quoted(run);
    out.append(q, 1, q.size() - 2);
    run.clear();
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(bytes, i);
    if (c == U'\uFFFD' && bytes.compare(start, i - start, "\xEF\xBF\xBD") != 0) {
      flush();
      for (std::size_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[k]));
    } else {
      run.append(bytes, start, i - start);
    }
  }
  flush();
  out += '"';
  return out;
}

std::string failure(const char* what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, quoted_path(p), os_error_text(err));
}

}  // namespace

std::optional<std::string> read_saved_session_id(const fs::path& file) {
  auto content = file::read_file(file, kSessionIdFileMax);
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  const std::string_view id = text::trim_white_space(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

bool write_new_session_id(const fs::path& file, const std::string& id) {
  (void)make_directories(file.parent_path());
  // A name of its own, so that no other writer's temporary file is touched.
  fs::path tmp = file;
  tmp += fmt::format(".{}.tmp", uuid::new_v4());
  if (write_private(tmp, id, O_EXCL) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (replace_file(tmp, file)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void remove_saved_session_id(const fs::path& file) { (void)::unlink(file.c_str()); }

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::optional<std::string> write_switched_session_id(const fs::path& file, const std::string& id) {
  const fs::path dir = file.parent_path();
  if (int err = make_directories(dir)) return failure("mkdir", dir, err);
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  if (int err = write_private(tmp, id + "\n", 0)) return failure("write", tmp, err);
  if (auto ec = replace_file(tmp, file)) return failure("rename", tmp, ec.value());
  return std::nullopt;
}

}  // namespace core::tessarine
