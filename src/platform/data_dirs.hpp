#pragma once
// The per-user base directory under which the program keeps its data and
// the vault's coordination lock, and the platform's rule for an absolute
// data directory.
//
// On Windows the base is the environment variable LOCALAPPDATA, which must
// be an absolute path. On Linux: LOCALAPPDATA when it is set (the same name
// as on Windows, so that one setting moves both the data and the lock; a
// value that is empty or not absolute makes the base unavailable rather
// than falling back), else $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share when HOME is an absolute path.
//
// The environment is read anew at every call; nothing is created. Safe on
// any thread as long as nobody changes the environment meanwhile.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vlq {

// None when no usable base can be found.
std::optional<std::filesystem::path> user_data_base();

// Whether `dir` is absolute by the platform's rule. Linux: it begins with
// "/". Windows: a drive letter, a colon and a separator (either slash), or
// two separators at the start (a UNC share, or the verbatim and device
// forms); one leading separator, or a drive letter and colon without a
// separator after them, is not absolute. The empty path is not absolute.
bool is_absolute_dir(const std::filesystem::path& dir);

// The path named by UTF-8 `text` (a command-line value), whatever the
// platform's own encoding of paths.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace vlq
