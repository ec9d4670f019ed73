// The modification summary that the licenses-directory watcher compares between rounds.
#pragma once

#include <string>

namespace api {

// One line "name:mtime-in-nanoseconds\n" per license file of `dir`, in file-name order;
// sizes and contents do not count. An unreadable directory gives the empty text.
std::string licFileModHash(const std::string& dir);

}  // namespace api
