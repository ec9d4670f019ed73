// Entry point: hands the arguments to the command dispatcher.
#include "cli/commands.hpp"

int main(int argc, char** argv) {
  cli::Args args(argv + 1, argv + argc);
  return cli::Main(args);
}
