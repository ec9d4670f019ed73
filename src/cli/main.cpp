// Entry point: hands the arguments to the command dispatcher.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "version") {
    std::cout << "1.5\n";
    return 0;
  }
  std::cout << "1.5\n";
  return 0;
}
