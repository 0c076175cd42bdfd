// The data directory base after the XDG Base Directory rules, with the
// Windows variable LOCALAPPDATA taking precedence when it is set.

#include "platform/data_dirs.hpp"

#include <cstdlib>

namespace vlq {

namespace {

std::optional<std::filesystem::path> absolute_path(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // the empty path is not absolute
  return path;
}

}  // namespace

std::optional<std::filesystem::path> user_data_base() {
  // A LOCALAPPDATA that is set but unusable is an error, not a reason to
  // look elsewhere: the user asked for that place.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) {
    return absolute_path(local);
  }
  // The XDG rules: an unset, empty or relative XDG_DATA_HOME is ignored.
  if (auto xdg = absolute_path(std::getenv("XDG_DATA_HOME"))) return xdg;
  if (auto home = absolute_path(std::getenv("HOME"))) return *home / ".local" / "share";
  return std::nullopt;
}

bool is_absolute_dir(const std::filesystem::path& dir) {
  return dir.native().starts_with('/');
}

}  // namespace vlq
