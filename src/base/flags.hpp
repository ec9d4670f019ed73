// Per-command flag sets: -x or --x, the value as the next argument or after "=",
// parsing stops at the first argument that is no flag; -h / -help print the list.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  enum class Outcome {
    Ok,     // parsed; Args() holds what follows the flags
    Help,   // -h or -help: the list was printed; the command ends with status 0
    Error,  // diagnostic and list printed; the command ends with status 2
  };

  // `name` is the command the list's header names; messages go to `err`.
  explicit FlagSet(std::string name, std::ostream* err = nullptr);
  ~FlagSet();

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);
  // A switch: "-name" alone sets it; "-name=true" / "-name=false" say so outright.
  void Bool(std::string name, bool* target, std::string usage);
  // A flag that may be given more than once; each value is appended in order.
  void StringList(std::string name, std::vector<std::string>* target, std::string usage);
  // Leaves a defined flag out of the printed list (it still parses).
  void Hide(const std::string& name);

  Outcome Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // The header line and every flag in name order with its help text and non-empty default.
  void PrintDefaults() const;

 private:
  struct Flag;
  std::string name_;
  std::ostream* err_;
  std::map<std::string, Flag*> flags_;
  std::vector<std::unique_ptr<Flag>> owned_;
  std::vector<std::string> rest_;
};

}  // namespace base
