// Failures as values: an Error carries a fixed text and, when it wraps another
// error, that cause, so callers can recognise a cause by identity (Is), never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text) {
    return Error(std::make_shared<Node>(std::move(text), nullptr));
  }
  // An error whose full text is `text` and which keeps `cause` reachable for Is.
  static Error Wrap(std::string text, const Error& cause) {
    return Error(std::make_shared<Node>(std::move(text), cause.node_));
  }
  // Convenience for the common "context: cause" form.
  static Error Prefix(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.text();
    return Wrap(std::move(text), cause);
  }

  const std::string& text() const { return node_->text; }

  friend bool Is(const Error& err, const Error& target) {
    for (const Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    Node(std::string t, std::shared_ptr<const Node> c) : text(std::move(t)), cause(std::move(c)) {}
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error::New(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}

// What went wrong with a file-system step, whatever the platform's words for it: the
// errors of file steps wrap one of these, so callers test Is(err, ErrNoSpace).
extern const Error ErrNotExist;    // no such file or directory
extern const Error ErrExist;       // the name is taken
extern const Error ErrPermission;  // access refused, also a read-only file system
extern const Error ErrNoSpace;     // the disk or quota is full
extern const Error ErrNotDir;      // a path element is not a directory
extern const Error ErrIsDir;       // a directory where a file was expected
extern const Error ErrIO;          // the device failed

// An error built from errno for an operation, in the style "open /x: no such file or
// directory", wrapping the identity that errno stands for.
Error ErrnoError(std::string_view op, std::string_view path, int err);
// The errno value that stands for an identity (EIO for one that is none of them).
int ErrnoFor(const Error& identity);

}  // namespace base
