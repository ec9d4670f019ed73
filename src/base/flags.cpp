// Flag parsing for the commands.
#include "base/flags.hpp"

#include <iostream>

#include "base/duration.hpp"
#include "base/quote.hpp"

namespace base {

// Stores each defined flag as a Flag owned by `owned_` and indexed by name in `flags_`. The
// defining calls write the default into the caller's variable at once, so a flag that is never
// given keeps that value, and each target must stay alive as long as Parse may write to it. Parse
// walks the arguments, looks each name up and calls Set, which writes through whichever target
// pointer the definition filled in. PrintDefaults walks the same map, so the list comes out in
// name order.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string defText;  // the default as printed in the list
  bool isDuration = false;
  std::string* str = nullptr;
  std::chrono::nanoseconds* dur = nullptr;
  bool* boolean = nullptr;
  std::vector<std::string>* list = nullptr;
  bool hidden = false;

  // Sets the value; false with `why` when it is malformed.
  bool Set(const std::string& value, std::string& why) {
    // The kind is picked by checking duration first, then bool, then list; a flag with none of
    // these set is a plain string.
    if (isDuration) {
      auto d = ParseDuration(value);
      if (!d) {
        why = "parse error";
        return false;
      }
      *dur = *d;
      return true;
    }
    // Only the exact words are accepted, so "1" or "TRUE" is a parse error.
    if (boolean != nullptr) {
      if (value != "true" && value != "false") {
        why = "parse error";
        return false;
      }
      *boolean = value == "true";
      return true;
    }
    // Parse does not clear the list, so values from a second Parse call are added after the first
    // call's values.
    if (list != nullptr) {
      list->push_back(value);
      return true;
    }
    *str = value;
    return true;
  }
};

FlagSet::FlagSet(std::string name, std::ostream* err)
    : name_(std::move(name)), err_(err ? err : &std::cerr) {}

FlagSet::~FlagSet() = default;

// The aggregate fills name, usage, defText, isDuration, str and dur in that order; the remaining
// pointers stay null.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  auto f =
      std::make_unique<Flag>(Flag{name, std::move(usage), std::move(def), false, target, nullptr});
  // Defining the same name again redirects lookups and the printed list to the new Flag; the
  // earlier one stays in `owned_` but can no longer be reached.
  flags_[name] = f.get();
  owned_.push_back(std::move(f));
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>(
      Flag{name, std::move(usage), FormatDuration(def), true, nullptr, target});
  flags_[name] = f.get();
  owned_.push_back(std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  *target = false;
  // Bool and list flags get an empty defText, so PrintDefaults never shows a default for them.
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), "", false, nullptr, nullptr});
  f->boolean = target;
  flags_[name] = f.get();
  owned_.push_back(std::move(f));
}

void FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string usage) {
  target->clear();
  auto f = std::make_unique<Flag>(Flag{name, std::move(usage), "", false, nullptr, nullptr});
  f->list = target;
  flags_[name] = f.get();
  owned_.push_back(std::move(f));
}

void FlagSet::Hide(const std::string& name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second->hidden = true;
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = *err_;
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    if (f->hidden) continue;
    std::string line = "  -" + name;
    if (f->boolean == nullptr) line += f->isDuration ? " duration" : " string";
    line += "\n    \t";
    line += f->usage;
    // A duration whose text is "0s", or a string with an empty default, counts as no default and
    // gets no "(default …)" suffix.
    bool zero = f->isDuration ? f->defText == "0s" : f->defText.empty();
    if (!zero) {
      line += " (default ";
      line += f->isDuration ? f->defText : Quote(f->defText);
      line += ")";
    }
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    *err_ << msg << "\n";
    PrintDefaults();
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or an argument without a leading dash ends flag parsing; that argument and
    // everything after it go to Args.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" are special only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        PrintDefaults();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bool never takes the next argument, so in "-v false" the word "false" ends flag parsing
    // and becomes the first remaining argument.
    if (!hasValue && it->second->boolean != nullptr) {
      value = "true";
      hasValue = true;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash: "-o -x" sets o to "-x".
      value = args[i++];
    }
    std::string why;
    if (!it->second->Set(value, why)) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
    }
  }
  // When parsing fails or help is printed, this line is never reached, so `rest_` stays empty.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

}  // namespace base
