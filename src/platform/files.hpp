#pragma once
// Whole-file reading and atomic replacement of a small file, for the
// settings file and its transactions. Not for secrets: the bytes pass
// through ordinary strings.
//
// Both are synchronous and may run on any thread. They take no lock: the
// callers serialise their own writers.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlq {

enum class ReadFileError : std::uint8_t {
  not_found,  // no file of that name (a missing parent directory included)
  failed,     // any other failure (a directory, no permission, an I/O error)
};

// Which step of replace_file_atomically failed.
enum class ReplaceFileError : std::uint8_t {
  create,  // the temporary file could not be created (it exists, or no access)
  write,   // writing or flushing the temporary file to the disk failed
  rename,  // moving it over the target failed
};

// Called by Result::value() on an error; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(ReadFileError error,
                                             const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(ReplaceFileError error,
                                             const boost::source_location& loc);

// The whole content of the file at `path`.
Result<std::string, ReadFileError> read_file(const std::filesystem::path& path);

struct ReplaceFileReport {
  // False when the directory could not be flushed after the rename: the
  // target already holds the new content for every reader, but a power loss
  // may still bring the old content back.
  bool directory_synced = false;
};

// Replaces the content of `target` with `bytes` in one step: creates `temp`
// (which must not exist and must be in the target's directory) readable and
// writable by the owner only, writes and flushes it to the disk, renames it
// over `target`, then flushes the directory.
//
// An error means that `target` was not touched: it keeps its old content (or
// stays absent), and a temporary file this call created has been deleted
// again. A file that already existed at `temp` is left alone.
Result<ReplaceFileReport, ReplaceFileError> replace_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes);

}  // namespace vlq
