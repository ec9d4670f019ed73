// Checkout, heartbeat and checkin (not built yet).
#include "api/server.hpp"

namespace api {

void Server::handleCheckout(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleCheckin(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

void Server::handleHeartbeat(const http::Request&, http::Response& w) {
  writeError(w, 501, "not implemented yet");
}

}  // namespace api
