// Admin operations (not built yet).
#include "api/server.hpp"

namespace api {

void Server::handleForceRelease(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleReload(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handlePurgeExpired(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleShutdown(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

}  // namespace api
