// The metrics page (not built yet).
#include "api/server.hpp"

namespace api {

void Server::handleMetrics(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

}  // namespace api
