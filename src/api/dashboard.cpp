// The dashboard page (not built yet).
#include "api/server.hpp"

namespace api {

void Server::handleDashboard(const http::Request&, http::Response& w) {
  // Minimal page until the dashboard is built.
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.body =
      "<!DOCTYPE html><title>Calvorent License Server</title><h1>Calvorent License Server</h1>\n";
}

}  // namespace api
