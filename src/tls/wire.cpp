/*
 * Repeats write_some over the unsent remainder until every byte is sent or ec reports an error.
 */
#include "tls/wire.hpp"

namespace tls {

std::size_t Wire::Write(const void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  std::size_t sent = 0;
  while (sent < size && !ec)
    sent += write_some(boost::asio::buffer(static_cast<const char*>(data) + sent, size - sent), ec);
  return sent;
}

}  // namespace tls
