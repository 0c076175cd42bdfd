// A second process for the Windows tests:
//   with VLQ_HELPER_ARGS_OUT set, whatever the arguments: writes them to
//                               that file, one per line
//   hold-lock <path>            locks the file without waiting, writes "y" or
//                               "n" and a line feed, then holds the lock until
//                               standard input ends, and exits without
//                               releasing it
//   has-credential <target>     writes "yes" or "no": whether the vault holds
//                               an entry of that target name

#include "platform/data_dirs.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_entry.hpp"
#include "platform/vault_backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  vlq::prepare_process();
  const std::vector<std::string> args = vlq::program_arguments(argc, argv);
  if (const wchar_t* out_name = _wgetenv(L"VLQ_HELPER_ARGS_OUT")) {
    const std::filesystem::path out(out_name);
    const std::filesystem::path part = out.native() + L".part";
    {
      std::ofstream file(part, std::ios::binary);
      for (const std::string& arg : args) file << arg << '\n';
    }
    std::filesystem::rename(part, out);  // whole once it exists
    return 0;
  }
  if (args.size() == 2 && args[0] == "hold-lock") {
    auto lock = vlq::lock_file(vlq::path_from_utf8(args[1]), vlq::LockWait::fail_immediately);
    std::fputs(lock ? "y\n" : "n\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    std::_Exit(0);  // the system must drop the lock with the process
  }
  if (args.size() == 2 && args[0] == "has-credential") {
    const vlq::VaultEntryName name{"", args[1]};
    const auto read = vlq::make_os_vault_backend()->read(name);
    std::fputs(read.status == vlq::VaultStatus::ok ? "yes\n" : "no\n", stdout);
    return read.status == vlq::VaultStatus::failed ? 2 : 0;
  }
  std::fputs("usage: hold-lock <path> | has-credential <target>\n", stderr);
  return 2;
}
