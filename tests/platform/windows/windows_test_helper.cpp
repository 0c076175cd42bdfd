// A second process for the Windows tests:
//   with VLQ_HELPER_ARGS_OUT set, whatever the arguments: writes them to
//                               that file, one per line
//   hold-lock <path>            locks the file without waiting, writes "y" or
//                               "n" and a line feed, then holds the lock until
//                               standard input ends, and exits without
//                               releasing it
//   has-credential <target>     writes "yes" or "no": whether the vault holds
//                               an entry of that target name
//   trust-root <pem file>       puts the root certificate in the machine's
//                               trusted root store, writes "added"
//   distrust-root <pem file>    takes it out again, writes "removed"

#include "platform/data_dirs.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_entry.hpp"
#include "platform/vault_backend.hpp"
#include "support/trusted_root.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  vlq::prepare_process();
  const auto read = vlq::program_arguments(argc, argv);
  if (!read) return 3;
  std::vector<std::string> args;
  for (const vlq::ProgramArgument& arg : *read) args.push_back(arg.value_or("<not text>"));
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
  if (args.size() == 2 && (args[0] == "trust-root" || args[0] == "distrust-root")) {
    std::ifstream in(vlq::path_from_utf8(args[1]), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool done = false;
    if (args[0] == "trust-root") {
      vlq::test::TrustedRoot root(pem);
      done = root.added();
      root.keep();
    } else {
      done = vlq::test::TrustedRoot::remove(pem);
    }
    std::fputs(!done ? "failed\n" : args[0] == "trust-root" ? "added\n" : "removed\n", stdout);
    return done ? 0 : 2;
  }
  std::fputs(
      "usage: hold-lock <path> | has-credential <target> | trust-root <pem file> | "
      "distrust-root <pem file>\n",
      stderr);
  return 2;
}
