// Status, license list, health and version (not built yet).
#include "api/server.hpp"

namespace api {

void Server::handleStatus(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleStatusByProduct(const http::Request&, http::Response& w, const std::string&) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleLicenses(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleHealth(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleVersion(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

}  // namespace api
