#pragma once
// The per-user base directory under which the program keeps its data and
// the vault's coordination lock.
//
// On Linux: the environment variable LOCALAPPDATA when it is set (the same
// name as on Windows, so that one setting moves both the data and the lock;
// a value that is empty or not absolute makes the base unavailable rather
// than falling back), else $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share when HOME is an absolute path.
//
// The environment is read anew at every call; nothing is created. Safe on
// any thread as long as nobody changes the environment meanwhile.

#include <filesystem>
#include <optional>

namespace vlq {

// None when no usable base can be found.
std::optional<std::filesystem::path> user_data_base();

}  // namespace vlq
