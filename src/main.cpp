// Process entry. The server, the settings store and the command line are not
// wired up yet; for now the program answers its version and says so.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("vlq-connector " VLQ_VERSION "\n", stdout);
      return 0;
    }
  }
  std::fputs("vlq-connector " VLQ_VERSION "\n", stdout);
  std::fputs("The local server is not part of this build yet.\n", stderr);
  return 0;
}
